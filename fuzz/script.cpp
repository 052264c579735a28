// Fuzzes the choice between the uninstall script and the uninstall notice.
//
// The input is the install directory, then (after a NUL byte) the save directory; without a NUL
// the footprint has the install directory alone.
//
// Property: for any install directory and save directory, either the notice is chosen (exactly
// its 72 bytes, beside the install directory), or the script is written and no line of it holds a
// batch-special character that came from a path: every line holds each of the ten characters
// exactly as often as the same line of the script written for harmless paths does, no line holds a
// control character (cmd.exe ends a line at Ctrl-Z, among others), and the file is made of exactly
// that many CR LF-ended lines.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/winpath.h"
#include "launcher/rules/uninstall_script.h"

#include "require.h"

namespace {

constexpr std::array<char, 10> kSpecial = {'%', '&', '|', '<', '>', '^', '!', '"', '\r', '\n'};

std::array<int, 10> specialCounts(std::string_view line) {
  std::array<int, 10> counts{};
  for (char c : line)
    for (std::size_t i = 0; i < kSpecial.size(); ++i)
      if (c == kSpecial[i]) ++counts[i];
  return counts;
}

bool hasSpecial(std::string_view text) {
  return text.find_first_of(std::string_view(kSpecial.data(), 10)) != std::string_view::npos;
}

bool hasControl(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string installDir = input.substr(0, nul);
  std::vector<qm::spot> footprint = {{"game client", installDir}};
  if (nul != std::string::npos) footprint.push_back({"saves and settings", input.substr(nul + 1)});

  const qm::uninstallFile file = qm::uninstallFileFor(installDir, footprint);
  const std::string noticePath = qm::winpath::join({qm::winpath::parent(installDir), qm::kUninstallNoticeName});
  if (file.path == noticePath && file.path != qm::uninstallScriptPath(installDir)) {
    REQUIRE(file.bytes == qm::kUninstallNotice);
    return 0;
  }
  REQUIRE(file.path == qm::uninstallScriptPath(installDir));
  REQUIRE(!hasSpecial(file.path));

  // The same script for harmless paths, spot for spot: its lines hold only the template's own
  // special characters (the quotes around paths, the "%~f0" and "&" of the last line).
  std::vector<qm::spot> harmless = footprint;
  for (qm::spot& s : harmless) s.path = "C:\\a\\b\\c";
  const std::vector<std::string> expected = qm::batScript("C:\\a\\b\\c", harmless);

  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = file.bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(file.bytes.substr(start, end - start));
  REQUIRE(start == file.bytes.size());  // the last line ends in CR LF too
  REQUIRE(lines.size() == expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    REQUIRE(specialCounts(lines[i]) == specialCounts(expected[i]));
    REQUIRE(!hasControl(lines[i]));
  }
  return 0;
}
