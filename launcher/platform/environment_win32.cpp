/*
 * Asks Windows for variables, folders and the command line, and returns each as narrow text
 * through win32::narrow. The variable, working-directory and temp-directory lookups share one loop
 * that retries with a larger buffer; the executable path needs a loop of its own. Nothing is
 * cached but the address of GetTempPath2W.
 */
#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <vector>

#include "launcher/platform/environment.h"
#include "launcher/platform/win32_util.h"

namespace qm::env {
namespace {

// Calls `fill(buffer, size)` with growing buffers until the result fits; nullopt when it fails.
template <class Fill>
std::optional<std::string> readGrowing(Fill fill) {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (int attempt = 0; attempt < 8; ++attempt) {
    // A variable set to the empty text also returns 0, so the last error is cleared first: only a
    // 0 with an error set counts as failure.
    SetLastError(ERROR_SUCCESS);
    DWORD n = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 && GetLastError() != ERROR_SUCCESS) return std::nullopt;
    // On success n leaves out the terminator and is below the buffer size; otherwise it is the
    // size needed, and the loop retries because the value can change between calls.
    if (n < buffer.size()) return win32::narrow(std::wstring_view(buffer.data(), n));
    buffer.resize(std::max<std::size_t>(n + 1, buffer.size() * 2));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> get(std::string_view name) {
  std::wstring wname = win32::wide(name);
  return readGrowing([&](wchar_t* buf, DWORD size) { return GetEnvironmentVariableW(wname.c_str(), buf, size); });
}

std::optional<std::string> workingDirectory() {
  return readGrowing([](wchar_t* buf, DWORD size) { return GetCurrentDirectoryW(size, buf); });
}

std::optional<std::string> tempDirectory() {
  // GetTempPath2W exists from Windows 11 / Server 2022 on (and not in Wine 8): look it up.
  using TempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);
  static const TempPathFn tempPath2 = reinterpret_cast<TempPathFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
  TempPathFn fn = tempPath2 ? tempPath2 : &GetTempPathW;
  auto result = readGrowing([&](wchar_t* buf, DWORD size) { return fn(size, buf); });
  if (result && result->empty()) return std::nullopt;
  return result;
}

// GetModuleFileNameW cuts a long path short and returns the buffer size, not the size needed, so
// the buffer just doubles: 261, 522, up to 33408.
std::optional<std::string> executablePath() {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) return win32::narrow(std::wstring_view(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

std::vector<std::string> commandLineArguments() {
  std::vector<std::string> args;
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!argv) return args;
  for (int i = 0; i < count; ++i) args.push_back(win32::narrow(argv[i]));
  // The array and its strings are one allocation, so this single call frees them all, after they
  // have been copied.
  LocalFree(argv);
  return args;
}

}  // namespace qm::env
