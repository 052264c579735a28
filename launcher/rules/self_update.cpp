/*
 * Decides each step of replacing the launcher from values passed in, without touching files or
 * processes itself. A release must be newer than the running launcher, then its downloaded image
 * must match the manifest, and after the swap judgeHandover turns what the new process said or did
 * into a verdict. A verdict with `remember` set is what the taken-back record serves:
 * takenBackText and takenBackDigest are its two halves and must agree on the format.
 */
#include "launcher/rules/self_update.h"

#include <algorithm>

#include "base/text.h"
#include "base/unicode.h"

namespace qm {
namespace {

constexpr std::string_view kAsideMark = ".old-";
constexpr std::string_view kBadMark = ".bad-";
constexpr std::string_view kTakenBackSuffix = ".taken-back";

// `launcherName`, letter case aside, then `mark`, then one or more ASCII digits.
bool isMarkedName(std::string_view name, std::string_view launcherName, std::string_view mark) {
  // The digits hold no ".", so the mark is the last one in the name.
  std::size_t at = name.rfind(mark);
  // Without the test for an empty launcher name, a file called just ".old-3" would match, since
  // the part before the mark would be empty too.
  if (launcherName.empty() || at == std::string_view::npos) return false;
  std::string_view number = name.substr(at + mark.size());
  // all_of is true for an empty range, so a name that ends right after the mark needs the separate
  // emptiness test to be turned down.
  return equalFold(name.substr(0, at), launcherName) && !number.empty() &&
         std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

// What the common NTSTATUS codes a program ends with mean: a loader's failure or a crash.
std::string_view statusMeaning(std::uint32_t code) {
  switch (code) {
    case 0xC0000135u: return "a DLL it needs was not found";
    case 0xC0000139u: return "a function it imports was not found";
    case 0xC000007Bu: return "it or a DLL it needs is not a valid image";
    case 0xC0000142u: return "a DLL it needs failed to start";
    case 0xC0000005u: return "it crashed (access violation)";
    case 0xC00000FDu: return "it crashed (stack overflow)";
    case 0xC0000409u: return "it crashed (stack buffer overrun)";
    case 0xC000001Du: return "it crashed (illegal instruction)";
    case 0xC000013Au: return "it was interrupted (Ctrl+C)";
    default: return {};
  }
}

}  // namespace

bool replacesRunningLauncher(const LauncherRelease& offered, const LauncherVersion& running) {
  // Strictly greater: an equal version leaves the running launcher in place, so a finished update
  // does not start over.
  return offered.Number > running;
}

std::string asideName(std::string_view launcherName, std::uint32_t number) {
  return std::string(launcherName) + std::string(kAsideMark) + std::to_string(number);
}

bool isAsideName(std::string_view name, std::string_view launcherName) {
  return isMarkedName(name, launcherName, kAsideMark);
}

std::string badName(std::string_view launcherName, std::uint32_t number) {
  return std::string(launcherName) + std::string(kBadMark) + std::to_string(number);
}

bool isBadName(std::string_view name, std::string_view launcherName) {
  return isMarkedName(name, launcherName, kBadMark);
}

Status checkDownloadedLauncher(const Result<PeImage>& read, const LauncherRelease& release) {
  const std::string prefix = "the downloaded launcher: ";
  if (!read) return fail(prefix + read.error().message());
  if (read->subsystem != kConsoleSubsystem)
    return fail(prefix + format("not a console program (its subsystem is %u, not %u)", unsigned{read->subsystem},
                                unsigned{kConsoleSubsystem}));
  // A file whose record is older than the manifest's version would still count as outdated once
  // swapped in, and the same release would be offered to it again.
  if (read->fileVersion != release.Number)
    return fail(prefix + "its version record says " + launcherVersionText(read->fileVersion) + ", not " +
                release.Version + " as the manifest does");
  return {};
}

std::string confirmation(const LauncherVersion& own) { return launcherVersionText(own); }

HandoverVerdict judgeHandover(const SuccessorHeard& heard, const LauncherRelease& release, std::chrono::seconds wait,
                              PlayerStop stop) {
  using Kind = SuccessorHeard::Kind;
  const std::string named = "launcher " + release.Version;
  // Words that arrived are judged before the player's stop is looked at, so a matching
  // confirmation counts even if Ctrl+C came as well.
  if (heard.kind == Kind::said) {
    std::optional<LauncherVersion> said = parseLauncherVersion(heard.words);
    if (said && *said == release.Number) return {.confirmed = true};
    // The words are the new program's: only a version read from them is repeated.
    return {.reason = said ? named + " confirmed version " + launcherVersionText(*said) + " instead; it was ended"
                           : named + " answered with no version; it was ended",
            .remember = true};
  }
  // `remember` stays false here, so the release may be tried again. This comes before the switch
  // because an interruption can also show up as an ended, closed or silent launcher.
  if (stop == PlayerStop::asked) return {.reason = "interrupted before " + named + " confirmed that it runs"};
  switch (heard.kind) {
    case Kind::ended:
      return {.reason = named + " ended before it confirmed that it runs: " + successorExitText(heard.exitCode),
              .remember = true};
    case Kind::closed:
      return {.reason = named + " gave up before it confirmed that it runs; it was ended", .remember = true};
    // Only timedOut gets here, as `said` has returned above.
    default:
      return {.reason = named + format(" did not confirm that it runs within %lld s; it was ended",
                                       static_cast<long long>(wait.count())),
              .remember = true};
  }
}

std::string successorExitText(std::uint32_t code) {
  // Code 3 gives "exit status 3", while 0xC0000005 gives "status 0xC0000005, it crashed (access
  // violation)". A high code that statusMeaning doesn't list gets the hexadecimal form alone.
  if (code < 0x80000000u) return format("exit status %u", static_cast<unsigned>(code));
  std::string text = format("status 0x%08X", static_cast<unsigned>(code));
  std::string_view meaning = statusMeaning(code);
  return meaning.empty() ? text : text + ", " + std::string(meaning);
}

std::string takenBackName(std::string_view launcherName) {
  return std::string(launcherName) + std::string(kTakenBackSuffix);
}

// The digest is written as given, so it must already be 64 lower-case hexadecimal digits for
// takenBackDigest to read it back.
std::string takenBackText(std::string_view sha256) { return std::string(sha256) + "\n"; }

std::optional<std::string> takenBackDigest(std::string_view text) {
  // 64 digits and the line end make 65. The size is tested first because back() needs a non-empty
  // text; a record ending in "\r\n" has 66 characters and names nothing.
  if (text.size() != 65 || text.back() != '\n') return std::nullopt;
  std::string_view digest = text.substr(0, 64);
  if (!std::ranges::all_of(digest, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return std::string(digest);
}

std::string takenBackReason(const LauncherRelease& release, std::string_view launcherName) {
  return "launcher " + release.Version + " failed here before and is not tried again (" + takenBackName(launcherName) +
         " names it)";
}

}  // namespace qm
