#include "launcher/uninstall/uninstall_command.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "base/winpath.h"
#include "platform/console.h"
#include "platform/files.h"
#include "launcher/uninstall/footprint.h"
#include "launcher/uninstall/safety.h"
#include "launcher/uninstall/uninstall_script.h"

namespace qm {
namespace {

bool confirmed() {
  console::out("\nType 'yes' to remove it: ");
  return toLowerSimple(trimWhiteSpace(console::readLine())) == "yes";
}

}  // namespace

Status removeEverything(std::string_view installDir, bool assumeYes, const Environment& environment) {
  auto spots = footprint(installDir, environment);
  if (!spots) return fail(spots.error());

  console::out("Quillmoth \xE2\x80\x94 uninstall\n\n");
  bool anythingPresent = false;
  for (const spot& s : *spots) {
    measurement m = measure(s.path);
    if (!m.present) {
      console::out("  " + padRight(s.label, 20) + " (not present)\n");
      continue;
    }
    anythingPresent = true;
    console::out("  " + padRight(s.label, 20) + " " + s.path + "\n");
    console::out("  " + padRight("", 20) +
                 format(" %lld files, %.1f MB\n", static_cast<long long>(m.files), megabytes(m.bytes)));
  }
  if (!anythingPresent) {
    console::out("Nothing to remove \xE2\x80\x94 this machine has no Quillmoth install.\n");
    return {};
  }

  console::out("\nEverything above will be deleted, including your character's local settings.\n"
               "(Your character itself lives on the server and is not affected.)\n");
  if (!assumeYes && !confirmed()) {
    console::out("Cancelled. Nothing was removed.\n");
    return {};
  }
  console::out("\n");

  // Each spot is measured and judged again right before it goes: the player may have taken a
  // while to answer, and the folders or the environment may have changed meanwhile.
  std::vector<std::string> failures;
  for (const spot& s : *spots) {
    if (!measure(s.path).present) continue;
    if (auto safe = safeToRemove(s.path, environment); !safe)
      return failWrapped("refusing to remove " + s.path + ": ", safe.error());
    if (auto removed = fs::removeTree(s.path); removed)
      console::out("  removed  " + s.path + "\n");
    else
      failures.push_back(s.path + ": " + removed.error().message());
  }

  // The script has nothing left to remove; its folder goes only if that leaves it empty.
  (void)fs::removeFile(uninstallScriptPath(installDir));
  (void)fs::removeEmptyDirectory(winpath::parent(installDir));

  if (!failures.empty()) {
    std::string list;
    for (const std::string& f : failures) list += (list.empty() ? "" : "\n  ") + f;
    return fail("could not remove:\n  " + list + "\n  (close the game and try again)");
  }
  console::out("\nDone. The only thing left is this launcher \xE2\x80\x94 delete it and the game is gone.\n"
               "If Windows asked you to allow the game through the firewall, that rule stays until you\n"
               "remove it: Windows Security -> Firewall -> Allow an app -> quillmoth.\n");
  return {};
}

}  // namespace qm
