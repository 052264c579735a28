#pragma once
// A made-up machine for the tests: variables (names match without regard to ASCII case, as on
// Windows, so "AppData" and "APPDATA" are one variable) and folders that a test sets at will.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"

namespace qm::testing {

class FakeEnvironment : public Environment {
 public:
  std::optional<std::string> cwd, temp, exe;
  std::vector<std::string> known;  // the shell's known folders: none unless a test sets them

  FakeEnvironment& set(std::string_view name, std::string value) {
    variables_[key(name)] = std::move(value);
    return *this;
  }
  FakeEnvironment& unset(std::string_view name) {
    variables_.erase(key(name));
    return *this;
  }

  std::optional<std::string> variable(std::string_view name) const override {
    auto it = variables_.find(key(name));
    if (it == variables_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> workingDirectory() const override { return cwd; }
  std::optional<std::string> tempDirectory() const override { return temp; }
  std::optional<std::string> executablePath() const override { return exe; }
  std::vector<std::string> knownFolders() const override { return known; }

 private:
  static std::string key(std::string_view name) {
    std::string out(name);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  std::map<std::string, std::string> variables_;
};

}  // namespace qm::testing
