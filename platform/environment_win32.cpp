#include <windows.h>
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include "platform/environment.h"
#include "platform/win32_util.h"

namespace qm {
namespace {

std::optional<std::string> narrowed(const std::optional<std::wstring>& text) {
  if (!text) return std::nullopt;
  return win32::narrow(*text);
}

std::optional<std::string> readVariable(std::string_view name) {
  std::wstring wname = win32::wide(name);
  return narrowed(win32::readGrowing(
      [&](wchar_t* buffer, DWORD size) { return GetEnvironmentVariableW(wname.c_str(), buffer, size); }));
}

std::optional<std::string> readWorkingDirectory() {
  return narrowed(win32::readGrowing([](wchar_t* buffer, DWORD size) { return GetCurrentDirectoryW(size, buffer); }));
}

std::optional<std::string> readTempDirectory() {
  // GetTempPath2W exists from Windows 11 / Server 2022 on (and not in Wine 8): look it up.
  using TempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);
  static const TempPathFn tempPath2 = reinterpret_cast<TempPathFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  TempPathFn fn = tempPath2 ? tempPath2 : &GetTempPathW;
  auto result = narrowed(win32::readGrowing([&](wchar_t* buffer, DWORD size) { return fn(size, buffer); }));
  if (result && result->empty()) return std::nullopt;
  return result;
}

std::optional<std::string> readExecutablePath() {
  return narrowed(
      win32::readGrowing([](wchar_t* buffer, DWORD size) { return GetModuleFileNameW(nullptr, buffer, size); }));
}

// Memory that the shell allocated for us with CoTaskMemAlloc.
struct CoTaskMemoryTraits {
  using type = wchar_t*;
  static bool valid(wchar_t* p) { return p != nullptr; }
  static void close(wchar_t* p) { CoTaskMemFree(p); }
};

std::vector<std::string> readKnownFolders() {
  // The folders a player keeps their own files in; the shell reads them from the registry (User
  // Shell Folders), where OneDrive's backup, a policy or the Location tab may have moved them.
  static const KNOWNFOLDERID* const kFolders[] = {
      &FOLDERID_Profile,         &FOLDERID_Desktop,        &FOLDERID_Documents,     &FOLDERID_Downloads,
      &FOLDERID_Pictures,        &FOLDERID_Music,          &FOLDERID_Videos,        &FOLDERID_RoamingAppData,
      &FOLDERID_LocalAppData,    &FOLDERID_Public,         &FOLDERID_PublicDesktop, &FOLDERID_PublicDocuments,
      &FOLDERID_PublicDownloads, &FOLDERID_PublicPictures, &FOLDERID_PublicMusic,   &FOLDERID_PublicVideos,
  };
  std::vector<std::string> folders;
  for (const KNOWNFOLDERID* id : kFolders) {
    PWSTR path = nullptr;
    // KF_FLAG_DONT_VERIFY: a folder that does not exist yet is still where it would be created.
    HRESULT result = SHGetKnownFolderPath(*id, KF_FLAG_DONT_VERIFY, nullptr, &path);
    win32::Owned<CoTaskMemoryTraits> owned(path);  // set even when the call fails
    if (SUCCEEDED(result) && path && *path) folders.push_back(win32::narrow(path));
  }
  return folders;
}

// Nothing is cached: every call asks the system again, so a change between the footprint's check
// and the check right before deletion is seen.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> variable(std::string_view name) const override { return readVariable(name); }
  std::optional<std::string> workingDirectory() const override { return readWorkingDirectory(); }
  std::optional<std::string> tempDirectory() const override { return readTempDirectory(); }
  std::optional<std::string> executablePath() const override { return readExecutablePath(); }
  std::vector<std::string> knownFolders() const override { return readKnownFolders(); }
};

}  // namespace

const Environment& processEnvironment() {
  static const ProcessEnvironment environment;
  return environment;
}

void removeVariable(std::string_view name) { SetEnvironmentVariableW(win32::wide(name).c_str(), nullptr); }

std::vector<std::string> commandLineArguments() {
  std::vector<std::string> args;
  int count = 0;
  win32::LocalMemory<wchar_t*> argv(CommandLineToArgvW(GetCommandLineW(), &count));
  if (!argv) return args;
  for (int i = 0; i < count; ++i) args.push_back(win32::narrow(argv.get()[i]));
  return args;
}

}  // namespace qm
