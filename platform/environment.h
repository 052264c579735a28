#pragma once
// The running process's surroundings: its environment and well-known folders, and its command line.

#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"

namespace qm {

// The running process's environment (variables, working directory, temporary folder, own path),
// read fresh at every call.
const Environment& processEnvironment();

// Removes a variable from the running process's environment (and so from every program it starts
// later); nothing happens when it is not set. Names match as the system matches them.
void removeVariable(std::string_view name);

// The command line as the system splits it, the program name first.
std::vector<std::string> commandLineArguments();

}  // namespace qm
