#pragma once
// What the contract tests need from the system they run on: a scratch folder, small file
// utilities, the system's path separator, and a symbolic link of the kind the system can show.
// The contract tests (tests/contract/*_contract_test.cpp) state each portable header's behaviour
// once and are compiled into the native test binary and into the Windows one alike.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifdef _WIN32
#include "windows/test_support.h"
#else
#include "posix/test_support.h"
#endif

namespace qm::contract {

using testing::exists;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// `dir` and `name` with the system's separator between them.
std::string join(std::string_view dir, std::string_view name);

// Creates the folder `path` (its parent must exist).
void makeFolder(const std::string& path);

// Makes `link` a symbolic link to `target` (a path as the system names it): a POSIX link natively,
// a Unix link under Wine (which shows it as a reparse point with tag 0, or a file that opens as its
// target). False when the system cannot make one (Windows itself: CreateSymbolicLinkW needs a right
// an ordinary account does not have); the case then skips with that reason.
bool makeLink(const std::string& target, const std::string& link);
// Removes a link made by makeLink as itself, never what it points to.
void removeLink(const std::string& link);

// Whether the tests run under Wine (always false natively).
bool underWine();

// Files of known bytes planted around what a test removes. intact() is true only when each one is
// still there with exactly the bytes it was given. Planting is confined to the test's scratch
// folder: a path outside it fails the test instead of being written.
class Sentinels {
 public:
  explicit Sentinels(const ScratchDir& scratch) : root_(scratch.path()) {}
  // A file at `path`, whose folder must exist.
  void plant(const std::string& path);
  // A file beside `target`, one in the folder above that, and one in a sibling folder of `target`
  // (made here): the places a removal that goes too far reaches first. Those that would lie outside
  // the scratch folder are left out.
  void plantAround(const std::string& target);
  ::testing::AssertionResult intact() const;

 private:
  bool inScratch(const std::string& path) const;
  std::string root_;
  std::vector<std::pair<std::string, std::string>> planted_;  // path, bytes
};

}  // namespace qm::contract
