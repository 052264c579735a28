#pragma once
// Starting a program and waiting for it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::process {

// Starts the executable at `path` (no search path; a relative one is taken relative to our own
// working directory) with `args` (on Windows quoted by the standard Windows rules into one command
// line) in `workingDirectory`, with our environment; standard input is the null device, standard
// output and error are ours and nothing else is inherited. Waits without limit and returns the exit
// code (on POSIX, 128 plus the signal's number for a child killed by a signal). A start failure is
// "fork/exec <path>: <system message>".
Result<std::uint32_t> runAndWait(std::string_view path, const std::vector<std::string>& args,
                                 std::string_view workingDirectory);

// As runAndWait, with the program's standard output written to the file `outputPath` (created, or
// emptied when it exists) instead of ours.
Result<std::uint32_t> runAndWaitWithOutput(std::string_view path, const std::vector<std::string>& args,
                                           std::string_view workingDirectory, std::string_view outputPath);

}  // namespace qm::process
