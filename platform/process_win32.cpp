#include <windows.h>

#include <algorithm>
#include <vector>

#include "base/command_line.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/win32_util.h"

namespace qm::process {
namespace {

// How often a wait looks for a request to stop, and the exit code of a child ended for one (a
// shell's 128 plus SIGTERM's number, as on POSIX).
constexpr DWORD kPollMilliseconds = 20;
constexpr UINT kStoppedExitCode = 143;

// An inheritable duplicate of one of our standard handles (or of the null device when we have
// none), so the child writes straight to our console, file or pipe.
win32::Handle inheritableCopy(HANDLE source) {
  HANDLE copy = nullptr;
  if (source == nullptr || source == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    copy = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       OPEN_EXISTING, 0, nullptr);
  }
  return win32::Handle(copy);
}

std::wstring absolute(std::string_view path) { return win32::fullPath(win32::apiPath(path)); }

// CreateProcessW fails when the new process's current directory is MAX_PATH characters or longer,
// long-path support or not (ERROR_INVALID_NAME), and a program path that long is not reliably found
// either. The game's working directory is the install directory, which may well be that long.
// The same file or directory by its short (8.3) name fits where the volume keeps short names; where
// it keeps none the long name stays, and the start fails as it would have.
std::wstring fitting(const std::wstring& path) {
  if (path.size() < MAX_PATH - 2) return path;  // room for the separator and the NUL that Windows adds
  auto shortName =
      win32::readGrowing([&](wchar_t* buffer, DWORD size) { return GetShortPathNameW(path.c_str(), buffer, size); });
  if (!shortName || shortName->empty()) return path;
  std::wstring result = *shortName;
  // The short form of a "\\?\" path keeps the prefix, which a current directory cannot carry.
  if (result.starts_with(L"\\\\?\\UNC\\")) {
    result = L"\\\\" + result.substr(8);
  } else if (result.starts_with(L"\\\\?\\")) {
    result = result.substr(4);
  }
  return result.size() < MAX_PATH - 2 ? result : path;
}

// A line's name: "=C:=C:\\x", the folder a drive was last in, names itself "=C:".
std::wstring_view nameOf(std::wstring_view line) { return line.substr(0, line.find(L'=', 1)); }

int compareNames(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE);
}

// Our environment with `variables` set over it (or left out), as the block CreateProcessW takes:
// "NAME=value" lines, each ended by a NUL, then one more NUL; sorted by name without regard to
// case, as Windows keeps its own.
std::wstring childEnvironment(const Variables& variables) {
  std::vector<std::wstring> names;
  std::vector<std::wstring> lines;
  for (const auto& [name, value] : variables) {
    names.push_back(win32::wide(name));
    if (value) lines.push_back(names.back() + L"=" + win32::wide(*value));
  }
  if (wchar_t* ours = GetEnvironmentStringsW()) {
    for (const wchar_t* line = ours; *line != L'\0'; line += wcslen(line) + 1) {
      std::wstring_view name = nameOf(line);
      bool replaced = std::ranges::any_of(
          names, [&](const std::wstring& given) { return compareNames(given, name) == CSTR_EQUAL; });
      if (!replaced) lines.emplace_back(line);
    }
    FreeEnvironmentStringsW(ours);
  }
  std::ranges::stable_sort(lines, [](const std::wstring& a, const std::wstring& b) {
    return compareNames(nameOf(a), nameOf(b)) == CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const std::wstring& line : lines) block += line + L'\0';
  block += L'\0';
  return block;
}

// Starts the program with `output` as its standard output and waits for it.
Result<std::uint32_t> run(std::string_view path, const std::vector<std::string>& args,
                          std::string_view workingDirectory, win32::Handle output, const Variables& variables,
                          Input from) {
  auto startFailure = [&](DWORD code) { return fail(win32::osError("fork/exec", path, code)); };

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  win32::Handle input(from == Input::ours
                          ? inheritableCopy(GetStdHandle(STD_INPUT_HANDLE))
                          : win32::Handle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                      &inherit, OPEN_EXISTING, 0, nullptr)));
  win32::Handle error = inheritableCopy(GetStdHandle(STD_ERROR_HANDLE));
  if (!input.valid()) return startFailure(GetLastError());

  // Only these three handles are inherited, whatever else of ours happens to be inheritable.
  HANDLE handles[] = {input.get(), output.get(), error.get()};
  SIZE_T attributeSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::vector<char> attributeBuffer(attributeSize);
  auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  bool haveList = InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) &&
                  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                                            nullptr, nullptr);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = output.get();
  startup.StartupInfo.hStdError = error.get();
  if (haveList) {
    startup.lpAttributeList = attributes;
    startup.StartupInfo.cb = sizeof startup;
  }

  // The program is named by its full path, so no search path is consulted; a relative install
  // directory is resolved against our working directory like every other step.
  std::wstring program = fitting(absolute(path));
  std::wstring directory = fitting(absolute(workingDirectory));
  std::wstring commandLine = win32::wide(buildCommandLine(win32::narrow(program), args));
  std::wstring environment = variables.empty() ? std::wstring() : childEnvironment(variables);
  DWORD flags = (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0) | (variables.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT);
  PROCESS_INFORMATION info{};
  BOOL started =
      CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                     variables.empty() ? nullptr : environment.data(), directory.c_str(), &startup.StartupInfo, &info);
  DWORD startError = GetLastError();
  if (haveList) DeleteProcThreadAttributeList(attributes);
  if (!started) return startFailure(startError);

  win32::Handle process(info.hProcess);
  win32::Handle thread(info.hThread);
  // In slices, so that a request to stop (platform/interrupt.h) ends the child too: Ctrl+C reaches
  // every program of the console, the console's close or a stop from another program may not.
  bool stopped = false;
  while (WaitForSingleObject(process.get(), kPollMilliseconds) == WAIT_TIMEOUT) {
    if (!stopped && interrupt::requested()) {
      TerminateProcess(process.get(), kStoppedExitCode);
      stopped = true;
    }
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) return fail(win32::osError("wait", "", GetLastError()));
  return static_cast<std::uint32_t>(code);
}

}  // namespace

Result<std::uint32_t> runAndWait(std::string_view path, const std::vector<std::string>& args,
                                 std::string_view workingDirectory, const Variables& variables, Input input) {
  return run(path, args, workingDirectory, inheritableCopy(GetStdHandle(STD_OUTPUT_HANDLE)), variables, input);
}

Result<std::uint32_t> runAndWaitWithOutput(std::string_view path, const std::vector<std::string>& args,
                                           std::string_view workingDirectory, std::string_view outputPath,
                                           const Variables& variables) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  win32::Handle output(CreateFileW(win32::apiPath(outputPath).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!output.valid()) return fail(win32::osError("open", outputPath, GetLastError()));
  return run(path, args, workingDirectory, std::move(output), variables, Input::none);
}

}  // namespace qm::process
