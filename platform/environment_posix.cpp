// The running process's surroundings on POSIX (Linux: /proc gives the program's path and its
// arguments, which POSIX itself hands only to main).

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/environment.h"

namespace qm {
namespace {

std::optional<std::string> readWorkingDirectory() {
  std::vector<char> buffer(4096);
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

std::optional<std::string> readExecutablePath() {
  std::vector<char> buffer(4096);
  for (int attempt = 0; attempt < 8; ++attempt) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    // readlink does not say whether it cut the name short; a full buffer may have.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
  return std::nullopt;
}

// Nothing is cached: every call asks the system again, so a change between two checks is seen.
class ProcessEnvironment final : public Environment {
 public:
  // getenv matches names exactly, as every POSIX program does: "Path" is not "PATH" here.
  std::optional<std::string> variable(std::string_view name) const override {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
  std::optional<std::string> workingDirectory() const override { return readWorkingDirectory(); }
  // TMPDIR when it names something, else /tmp, as the C library's own temporary files do.
  std::optional<std::string> tempDirectory() const override {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && *tmpdir != '\0') return std::string(tmpdir);
    return std::string("/tmp");
  }
  std::optional<std::string> executablePath() const override { return readExecutablePath(); }
};

}  // namespace

const Environment& processEnvironment() {
  static const ProcessEnvironment environment;
  return environment;
}

void removeVariable(std::string_view name) { ::unsetenv(std::string(name).c_str()); }

std::vector<std::string> commandLineArguments() {
  // The arguments exactly as exec received them, each ended by a NUL.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < all.size();) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace qm
