// The console on POSIX: terminals take UTF-8 as it is, so every text is passed on as bytes.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/console.h"

namespace qm::console {
namespace {

// Straight to the descriptor, in as many writes as it needs: no buffer of our own, so each text
// reaches the terminal or the pipe before this returns.
void write(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void out(std::string_view text) { write(STDOUT_FILENO, text); }
void err(std::string_view text) { write(STDERR_FILENO, text); }

bool outIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::string readLine() {
  // A byte at a time, so that whatever follows the line stays in the pipe or file for whoever
  // reads standard input next.
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) break;
    line += c;
    if (c == '\n') break;
  }
  return line;
}

Result<std::string> readAll(std::size_t most) {
  std::string all;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("reading standard input: ") + std::strerror(errno));
    if (n == 0) return all;
    if (all.size() + static_cast<std::size_t>(n) > most)
      return fail("standard input holds more than " + std::to_string(most) + " bytes");
    all.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace qm::console
