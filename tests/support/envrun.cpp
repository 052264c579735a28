// envrun.exe [NAME=VALUE | -NAME]... -- PROGRAM [ARGS...]
// Sets (NAME=VALUE, possibly empty) or removes (-NAME) environment variables inside Windows, then
// runs PROGRAM with the rest of the arguments and the same standard handles, and exits with its
// exit code. Wine resets APPDATA, USERPROFILE and friends from its prefix, so tests that need
// other values change them here.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/text.h"

namespace {

std::string narrow(std::wstring_view w) {
  return qm::utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}
std::wstring wide(std::string_view s) {
  std::u16string u = qm::utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

}  // namespace

int wmain() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  int i = 1;
  for (; i < argc && std::wstring_view(argv[i]) != L"--"; ++i) {
    std::wstring_view setting(argv[i]);
    if (setting.starts_with(L"-")) {
      SetEnvironmentVariableW(std::wstring(setting.substr(1)).c_str(), nullptr);
    } else if (std::size_t eq = setting.find(L'='); eq != std::wstring_view::npos) {
      SetEnvironmentVariableW(std::wstring(setting.substr(0, eq)).c_str(),
                              std::wstring(setting.substr(eq + 1)).c_str());
    }
  }
  if (i + 1 >= argc) return 125;
  std::string program = narrow(argv[i + 1]);
  std::vector<std::string> args;
  for (int j = i + 2; j < argc; ++j) args.push_back(narrow(argv[j]));
  std::wstring commandLine = wide(qm::buildCommandLine(program, args));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  HANDLE* slots[] = {&startup.hStdInput, &startup.hStdOutput, &startup.hStdError};
  DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int k = 0; k < 3; ++k) {
    HANDLE h = GetStdHandle(ids[k]);
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    *slots[k] = h;
  }
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
    return 126;
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  return static_cast<int>(code);
}
