#include "launcher/uninstall/uninstall_script.h"

#include <string>

#include "base/winpath.h"
#include "launcher/rules/uninstall_script.h"
#include "launcher/uninstall/footprint.h"
#include "platform/files_win32.h"

namespace qm {

namespace {

// The script's "rd /s /q" is only as careful as the command interpreter that runs it. Windows'
// cmd.exe removes a link as a link; Wine's follows it and deletes what it points to (a Unix link
// to a file looks like a plain file there). So a footprint with a link in it, or one that cannot
// be looked through, gets the notice and leaves the removal to the launcher; a script an earlier run
// left is removed then, since it would meet the same link.
bool holdsLink(const std::vector<spot>& spots) {
  for (const spot& s : spots) {
    Result<std::optional<fs::Pinned>> pinned = fs::Pinned::open(s.path);
    if (!pinned || (*pinned && (*pinned)->holdsLink())) return true;
  }
  return false;
}

}  // namespace

void writeUninstallScript(std::string_view installDir, const Environment& environment) {
  // A refused footprint writes nothing: a script from an earlier run stays as it was.
  Result<std::vector<spot>> spots = footprint(installDir, environment);
  if (!spots) return;
  uninstallFile file = uninstallFileFor(installDir, *spots);
  if (file.path == uninstallScriptPath(installDir) && holdsLink(*spots)) {
    // A script from an earlier run would now meet the link too: it goes (as itself, if it is a link).
    (void)fs::removeFile(file.path);
    file = uninstallNoticeFor(installDir);
  }
  // Written beside the old file as "<its name>.<number>" and renamed over it, so that a link of that
  // name is replaced and never written through. Failures are ignored on purpose (a read-only or
  // locked file, a folder that is not writable): the script is a convenience and must never stop an
  // update.
  std::string prefix = std::string(winpath::lastComponent(file.path)) + ".";
  (void)fs::writeFile(file.path, file.bytes, {.name = {.prefix = prefix, .attempts = 100}});
}

}  // namespace qm
