// The lookups of the running process. Kept apart from the rules so that the rules link without
// the platform layer (the native tests give them fake folders).

#include "launcher/platform/environment.h"
#include "launcher/uninstall/safety.h"

namespace qm {
namespace {

// Nothing is cached: every call asks the system again, so a change between the footprint's
// check and the check right before deletion is seen.
class ProcessLookups final : public SystemLookups {
 public:
  std::optional<std::string> environment(std::string_view name) const override { return env::get(name); }
  std::optional<std::string> workingDirectory() const override { return env::workingDirectory(); }
  std::optional<std::string> tempDirectory() const override { return env::tempDirectory(); }
  std::optional<std::string> executablePath() const override { return env::executablePath(); }
};

}  // namespace

const SystemLookups& systemLookups() {
  static const ProcessLookups lookups;
  return lookups;
}

}  // namespace qm
