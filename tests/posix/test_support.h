#pragma once
// Helpers for the POSIX platform tests: a scratch folder per test, small file utilities, and a way
// to run a check without root's power over files.

#include <functional>
#include <string>
#include <string_view>

namespace qm::testing {

// A fresh, empty folder under the temporary folder, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void writeFile(const std::string& path, std::string_view content);
std::string readFile(const std::string& path);  // empty when missing
bool exists(const std::string& path);           // without following a final link

// Runs `body` where permission bits bind: in a child process switched to the user "nobody" when
// this one runs as root (root reads and changes every folder whatever its bits), else right here.
// Returns what `body` returned, or a text starting with "child failed" when the child did not
// get as far as returning.
std::string withoutRoot(const std::function<std::string()>& body);
// The user that withoutRoot runs as: files it must change have to belong to it.
unsigned unprivilegedUser();

}  // namespace qm::testing
