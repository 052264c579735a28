#pragma once
// The process environment and the well-known folders, read fresh at every call.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::env {

// An environment variable by name, matched without regard to case; nullopt when unset.
std::optional<std::string> get(std::string_view name);
// The value, or the empty text when unset.
inline std::string getOrEmpty(std::string_view name) { return get(name).value_or(std::string()); }

std::optional<std::string> workingDirectory();  // GetCurrentDirectoryW; nullopt when it fails
std::optional<std::string> tempDirectory();     // GetTempPath2W where present, else GetTempPathW
std::optional<std::string> executablePath();    // GetModuleFileNameW of the process itself

// The command line as Windows splits it, the program name first.
std::vector<std::string> commandLineArguments();

}  // namespace qm::env
