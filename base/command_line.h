#pragma once
// Building a Windows command line so that the program receives exactly the given arguments
// (the rules CommandLineToArgvW and the C runtime use to split it again).

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// One argument, quoted only where needed: empty, or holding a blank, tab, newline or quote.
std::string quoteWindowsArgument(std::string_view arg);

// The program path and the arguments, each quoted as needed, separated by single spaces.
std::string buildCommandLine(std::string_view program, const std::vector<std::string>& args);

}  // namespace qm
