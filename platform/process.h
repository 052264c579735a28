#pragma once
// Starting a program and waiting for it.

#include <cstdint>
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

}  // namespace qm::process
