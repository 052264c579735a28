#include "publisher/rules/export_rules.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/text.h"
#include "base/unicode.h"
#include "core/manifest.h"
#include "core/product.h"

namespace qm::publish {
namespace {

// Left behind by the tools that make exports, never meant for players: Finder's folder settings,
// Explorer's thumbnail cache and folder settings. Compared without regard to case, as the systems
// that write them do.
constexpr std::array<std::string_view, 3> kLeftoverFiles = {".ds_store", "thumbs.db", "desktop.ini"};
constexpr std::string_view kLeftoverFolder = ".git";

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool hasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A path as a message shows it: as it is when it is printable UTF-8, else quoted with escapes.
std::string shown(std::string_view path) {
  if (isValidUtf8(path) && !hasControlCharacter(path)) return std::string(path);
  return quote(path);
}

// The path up to and including a ".git" component, or empty when it has none.
std::string_view gitFolder(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('/', start);
    std::string_view component =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (component == kLeftoverFolder) return path.substr(0, start + component.size());
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

// A name Windows keeps for a device, with any extension: "con.txt" opens the console.
bool isDeviceName(std::string_view name) {
  std::string base = asciiLower(name.substr(0, name.find('.')));
  if (base == "con" || base == "prn" || base == "aux" || base == "nul") return true;
  return base.size() == 4 && (base.starts_with("com") || base.starts_with("lpt")) && base[3] >= '1' && base[3] <= '9';
}

bool isLeftoverFile(std::string_view path) {
  std::string last = asciiLower(localName(path));
  return std::find(kLeftoverFiles.begin(), kLeftoverFiles.end(), last) != kLeftoverFiles.end();
}

// The release's files for Windows, judged by the launcher's own selection.
void judgeWindowsSelection(const std::vector<ExportEntry>& files, std::vector<std::string>& problems) {
  std::map<std::string, std::vector<std::string_view>> byFoldedName;  // folded local name -> paths
  bool hasGame = false;
  bool anySelected = false;
  for (const ExportEntry& file : files) {
    if (!meantForWindows(file.path)) continue;
    std::string_view local = localName(file.path);
    if (windowsCannotStore(local)) {
      problems.push_back(shown(file.path) + ": Windows cannot store a file named " + quote(local));
      continue;
    }
    if (!isPlainFileName(local)) {
      problems.push_back(shown(file.path) + ": the launcher would leave it out (" + quote(local) +
                         " is not a plain file name)");
      continue;
    }
    anySelected = true;
    hasGame = hasGame || local == kGameExecutable;
    byFoldedName[foldCase(local)].push_back(file.path);
  }
  if (!anySelected) {
    problems.push_back("no file is meant for Windows (none under windows/ and none at the top but BUILD_INFO.txt)");
    return;
  }
  if (!hasGame)
    problems.push_back("no file for Windows is named " + std::string(kGameExecutable) + " (the launcher starts it)");
  // Every selected file lands directly in the install directory under its local name, and Windows
  // ignores letter case: two such files would be one, and every launch would download both again.
  for (const auto& [folded, paths] : byFoldedName) {
    if (paths.size() < 2) continue;
    std::string list;
    for (std::string_view p : paths) list += (list.empty() ? "" : ", ") + std::string(p);
    problems.push_back(list + ": one file in the install directory (the same name, letter case aside)");
  }
}

}  // namespace

bool windowsCannotStore(std::string_view name) {
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
    if (std::string_view("<>:\"|?*").find(c) != std::string_view::npos) return true;
  }
  if (!name.empty() && (name.back() == '.' || name.back() == ' ')) return true;
  return isDeviceName(name);
}

std::vector<std::string> versionProblems(std::string_view version) {
  std::vector<std::string> problems;
  std::string named = "version " + quote(version);
  if (version.empty()) {
    problems.push_back("the version is empty");
    return problems;
  }
  if (!isValidUtf8(version)) problems.push_back(named + ": not valid UTF-8");
  if (characterCount(version) > 128) problems.push_back(named + ": longer than 128 characters");
  if (version == "." || version == "..") problems.push_back(named + ": not a name for a file");
  if (version.find_first_of("/\\") != std::string_view::npos) problems.push_back(named + ": holds \"/\" or \"\\\"");
  if (hasControlCharacter(version)) problems.push_back(named + ": holds a control character");
  return problems;
}

std::vector<std::string> newVersionProblems(std::string_view version) {
  std::vector<std::string> problems = versionProblems(version);
  // "." and ".." are no names at all, whatever else holds.
  if (version.empty() || version == "." || version == "..") return problems;
  std::string named = "version " + quote(version);
  if (version.front() == '.') problems.push_back(named + ": starts with a dot (the publisher's temporary files do)");
  // U+0080 to U+009F, the control characters outside ASCII, are C2 80 to C2 9F in UTF-8.
  for (std::size_t i = 0; i + 1 < version.size(); ++i) {
    if (static_cast<unsigned char>(version[i]) == 0xC2 && static_cast<unsigned char>(version[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(version[i + 1]) <= 0x9F) {
      if (!hasControlCharacter(version)) problems.push_back(named + ": holds a control character");
      break;
    }
  }
  std::string unstorable;
  for (char c : std::string_view(":*?\"<>|"))
    if (version.find(c) != std::string_view::npos) unstorable += c;
  if (!unstorable.empty())
    problems.push_back(named + ": holds " + quote(unstorable) + ", which Windows cannot store in a file name");
  if (isDeviceName(version)) problems.push_back(named + ": a name Windows keeps for a device");
  if (version.back() == '.' || version.back() == ' ')
    problems.push_back(named + ": ends in a dot or a space, which Windows drops from a file name");
  return problems;
}

std::optional<std::string> versionCaseClash(std::string_view version, const std::vector<std::string>& published) {
  std::string folded = foldCase(version);
  for (const std::string& other : published) {
    if (other != version && foldCase(other) == folded)
      return "version " + quote(version) + ": differs only in letter case from the published version " + quote(other) +
             " (one file on a disk that ignores case)";
  }
  return std::nullopt;
}

ScreenedExport screenExport(std::vector<ExportEntry> entries) {
  std::sort(entries.begin(), entries.end(), [](const ExportEntry& a, const ExportEntry& b) { return a.path < b.path; });
  ScreenedExport result;
  std::string lastGitFolder;
  for (ExportEntry& entry : entries) {
    if (std::string_view git = gitFolder(entry.path); !git.empty()) {
      if (git != lastGitFolder) result.leftOut.push_back(lastGitFolder = std::string(git));
      continue;
    }
    switch (entry.kind) {
      case ExportEntry::Kind::directory: continue;  // folders are published only as the paths of their files
      case ExportEntry::Kind::link:
        result.problems.push_back(shown(entry.path) + ": a link or junction (links are never followed)");
        continue;
      case ExportEntry::Kind::other: result.problems.push_back(shown(entry.path) + ": not a regular file"); continue;
      case ExportEntry::Kind::unreadable:
        result.problems.push_back(shown(entry.path) + ": cannot be read: " + entry.error);
        continue;
      case ExportEntry::Kind::file: break;
    }
    if (isLeftoverFile(entry.path)) {
      result.leftOut.push_back(entry.path);
      continue;
    }
    // The launcher ships as its one executable: a library or a second program beside it would
    // reach no player, so the studio hears of it here rather than from a player.
    if (entry.path.starts_with(kLauncherFolder)) {
      if (entry.path == kExportLauncher)
        result.launcher = std::move(entry);
      else
        result.problems.push_back(shown(entry.path) + ": " + std::string(kLauncherFolder) +
                                  " holds the launcher shipped with the release, " +
                                  quote(kExportLauncher.substr(kLauncherFolder.size())) +
                                  " alone (anything else there would reach no player)");
      continue;
    }
    // "Launcher/" from a disk that ignores case would publish the launcher as a game file no
    // Windows install takes, and ship none.
    if (asciiLower(entry.path.substr(0, kLauncherFolder.size())) == kLauncherFolder) {
      result.problems.push_back(shown(entry.path) + ": the launcher ships from " + std::string(kLauncherFolder) +
                                " in exactly that letter case");
      continue;
    }
    if (!isValidUtf8(entry.path)) {
      result.problems.push_back(shown(entry.path) + ": the name is not valid UTF-8");
      continue;
    }
    if (entry.path.find('\\') != std::string::npos) {
      result.problems.push_back(shown(entry.path) + ": the name holds a backslash");
      continue;
    }
    // Wherever it stands: the launcher keeps its record of what it installed under this name.
    if (isSigningRecordName(localName(entry.path))) {
      result.problems.push_back(shown(entry.path) + ": " + quote(localName(entry.path)) +
                                " is the launcher's own record in the install directory (of when the installed "
                                "release was signed), never a release file");
      continue;
    }
    result.files.push_back(std::move(entry));
  }
  judgeWindowsSelection(result.files, result.problems);
  return result;
}

}  // namespace qm::publish
