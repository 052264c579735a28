#pragma once
// Starting a program and waiting for it; starting one that is to run in our stead, and hearing from
// it that it runs.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qm::process {

// Changes to the child's environment only ({name, value}): a variable set over ours, or, without a
// value, left out of it; our own environment is left as it was. Names match as the system matches
// them (without regard to case on Windows).
using Variables = std::vector<std::pair<std::string, std::optional<std::string>>>;

// The child's standard input: the null device (a game never waits for a typed line), or ours (a
// program that stands in for us, and may ask what we would have asked).
enum class Input { none, ours };

// Starts the executable at `path` (no search path; a relative one is taken relative to our own
// working directory) with `args` (on Windows quoted by the standard Windows rules into one command
// line) in `workingDirectory`, with our environment; standard input is the null device (or ours, as
// `input` says), standard output and error are ours and nothing else is inherited. Waits without
// limit and returns the exit code (on POSIX, 128 plus the signal's number for a child killed by a
// signal). A start failure is "fork/exec <path>: <system message>". A request to stop
// (platform/interrupt.h) that arrives while it waits ends the child (SIGTERM; on Windows
// TerminateProcess, exit code 143), and its exit code is returned as usual.
Result<std::uint32_t> runAndWait(std::string_view path, const std::vector<std::string>& args,
                                 std::string_view workingDirectory, const Variables& variables = {},
                                 Input input = Input::none);

// As runAndWait, with the program's standard output written to the file `outputPath` (created, or
// emptied when it exists) instead of ours.
Result<std::uint32_t> runAndWaitWithOutput(std::string_view path, const std::vector<std::string>& args,
                                           std::string_view workingDirectory, std::string_view outputPath,
                                           const Variables& variables = {});

// A program started to run in our stead, which says to us once it is sure it runs: it gets the write
// end of a pipe, its channel, which it alone inherits (nothing else of ours beyond what runAndWait
// passes), and the variable `channelVariable` in its environment holds the text by which
// ChannelToParent finds it. Started as runAndWait starts a program (the same start failures), but
// not waited for. On Windows the system's dialogs for a failure to load and for a crash are off in
// it (SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX), so that such a failure ends it instead of
// waiting for a click; ours stay as they were, and ChannelToParent gives it ours back once it has
// spoken.
class Child {
 public:
  static Result<Child> start(std::string_view path, const std::vector<std::string>& args,
                             std::string_view workingDirectory, std::string_view channelVariable, Input input);

  // The most a line on the channel holds; what comes past it without a line end is cut off there.
  static constexpr std::size_t kMostWords = 256;

  struct Heard {
    enum class Kind {
      said,      // a line, in `words` without its end (the first kMostWords bytes of a longer one)
      closed,    // the child closed its end of the channel without a whole line, and still runs
      ended,     // the child ended without a whole line; `exitCode` holds its code
      timedOut,  // none of these within the limit: the child still runs
    };
    Kind kind = Kind::timedOut;
    std::string words = {};
    std::uint32_t exitCode = 0;
  };
  // Waits up to `limit` for the child's line, the close of its end, or its end, whichever comes first;
  // a line it wrote before it ended is heard as said. A later call hears what came after.
  Heard listen(std::chrono::milliseconds limit);
  // Ends the child at once if it still runs (TerminateProcess; SIGKILL) and waits until it is gone.
  void end();
  // Waits for the child to end as runAndWait does (without limit; a request to stop ends it) and
  // returns its exit code, or that of the end it was given.
  Result<std::uint32_t> wait();

  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Ends a child that still runs (end()).
  ~Child();

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The channel in the program that a Child started: found by the text of its variable, and only when
// that names a pipe this process inherited that is none of its standard handles (so the value an
// older program set for another purpose, or one a person typed, finds none). It is made
// uninheritable at once: nothing this process starts gets it.
class ChannelToParent {
 public:
  static std::optional<ChannelToParent> open(std::string_view text);

  // Writes `words` and a line end, then closes the channel (as close()).
  Status say(std::string_view words);
  // Closes it without a word (the parent hears `closed`, or `ended` once we end); on Windows the
  // parent's own dialog settings come back. Closing twice does nothing.
  void close();

  ChannelToParent(ChannelToParent&& other) noexcept;
  ChannelToParent& operator=(ChannelToParent&&) = delete;
  ChannelToParent(const ChannelToParent&) = delete;
  ChannelToParent& operator=(const ChannelToParent&) = delete;
  ~ChannelToParent();

 private:
  ChannelToParent(std::intptr_t handle, unsigned restoredMode) : handle_(handle), restoredMode_(restoredMode) {}
  std::intptr_t handle_;   // the pipe's handle (a file descriptor on POSIX); -1 once closed
  unsigned restoredMode_;  // Windows: the error mode the parent had
};

}  // namespace qm::process
