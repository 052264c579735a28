// The console on POSIX: plain bytes both ways, and a line read without taking more than the line.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/console.h"

namespace qm {
namespace {

// Points one standard descriptor at a pipe for a scope.
class Redirected {
 public:
  explicit Redirected(int fd) : fd_(fd) {
    EXPECT_EQ(::pipe(pipe_), 0);
    saved_ = ::dup(fd);
    ::dup2(fd == STDIN_FILENO ? pipe_[0] : pipe_[1], fd);
  }
  ~Redirected() {
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(pipe_[0]);
    ::close(pipe_[1]);
  }
  // For standard input: what it will read, then its end.
  void feed(std::string_view text) {
    EXPECT_EQ(::write(pipe_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(pipe_[1]);
    pipe_[1] = -1;
  }
  // For standard output or error: everything written so far.
  std::string written() {
    ::dup2(saved_, fd_);
    ::close(pipe_[1]);
    pipe_[1] = -1;
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(pipe_[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_;
  int pipe_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(Console, ReadLineTakesOneLineAndNothingMore) {
  Redirected in(STDIN_FILENO);
  in.feed("yes\nsecond line\nlast, without an end");
  EXPECT_EQ(console::readLine(), "yes\n");
  // What followed the first line is still there for the next reader.
  EXPECT_EQ(console::readLine(), "second line\n");
  EXPECT_EQ(console::readLine(), "last, without an end");
  EXPECT_EQ(console::readLine(), "");
}

TEST(Console, TextPassesAsBytes) {
  const std::string text = "Downloading \xE2\x80\x94 caf\xC3\xA9\xE2\x80\xA6\r\n";
  {
    Redirected out(STDOUT_FILENO);
    console::out(text);
    EXPECT_EQ(out.written(), text);
  }
  {
    Redirected err(STDERR_FILENO);
    console::err(text);
    EXPECT_EQ(err.written(), text);
  }
}

}  // namespace
}  // namespace qm
