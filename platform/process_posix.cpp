// Starting a program on POSIX with posix_spawn (glibc: vfork and exec, with exec failures reported
// back to us rather than as an exit status of the child).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/interrupt.h"
#include "platform/process.h"

extern char** environ;

namespace qm::process {
namespace {

// How often a wait looks for a request to stop: well below what a person notices.
constexpr useconds_t kPollMicroseconds = 20'000;
constexpr int kPollMilliseconds = 20;
// A Child's channel is this descriptor in the child, the first after the standard ones.
constexpr int kChannelDescriptor = STDERR_FILENO + 1;
// How long a child whose channel closed may take to be seen ended, before it is heard as closed.
constexpr std::chrono::milliseconds kClosedGrace{1000};

// Owns what posix_spawn is given, so that every way out releases it.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  bool haveActions = false;
  bool haveAttributes = false;
  ~SpawnSetup() {
    if (haveActions) posix_spawn_file_actions_destroy(&actions);
    if (haveAttributes) posix_spawnattr_destroy(&attributes);
  }
};

// Builds the child's start: standard input from the null device (or ours, as `input` says),
// standard output ours or the file `outputPath` names, standard error ours, `channel` (when not -1)
// as kChannelDescriptor, every other descriptor closed, the working directory, and signals as a
// fresh program has them. Returns 0 or the error code of the step that failed.
int prepare(SpawnSetup& setup, const std::string& workingDirectory, const std::string* outputPath, Input input,
            int channel) {
  if (int rc = posix_spawn_file_actions_init(&setup.actions)) return rc;
  setup.haveActions = true;
  if (input == Input::none) {
    if (int rc = posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) return rc;
  }
  // Opened by the child before it changes folder, so a relative path means what it means to us.
  if (outputPath != nullptr) {
    if (int rc = posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, outputPath->c_str(),
                                                  O_WRONLY | O_CREAT | O_TRUNC, 0600))
      return rc;
  }
  // The channel is never kChannelDescriptor itself (Child::start makes sure), so dup2 always clears
  // its close-on-exec.
  if (channel != -1) {
    if (int rc = posix_spawn_file_actions_adddup2(&setup.actions, channel, kChannelDescriptor)) return rc;
  }
  // Our other descriptors are mostly close-on-exec already; this catches the ones a library opened
  // without it.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions,
                                                        channel != -1 ? kChannelDescriptor + 1 : STDERR_FILENO + 1))
    return rc;
  // The change of folder happens in the child; the program's path was made absolute before it.
  if (int rc = posix_spawn_file_actions_addchdir_np(&setup.actions, workingDirectory.c_str())) return rc;

  if (int rc = posix_spawnattr_init(&setup.attributes)) return rc;
  setup.haveAttributes = true;
  // Ignored signals and the blocked mask survive exec: a program started by one that ignores
  // SIGPIPE (as network code often does) would not die of a closed pipe as it expects to.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  if (int rc = posix_spawnattr_setsigdefault(&setup.attributes, &all)) return rc;
  if (int rc = posix_spawnattr_setsigmask(&setup.attributes, &none)) return rc;
  return posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// Our environment with `variables` set over it (or left out), as "NAME=value" lines.
std::vector<std::string> childEnvironment(const Variables& variables) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view line(*entry);
    std::string_view name = line.substr(0, line.find('='));
    bool replaced = false;
    for (const auto& v : variables) replaced = replaced || v.first == name;
    if (!replaced) out.emplace_back(line);
  }
  for (const auto& [name, value] : variables)
    if (value) out.push_back(std::string(name).append("=").append(*value));
  return out;
}

// The exit code of a child's wait status: a shell's way of telling a signal from an exit code.
Result<std::uint32_t> exitCodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
  return fail("wait: the program neither exited nor was killed");
}

// Polled, so that a request to stop (platform/interrupt.h) ends the child too: a SIGTERM sent to
// this process alone would otherwise wait for the whole of a long copy.
Result<std::uint32_t> waitFor(pid_t child) {
  int status = 0;
  bool stopped = false;
  for (;;) {
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) return fail("wait: " + std::generic_category().message(errno));
    if (!stopped && interrupt::requested()) {
      kill(child, SIGTERM);
      stopped = true;
    }
    usleep(kPollMicroseconds);
  }
  return exitCodeOf(status);
}

// Starts the program; returns its process id.
Result<pid_t> launch(std::string_view path, const std::vector<std::string>& args, std::string_view workingDirectory,
                     const std::string* outputPath, const Variables& variables, Input input, int channel) {
  auto startFailure = [&](int code) {
    return fail("fork/exec " + std::string(path) + ": " + std::generic_category().message(code));
  };

  // A relative program path means one relative to our working directory, as on every other step;
  // the child resolves it only after moving to `workingDirectory`.
  std::string program(path);
  if (!program.starts_with('/')) {
    std::optional<std::string> here = processEnvironment().workingDirectory();
    if (!here) return startFailure(errno != 0 ? errno : ENOENT);
    program = *here + "/" + program;
  }

  SpawnSetup setup;
  if (int rc = prepare(setup, std::string(workingDirectory), outputPath, input, channel)) return startFailure(rc);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(program.data());
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> lines;
  std::vector<char*> envp;
  if (!variables.empty()) {
    lines = childEnvironment(variables);
    for (std::string& line : lines) envp.push_back(line.data());
    envp.push_back(nullptr);
  }

  pid_t child = 0;
  if (int rc = posix_spawn(&child, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                           variables.empty() ? environ : envp.data())) {
    return startFailure(rc);
  }
  return child;
}

Result<std::uint32_t> run(std::string_view path, const std::vector<std::string>& args,
                          std::string_view workingDirectory, const std::string* outputPath, const Variables& variables,
                          Input input) {
  auto child = launch(path, args, workingDirectory, outputPath, variables, input, -1);
  if (!child) return std::unexpected(child.error());
  return waitFor(*child);
}

// A descriptor that is closed when the object goes.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ != -1) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

Result<std::uint32_t> runAndWait(std::string_view path, const std::vector<std::string>& args,
                                 std::string_view workingDirectory, const Variables& variables, Input input) {
  return run(path, args, workingDirectory, nullptr, variables, input);
}

Result<std::uint32_t> runAndWaitWithOutput(std::string_view path, const std::vector<std::string>& args,
                                           std::string_view workingDirectory, std::string_view outputPath,
                                           const Variables& variables) {
  std::string output(outputPath);
  return run(path, args, workingDirectory, &output, variables, Input::none);
}

struct Child::State {
  pid_t pid = 0;
  Descriptor channel;  // our end: the pipe's read end
  bool ended = false;  // reaped
  int status = 0;      // its wait status, once reaped
};

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&& other) noexcept = default;
Child::~Child() {
  if (state_) end();
}

Result<Child> Child::start(std::string_view path, const std::vector<std::string>& args,
                           std::string_view workingDirectory, std::string_view channelVariable, Input input) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return fail("fork/exec " + std::string(path) + ": " + std::generic_category().message(errno));
  Descriptor ours(fds[0]);
  Descriptor theirs(fds[1]);
  // Above the descriptor it becomes in the child, so that dup2 there clears its close-on-exec.
  if (theirs.get() <= kChannelDescriptor) {
    int moved = fcntl(theirs.get(), F_DUPFD_CLOEXEC, kChannelDescriptor + 1);
    if (moved < 0) return fail("fork/exec " + std::string(path) + ": " + std::generic_category().message(errno));
    theirs.reset(moved);
  }
  auto pid = launch(path, args, workingDirectory, nullptr,
                    {{std::string(channelVariable), std::to_string(kChannelDescriptor)}}, input, theirs.get());
  if (!pid) return std::unexpected(pid.error());
  auto state = std::make_unique<State>();
  state->pid = *pid;
  state->channel = std::move(ours);
  return Child(std::move(state));
}

Child::Heard Child::listen(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string words;
  bool closed = false;
  // Takes what the pipe holds now without waiting for more: true once it has a whole line (or
  // kMostWords bytes); sets `closed` at its end.
  auto take = [&](int waitMilliseconds) {
    while (!closed && words.size() < kMostWords && words.find('\n') == std::string::npos) {
      pollfd ready{state_->channel.get(), POLLIN, 0};
      int polled = poll(&ready, 1, waitMilliseconds);
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) break;
      char buffer[kMostWords];
      ssize_t got = ::read(state_->channel.get(), buffer, kMostWords - words.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        closed = true;
        break;
      }
      words.append(buffer, static_cast<std::size_t>(got));
      waitMilliseconds = 0;
    }
    return words.size() >= kMostWords || words.find('\n') != std::string::npos;
  };
  auto said = [&] {
    return Heard{.kind = Heard::Kind::said, .words = words.substr(0, std::min(words.find('\n'), kMostWords))};
  };
  auto reaped = [&] {
    if (!state_->ended && waitpid(state_->pid, &state_->status, WNOHANG) == state_->pid) state_->ended = true;
    return state_->ended;
  };
  bool stopped = false;
  for (;;) {
    if (take(kPollMilliseconds)) return said();
    // A program that ends closes its end a moment before its parent can reap it.
    for (auto graceEnd = std::chrono::steady_clock::now() + kClosedGrace;
         closed && !reaped() && std::chrono::steady_clock::now() < graceEnd;)
      usleep(kPollMicroseconds);
    if (reaped()) {
      if (take(0)) return said();
      auto code = exitCodeOf(state_->status);
      return Heard{.kind = Heard::Kind::ended, .exitCode = code ? *code : 0};
    }
    if (closed) return Heard{.kind = Heard::Kind::closed};
    if (std::chrono::steady_clock::now() >= deadline) return Heard{.kind = Heard::Kind::timedOut};
    if (!stopped && interrupt::requested()) {
      kill(state_->pid, SIGTERM);
      stopped = true;
    }
  }
}

void Child::end() {
  if (state_->ended) return;
  kill(state_->pid, SIGKILL);
  while (waitpid(state_->pid, &state_->status, 0) < 0 && errno == EINTR) {
  }
  state_->ended = true;
}

Result<std::uint32_t> Child::wait() {
  if (state_->ended) return exitCodeOf(state_->status);
  auto code = waitFor(state_->pid);
  state_->ended = true;
  return code;
}

std::optional<ChannelToParent> ChannelToParent::open(std::string_view text) {
  int fd = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || fd <= STDERR_FILENO)
    return std::nullopt;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISFIFO(info.st_mode)) return std::nullopt;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return ChannelToParent(fd, 0);
}

Status ChannelToParent::say(std::string_view words) {
  if (handle_ == -1) return fail("say: the channel is closed");
  std::string line = std::string(words) + "\n";
  // A parent that has gone would end us with SIGPIPE: blocked here, and one it raised taken back.
  sigset_t pipe;
  sigset_t before;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, &before);
  std::size_t done = 0;
  int code = 0;
  while (done < line.size()) {
    ssize_t wrote = ::write(static_cast<int>(handle_), line.data() + done, line.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      code = errno;
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  timespec now{};
  while (sigtimedwait(&pipe, nullptr, &now) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  close();
  if (done < line.size()) return fail("say: " + std::generic_category().message(code));
  return {};
}

void ChannelToParent::close() {
  if (handle_ == -1) return;
  ::close(static_cast<int>(handle_));
  handle_ = -1;
}

ChannelToParent::ChannelToParent(ChannelToParent&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), restoredMode_(other.restoredMode_) {}
ChannelToParent::~ChannelToParent() { close(); }

}  // namespace qm::process
