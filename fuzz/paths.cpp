// Fuzzes the Windows path rules and the removal safety rules, checked as properties.
//
// The input is split at NUL bytes: the first piece is the path; the next ten are, in order, the
// home folder (USERPROFILE), AppData, LocalAppData, the working directory, the temporary folder,
// the launcher's executable path, SystemRoot, ProgramFiles, ProgramFiles(x86) and ProgramData
// (missing pieces are lookups that fail). So that roots related to the path are easy to reach, a
// piece that begins with byte 1 is the path's first N bytes (N the next byte), and one that begins
// with byte 2 is the path, a backslash and the rest of the piece.
//
// Properties, for any path p and its cleaned form c:
// - cleaning twice changes nothing, and cleaning keeps the volume name and an absolute path
//   absolute (see the exception below);
// - a parent is already clean, and the parent of c is never deeper than c;
// - sameOrInside(p, p) and sameOrInside(p, c) hold;
// - safeToRemove refuses p when it is blank or not absolute, when c is its own parent, when c lies
//   at depth 2 or less, and when c equals or contains one of the absolute roots it was given; every
//   refusal is one of the five messages; the guarded roots are absolute and clean.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode.h"
#include "base/winpath.h"
#include "launcher/rules/safety.h"

#include "input.h"
#include "require.h"

namespace {

namespace wp = qm::winpath;

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string backslashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// Lookups from the fuzz input; environment names match without regard to (ASCII) case.
class FuzzLookups : public qm::Environment {
 public:
  std::vector<std::optional<std::string>> values;  // the ten pieces, in the order above

  std::optional<std::string> variable(std::string_view name) const override {
    static const char* const kNames[] = {
        "userprofile", "appdata",      "localappdata",      nullptr,      nullptr, nullptr,
        "systemroot",  "programfiles", "programfiles(x86)", "programdata"};
    std::string wanted = asciiLower(name);
    for (std::size_t i = 0; i < 10; ++i)
      if (kNames[i] != nullptr && wanted == kNames[i]) return values[i];
    return std::nullopt;
  }
  std::optional<std::string> workingDirectory() const override { return values[3]; }
  std::optional<std::string> tempDirectory() const override { return values[4]; }
  std::optional<std::string> executablePath() const override { return values[5]; }
};

bool isRefusal(const std::string& message) {
  return message == "empty path" || message == "not an absolute path" ||
         message == "that is the root of the filesystem" ||
         (message.starts_with("too close to the root of the disk (") && message.ends_with(" levels deep)")) ||
         message.starts_with("it contains ");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces = splitAtNul(data, size);
  const std::string p = pieces[0];
  FuzzLookups lookups;
  lookups.values.resize(10);
  for (std::size_t i = 0; i < 10 && i + 1 < pieces.size(); ++i) {
    std::string piece = pieces[i + 1];
    if (!piece.empty() && piece[0] == 1) {
      std::size_t n = piece.size() > 1 ? static_cast<unsigned char>(piece[1]) : 0;
      piece = p.substr(0, std::min(n, p.size()));
    } else if (!piece.empty() && piece[0] == 2) {
      piece = p + "\\" + piece.substr(1);
    }
    lookups.values[i] = piece;
  }

  // Cleaning. The one known exception: a path without a volume name whose first remaining
  // component reads as one ("a\..\C:\x" cleans to "C:\x", ".\C:" to "C:", which cleans again to
  // "C:."). Cleaning keeps to its rule there, which gives the result a volume name the path never
  // had. Such a path is relative, and the safety rules refuse it before they clean anything, which
  // is checked below all the same.
  const std::string c = wp::clean(p);
  auto gained = [&p](const std::string& result) {
    return wp::volumeName(p).empty() && !wp::volumeName(result).empty();
  };
  const bool gainsVolume = gained(c);
  if (!gainsVolume) {
    REQUIRE(wp::clean(c) == c);
    REQUIRE(wp::volumeName(c) == backslashes(wp::volumeName(p)));
  }
  if (wp::isAbsolute(p)) REQUIRE(wp::isAbsolute(c));

  // Parents and depth.
  const std::string parentOfP = wp::parent(p);
  if (!gained(parentOfP)) REQUIRE(wp::clean(parentOfP) == parentOfP);
  const std::string parentOfC = wp::parent(c);
  if (!gained(parentOfC)) REQUIRE(wp::clean(parentOfC) == parentOfC);
  if (!gainsVolume) {
    REQUIRE(qm::pathDepth(parentOfC) <= qm::pathDepth(c));
    REQUIRE(qm::pathDepth(p) == qm::pathDepth(c));
  }

  REQUIRE(qm::sameOrInside(p, p));
  if (!gainsVolume) {
    REQUIRE(qm::sameOrInside(p, c));
    REQUIRE(qm::sameOrInside(c, p));
  }

  // The safety rules.
  for (const std::string& root : qm::guardedRoots(lookups)) {
    REQUIRE(wp::isAbsolute(root));
    REQUIRE(wp::clean(root) == root);
  }
  qm::Status verdict = qm::safeToRemove(p, lookups);
  if (!verdict) {
    REQUIRE(isRefusal(verdict.error().message()));
    REQUIRE(verdict.error().inner() == nullptr);
    return 0;
  }
  // Accepted: none of the reasons to refuse may hold.
  REQUIRE(!qm::trimWhiteSpace(p).empty());
  REQUIRE(wp::isAbsolute(p));
  REQUIRE(wp::parent(c) != c);
  REQUIRE(qm::pathDepth(c) > 2);
  for (std::size_t i = 0; i < 10; ++i) {
    std::optional<std::string> root = lookups.values[i];
    if (!root) continue;
    if (i == 5) root = wp::parent(*root);  // the launcher's folder, not its executable
    if (!root->empty() && wp::isAbsolute(*root)) REQUIRE(!qm::sameOrInside(*root, c));
  }
  return 0;
}
