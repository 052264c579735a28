// ctrl_event.exe DIR EVENT -- PROGRAM [ARGS...]
// Starts PROGRAM with the same standard handles, waits until DIR holds an entry whose name begins
// with ".dl-" (a download under way; when DIR holds a '*', an entry that DIR matches as a pattern),
// then delivers the console control event EVENT to it (0 Ctrl+C, 1 Ctrl+Break, 2 the console's
// close) the way the system does: a thread started in it at kernel32's CtrlRoutine, which runs its
// handlers and then the default one. Exits with PROGRAM's exit code, or 124 (after ending PROGRAM)
// when no download showed up within a minute.
// Headless Wine has no console to send a real event through (GenerateConsoleCtrlEvent fails there).
#include <windows.h>
// After windows.h, which it needs.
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

// `dir` may be a pattern of its own (it holds a '*'): what to wait for is then what it matches.
bool downloadUnderWay(const std::wstring& dir) {
  WIN32_FIND_DATAW data;
  std::wstring pattern = dir.find(L'*') != std::wstring::npos ? dir : dir + L"\\.dl-*";
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  return true;
}

}  // namespace

int wmain() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argc < 5 || std::wstring_view(argv[3]) != L"--") return 125;
  std::wstring dir = argv[1];
  DWORD event = static_cast<DWORD>(_wtoi(argv[2]));
  std::string program = narrow(argv[4]);
  std::vector<std::string> args;
  for (int j = 5; j < argc; ++j) args.push_back(narrow(argv[j]));
  std::wstring commandLine = wide(qm::buildCommandLine(program, args));

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info))
    return 126;

  bool seen = false;
  for (int i = 0; i < 1200 && !seen; ++i) {
    if (WaitForSingleObject(info.hProcess, 50) == WAIT_OBJECT_0) break;
    seen = downloadUnderWay(dir);
  }
  if (!seen) {
    TerminateProcess(info.hProcess, 124);
    WaitForSingleObject(info.hProcess, INFINITE);
    return 124;
  }
  // System DLLs lie at the same address in every process, so this process's CtrlRoutine is the
  // child's. Windows exports it from kernelbase.dll, Wine from kernel32.dll as well.
  FARPROC found = nullptr;
  for (const wchar_t* module : {L"kernelbase.dll", L"kernel32.dll"})
    if (HMODULE loaded = GetModuleHandleW(module); loaded && !found) found = GetProcAddress(loaded, "CtrlRoutine");
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(found));
  if (!routine) return 127;
  HANDLE thread = CreateRemoteThread(info.hProcess, nullptr, 0, routine,
                                     reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0, nullptr);
  if (!thread) return 127;
  CloseHandle(thread);
  WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(info.hProcess, &code);
  return static_cast<int>(code);
}
