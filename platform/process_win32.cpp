#include <windows.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "base/command_line.h"
#include "base/text.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "platform/win32_util.h"

namespace qm::process {
namespace {

// How often a wait looks for a request to stop, and the exit code of a child ended for one (a
// shell's 128 plus SIGTERM's number, as on POSIX).
constexpr DWORD kPollMilliseconds = 20;
constexpr UINT kStoppedExitCode = 143;
// How long a child whose channel closed may take to be seen ended, before it is heard as closed.
constexpr std::chrono::milliseconds kClosedGrace{1000};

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

// The dialogs a failure to load or a crash would show in a program that runs in our stead.
constexpr UINT kNoDialogs = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX;

// How a program is started besides its path, arguments and folder.
struct Start {
  win32::Handle output;  // its standard output
  Variables variables;
  Input from = Input::none;
  HANDLE channel = nullptr;  // one more handle it inherits (a Child's channel), when set
  UINT errorMode = 0;        // set for the start only (bits added to ours), when not 0
};

// Starts the program; returns its process handle.
Result<win32::Handle> launch(std::string_view path, const std::vector<std::string>& args,
                             std::string_view workingDirectory, Start how) {
  auto startFailure = [&](DWORD code) { return fail(win32::osError("fork/exec", path, code)); };
  const Input from = how.from;
  const Variables& variables = how.variables;
  win32::Handle output = std::move(how.output);

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  win32::Handle input(from == Input::ours
                          ? inheritableCopy(GetStdHandle(STD_INPUT_HANDLE))
                          : win32::Handle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                      &inherit, OPEN_EXISTING, 0, nullptr)));
  win32::Handle error = inheritableCopy(GetStdHandle(STD_ERROR_HANDLE));
  if (!input.valid()) return startFailure(GetLastError());

  // Only these handles are inherited, whatever else of ours happens to be inheritable.
  std::vector<HANDLE> handles = {input.get(), output.get(), error.get()};
  if (how.channel != nullptr) handles.push_back(how.channel);
  SIZE_T attributeSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attributeSize);
  std::vector<char> attributeBuffer(attributeSize);
  auto attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributeBuffer.data());
  bool haveList = InitializeProcThreadAttributeList(attributes, 1, 0, &attributeSize) &&
                  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                            handles.size() * sizeof(HANDLE), nullptr, nullptr);
  // A channel meant for one program must never reach it by inheriting everything: without the list
  // it is not started.
  if (how.channel != nullptr && !haveList) {
    DWORD code = GetLastError();
    if (attributeSize != 0) DeleteProcThreadAttributeList(attributes);
    return startFailure(code);
  }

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
  // The child inherits the error mode it starts with; ours is put back at once.
  UINT ours = how.errorMode != 0 ? SetErrorMode(GetErrorMode() | how.errorMode) : 0;
  BOOL started =
      CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags,
                     variables.empty() ? nullptr : environment.data(), directory.c_str(), &startup.StartupInfo, &info);
  DWORD startError = GetLastError();
  if (how.errorMode != 0) SetErrorMode(ours);
  if (haveList) DeleteProcThreadAttributeList(attributes);
  if (!started) return startFailure(startError);
  CloseHandle(info.hThread);
  return win32::Handle(info.hProcess);
}

// Waits for the process to end and returns its exit code. In slices, so that a request to stop
// (platform/interrupt.h) ends the child too: Ctrl+C reaches every program of the console, the
// console's close or a stop from another program may not.
Result<std::uint32_t> waitFor(HANDLE process) {
  bool stopped = false;
  while (WaitForSingleObject(process, kPollMilliseconds) == WAIT_TIMEOUT) {
    if (!stopped && interrupt::requested()) {
      TerminateProcess(process, kStoppedExitCode);
      stopped = true;
    }
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) return fail(win32::osError("wait", "", GetLastError()));
  return static_cast<std::uint32_t>(code);
}

Result<std::uint32_t> run(std::string_view path, const std::vector<std::string>& args,
                          std::string_view workingDirectory, win32::Handle output, const Variables& variables,
                          Input from) {
  auto process =
      launch(path, args, workingDirectory, {.output = std::move(output), .variables = variables, .from = from});
  if (!process) return std::unexpected(process.error());
  return waitFor(process->get());
}

// A number written in decimal, all of `text`.
template <class Number>
std::optional<Number> decimal(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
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

struct Child::State {
  win32::Handle process;
  win32::Handle channel;  // our end: the pipe's read end
  bool ended = false;     // the process is known to be gone
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&& other) noexcept = default;
Child::~Child() {
  if (state_) end();
}

Result<Child> Child::start(std::string_view path, const std::vector<std::string>& args,
                           std::string_view workingDirectory, std::string_view channelVariable, Input input) {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  if (!CreatePipe(&read, &write, &inherit, 0)) return fail(win32::osError("fork/exec", path, GetLastError()));
  win32::Handle ours(read);
  win32::Handle theirs(write);
  // Our end stays ours, whatever the child's start inherits.
  SetHandleInformation(ours.get(), HANDLE_FLAG_INHERIT, 0);
  // The handle's value is the same in the child; the error mode is what it gives back once it has spoken.
  std::string text = format("%llu %u", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(theirs.get())),
                            GetErrorMode());
  auto process = launch(path, args, workingDirectory,
                        {.output = inheritableCopy(GetStdHandle(STD_OUTPUT_HANDLE)),
                         .variables = {{std::string(channelVariable), text}},
                         .from = input,
                         .channel = theirs.get(),
                         .errorMode = kNoDialogs});
  if (!process) return std::unexpected(process.error());
  // Only the child holds the write end now: its close, or its end, is the end of the pipe.
  theirs.reset();
  auto state = std::make_unique<State>();
  state->process = std::move(*process);
  state->channel = std::move(ours);
  return Child(std::move(state));
}

Child::Heard Child::listen(std::chrono::milliseconds limit) {
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(std::max<std::int64_t>(limit.count(), 0));
  std::string words;
  bool closed = false;
  // Takes what the pipe holds now without waiting for more: true once it has a whole line (or
  // kMostWords bytes); sets `closed` once the child's end is closed and nothing is left.
  auto take = [&] {
    while (!closed && words.size() < kMostWords && words.find('\n') == std::string::npos) {
      DWORD available = 0;
      // Once the writer has gone, ReadFile still returns what it left, then fails.
      if (PeekNamedPipe(state_->channel.get(), nullptr, 0, nullptr, &available, nullptr) && available == 0) break;
      char buffer[kMostWords];
      DWORD got = 0;
      DWORD room = static_cast<DWORD>(kMostWords - words.size());
      if (!ReadFile(state_->channel.get(), buffer, available != 0 ? std::min(available, room) : room, &got, nullptr) ||
          got == 0) {
        closed = true;
        break;
      }
      words.append(buffer, got);
    }
    return words.size() >= kMostWords || words.find('\n') != std::string::npos;
  };
  auto said = [&] {
    return Heard{.kind = Heard::Kind::said, .words = words.substr(0, std::min(words.find('\n'), kMostWords))};
  };
  bool stopped = false;
  for (;;) {
    if (take()) return said();
    // A program that ends closes its end a moment before the system calls it ended.
    DWORD grace = closed ? static_cast<DWORD>(kClosedGrace.count()) : 0;
    bool gone = WaitForSingleObject(state_->process.get(), grace) == WAIT_OBJECT_0;
    if (gone) {
      state_->ended = true;
      if (take()) return said();
      DWORD code = 0;
      GetExitCodeProcess(state_->process.get(), &code);
      return Heard{.kind = Heard::Kind::ended, .exitCode = static_cast<std::uint32_t>(code)};
    }
    if (closed) return Heard{.kind = Heard::Kind::closed};
    if (GetTickCount64() >= deadline) return Heard{.kind = Heard::Kind::timedOut};
    if (!stopped && interrupt::requested()) {
      TerminateProcess(state_->process.get(), kStoppedExitCode);
      stopped = true;
    }
    Sleep(kPollMilliseconds);
  }
}

void Child::end() {
  if (state_->ended) return;
  TerminateProcess(state_->process.get(), 1);
  WaitForSingleObject(state_->process.get(), INFINITE);
  state_->ended = true;
}

Result<std::uint32_t> Child::wait() {
  auto code = waitFor(state_->process.get());
  state_->ended = true;
  return code;
}

std::optional<ChannelToParent> ChannelToParent::open(std::string_view text) {
  std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto value = decimal<std::uintptr_t>(text.substr(0, blank));
  auto mode = decimal<unsigned>(text.substr(blank + 1));
  if (!value || !mode || *value == 0) return std::nullopt;
  auto handle = reinterpret_cast<HANDLE>(*value);  // NOLINT(performance-no-int-to-ptr): a handle's value
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE})
    if (GetStdHandle(which) == handle) return std::nullopt;
  DWORD flags = 0;
  if (!GetHandleInformation(handle, &flags) || GetFileType(handle) != FILE_TYPE_PIPE) return std::nullopt;
  SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  return ChannelToParent(static_cast<std::intptr_t>(*value), *mode);
}

Status ChannelToParent::say(std::string_view words) {
  if (handle_ == -1) return fail("say: the channel is closed");
  std::string line = std::string(words) + "\n";
  DWORD wrote = 0;
  bool written =
      WriteFile(reinterpret_cast<HANDLE>(handle_), line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr) &&
      wrote == line.size();
  DWORD code = GetLastError();
  close();
  if (!written) return fail(win32::osError("say", "", code));
  return {};
}

void ChannelToParent::close() {
  if (handle_ == -1) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  SetErrorMode(restoredMode_);
}

ChannelToParent::ChannelToParent(ChannelToParent&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), restoredMode_(other.restoredMode_) {}
ChannelToParent::~ChannelToParent() { close(); }

}  // namespace qm::process
