// The launcher's update of itself.
//
// Windows lets a running executable be renamed but not replaced or deleted: the running one is
// renamed aside ("<name>.old-<number>") and the new one takes its name. The aside copy goes on a
// later run, once no process runs it. Until the new launcher confirms that it runs, the swap is
// provisional: a new launcher that does not is ended and removed, and the running one takes its
// name back and carries on.

#include "launcher/update/self_update.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <random>

#include "base/text.h"
#include "base/winpath.h"
#include "core/pe_version.h"
#include "core/product.h"
#include "launcher/rules/self_update.h"
#include "launcher/update/download.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/files_win32.h"
#include "platform/process.h"
#include "platform/win32_util.h"

namespace qm {
namespace {

constexpr int kAsideAttempts = 100;
// Windows can hold an executable a moment after its process has ended: its deletion is retried this
// often, this far apart, before it is renamed out of the way instead.
constexpr int kRemoveAttempts = 40;
constexpr DWORD kRemovePauseMilliseconds = 50;
// The record of a launcher taken back is one line; anything longer is not one.
constexpr std::size_t kTakenBackMostBytes = 128;

// A rename that never replaces what is at `to`.
Status renameNew(const std::string& from, const std::string& to) {
  if (MoveFileExW(win32::apiPath(from).c_str(), win32::apiPath(to).c_str(), 0)) return {};
  return fail(format("rename %s %s: ", from.c_str(), to.c_str()) + win32::systemMessage(GetLastError()));
}

// Renames `from` to a free name beside it that `nameFor` gives for a number; returns that name's path.
template <class NameFor>
Result<std::string> renameToFreeName(const std::string& from, NameFor nameFor) {
  std::string folder = winpath::parent(from);
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    std::string to = winpath::join({folder, nameFor(random())});
    if (MoveFileExW(win32::apiPath(from).c_str(), win32::apiPath(to).c_str(), 0)) return to;
    DWORD code = GetLastError();
    if ((code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) || attempt + 1 == kAsideAttempts)
      return fail(format("rename %s %s: ", from.c_str(), to.c_str()) + win32::systemMessage(code));
  }
}

// Renames the running executable `self` to a free aside name beside it; returns that name's path.
Result<std::string> putAside(const std::string& self) {
  std::string name(winpath::lastComponent(self));
  return renameToFreeName(self, [&](std::uint32_t n) { return asideName(name, n); });
}

// Frees the launcher's name from the new launcher at `self`: deleted, or when Windows still holds it,
// renamed to a bad name that a later run deletes.
Status removeNewLauncher(const std::string& self) {
  Status removed;
  for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
    removed = fs::removeFile(self);
    if (removed) return {};
    Sleep(kRemovePauseMilliseconds);
  }
  std::string name(winpath::lastComponent(self));
  auto away = renameToFreeName(self, [&](std::uint32_t n) { return badName(name, n); });
  if (!away) return fail(removed.error().message() + "; " + away.error().message());
  return {};
}

// The downloaded launcher's bytes, which downloadExact held to exactly `size`.
Result<std::string> readWhole(const std::string& path, std::int64_t size) {
  auto file = fs::File::openRead(path);
  if (!file) return std::unexpected(file.error());
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto got = file->read(std::span<char>(bytes.data() + done, bytes.size() - done));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return fail("read " + path + ": the file is shorter than it was written");
    done += *got;
  }
  return bytes;
}

std::string takenBackPath(const std::string& self) {
  return winpath::join({winpath::parent(self), takenBackName(winpath::lastComponent(self))});
}

// Records that the launcher with this digest failed here: replaced at each take-back, best effort
// (a record that cannot be written costs a download on the next run, no more).
void rememberTakenBack(const std::string& self, std::string_view sha256) {
  (void)fs::writeFile(takenBackPath(self), takenBackText(sha256),
                      {.name = {.prefix = kDownloadTempPrefix, .attempts = 10000}, .mode = 0644});
}

// While the new launcher runs, Ctrl+C and Ctrl+Break are its to answer (the console delivers them
// to both of us): we wait for it to end and end with its outcome, rather than leave it behind. One
// that arrives before it has confirmed is remembered: its end is then no fault of its own.
std::atomic<bool> stopAsked{false};
BOOL WINAPI waitForSuccessor(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  stopAsked.store(true);
  return TRUE;
}

class SuccessorConsole {
 public:
  SuccessorConsole() {
    stopAsked.store(false);
    SetConsoleCtrlHandler(waitForSuccessor, TRUE);
  }
  ~SuccessorConsole() { SetConsoleCtrlHandler(waitForSuccessor, FALSE); }
  SuccessorConsole(const SuccessorConsole&) = delete;
  SuccessorConsole& operator=(const SuccessorConsole&) = delete;
};

SuccessorHeard inRulesTerms(const process::Child::Heard& heard) {
  using From = process::Child::Heard::Kind;
  using To = SuccessorHeard::Kind;
  To kind = heard.kind == From::said     ? To::said
            : heard.kind == From::closed ? To::closed
            : heard.kind == From::ended  ? To::ended
                                         : To::timedOut;
  return {kind, heard.words, heard.exitCode};
}

}  // namespace

std::optional<LauncherVersion> runningLauncherVersion() {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(VS_VERSION_INFO), MAKEINTRESOURCEW(16));  // RT_VERSION
  if (found == nullptr) return std::nullopt;
  HGLOBAL loaded = LoadResource(nullptr, found);
  const auto* data = static_cast<const unsigned char*>(loaded != nullptr ? LockResource(loaded) : nullptr);
  DWORD size = SizeofResource(nullptr, found);
  // VS_VERSIONINFO: three WORDs, the key L"VS_VERSION_INFO" with its NUL (32 bytes), padding to a
  // 32-bit boundary, then the fixed part.
  constexpr std::size_t kFixedAt = 40;
  VS_FIXEDFILEINFO fixed{};
  if (data == nullptr || size < kFixedAt + sizeof fixed) return std::nullopt;
  std::memcpy(&fixed, data + kFixedAt, sizeof fixed);
  if (fixed.dwSignature != 0xFEEF04BD) return std::nullopt;
  return LauncherVersion{HIWORD(fixed.dwFileVersionMS), LOWORD(fixed.dwFileVersionMS), HIWORD(fixed.dwFileVersionLS),
                         LOWORD(fixed.dwFileVersionLS)};
}

Result<std::optional<std::uint32_t>> replaceLauncher(std::string_view apiBase, const LauncherRelease& release,
                                                     const LauncherVersion& running,
                                                     const std::vector<std::string>& arguments,
                                                     std::chrono::milliseconds confirmationWait,
                                                     const progress::Sink& out) {
  // An interrupted progress line is ended before the line that says why the launcher stays.
  bool lineOpen = false;
  progress::Sink report = [&](std::string_view text) {
    if (text.empty()) return;
    out(text);
    lineOpen = text.back() != '\n';
  };
  auto keep = [&](const Error& why) -> Result<std::optional<std::uint32_t>> {
    if (lineOpen) out("\n");
    out("Keeping launcher " + launcherVersionText(running) + ": " + why.message() + "\n");
    return std::nullopt;
  };

  const Environment& environment = processEnvironment();
  std::optional<std::string> self = environment.executablePath();
  std::optional<std::string> workingDirectory = environment.workingDirectory();
  out("Updating the launcher to " + release.Version + "\n");
  if (!self || !workingDirectory) return keep(Error("its own path or working directory is unknown"));
  if (release.Size > kLauncherMostBytes)
    return keep(Error(format("the manifest's launcher is %lld bytes, more than a launcher is (%lld)",
                             static_cast<long long>(release.Size), static_cast<long long>(kLauncherMostBytes))));
  std::string folder = winpath::parent(*self);
  std::string_view name = winpath::lastComponent(*self);

  // Made like a download's temporary file: gone with the process until it is kept.
  fs::NewFile::Options options{.name = {.prefix = kDownloadTempPrefix, .attempts = 10000}, .mode = 0755};
  auto fetched =
      downloadExact(apiUrl(apiBase, release.URL), folder, options, name, release.Size, release.SHA256, report);
  if (!fetched) return keep(fetched.error());

  // Its own version record, before anything is swapped: the manifest's label is not believed. The
  // bytes are read for this alone, and go with the check.
  auto checked = [&]() -> Result<Status> {
    auto bytes = readWhole(fetched->path(), release.Size);
    if (!bytes) return std::unexpected(bytes.error());
    return checkDownloadedLauncher(readPeImage(*bytes), release);
  }();
  if (!checked) return keep(checked.error());
  if (!*checked) {
    rememberTakenBack(*self, release.SHA256);
    return keep(checked->error());
  }

  auto aside = putAside(*self);
  if (!aside) return keep(aside.error());
  // Puts the running launcher back under its name, once nothing is there.
  auto restore = [&](const Error& why) -> Result<std::optional<std::uint32_t>> {
    if (Status back = renameNew(*aside, *self); !back)
      return fail("the launcher could not be put back: it is now " + *aside + " (" + why.message() + "; " +
                  back.error().message() + ")");
    return keep(why);
  };
  // Nothing is at the launcher's name now: the rename replaces nothing.
  if (Status placed = fetched->renameOver(*self); !placed) return restore(placed.error());
  // Takes the new launcher away again, and the running one's name back.
  auto takeBack = [&](const Error& why) -> Result<std::optional<std::uint32_t>> {
    if (Status removed = removeNewLauncher(*self); !removed)
      return fail("the launcher could not be put back: it is now " + *aside + " (" + why.message() + "; " +
                  removed.error().message() + ")");
    return restore(why);
  };

  SuccessorConsole console;
  auto child = process::Child::start(*self, arguments, *workingDirectory, kHandoverVariable, process::Input::ours);
  if (!child) return takeBack(child.error());
  process::Child::Heard heard = child->listen(confirmationWait);
  HandoverVerdict verdict =
      judgeHandover(inRulesTerms(heard), release, std::chrono::duration_cast<std::chrono::seconds>(confirmationWait),
                    stopAsked.load() ? PlayerStop::asked : PlayerStop::none);
  if (verdict.confirmed) {
    // From here on the run is the new launcher's, as is its outcome.
    auto code = child->wait();
    if (!code) return failWrapped("waiting for the new launcher: ", code.error());
    return std::optional<std::uint32_t>(*code);
  }
  child->end();
  auto kept = takeBack(Error(verdict.reason));
  if (kept && verdict.remember) rememberTakenBack(*self, release.SHA256);
  if (kept && !verdict.remember && stopAsked.load()) return fail("interrupted");
  return kept;
}

std::optional<std::string> takenBackBefore(const LauncherRelease& release) {
  std::optional<std::string> self = processEnvironment().executablePath();
  if (!self) return std::nullopt;
  auto file = fs::File::openRead(takenBackPath(*self));
  if (!file) return std::nullopt;
  std::string text(kTakenBackMostBytes + 1, '\0');
  std::size_t done = 0;
  for (;;) {
    auto got = file->read(std::span<char>(text.data() + done, text.size() - done));
    if (!got || *got == 0) break;
    done += *got;
    if (done == text.size()) return std::nullopt;
  }
  text.resize(done);
  std::optional<std::string> digest = takenBackDigest(text);
  if (!digest || *digest != release.SHA256) return std::nullopt;
  return takenBackReason(release, winpath::lastComponent(*self));
}

void removeAsideCopies() {
  std::optional<std::string> self = processEnvironment().executablePath();
  if (!self) return;
  std::string name(winpath::lastComponent(*self));
  fs::removeLeftovers(winpath::parent(*self),
                      [&](std::string_view entry) { return isAsideName(entry, name) || isBadName(entry, name); });
}

}  // namespace qm
