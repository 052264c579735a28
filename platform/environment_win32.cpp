#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <vector>

#include "platform/environment.h"
#include "platform/win32_util.h"

namespace qm {
namespace {

// Calls `fill(buffer, size)` with growing buffers until the result fits; nullopt when it fails.
template <class Fill>
std::optional<std::string> readGrowing(Fill fill) {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (int attempt = 0; attempt < 8; ++attempt) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 && GetLastError() != ERROR_SUCCESS) return std::nullopt;
    if (n < buffer.size()) return win32::narrow(std::wstring_view(buffer.data(), n));
    buffer.resize(std::max<std::size_t>(n + 1, buffer.size() * 2));
  }
  return std::nullopt;
}

std::optional<std::string> readVariable(std::string_view name) {
  std::wstring wname = win32::wide(name);
  return readGrowing([&](wchar_t* buf, DWORD size) { return GetEnvironmentVariableW(wname.c_str(), buf, size); });
}

std::optional<std::string> readWorkingDirectory() {
  return readGrowing([](wchar_t* buf, DWORD size) { return GetCurrentDirectoryW(size, buf); });
}

std::optional<std::string> readTempDirectory() {
  // GetTempPath2W exists from Windows 11 / Server 2022 on (and not in Wine 8): look it up.
  using TempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);
  static const TempPathFn tempPath2 = reinterpret_cast<TempPathFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  TempPathFn fn = tempPath2 ? tempPath2 : &GetTempPathW;
  auto result = readGrowing([&](wchar_t* buf, DWORD size) { return fn(size, buf); });
  if (result && result->empty()) return std::nullopt;
  return result;
}

std::optional<std::string> readExecutablePath() {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return win32::narrow(std::wstring_view(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

// Nothing is cached: every call asks the system again, so a change between the footprint's check
// and the check right before deletion is seen.
class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> variable(std::string_view name) const override { return readVariable(name); }
  std::optional<std::string> workingDirectory() const override { return readWorkingDirectory(); }
  std::optional<std::string> tempDirectory() const override { return readTempDirectory(); }
  std::optional<std::string> executablePath() const override { return readExecutablePath(); }
};

}  // namespace

const Environment& processEnvironment() {
  static const ProcessEnvironment environment;
  return environment;
}

std::vector<std::string> commandLineArguments() {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!argv) return args;
  for (int i = 0; i < count; ++i) args.push_back(win32::narrow(argv[i]));
  LocalFree(argv);
  return args;
}

}  // namespace qm
