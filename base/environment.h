#pragma once
// What a program reads of its surroundings: environment variables and the folders the system
// reports. The one seam between the rules and the machine: the platform layer provides the running
// process's (processEnvironment in platform/environment.h); tests give their own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Every lookup asks afresh (nothing is cached, so a change between two checks is seen) and returns
// nullopt when it fails.
class Environment {
 public:
  virtual ~Environment() = default;
  // A variable by name, matched as the system matches names: without regard to case on Windows,
  // exactly (case counting) on POSIX; nullopt when unset.
  virtual std::optional<std::string> variable(std::string_view name) const = 0;
  virtual std::optional<std::string> workingDirectory() const = 0;
  virtual std::optional<std::string> tempDirectory() const = 0;
  // The full path of the running program's own executable.
  virtual std::optional<std::string> executablePath() const = 0;
  // The user's folders as the shell resolves them (where they really are, whatever a policy, a
  // sync client or the folder's Location tab made of them): the profile, Desktop, Documents,
  // Downloads, Pictures, Music, Videos, the application-data folders and the Public ones. None
  // unless a machine says so.
  virtual std::vector<std::string> knownFolders() const { return {}; }
};

// The variable's value when it is set and not empty; nullopt otherwise.
inline std::optional<std::string> nonEmptyVariable(const Environment& environment, std::string_view name) {
  std::optional<std::string> value = environment.variable(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

}  // namespace qm
