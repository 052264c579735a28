// Starting a program on POSIX with posix_spawn (glibc: vfork and exec, with exec failures reported
// back to us rather than as an exit status of the child).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/environment.h"
#include "platform/interrupt.h"
#include "platform/process.h"

extern char** environ;

namespace qm::process {
namespace {

// How often a wait looks for a request to stop: well below what a person notices.
constexpr useconds_t kPollMicroseconds = 20'000;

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
// standard output ours or the file `outputPath` names, standard error ours, every other descriptor
// closed, the working directory, and signals as a fresh program has them. Returns 0 or the error
// code of the step that failed.
int prepare(SpawnSetup& setup, const std::string& workingDirectory, const std::string* outputPath, Input input) {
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
  // Our other descriptors are mostly close-on-exec already; this catches the ones a library opened
  // without it.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1)) return rc;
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

Result<std::uint32_t> run(std::string_view path, const std::vector<std::string>& args,
                          std::string_view workingDirectory, const std::string* outputPath, const Variables& variables,
                          Input input) {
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
  if (int rc = prepare(setup, std::string(workingDirectory), outputPath, input)) return startFailure(rc);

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

  // Polled, so that a request to stop (platform/interrupt.h) ends the child too: a SIGTERM sent to
  // this process alone would otherwise wait for the whole of a long copy.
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
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  // A shell's way of telling a signal from an exit code.
  if (WIFSIGNALED(status)) return static_cast<std::uint32_t>(128 + WTERMSIG(status));
  return fail("wait: the program neither exited nor was killed");
}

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

}  // namespace qm::process
