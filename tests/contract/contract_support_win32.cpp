/*
 * Gives the contract tests their Win32 helpers: folders, links, variables, pipes, server addresses
 * and a simulated console event. TestChannel describes a pipe's write end as text, then collects
 * what arrives at the read end. RedirectedStream swaps one of the process's standard handles for a
 * pipe end and later puts the old one back. That handle is shared by the whole process, so
 * overlapping redirections of one stream must end in reverse order.
 */
#include <windows.h>

#include <algorithm>

#include "contract/contract_support.h"

namespace qm::contract {

void makeFolder(const std::string& path) { CreateDirectoryW(testing::wide(path).c_str(), nullptr); }
bool underWine() { return testing::underWine(); }

std::string testDataDir() {
  // Linux paths appear under Wine's Z: drive.
  std::string dir = TEST_DATA_DIR;
  // The drive goes on while the leading slash is still a slash: "/src/data" becomes "Z:/src/data",
  // then "Z:\src\data".
  if (dir.starts_with("/")) dir = "Z:" + dir;
  for (char& c : dir)
    if (c == '/') c = '\\';
  return dir;
}
bool makeLink(const std::string& target, const std::string& link) { return testing::makeUnixLink(target, link); }
void removeLink(const std::string& link) { testing::unlinkUnix(link); }
bool makeFifo(const std::string&) { return false; }

ReportingProgram reportingProgram() { return {winpath::join({testing::supportBinDir(), "fake_game.exe"}), {}}; }

void setVariable(const char* name, const char* value) {
  // A null value removes the variable, while "" sets it to empty. The converted strings live until
  // the call returns.
  SetEnvironmentVariableW(testing::wide(name).c_str(), value != nullptr ? testing::wide(value).c_str() : nullptr);
}

std::string workingDirectoryName(const std::string& path) { return path; }

TestChannel::TestChannel() {
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  EXPECT_TRUE(CreatePipe(&read, &write, &inherit, 0));
  read_ = reinterpret_cast<std::intptr_t>(read);
  write_ = reinterpret_cast<std::intptr_t>(write);
  // Handle and error mode in decimal: handle 0x1A4 with mode 0 gives "420 0".
  text_ = std::to_string(static_cast<std::uintptr_t>(write_)) + " " + std::to_string(GetErrorMode());
}

TestChannel::~TestChannel() { CloseHandle(reinterpret_cast<HANDLE>(read_)); }

bool TestChannel::inheritable() const {
  DWORD flags = 0;
  return GetHandleInformation(reinterpret_cast<HANDLE>(write_), &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
}

std::pair<std::string, bool> TestChannel::heard() {
  std::string words;
  char buffer[256];
  auto read = reinterpret_cast<HANDLE>(read_);
  // Drains what is waiting without blocking on an open writer: 600 bytes come as 256, 256 and 88,
  // then a peek finding nothing ends the loop. Once the writer is gone and the pipe empty, the
  // peek fails, ReadFile fails too, and closed_ stays set for later calls.
  while (!closed_) {
    DWORD available = 0;
    if (PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr) && available == 0) break;
    DWORD got = 0;
    if (!ReadFile(read, buffer, available != 0 ? std::min<DWORD>(available, sizeof buffer) : sizeof buffer, &got,
                  nullptr) ||
        got == 0) {
      closed_ = true;
    } else {
      words.append(buffer, got);
    }
  }
  return {words, closed_};
}

std::string TestChannel::standardOutputText() {
  return std::to_string(reinterpret_cast<std::uintptr_t>(GetStdHandle(STD_OUTPUT_HANDLE))) + " 0";
}

// Both pipe ends are owned here; `saved` is only borrowed and never closed. A null `write` means
// that end is already closed.
struct RedirectedStream::State {
  DWORD which = 0;
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  HANDLE saved = nullptr;
};

RedirectedStream::RedirectedStream(Which which) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.which = which == Which::input ? STD_INPUT_HANDLE : which == Which::output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  // Asks for a 64 KiB buffer, because a write that outgrows it blocks until someone reads.
  EXPECT_TRUE(CreatePipe(&s.read, &s.write, nullptr, 1 << 16));
  s.saved = GetStdHandle(s.which);
  SetStdHandle(s.which, which == Which::input ? s.read : s.write);
}

RedirectedStream::~RedirectedStream() {
  State& s = *state_;
  SetStdHandle(s.which, s.saved);
  if (s.read != nullptr) CloseHandle(s.read);
  // Skipped after feed() or written(), since a handle closed twice may by then belong to something
  // else.
  if (s.write != nullptr) CloseHandle(s.write);
}

void RedirectedStream::feed(std::string_view text) {
  State& s = *state_;
  DWORD wrote = 0;
  EXPECT_TRUE(WriteFile(s.write, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr));
  EXPECT_EQ(wrote, text.size());
  // Closing the write end lets the reader reach end of input after the text, so feed() works once.
  CloseHandle(s.write);
  s.write = nullptr;
}

std::string RedirectedStream::written() {
  State& s = *state_;
  // Restored before the pipe end closes, so the standard handle never names a closed one. The
  // close then lets the loop below end; with a writer still open, ReadFile would wait forever.
  SetStdHandle(s.which, s.saved);
  CloseHandle(s.write);
  s.write = nullptr;
  std::string out;
  char buffer[256];
  for (DWORD n = 0; ReadFile(s.read, buffer, sizeof buffer, &n, nullptr) && n > 0;) out.append(buffer, n);
  return out;
}

const HttpServers& httpServers() {
  // Filled once, at the first call; later calls return the same object.
  static const HttpServers servers = [] {
    HttpServers s{testing::serverUrl("QUILLMOTH_TEST_SERVER"), testing::serverUrl("QUILLMOTH_TEST_TLS_SERVER"),
                  testing::serverUrl("QUILLMOTH_TEST_UNTRUSTED_SERVER"), "",
                  testing::serverUrl("QUILLMOTH_TEST_NGINX_SERVER")};
    // The nginx address may be empty without setting `missing`.
    if (s.plain.empty() || s.tls.empty() || s.untrusted.empty()) {
      s.missing = "no test servers: tests/e2e/test_http_client.py runs these cases with them";
    }
    return s;
  }();
  return servers;
}

TrustTestsAuthority::TrustTestsAuthority() = default;
TrustTestsAuthority::~TrustTestsAuthority() = default;

bool sendStopRequest(StopRequest request) {
  // As the system delivers a console event: a thread at CtrlRoutine, which runs the handlers (and the
  // default one, ending the process, when none takes it). Headless Wine has no console for
  // GenerateConsoleCtrlEvent; Windows exports the routine from kernelbase.dll, Wine from kernel32.dll too.
  FARPROC found = nullptr;
  for (const wchar_t* module : {L"kernelbase.dll", L"kernel32.dll"})
    if (HMODULE loaded = GetModuleHandleW(module); loaded && !found) found = GetProcAddress(loaded, "CtrlRoutine");
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(found));
  if (!routine) return false;
  DWORD event = request == StopRequest::interrupt ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
  // The event number itself travels in the pointer-sized parameter, not an address.
  HANDLE thread = CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0, nullptr);
  if (!thread) return false;
  // Returning true means the routine has finished; if the default handler ends the process,
  // nothing returns.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return true;
}

}  // namespace qm::contract
