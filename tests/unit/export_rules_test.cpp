// What the publisher refuses in an export and in a version, and the names Windows cannot store.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "publisher/rules/export_rules.h"

namespace qm::publish {
namespace {

using Kind = ExportEntry::Kind;
using Strings = std::vector<std::string>;

// How the publisher refuses a file named like the launcher's record of the signing time.
const std::string kRecord =
    " is the launcher's own record in the install directory (of when the installed release was signed), never a "
    "release file";

// The size defaults to one byte because these tests look at paths and kinds. The last member stays
// empty here; the row for an unreadable folder below fills it with the system's error text.
ExportEntry file(std::string path, std::int64_t size = 1) { return {std::move(path), Kind::file, size, {}}; }
ExportEntry folder(std::string path) { return {std::move(path), Kind::directory, 0, {}}; }

// A minimal export the launcher can install.
std::vector<ExportEntry> goodExport() { return {file("windows/quillmoth.exe"), file("windows/quillmoth.pck")}; }

// Names are compared by their last part, since subfolders vanish in the install directory:
// windows/data/quillmoth.pck and windows/quillmoth.pck both become quillmoth.pck and clash. Files
// at the top count for Windows too, so a top-level file can clash with one under windows/. Letter
// case is folded beyond ASCII, which is why a record name spelt with U+017F, the long s, is caught
// as well.
TEST(ScreenExport, RefusedExportsNameEveryProblem) {
  struct Case {
    const char* why;
    // These entries stand beside quillmoth.exe and quillmoth.pck, so a row can provoke a clash
    // with the game's own files by adding a single entry.
    std::vector<ExportEntry> extra;  // added to a good export
    // The messages in the order expected, by the bytes of the path and not by the order of the
    // entries: the row for the signing record passes windows/.quillmoth-signed first, yet
    // ".QUILLMOTH-SIGNED" leads the list because "." sorts before "l" and "w". Three files of that
    // row would also share one local name, but just the message about the record is expected for
    // each.
    Strings problems;
  } cases[] = {
      {"a link is never followed",
       {{"windows/data", Kind::link, 0, {}}},
       {"windows/data: a link or junction (links are never followed)"}},
      {"a special file", {{"fifo", Kind::other, 0, {}}}, {"fifo: not a regular file"}},
      {"an unreadable folder",
       {{"linux", Kind::unreadable, 0, "Permission denied"}},
       {"linux: cannot be read: Permission denied"}},
      {"a name that is not UTF-8", {file("linux/caf\xE9")}, {"\"linux/caf\\xe9\": the name is not valid UTF-8"}},
      {"a backslash", {file("linux/a\\b")}, {"linux/a\\b: the name holds a backslash"}},
      {"names equal but for case land on one file",
       {file("windows/Quillmoth.PCK")},
       {"windows/Quillmoth.PCK, windows/quillmoth.pck: one file in the install directory (the same name, letter "
        "case aside)"}},
      {"the same local name from two folders",
       {file("windows/data/quillmoth.pck")},
       {"windows/data/quillmoth.pck, windows/quillmoth.pck: one file in the install directory (the same name, "
        "letter case aside)"}},
      {"case folding beyond ASCII",
       {file("windows/\xC3\x84.txt"), file("\xC3\xA4.txt")},
       {"windows/\xC3\x84.txt, \xC3\xA4.txt: one file in the install directory (the same name, letter case aside)"}},
      {"a reserved device name",
       {file("windows/con.txt")},
       {"windows/con.txt: Windows cannot store a file named \"con.txt\""}},
      {"a character Windows forbids",
       {file("what?.txt")},
       {"what?.txt: Windows cannot store a file named \"what?.txt\""}},
      {"a trailing dot",
       {file("windows/data/readme.")},
       {"windows/data/readme.: Windows cannot store a file named \"readme.\""}},
      {"a name the launcher would not select either",
       {file("windows/..")},
       {"windows/..: Windows cannot store a file named \"..\""}},
      // The launcher's record of the signing time, in any letter case, wherever it stands: under
      // windows/ it would overwrite the record, and elsewhere it is never a game's file either.
      {"the launcher's signing record, in every case and folder",
       {file("windows/.quillmoth-signed"), file(".QUILLMOTH-SIGNED"), file("windows/data/.Quillmoth-Signed"),
        file("linux/.quillmoth-signed"), file("windows/.quillmoth-\u017figned")},
       {".QUILLMOTH-SIGNED: \".QUILLMOTH-SIGNED\"" + kRecord,
        "linux/.quillmoth-signed: \".quillmoth-signed\"" + kRecord,
        "windows/.quillmoth-signed: \".quillmoth-signed\"" + kRecord,
        "windows/.quillmoth-\u017figned: \".quillmoth-\u017figned\"" + kRecord,
        "windows/data/.Quillmoth-Signed: \".Quillmoth-Signed\"" + kRecord}},
      {"only that name, whole",
       {file("windows/quillmoth-signed"), file("windows/.quillmoth-signed.txt"), file("windows/x.quillmoth-signed")},
       {}},
  };
  for (const Case& c : cases) {
    // Each row starts from a fresh good export. Without the game's files the list would also hold
    // the complaint that nothing is meant for Windows or that quillmoth.exe is missing, and the
    // row would no longer test its own rule.
    std::vector<ExportEntry> entries = goodExport();
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    // The whole list is compared, so an additional, missing or reordered message fails the row as
    // much as a wrong text does.
    EXPECT_EQ(screenExport(entries).problems, c.problems) << c.why;
  }
}

TEST(ScreenExport, TheWindowsSelectionMustHoldTheGame) {
  // BUILD_INFO.txt at the top does not count as a file for Windows, so this export selects
  // nothing. One message is expected: the missing quillmoth.exe is not reported on top of an empty
  // selection.
  EXPECT_EQ(screenExport({file("linux/quillmoth.x86_64"), file("BUILD_INFO.txt")}).problems,
            Strings{"no file is meant for Windows (none under windows/ and none at the top but BUILD_INFO.txt)"});
  // Here the selection is not empty, but the executable's name must match in letter case too:
  // Quillmoth.exe does not stand in for quillmoth.exe.
  EXPECT_EQ(screenExport({file("windows/Quillmoth.exe"), file("windows/BUILD_INFO.txt")}).problems,
            Strings{"no file for Windows is named quillmoth.exe (the launcher starts it)"});
  // Files of other platforms follow their own rules: names Windows cannot store are fine there.
  ScreenedExport ok =
      screenExport({file("windows/quillmoth.exe"), file("linux/aux"), file("linux/A"), file("linux/a")});
  // No problem is expected although quillmoth.pck is absent: the executable is the one file the
  // selection must hold. The names linux/A and linux/a do not clash either, because the clash rule
  // is about the install directory on Windows.
  EXPECT_EQ(ok.problems, Strings{});
  // The screened files are those of the whole release, not just the Windows selection: the three
  // files under linux/ are counted with the executable.
  EXPECT_EQ(ok.files.size(), 4u);
}

// Leftovers are dropped without a problem, but they are reported in leftOut so that the omission
// can be seen. Plain folders such as windows appear in neither list.
TEST(ScreenExport, LeftoversAreLeftOutAndNamedFoldersAreNotFiles) {
  std::vector<ExportEntry> entries = goodExport();
  entries.insert(entries.end(), {folder("windows"), folder(".git"), file(".git/config"), file(".git/objects/ab"),
                                 file("windows/Thumbs.db"), file("linux/.DS_Store"), file("Desktop.ini"),
                                 folder("tools/.git"), file("tools/.git/HEAD"), file("windows/.gitignore")});
  ScreenedExport screened = screenExport(entries);
  EXPECT_EQ(screened.problems, Strings{});
  // A left-out folder is named once, not file by file: .git stands for itself, .git/config and
  // .git/objects/ab. The same holds for tools/.git, so the rule applies below the top as well. The
  // list is in byte order, which puts "D" before "l".
  EXPECT_EQ(screened.leftOut, (Strings{".git", "Desktop.ini", "linux/.DS_Store", "tools/.git", "windows/Thumbs.db"}));
  Strings kept;
  for (const ExportEntry& e : screened.files) kept.push_back(e.path);
  // The file .gitignore stays, because the rule for .git matches a whole path part and not its
  // beginning.
  EXPECT_EQ(kept, (Strings{"windows/.gitignore", "windows/quillmoth.exe", "windows/quillmoth.pck"}));  // byte order
}

// The launcher is handed over in a member of its own and kept out of the files. The folder and the
// executable must both be spelt exactly, and a path such as launcher/x/quillmoth-launcher.exe is
// no substitute for the executable directly in launcher/.
TEST(ScreenExport, TheLauncherFolderHoldsTheLauncherAloneAndIsNoReleaseFile) {
  const std::string alone =
      ": launcher/ holds the launcher shipped with the release, \"quillmoth-launcher.exe\" alone (anything else "
      "there would reach no player)";
  struct Row {
    const char* why;
    std::vector<ExportEntry> added;
    // Whether the launcher is expected to be found, which is independent of the problems: with
    // helper.dll beside it the launcher is still set although the export is refused. A caller
    // therefore can't take a launcher as proof of a good export.
    bool launcher;
    Strings problems;
  } rows[] = {
      {"the launcher, its folder and a leftover beside it",
       {folder("launcher"), file("launcher/quillmoth-launcher.exe"), file("launcher/Thumbs.db")},
       true,
       {}},
      {"no launcher folder", {}, false, {}},
      {"a library beside it",
       {file("launcher/quillmoth-launcher.exe"), file("launcher/helper.dll")},
       true,
       {"launcher/helper.dll" + alone}},
      {"a subfolder",
       {file("launcher/x/quillmoth-launcher.exe")},
       false,
       {"launcher/x/quillmoth-launcher.exe" + alone}},
      {"the executable in other letter case",
       {file("launcher/Quillmoth-Launcher.exe")},
       false,
       {"launcher/Quillmoth-Launcher.exe" + alone}},
      {"the folder in other letter case",
       {file("Launcher/quillmoth-launcher.exe")},
       false,
       {"Launcher/quillmoth-launcher.exe: the launcher ships from launcher/ in exactly that letter case"}},
      // Only at the top: below windows/ it is a game file like any other.
      {"a launcher folder below the top", {file("windows/launcher/quillmoth-launcher.exe")}, false, {}},
  };
  for (const Row& row : rows) {
    std::vector<ExportEntry> entries = goodExport();
    entries.insert(entries.end(), row.added.begin(), row.added.end());
    ScreenedExport screened = screenExport(entries);
    EXPECT_EQ(screened.problems, row.problems) << row.why;
    EXPECT_EQ(screened.launcher.has_value(), row.launcher) << row.why;
    // Rows without a launcher leave the optional empty, and reading through it would be undefined
    // behaviour.
    if (screened.launcher) {
      EXPECT_EQ(screened.launcher->path, "launcher/quillmoth-launcher.exe");
    }
    // This is checked for refused rows too: neither spelling of the folder may slip into the
    // release files, even when a problem has been reported for it.
    for (const ExportEntry& e : screened.files)
      EXPECT_FALSE(e.path.starts_with("launcher/") || e.path.starts_with("Launcher/")) << row.why << ": " << e.path;
  }
}

// These are the rules that hold for any version, new or existing. The length limit is tested on
// both sides: 128 characters pass and 129 do not. Messages quote the version with escapes, so a
// tab shows as \t and a backslash is doubled.
TEST(VersionProblems, RefusedVersions) {
  struct Case {
    std::string version;
    Strings problems;
  } cases[] = {
      {"1.4.2", {}},
      {"2026-12-14 hotfix (b)", {}},
      {std::string(128, 'v'), {}},
      {"", {"the version is empty"}},
      {std::string(129, 'v'), {"version \"" + std::string(129, 'v') + "\": longer than 128 characters"}},
      {".", {"version \".\": not a name for a file"}},
      {"..", {"version \"..\": not a name for a file"}},
      {"1/2", {"version \"1/2\": holds \"/\" or \"\\\""}},
      {"1\\2", {"version \"1\\\\2\": holds \"/\" or \"\\\""}},
      {"1\t2", {"version \"1\\t2\": holds a control character"}},
      {"\xFF", {"version \"\\xff\": not valid UTF-8"}},
  };
  for (const Case& c : cases) EXPECT_EQ(versionProblems(c.version), c.problems) << c.version;
}

// A new release's version must be a file name on every disk a site is copied to, and in every URL.
TEST(VersionProblems, NewVersionsEveryDiskCanStore) {
  // The expected lists cover both the rules for any version and the stricter ones for new
  // versions. Broken rules add up in a fixed order, so ".aux:." yields three messages: the leading
  // dot, the colon, then the ending. An empty version or ".." stops after its first message.
  struct Case {
    std::string version;
    Strings problems;
    const char* why;
  } cases[] = {
      {"1.4.2", {}, "an ordinary version"},
      {"2026-12-14 hotfix (b)", {}, "spaces and brackets inside"},
      {"v1.0-\u00e9t\u00e9", {}, "letters outside ASCII"},
      {"console", {}, "a device name only as a prefix"},
      {"com10", {}, "COM ends at 9"},
      {".publish-1",
       {"version \".publish-1\": starts with a dot (the publisher's temporary files do)"},
       "the next run would remove its archive as a leftover"},
      {".hidden", {"version \".hidden\": starts with a dot (the publisher's temporary files do)"}, "a leading dot"},
      {"CON", {"version \"CON\": a name Windows keeps for a device"}, "a device"},
      {"nul.1", {"version \"nul.1\": a name Windows keeps for a device"}, "a device with an extension"},
      {"Lpt3", {"version \"Lpt3\": a name Windows keeps for a device"}, "any letter case"},
      {"1:2", {"version \"1:2\": holds \":\", which Windows cannot store in a file name"}, "a stream separator"},
      {"a*b?", {"version \"a*b?\": holds \"*?\", which Windows cannot store in a file name"}, "wildcards"},
      {"a\"<>|",
       {"version \"a\\\"<>|\": holds \"\\\"<>|\", which Windows cannot store in a file name"},
       "each character named once"},
      {"1.0.", {"version \"1.0.\": ends in a dot or a space, which Windows drops from a file name"}, "a trailing dot"},
      {"1.0 ",
       {"version \"1.0 \": ends in a dot or a space, which Windows drops from a file name"},
       "a trailing space"},
      {"1\xC2\x85", {"version \"1\\u0085\": holds a control character"}, "a control character outside ASCII"},
      {".aux:.",
       {"version \".aux:.\": starts with a dot (the publisher's temporary files do)",
        "version \".aux:.\": holds \":\", which Windows cannot store in a file name",
        "version \".aux:.\": ends in a dot or a space, which Windows drops from a file name"},
       "several rules broken: each named"},
      {"nul.1\\x",
       {"version \"nul.1\\\\x\": holds \"/\" or \"\\\"", "version \"nul.1\\\\x\": a name Windows keeps for a device"},
       "the rules for any version first"},
      {"..", {"version \"..\": not a name for a file"}, "no name at all: nothing more to say"},
      {"", {"the version is empty"}, "empty"},
  };
  for (const Case& c : cases) EXPECT_EQ(newVersionProblems(c.version), c.problems) << c.why;
  // What promote asks of an existing version stays as it was: an older site may hold any of these.
  for (const char* existing : {"CON", ".hidden", "1:2", "1.0."}) EXPECT_EQ(versionProblems(existing), Strings{});
}

// An exact match must be accepted before letter case is looked at, or publishing the same version
// again would be refused as a clash with itself.
TEST(VersionProblems, CaseClashWithPublishedVersions) {
  struct Case {
    std::string version;
    Strings published;
    // No value means no clash. Otherwise the message names the published version that clashes, not
    // simply the first in the list: "1.0-Beta" is set against "1.0-beta", although "0.9" comes
    // before it.
    std::optional<std::string> problem;
    const char* why;
  } cases[] = {
      {"1.0-beta", {}, std::nullopt, "a first release"},
      {"1.0-beta", {"1.0-beta", "0.9"}, std::nullopt, "the same version again is a republication"},
      {"1.0-Beta",
       {"0.9", "1.0-beta"},
       "version \"1.0-Beta\": differs only in letter case from the published version \"1.0-beta\" (one file on a "
       "disk that ignores case)",
       "one file on a disk that ignores case"},
      {"\u00c9T\u00c9",
       {"\u00e9t\u00e9"},
       "version \"\u00c9T\u00c9\": differs only in letter case from the published version \"\u00e9t\u00e9\" (one "
       "file on a disk that ignores case)",
       "letter case beyond ASCII"},
      {"1.0-bet", {"1.0-beta"}, std::nullopt, "another version"},
  };
  for (const Case& c : cases) EXPECT_EQ(versionCaseClash(c.version, c.published), c.problem) << c.why;
}

// The function judges a single file name, not a path.
TEST(WindowsCannotStore, ReservedNamesCharactersAndEndings) {
  // For devices the part before the first dot decides, in any letter case: PRN.tar.gz is refused
  // because of PRN. The remaining names fail through a forbidden or control character, or a dot or
  // space at the end.
  for (const char* name : {"CON", "con.txt", "Aux.pck", "nul", "PRN.tar.gz", "com1", "LPT9.x", "a<b", "a>b", "a:b",
                           "a\"b", "a|b", "a?b", "a*b", "a\x01", "name.", "name "})
    EXPECT_TRUE(windowsCannotStore(name)) << name;
  // Near misses: a device name must match whole, so console.txt and auxiliary pass, and COM needs
  // one digit from 1 to 9, which rules out com0 and com10. DEL (0x7f) is allowed, unlike the
  // control character 0x01 above.
  for (const char* name : {"console.txt", "com0", "com10", "lpt", "auxiliary", "a.b", "quillmoth.exe", "x\x7f"})
    EXPECT_FALSE(windowsCannotStore(name)) << name;
}

}  // namespace
}  // namespace qm::publish
