// Writing the uninstall script touches the disk, so it lives apart from the script's text (which
// the native tests check byte for byte).

#include "launcher/platform/files.h"
#include "launcher/uninstall/uninstall_script.h"

namespace qm {

void writeUninstallScript(std::string_view installDir, const SystemLookups& lookups) {
  // A refused footprint writes nothing: a script from an earlier run stays as it was.
  Result<std::vector<spot>> spots = footprint(installDir, lookups);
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
