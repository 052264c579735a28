#pragma once
// The rules of the launcher's update of itself: when a published launcher replaces the running
// one, what it must be before it is swapped in, how the new one proves that it runs and what the
// old one makes of what it heard, the record of a launcher taken back, and which files beside the
// launcher are copies that an update put aside.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/manifest.h"
#include "core/pe_version.h"

namespace qm {

// Set in the environment of the newer launcher that the running one starts after replacing itself:
// that run never hands over again, and removes it before anything else. Its value names the channel
// on which the new launcher confirms (process::ChannelToParent); launchers before the confirmation
// set "1", which names none.
inline constexpr std::string_view kHandoverVariable = "QUILLMOTH_LAUNCHER_HANDOVER";

// How long a new launcher has to confirm that it runs: the manifest's time limit and its start.
inline constexpr std::chrono::seconds kConfirmationWait{60};

// Whether the release's launcher replaces the running one: only a newer version does.
bool replacesRunningLauncher(const LauncherRelease& offered, const LauncherVersion& running);

// "<launcher name>.old-<number>": the name the running executable is renamed to before its
// replacement takes its place.
std::string asideName(std::string_view launcherName, std::uint32_t number);

// Whether `name` is one asideName gives for the launcher called `launcherName`: that name (letter
// case aside, as Windows compares names, since a player may start it as "QUILLMOTH-LAUNCHER.EXE"),
// ".old-" exactly as it is written here, then one or more ASCII digits and nothing else.
bool isAsideName(std::string_view name, std::string_view launcherName);

// "<launcher name>.bad-<number>": where a new launcher that was taken back goes when its own name
// cannot be freed by deleting it; deleted later like the aside copies.
std::string badName(std::string_view launcherName, std::uint32_t number);
// As isAsideName, for the names badName gives.
bool isBadName(std::string_view name, std::string_view launcherName);

// Whether a downloaded launcher (its bytes read by readPeImage) may be swapped in for `release`: a
// Windows x86-64 console program whose version record is the manifest's version. The refusal is one
// line, "the downloaded launcher: <why>".
Status checkDownloadedLauncher(const Result<PeImage>& read, const LauncherRelease& release);

// What the new launcher says to the old one once it has read its own version record and accepted
// the manifest it fetched: that version.
std::string confirmation(const LauncherVersion& own);

// What the old launcher heard from the new one (process::Child::Heard, said in the rules' terms).
struct SuccessorHeard {
  enum class Kind { said, closed, ended, timedOut };
  Kind kind = Kind::timedOut;
  std::string words = {};      // said: the line
  std::uint32_t exitCode = 0;  // ended: its exit code
};

// What the old launcher makes of it. A launcher that did not confirm is ended, taken back and,
// when `remember`, not tried again while the manifest names the same digest.
struct HandoverVerdict {
  bool confirmed = false;
  std::string reason = {};  // why it was taken back: "Keeping launcher <running>: <reason>"
  bool remember = false;
};
// Whether the player asked to stop (Ctrl+C, Ctrl+Break) before the new launcher was heard: its end
// is then no fault of its own.
enum class PlayerStop { none, asked };
HandoverVerdict judgeHandover(const SuccessorHeard& heard, const LauncherRelease& release, std::chrono::seconds wait,
                              PlayerStop stop);

// A new launcher's exit code as the reason names it: "exit status <decimal>", or for a code with the
// top bit set (an NTSTATUS: the loader's or a crash's) "status 0x<8 hex digits>" and what the
// common ones mean ("status 0xC0000135, a DLL it needs was not found").
std::string successorExitText(std::uint32_t code);

// "<launcher name>.taken-back": the file beside the launcher that names the digest of the launcher
// last taken back.
std::string takenBackName(std::string_view launcherName);
// Its content: the digest and a line end.
std::string takenBackText(std::string_view sha256);
// The digest it names: nullopt for anything but 64 lower-case hexadecimal characters and a line end.
std::optional<std::string> takenBackDigest(std::string_view text);
// Why `release` is not tried: its digest is the one the record names.
std::string takenBackReason(const LauncherRelease& release, std::string_view launcherName);

}  // namespace qm
