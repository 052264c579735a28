/*
 * Sets up and tears down a test's temporary folder, reads and writes whole files, and runs a check
 * under an unprivileged user. Failures to make the folder or write a file are thrown, while
 * withoutRoot puts its own into the returned text, because as root it runs the body in a forked
 * child that answers only through a pipe and an exit status.
 */
#include "posix/test_support.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace qm::testing {

namespace {
constexpr unsigned kNobody = 65534;
}

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qm-posix-XXXXXX";
  // mkdtemp fills in the X's in place, so pattern is the folder's real name only once this
  // succeeds.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  // A test may have left folders that nobody may enter; open them up so that all of it goes.
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // This happens before the iterator steps into the folder, so the walk can go on below it.
    // Links are left out because chmod follows them and would change a folder elsewhere.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

unsigned unprivilegedUser() { return ::geteuid() == 0 ? kNobody : ::geteuid(); }

std::string withoutRoot(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  int channel[2];
  if (::pipe(channel) != 0) return "child failed: pipe";
  pid_t child = ::fork();
  if (child < 0) return "child failed: fork";
  if (child == 0) {
    ::close(channel[0]);
    // The user changes last: after setuid the child may no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    std::string result = body();
    for (std::string_view rest = result; !rest.empty();) {
      ssize_t n = ::write(channel[1], rest.data(), rest.size());
      if (n <= 0) ::_exit(3);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string result;
  char buffer[4096];
  // Drain the pipe before waiting: a result larger than the pipe's buffer would block the child in
  // write, and waitpid would never return.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;)
    result.append(buffer, static_cast<std::size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The number is the raw wait status, so on Linux a child that left with 2 reads "status 512".
  // Partial output is dropped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed: status " + std::to_string(status);
  return result;
}

}  // namespace qm::testing
