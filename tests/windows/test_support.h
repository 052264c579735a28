#pragma once
// Helpers for the Windows-side tests: a scratch folder per test, and small file utilities.

#include <windows.h>

#include <string>
#include <string_view>

#include "base/text.h"
#include "base/winpath.h"

namespace qm::testing {

inline std::wstring wide(std::string_view s) {
  std::u16string u = utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

// A fresh, empty folder under the temporary folder, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return winpath::join({path_, name}); }

 private:
  std::string path_;
};

void writeFile(const std::string& path, std::string_view content);
std::string readFile(const std::string& path);  // empty when missing
bool exists(const std::string& path);

// Under Wine, a Windows program is a Linux process, and these reach the Linux kernel directly:
// Wine gives no other way to make a Unix link (CreateSymbolicLinkW does nothing), and DeleteFileW
// on a Unix link to a file deletes the file it points to. All of them do nothing, and return
// false, outside Wine.
bool underWine();
bool makeUnixLink(const std::string& target, const std::string& link);  // Windows paths both
bool unlinkUnix(const std::string& path);                               // a file or link, never followed

// The folder of the test programs (the build directory).
std::string supportBinDir();

// The URL in the environment variable `name`, which the end-to-end tests set when they run these
// cases against a server of theirs; empty when unset.
std::string serverUrl(const char* name);

// Standard output redirected into a file for as long as the object lives, so that what a child
// process writes there can be read back.
class CapturedStdout {
 public:
  explicit CapturedStdout(const std::string& file);
  ~CapturedStdout();
  CapturedStdout(const CapturedStdout&) = delete;
  CapturedStdout& operator=(const CapturedStdout&) = delete;

 private:
  HANDLE file_;
  HANDLE saved_;
};

}  // namespace qm::testing

// Declares `var` with the server's URL from the environment variable `name`, or skips the case.
#define QM_REQUIRE_SERVER(var, name)                \
  std::string var = ::qm::testing::serverUrl(name); \
  if (var.empty()) GTEST_SKIP() << name << " is not set: no server"

namespace qm::testing {}  // namespace qm::testing
