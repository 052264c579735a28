// The launcher's update of itself.
//
// Windows lets a running executable be renamed but not replaced or deleted: the running one is
// renamed aside ("<name>.old-<number>") and the new one takes its name. The aside copy goes on a
// later run, once no process runs it.

#include "launcher/update/self_update.h"

#include <windows.h>

#include <cstring>
#include <random>

#include "base/text.h"
#include "base/winpath.h"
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

// A rename that never replaces what is at `to`.
Status renameNew(const std::string& from, const std::string& to) {
  if (MoveFileExW(win32::apiPath(from).c_str(), win32::apiPath(to).c_str(), 0)) return {};
  return fail(format("rename %s %s: ", from.c_str(), to.c_str()) + win32::systemMessage(GetLastError()));
}

// Renames the running executable `self` to a free aside name beside it; returns that name's path.
Result<std::string> putAside(const std::string& self) {
  std::string folder = winpath::parent(self);
  std::string_view name = winpath::lastComponent(self);
  std::random_device random;
  for (int attempt = 0;; ++attempt) {
    std::string aside = winpath::join({folder, asideName(name, random())});
    if (MoveFileExW(win32::apiPath(self).c_str(), win32::apiPath(aside).c_str(), 0)) return aside;
    DWORD code = GetLastError();
    if ((code != ERROR_ALREADY_EXISTS && code != ERROR_FILE_EXISTS) || attempt + 1 == kAsideAttempts)
      return fail(format("rename %s %s: ", self.c_str(), aside.c_str()) + win32::systemMessage(code));
  }
}

// While the new launcher runs, Ctrl+C and Ctrl+Break are its to answer (the console delivers them
// to both of us): we wait for it to end and end with its outcome, rather than leave it behind.
BOOL WINAPI waitForSuccessor(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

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
  std::string folder = winpath::parent(*self);
  std::string_view name = winpath::lastComponent(*self);

  // Made like a download's temporary file: gone with the process until it is kept.
  fs::NewFile::Options options{.name = {.prefix = kDownloadTempPrefix, .attempts = 10000}, .mode = 0755};
  auto fetched =
      downloadExact(apiUrl(apiBase, release.URL), folder, options, name, release.Size, release.SHA256, report);
  if (!fetched) return keep(fetched.error());

  auto aside = putAside(*self);
  if (!aside) return keep(aside.error());
  auto restore = [&](const Error& why) -> Result<std::optional<std::uint32_t>> {
    if (Status back = renameNew(*aside, *self); !back)
      return fail("the launcher could not be put back: it is now " + *aside + " (" + why.message() + "; " +
                  back.error().message() + ")");
    return keep(why);
  };
  // Nothing is at the launcher's name now: the rename replaces nothing.
  if (Status placed = fetched->renameOver(*self); !placed) return restore(placed.error());

  SetConsoleCtrlHandler(waitForSuccessor, TRUE);
  auto code = process::runAndWait(*self, arguments, *workingDirectory, {{std::string(kHandoverVariable), "1"}},
                                  process::Input::ours);
  SetConsoleCtrlHandler(waitForSuccessor, FALSE);
  if (!code) {
    if (Status removed = fs::removeFile(*self); !removed) return restore(removed.error());
    return restore(code.error());
  }
  return std::optional<std::uint32_t>(*code);
}

void removeAsideCopies() {
  std::optional<std::string> self = processEnvironment().executablePath();
  if (!self) return;
  std::string name(winpath::lastComponent(*self));
  fs::removeLeftovers(winpath::parent(*self), [&](std::string_view entry) { return isAsideName(entry, name); });
}

}  // namespace qm
