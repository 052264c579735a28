#pragma once
// Which directories an uninstall may delete. The rules are lexical: they look at the path text
// and at the well-known folders as the system reports them at the moment of the call. They never
// touch the disk and resolve no links, short names or device-path prefixes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"

namespace qm {

// Where the rules read the well-known folders. The default reads the real system afresh at every
// call; tests inject their own. Every lookup returns nullopt when it fails.
class SystemLookups {
 public:
  virtual ~SystemLookups() = default;
  // A variable of the process environment, its name matched without regard to case; nullopt: unset.
  virtual std::optional<std::string> environment(std::string_view name) const = 0;
  virtual std::optional<std::string> workingDirectory() const = 0;
  virtual std::optional<std::string> tempDirectory() const = 0;
  virtual std::optional<std::string> executablePath() const = 0;
};
// The lookups of the running process (environment, current directory, temporary folder, own path).
const SystemLookups& systemLookups();

// None when `path` may be deleted, else the refusal: a plain message that callers wrap with the
// path and their own context.
Status safeToRemove(std::string_view path, const SystemLookups& lookups = systemLookups());
// Components after the volume name of the cleaned path.
long long pathDepth(std::string_view path);
// `first` is `second` or lies inside it: cleaned, lower-cased by the Unicode simple mapping.
bool sameOrInside(std::string_view first, std::string_view second);
// The folders no removal may contain, cleaned, in their fixed order; at most 19, duplicates kept.
std::vector<std::string> guardedRoots(const SystemLookups& lookups = systemLookups());

}  // namespace qm
