#include "launcher/uninstall/uninstall_command.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "base/winpath.h"
#include "launcher/rules/uninstall_script.h"
#include "launcher/uninstall/footprint.h"
#include "launcher/uninstall/safety.h"
#include "platform/console.h"
#include "platform/files_win32.h"

namespace qm {
namespace {

bool confirmed() {
  console::out("\nType 'yes' to remove it: ");
  return toLowerSimple(trimWhiteSpace(console::readLine())) == "yes";
}

// A folder that appeared where the listing found nothing was never judged by the marker-file rule
// nor shown to the player: it is refused like one that was swapped.
Error changedSinceListed(const std::string& path, bool appeared) {
  return Error::wrap("refusing to remove " + path + ": ",
                     Error(appeared ? "appeared since it was listed" : "changed since it was listed"));
}

}  // namespace

Status removeEverything(std::string_view installDir, bool assumeYes, const Environment& environment) {
  auto listed = listFootprint(installDir, environment);
  if (!listed) return fail(listed.error());
  const std::vector<spot>& spots = listed->spots;

  console::out("Quillmoth \xE2\x80\x94 uninstall\n\n");
  bool anythingPresent = false;
  for (std::size_t i = 0; i < spots.size(); ++i) {
    const spot& s = spots[i];
    // What is measured and shown must be the folder the footprint has just judged.
    Result<std::optional<fs::Pinned>> now = fs::Pinned::open(s.path);
    std::optional<fs::Identity> seen;
    if (now && *now) seen = (*now)->identity();
    if (!now || seen != listed->identities[i]) return fail(changedSinceListed(s.path, seen && !listed->identities[i]));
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

  console::out(
      "\nEverything above will be deleted, including your character's local settings.\n"
      "(Your character itself lives on the server and is not affected.)\n");
  if (!assumeYes && !confirmed()) {
    console::out("Cancelled. Nothing was removed.\n");
    return {};
  }
  console::out("\n");

  // Each spot is measured and judged again right before it goes: the player may have taken a
  // while to answer, and the folders or the environment may have changed meanwhile. It must still
  // be the very folder that was listed (a folder on its path swapped for a junction would lead
  // elsewhere; one where the listing found nothing was never judged as an install nor shown), and it
  // is removed from the handle that was judged, not by its path again.
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < spots.size(); ++i) {
    const spot& s = spots[i];
    if (!measure(s.path).present) continue;
    auto judged = judgeForRemoval(s.path, environment);
    if (!judged) return failWrapped("refusing to remove " + s.path + ": ", judged.error());
    if (!*judged) continue;  // gone meanwhile
    if (!listed->identities[i] || (*judged)->identity() != *listed->identities[i])
      return fail(changedSinceListed(s.path, !listed->identities[i]));
    if (auto removed = (*judged)->removeTree(); removed)
      console::out("  removed  " + s.path + "\n");
    else
      failures.push_back(s.path + ": " + removed.error().message());
  }

  // The script has nothing left to remove; its folder goes only if that leaves it empty and the
  // safety rules would let it go (an empty Documents or Desktop that held the install stays). Neither
  // removal goes through a link: a link of the script's name goes as itself, a linked folder stays.
  (void)fs::removeFile(uninstallScriptPath(installDir));
  if (auto above = judgeForRemoval(winpath::parent(installDir), environment);
      above && *above && (*above)->kind() == fs::Kind::directory)
    (void)(*above)->removeSelf();

  if (!failures.empty()) {
    std::string list;
    for (const std::string& f : failures) list += (list.empty() ? "" : "\n  ") + f;
    return fail("could not remove:\n  " + list + "\n  (close the game and try again)");
  }
  console::out(
      "\nDone. The only thing left is this launcher \xE2\x80\x94 delete it and the game is gone.\n"
      "If Windows asked you to allow the game through the firewall, that rule stays until you\n"
      "remove it: Windows Security -> Firewall -> Allow an app -> quillmoth.\n");
  return {};
}

}  // namespace qm
