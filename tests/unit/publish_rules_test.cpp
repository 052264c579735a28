// The publisher's rules: what it refuses in an export and a version, the manifest bytes it writes
// (read back by the launcher's own decoder), its history and prune's keep rules, the cost of an
// update as a player would see it, and how a served Cache-Control header compares with the
// recommended one.

#include <gtest/gtest.h>

#include <sstream>

#include "core/manifest.h"
#include "publisher/rules/export_rules.h"
#include "publisher/rules/history.h"
#include "publisher/rules/release_value.h"
#include "publisher/rules/serving_rules.h"
#include "publisher/rules/site_layout.h"
#include "publisher/rules/update_cost.h"

namespace qm::publish {
namespace {

using Kind = ExportEntry::Kind;
using Strings = std::vector<std::string>;

// How the publisher refuses a file named like the launcher's record of the signing time.
const std::string kRecord =
    " is the launcher's own record in the install directory (of when the installed release was signed), never a "
    "release file";

// The size of 1 is a filler, so a test about names need not give one. The last field stays empty
// for a readable entry; for an unreadable one it carries the system's message, as the "Permission
// denied" row shows.
ExportEntry file(std::string path, std::int64_t size = 1) { return {std::move(path), Kind::file, size, {}}; }
// Listing a folder does not bring in its contents: a test that wants them adds a file() entry for
// each, as with .git and .git/config.
ExportEntry folder(std::string path) { return {std::move(path), Kind::directory, 0, {}}; }

// A minimal export the launcher can install.
std::vector<ExportEntry> goodExport() { return {file("windows/quillmoth.exe"), file("windows/quillmoth.pck")}; }

// Each row adds its entries to an export that passes on its own, so whatever screenExport reports
// comes from the added entries. The last row expects no problem: it holds near misses of the
// record's name, with the dot missing, a suffix added or a prefix added.
TEST(ScreenExport, RefusedExportsNameEveryProblem) {
  struct Case {
    const char* why;
    std::vector<ExportEntry> extra;  // added to a good export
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
  // The expected problems follow the byte order of the paths and not the order of the input. In
  // the signing record row ".QUILLMOTH-SIGNED" is added second but reported first, because "."
  // sorts before the "l" of linux/ and the "w" of windows/.
  for (const Case& c : cases) {
    // A fresh copy for each row keeps the entries of one row out of the next, where they would add
    // problems nobody expects.
    std::vector<ExportEntry> entries = goodExport();
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    // The whole list is compared, so a row fails on a missing problem, on an extra one and on a
    // changed order. A pair that lands on one local file must be reported once, with both paths in
    // one message, and not once per path.
    EXPECT_EQ(screenExport(entries).problems, c.problems) << c.why;
  }
}

// The export as a whole is judged here: good names are not enough if the files meant for Windows
// do not include the executable to start.
TEST(ScreenExport, TheWindowsSelectionMustHoldTheGame) {
  // BUILD_INFO.txt at the top does not count as a game file. Without that exception this export
  // would pass as having something for Windows, although the rest of it is under linux/.
  EXPECT_EQ(screenExport({file("linux/quillmoth.x86_64"), file("BUILD_INFO.txt")}).problems,
            Strings{"no file is meant for Windows (none under windows/ and none at the top but BUILD_INFO.txt)"});
  // The executable's name is matched with its letter case: "Quillmoth.exe" does not stand in for
  // "quillmoth.exe". This differs from the clash rule, which ignores case.
  EXPECT_EQ(screenExport({file("windows/Quillmoth.exe"), file("windows/BUILD_INFO.txt")}).problems,
            Strings{"no file for Windows is named quillmoth.exe (the launcher starts it)"});
  // Files of other platforms follow their own rules: names Windows cannot store are fine there.
  ScreenedExport ok =
      screenExport({file("windows/quillmoth.exe"), file("linux/aux"), file("linux/A"), file("linux/a")});
  // linux/A and linux/a would clash, and linux/aux would be a reserved name, if the Windows rules
  // were applied to every path. They apply to the Windows selection, so this export passes.
  EXPECT_EQ(ok.problems, Strings{});
  // The screened list holds the files of other platforms too: one from windows/ and three from
  // linux/.
  EXPECT_EQ(ok.files.size(), 4u);
}

// An entry can leave the list in two ways: a leftover is reported in leftOut, while an ordinary
// folder such as windows/ vanishes without a word. Neither counts as a problem.
TEST(ScreenExport, LeftoversAreLeftOutAndNamedFoldersAreNotFiles) {
  std::vector<ExportEntry> entries = goodExport();
  // The entries are out of order on purpose of the order checks below. The two files under .git
  // must fold into one line for the folder, and windows/.gitignore must survive, since a leftover
  // is matched by its whole name and not by how it starts.
  entries.insert(entries.end(), {folder("windows"), folder(".git"), file(".git/config"), file(".git/objects/ab"),
                                 file("windows/Thumbs.db"), file("linux/.DS_Store"), file("Desktop.ini"),
                                 folder("tools/.git"), file("tools/.git/HEAD"), file("windows/.gitignore")});
  // One call yields the three lists checked below: the problems, what was left out and the files
  // kept.
  ScreenedExport screened = screenExport(entries);
  EXPECT_EQ(screened.problems, Strings{});
  // Four entries lie at or under the top .git, counting the folder and its two files with nothing
  // else, yet the report names it once. The order is by bytes: "." comes before "D", and "D"
  // before the lower-case letters.
  EXPECT_EQ(screened.leftOut, (Strings{".git", "Desktop.ini", "linux/.DS_Store", "tools/.git", "windows/Thumbs.db"}));
  Strings kept;
  // Comparing paths alone leaves the kind and size out of it and makes a failure print as a
  // readable list.
  for (const ExportEntry& e : screened.files) kept.push_back(e.path);
  EXPECT_EQ(kept, (Strings{"windows/.gitignore", "windows/quillmoth.exe", "windows/quillmoth.pck"}));  // byte order
}

// The launcher travels in its own field of the result and not among the release files. The rows
// check both sides of that: what is accepted as the launcher, and that nothing from its folder
// slips into the files.
TEST(ScreenExport, TheLauncherFolderHoldsTheLauncherAloneAndIsNoReleaseFile) {
  const std::string alone =
      ": launcher/ holds the launcher shipped with the release, \"quillmoth-launcher.exe\" alone (anything else "
      "there would reach no player)";
  // The flag and the problems are independent. With helper.dll beside the launcher, the launcher
  // is still found while the export is refused; with a subfolder or another letter case, it is not
  // found at all.
  struct Row {
    const char* why;
    std::vector<ExportEntry> added;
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
    // Because the base export already satisfies the Windows rules, a row without launcher entries
    // must give no problem: shipping a launcher is optional.
    ScreenedExport screened = screenExport(entries);
    EXPECT_EQ(screened.problems, row.problems) << row.why;
    EXPECT_EQ(screened.launcher.has_value(), row.launcher) << row.why;
    // The optional must be tested before it is read. EXPECT_EQ above does not stop the test, so a
    // row that wrongly finds no launcher still reaches this point.
    if (screened.launcher) {
      EXPECT_EQ(screened.launcher->path, "launcher/quillmoth-launcher.exe");
    }
    // This holds for refused rows as well: an entry that was reported as a problem must not appear
    // among the release files. The prefix is tested at the start of the path, so
    // windows/launcher/quillmoth-launcher.exe passes as a game file.
    for (const ExportEntry& e : screened.files)
      EXPECT_FALSE(e.path.starts_with("launcher/") || e.path.starts_with("Launcher/")) << row.why << ": " << e.path;
  }
}

// These are the rules for any version, old or new. The length limit is inclusive: 128 letters pass
// and 129 are refused. The messages escape what they quote, so a lone backslash shows doubled and
// the byte FF shows as \xff.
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
  // The expected lists also fix how the rules combine. For "nul.1\x" the separator rule speaks
  // first and the device rule second, with the device name taken from the part before the first
  // dot. For ".aux:." that part is empty, so no device is reported beside the three other
  // problems.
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
  // For ".." and the empty version the list ends after one message, although ".." also starts and
  // ends with a dot. A version that is no name at all is not put through the finer rules.
  for (const Case& c : cases) EXPECT_EQ(newVersionProblems(c.version), c.problems) << c.why;
  // What promote asks of an existing version stays as it was: an older site may hold any of these.
  for (const char* existing : {"CON", ".hidden", "1:2", "1.0."}) EXPECT_EQ(versionProblems(existing), Strings{});
}

// A clash needs two things at once: the names are equal with letter case aside, and they are not
// the same text. "1.0-Beta" against "0.9" fails the first test, against "1.0-beta" meets both, and
// "1.0-beta" against itself fails the second.
TEST(VersionProblems, CaseClashWithPublishedVersions) {
  struct Case {
    std::string version;
    Strings published;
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
  // The result is an optional message, so std::nullopt means that the version may be published as
  // far as letter case goes.
  for (const Case& c : cases) EXPECT_EQ(versionCaseClash(c.version, c.published), c.problem) << c.why;
}

TEST(WindowsCannotStore, ReservedNamesCharactersAndEndings) {
  // A device name is recognised before the first dot whatever follows, so "PRN.tar.gz" is refused
  // as PRN. COM and LPT need a digit from 1 to 9 after them.
  for (const char* name : {"CON", "con.txt", "Aux.pck", "nul", "PRN.tar.gz", "com1", "LPT9.x", "a<b", "a>b", "a:b",
                           "a\"b", "a|b", "a?b", "a*b", "a\x01", "name.", "name "})
    EXPECT_TRUE(windowsCannotStore(name)) << name;
  // The near misses guard against a rule that is too wide: a device name as a prefix, the digit 0,
  // two digits or none. The byte 7F passes although 01 does not, so this check is narrower than
  // the control character rule for versions.
  for (const char* name : {"console.txt", "com0", "com10", "lpt", "auxiliary", "a.b", "quillmoth.exe", "x\x7f"})
    EXPECT_FALSE(windowsCannotStore(name)) << name;
}

// The text is checked twice, as exact bytes and through the decoder. A change to the layout that
// still decodes would fail the first check, and one that the launcher reads differently would fail
// the second.
TEST(PublishedValue, TheLauncherReadsBackWhatThePublisherWrote) {
  const std::string sha(64, 'a');
  // The files go in with windows/b.pck first and come out with "a\n.txt" first, so the order of
  // the output does not depend on the order of the input. The quotes and the line feed are there
  // to exercise the escaping.
  std::string text =
      ReleaseValue::fromFiles("1.0 \"beta\"", {{"windows/b.pck", 5, sha}, {"a\n.txt", 0, std::string(64, 'b')}})
          .encode();
  // The object's address is derived from the digest: a folder named by its first two digits, then
  // the whole digest. A digest of 64 "b" gives /updates/objects/bb/ followed by those 64 digits.
  EXPECT_EQ(text,
            "{\"version\":\"1.0 \\\"beta\\\"\",\"files\":[\n"
            "{\"name\":\"a\\n.txt\",\"size\":0,\"sha256\":\"" +
                std::string(64, 'b') + "\",\"url\":\"/updates/objects/bb/" + std::string(64, 'b') +
                "\"},\n"
                "{\"name\":\"windows/b.pck\",\"size\":5,\"sha256\":\"" +
                sha + "\",\"url\":\"/updates/objects/aa/" + sha +
                "\"}\n"
                "]}");
  // encode() ends at the closing brace. The line feed added here checks that the decoder accepts
  // one after the value.
  std::istringstream body(text + "\n");
  Result<manifest> decoded = decodeManifest(body);
  // The test must stop here on a failure, because the lines below read through the result.
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->Version, "1.0 \"beta\"");
  ASSERT_EQ(decoded->Files.size(), 2u);
  EXPECT_EQ(decoded->Files[0].Name, "a\n.txt");
  EXPECT_EQ(decoded->Files[1].Size, 5);
  EXPECT_EQ(decoded->Files[1].URL, "/updates/objects/aa/" + sha);
  ReleaseValue expiring = ReleaseValue::fromFiles("v", {});
  // The text is set after the files are given, yet it is written between the version and the
  // files. An empty file list is written as [] without the line breaks that a filled one has.
  expiring.setText("expires", "2027-01-01T00:00:00Z");
  EXPECT_EQ(expiring.encode(), "{\"version\":\"v\",\"expires\":\"2027-01-01T00:00:00Z\",\"files\":[]}");
}

TEST(History, TimesAndEventsRoundTrip) {
  // The times cover the epoch, a leap day in a century year, an ordinary time and the last second
  // of 2099. That last one, 4102444799, is past 2147483647, the largest signed 32-bit value, so
  // the conversions have to work in 64 bits.
  struct Case {
    std::int64_t time;
    const char* text;
  } cases[] = {{0, "1970-01-01T00:00:00Z"},
               {951782400, "2000-02-29T00:00:00Z"},
               {1797246000, "2026-12-14T11:00:00Z"},
               {4102444799, "2099-12-31T23:59:59Z"}};
  for (const Case& c : cases) {
    EXPECT_EQ(rfc3339(c.time), c.text);
    EXPECT_EQ(parseRfc3339(c.text), c.time) << c.text;
  }
  // An offset such as +01:00 is valid RFC 3339 but is refused here: the parser takes the UTC form
  // ending in Z. A month of 13 is refused and not carried over into the next year.
  for (const char* bad : {"", "2026-12-14 11:00:00Z", "2026-13-01T00:00:00Z", "2026-12-14T11:00:00+01:00"})
    EXPECT_EQ(parseRfc3339(bad), std::nullopt) << bad;

  // The quotes in the second version would end the JSON text early if they were not escaped.
  History h{{{HistoryEvent::Kind::published, "1.0", 100}, {HistoryEvent::Kind::current, "1.0 \"x\"", 200}}};
  Result<History> back = decodeHistory(encodeHistory(h));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->events.size(), 2u);
  EXPECT_EQ(back->events[1].version, "1.0 \"x\"");
  EXPECT_EQ(back->events[1].time, 200);
  EXPECT_EQ(back->events[1].kind, HistoryEvent::Kind::current);
  // One event with an unreadable time fails the whole history; it is not skipped.
  EXPECT_FALSE(decodeHistory("{\"events\":[{\"time\":\"yesterday\",\"event\":\"current\",\"version\":\"1\"}]}"));
}

// The rules add up: a release stays if one of them wants it. The calls below vary the rules over
// the same history, so that each set of numbers shows which releases a rule brings in.
TEST(ReleasesToKeep, CurrentNewestAndRecentlyCurrent) {
  constexpr std::int64_t day = 86400;
  const std::int64_t now = 100 * day;
  using K = HistoryEvent::Kind;
  // 1..6 published a day apart from day 60 on, each made current when published; then a rollback
  // to 2 on day 95.
  History h;
  // Version 1 falls on day 60 and version 6 on day 65. A release stays current until the next
  // current event, so 6 is current from day 65 until the rollback on day 95.
  for (int v = 1; v <= 6; ++v) {
    h.events.push_back({K::published, std::to_string(v), (59 + v) * day});
    h.events.push_back({K::current, std::to_string(v), (59 + v) * day});
  }
  h.events.push_back({K::current, "2", 95 * day});
  Strings archived = {"1", "2", "3", "4", "5", "6", "7"};  // 7 is in no history

  // The result maps each version to the reason for keeping it. The helper drops the reasons, so
  // the tests compare the versions alone.
  auto kept = [&](KeepRules rules) {
    Strings out;
    for (const auto& [version, why] : releasesToKeep(h, "2", archived, rules, now)) out.push_back(version);
    return out;
  };
  // Defaults: current (2), the three newest (4, 5, 6), current in the last 7 days (2), unknown (7).
  EXPECT_EQ(kept({}), (Strings{"2", "4", "5", "6", "7"}));
  // 6 was current until day 95: within 40 days, and so were all before it.
  EXPECT_EQ(kept({.keep = 1, .minAgeDays = 40}), (Strings{"1", "2", "3", "4", "5", "6", "7"}));
  // With no minimum age, recent use keeps nothing extra: 2 stays as the current release, 6 as the
  // newest and 7 because the history does not know it.
  EXPECT_EQ(kept({.keep = 1, .minAgeDays = 0}), (Strings{"2", "6", "7"}));
  // Even rules that ask for nothing cannot remove the current release, which the site is still
  // serving.
  EXPECT_EQ(releasesToKeep(h, "2", archived, {.keep = 0, .minAgeDays = 0}, now).at("2"), "current");
}

TEST(UpdateCost, WhatAPlayerOnThePreviousReleaseDownloads) {
  // The digest is one digit repeated 64 times, so two entries with the same digit stand for the
  // same content, and another digit means a changed file.
  auto entry = [](std::string name, std::int64_t size, char digit) {
    return manifestFile{std::move(name), size, std::string(64, digit), "/x"};
  };
  manifest before{
      "1", {entry("windows/quillmoth.exe", 10, 'a'), entry("windows/a.pck", 100, 'b'), entry("linux/x", 7, 'c')}};
  manifest after{"2",
                 {entry("windows/quillmoth.exe", 10, 'a'), entry("windows/a.pck", 200, 'd'), entry("b.txt", 5, 'e'),
                  entry("linux/x", 9, 'f')}};
  // Without index lookups the cost is in whole files. The executable has the same digest in both
  // releases and costs nothing, which leaves 200 for a.pck and 5 for b.txt.
  UpdateCost cost = updateCost(&before, after);
  EXPECT_EQ(cost.files, 2u);  // a.pck changed, b.txt is new; linux/x is not for Windows
  EXPECT_EQ(cost.bytes, 205);
  // A null previous release means a first install: 10 + 200 + 5 = 215. The 9 bytes of linux/x stay
  // out here too.
  UpdateCost fresh = updateCost(nullptr, after);
  EXPECT_EQ(fresh.files, 3u);
  EXPECT_EQ(fresh.bytes, 215);
}

// The two kinds pull in opposite directions: the manifest must be checked again soon, while an
// object should stay cached for long. The same "max-age=3600" is therefore too long for one and
// too short for the other.
TEST(CachingProblem, WhatCachesMayDoWithTheManifestAndTheObjects) {
  // An absent header is std::nullopt and is refused for both kinds, since it gives a cache no
  // instruction. The bounds seen in the rows are 60 accepted and 61 refused for the manifest, and
  // 86400 accepted for an object.
  struct Case {
    Served what;
    std::optional<std::string> header;
    bool fine;
  } cases[] = {
      {Served::manifest, "no-cache", true},
      {Served::manifest, "No-Cache, max-age=3600", true},  // revalidated whatever the lifetime
      {Served::manifest, "no-store", true},
      {Served::manifest, "private, max-age=600", true},  // no shared cache keeps it; the launcher keeps none
      {Served::manifest, "max-age=60", true},            // a minute: the longest delay accepted
      {Served::manifest, "public, max-age=0, must-revalidate", true},
      {Served::manifest, "max-age=61", false},
      {Served::manifest, "max-age=30, s-maxage=3600", false},              // s-maxage is what a CDN obeys
      {Served::manifest, "no-cache=\"Set-Cookie\", max-age=3600", false},  // that no-cache is about one header
      {Served::manifest, "public", false},                                 // no lifetime: a cache guesses one
      {Served::manifest, std::nullopt, false},
      {Served::object, "public, max-age=31536000, immutable", true},
      {Served::object, "max-age=86400", true},
      {Served::object, "max-age=31536000,s-maxage=\"600\"", false},  // quoted, and what a CDN obeys
      {Served::object, "max-age=3600", false},
      {Served::object, "max-age=soon", false},  // not a number: stale at once
      {Served::object, "no-cache", false},
      {Served::object, "private, max-age=31536000", false},
      {Served::object, "public", false},
      {Served::object, std::nullopt, false},
  };
  for (const Case& c : cases) {
    // No value means that the header is fine; otherwise the text says what is wrong, and it is
    // printed when a row fails.
    auto problem = cachingProblem(c.what, c.header);
    EXPECT_EQ(!problem.has_value(), c.fine) << c.header.value_or("(none)") << ": " << problem.value_or("");
  }
  // The recommended values are fine by their own rule.
  EXPECT_EQ(cachingProblem(Served::manifest, std::string(kManifestCacheControl)), std::nullopt);
  // This ties the recommended constants to the rule: changing either so that they disagree fails
  // here.
  EXPECT_EQ(cachingProblem(Served::object, std::string(kObjectCacheControl)), std::nullopt);
  EXPECT_EQ(cachingProblem(Served::manifest, "max-age=3600"),
            "a cache may keep the manifest for 3600 s without asking again: players see a new release that late");
}

}  // namespace
}  // namespace qm::publish
