#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "contract/contract_support.h"

extern char** environ;

namespace qm::contract {

void makeFolder(const std::string& path) { ::mkdir(path.c_str(), 0755); }
bool makeLink(const std::string& target, const std::string& link) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}
void removeLink(const std::string& link) { ::unlink(link.c_str()); }
bool makeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0644) == 0; }
bool underWine() { return false; }
std::string testDataDir() { return TEST_DATA_DIR; }

ReportingProgram reportingProgram() {
  static const char* const kScript =
      "echo 'fake-game: started'; for a in \"$@\"; do printf 'arg: %s\\n' \"$a\"; done; "
      "printf 'cwd: %s\\n' \"$(pwd -P)\"; "
      "if IFS= read -r line || [ -n \"$line\" ]; then echo 'stdin: data'; else echo 'stdin: empty'; fi; "
      "if [ -n \"$FAKE_GAME_CHANNEL\" ]; then eval \"fd=\\${$FAKE_GAME_CHANNEL}\"; "
      "if [ -n \"$FAKE_GAME_SAY\" ]; then "
      "if (printf '%s\\n' \"$FAKE_GAME_SAY\" >&\"$fd\") 2>/dev/null; then echo 'channel: said'; "
      "else echo 'channel: unusable'; fi; fi; "
      "if [ -n \"$FAKE_GAME_CLOSE\" ]; then eval \"exec $fd>&-\"; echo 'channel: closed'; fi; fi; "
      "if [ -n \"$FAKE_GAME_WAIT\" ]; then exec sleep \"$FAKE_GAME_WAIT\"; fi; "
      "exit \"${FAKE_GAME_EXIT:-0}\"";
  return {"/bin/sh", {"-c", kScript, "fake-game"}};
}

void setVariable(const char* name, const char* value) {
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

std::string workingDirectoryName(const std::string& path) {
  char real[PATH_MAX];
  return ::realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

TestChannel::TestChannel() {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  read_ = fds[0];
  write_ = fds[1];
  text_ = std::to_string(fds[1]);
}

TestChannel::~TestChannel() { ::close(static_cast<int>(read_)); }

bool TestChannel::inheritable() const {
  int flags = fcntl(static_cast<int>(write_), F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

std::pair<std::string, bool> TestChannel::heard() {
  std::string words;
  char buffer[256];
  while (!closed_) {
    pollfd ready{static_cast<int>(read_), POLLIN, 0};
    if (poll(&ready, 1, 0) <= 0) break;
    ssize_t got = ::read(static_cast<int>(read_), buffer, sizeof buffer);
    if (got <= 0) {
      closed_ = true;
    } else {
      words.append(buffer, static_cast<std::size_t>(got));
    }
  }
  return {words, closed_};
}

std::string TestChannel::standardOutputText() { return std::to_string(STDOUT_FILENO); }

struct RedirectedStream::State {
  int fd = -1;
  int pipe[2] = {-1, -1};
  int saved = -1;
};

RedirectedStream::RedirectedStream(Which which) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.fd = which == Which::input ? STDIN_FILENO : which == Which::output ? STDOUT_FILENO : STDERR_FILENO;
  EXPECT_EQ(::pipe(s.pipe), 0);
  // The copy must be taken before dup2 replaces the descriptor, or the original stream could not
  // be put back.
  s.saved = ::dup(s.fd);
  ::dup2(which == Which::input ? s.pipe[0] : s.pipe[1], s.fd);
}

RedirectedStream::~RedirectedStream() {
  State& s = *state_;
  ::dup2(s.saved, s.fd);
  ::close(s.saved);
  ::close(s.pipe[0]);
  if (s.pipe[1] >= 0) ::close(s.pipe[1]);
}

// Closing the only write end made here gives the reader its end of input, so this is called once.
// The text has to fit the pipe's buffer when nothing reads yet, or the write blocks.
void RedirectedStream::feed(std::string_view text) {
  State& s = *state_;
  EXPECT_EQ(::write(s.pipe[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(s.pipe[1]);
  s.pipe[1] = -1;
}

// The original goes back first because the redirected descriptor is itself a write end of the
// pipe. The loop ends only when that and pipe[1] are both closed; with either open, read would
// wait for more.
std::string RedirectedStream::written() {
  State& s = *state_;
  ::dup2(s.saved, s.fd);
  ::close(s.pipe[1]);
  s.pipe[1] = -1;
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(s.pipe[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

namespace {

using namespace std::chrono_literals;

// tests/contract/http_server.py as a child process, from the first case that needs it until the
// test binary ends: closing its standard input stops it.
class ServerProcess {
 public:
  ServerProcess() {
    // The servers are on loopback: a proxy set in the environment must not stand in between.
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    // Only the cases that ask for it trust the tests' authority (TrustTestsAuthority); a file
    // named in the developer's environment must not decide the others.
    ::unsetenv("SSL_CERT_FILE");
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps the child from inheriting the parent's ends: holding toChild[1] itself,
    // it would never see its input end. The copies dup2 makes on its standard descriptors do not
    // carry the flag.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
      servers_.missing = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    std::string script = std::string(QM_SOURCE_DIR) + "/tests/contract/http_server.py";
    std::string python = QM_PYTHON;
    std::vector<char*> argv = {python.data(), script.data(), nullptr};
    int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent then drops the child's ends. With fromChild[1] still open here, a script that
    // died early would not show as end of output, and readLine would wait out its whole limit.
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input_ = toChild[1];
    output_ = fromChild[0];
    if (rc != 0) {
      // After a failed spawn pid_ is unspecified; 0 keeps the destructor from waiting on it.
      pid_ = 0;
      servers_.missing = "cannot start " + python + ": " + std::strerror(rc);
      return;
    }
    // Making the test authorities takes a few seconds on a busy machine.
    std::string line = readLine(60s);
    // With exceptions off, bad or cut-off JSON gives a discarded value, which is no object and so
    // ends up in `missing`.
    nlohmann::json address = nlohmann::json::parse(line, nullptr, false);
    if (!address.is_object()) {
      servers_.missing = "the test servers did not start (" + script + "): " + (line.empty() ? "no output" : line);
      return;
    }
    servers_.plain = address.value("plain", "");
    servers_.tls = address.value("tls", "");
    servers_.untrusted = address.value("untrusted", "");
    servers_.nginx = address.value("nginx", "");
    ca_ = address.value("ca", "");
  }
  // Input closes before the wait, since its end is what stops the script; the other order would
  // hang.
  ~ServerProcess() {
    if (input_ >= 0) ::close(input_);
    if (output_ >= 0) ::close(output_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  const HttpServers& servers() const { return servers_; }
  const std::string& ca() const { return ca_; }

 private:
  // The limit covers the whole line, not each byte: if the first byte takes 5 of 60 seconds, the
  // next poll gets at most 55. On timeout, error or end of output the part read so far is
  // returned, without a newline.
  std::string readLine(std::chrono::milliseconds limit) {
    std::string line;
    auto until = std::chrono::steady_clock::now() + limit;
    while (!line.ends_with('\n')) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{output_, POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      if (::read(output_, &c, 1) != 1) break;
      line += c;
    }
    return line;
  }

  pid_t pid_ = 0;
  int input_ = -1;
  int output_ = -1;
  HttpServers servers_;
  std::string ca_;
};

ServerProcess& serverProcess() {
  static ServerProcess process;
  return process;
}

}  // namespace

const HttpServers& httpServers() { return serverProcess().servers(); }

// The argument is evaluated first, so a server started here has already cleared SSL_CERT_FILE
// before it is set. Objects do not nest: the first to go removes the variable for both.
TrustTestsAuthority::TrustTestsAuthority() { ::setenv("SSL_CERT_FILE", serverProcess().ca().c_str(), 1); }
TrustTestsAuthority::~TrustTestsAuthority() { ::unsetenv("SSL_CERT_FILE"); }

bool sendStopRequest(StopRequest request) { return ::raise(request == StopRequest::interrupt ? SIGINT : SIGTERM) == 0; }

}  // namespace qm::contract
