#include "launcher/uninstall/write_uninstall_script.h"

#include "launcher/uninstall/footprint.h"
#include "launcher/uninstall/uninstall_script.h"
#include "platform/files.h"

namespace qm {

void writeUninstallScript(std::string_view installDir, const Environment& environment) {
  // A refused footprint writes nothing: a script from an earlier run stays as it was.
  Result<std::vector<spot>> spots = footprint(installDir, environment);
  if (!spots) return;
  uninstallFile file = uninstallFileFor(installDir, *spots);
  // Failures are ignored on purpose (a read-only or locked file, a folder that is not writable):
  // the script is a convenience and must never stop an update.
  Result<fs::File> out = fs::File::createOrTruncate(file.path);
  if (!out) return;
  (void)out->writeAll(file.bytes);
  (void)out->close();
}

}  // namespace qm
