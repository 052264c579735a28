#pragma once
// The running process's surroundings: its environment and well-known folders, and its command line.

#include <string>
#include <vector>

#include "base/environment.h"

namespace qm {

// The running process's environment (variables, working directory, temporary folder, own path),
// read fresh at every call.
const Environment& processEnvironment();

// The command line as the system splits it, the program name first.
std::vector<std::string> commandLineArguments();

}  // namespace qm
