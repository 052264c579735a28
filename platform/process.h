#pragma once
// Starting a program and waiting for it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::process {

// Starts the executable at `path` (no search path) with `args`, quoted by the standard Windows
// rules, in `workingDirectory`; standard input is the null device, standard output and error are
// ours and nothing else is inherited. Waits without limit and returns the exit code. A start
// failure is "fork/exec <path>: <system message>".
Result<std::uint32_t> runAndWait(std::string_view path, const std::vector<std::string>& args,
                                 std::string_view workingDirectory);

}  // namespace qm::process
