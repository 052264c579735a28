/*
 * Pins which folders are too important to delete and how a candidate path is judged against them,
 * with a fake environment so that no verdict depends on the machine running the tests. Most tests
 * start from one base environment, change a few lookups and compare the whole refusal text. The
 * main table shows the order of the checks: blank, not absolute, root of a volume, depth, then the
 * guarded list. An earlier check hides a later one, so a row aimed at the guarded list needs a
 * path at least three levels deep.
 */
#include "launcher/rules/safety.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_environment.h"

namespace qm {
namespace {

using testing::FakeEnvironment;

// Ann's machine: the working directory and the launcher's folder lie outside every path tested.
FakeEnvironment annsMachine() {
  FakeEnvironment l;
  // The two AppData folders and the temporary folder lie below the home folder, so guarded roots
  // nest. The tests of which root a refusal names rely on that nesting.
  l.set("USERPROFILE", "C:\\Users\\Ann");
  l.set("APPDATA", "C:\\Users\\Ann\\AppData\\Roaming");
  l.set("LOCALAPPDATA", "C:\\Users\\Ann\\AppData\\Local");
  l.set("SystemRoot", "C:\\WINDOWS");
  l.set("ProgramFiles", "C:\\Program Files");
  l.set("ProgramFiles(x86)", "C:\\Program Files (x86)");
  l.set("ProgramData", "C:\\ProgramData");
  l.cwd = "E:\\Work";
  l.temp = "C:\\Users\\Ann\\AppData\\Local\\Temp\\";  // GetTempPathW ends in a backslash
  l.exe = "E:\\Tools\\quillmoth-launcher.exe";
  return l;
}

// Folds the verdict into one string, so a table can hold passes and refusals in the same column. A
// Status that converts to true means the path may be removed; the error is read only in the other
// case.
std::string refusal(std::string_view path, const Environment& environment) {
  Status s = safeToRemove(path, environment);
  return s ? std::string("safe") : s.error().message();
}

// Order and repeats are both pinned. The home, Roaming and Local folders stand near the front and
// again at the end, and the list is not deduplicated. The order matters to callers because a
// refusal names the first root that lies inside the candidate.
TEST(GuardedRoots, AllNineteenInOrder) {
  FakeEnvironment ann = annsMachine();
  std::vector<std::string> want = {
      "C:\\Users\\Ann",                        // home folder
      "C:\\Users\\Ann\\AppData\\Roaming",      // AppData
      "C:\\Users\\Ann\\AppData\\Local",        // LocalAppData
      "E:\\Work",                              // working directory
      "C:\\Users\\Ann\\AppData\\Local\\Temp",  // temporary folder, cleaned
      "E:\\Tools",                             // the launcher's folder, not its executable
      "C:\\Users\\Ann\\Desktop",
      "C:\\Users\\Ann\\Documents",
      "C:\\Users\\Ann\\Downloads",
      "C:\\Users\\Ann\\Pictures",
      "C:\\Users\\Ann\\Music",
      "C:\\Users\\Ann\\Videos",
      "C:\\WINDOWS",
      "C:\\Program Files",
      "C:\\Program Files (x86)",
      "C:\\ProgramData",
      "C:\\Users\\Ann\\AppData\\Local",
      "C:\\Users\\Ann\\AppData\\Roaming",
      "C:\\Users\\Ann",
  };
  EXPECT_EQ(guardedRoots(ann), want);
}

// Each expected list is the full one less what the change takes away. Without USERPROFILE the home
// folder goes, the six folders below it and the second home entry, so 19 entries become 11.
TEST(GuardedRoots, FailedEmptyAndRelativeLookupsAddNothing) {
  struct Case {
    const char* why;
    // A plain function pointer is enough because the lambdas capture nothing; each edits the
    // environment it is handed.
    void (*change)(FakeEnvironment&);
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"USERPROFILE unset: no home, no home folders, no USERPROFILE",
       [](FakeEnvironment& l) { l.unset("USERPROFILE"); },
       {"C:\\Users\\Ann\\AppData\\Roaming", "C:\\Users\\Ann\\AppData\\Local", "E:\\Work",
        "C:\\Users\\Ann\\AppData\\Local\\Temp", "E:\\Tools", "C:\\WINDOWS", "C:\\Program Files",
        "C:\\Program Files (x86)", "C:\\ProgramData", "C:\\Users\\Ann\\AppData\\Local",
        "C:\\Users\\Ann\\AppData\\Roaming"}},
      {"home is a bare drive: \"C:Desktop\" and the rest are not absolute",
       [](FakeEnvironment& l) { l.set("USERPROFILE", "C:"); },
       {"C:\\Users\\Ann\\AppData\\Roaming", "C:\\Users\\Ann\\AppData\\Local", "E:\\Work",
        "C:\\Users\\Ann\\AppData\\Local\\Temp", "E:\\Tools", "C:\\WINDOWS", "C:\\Program Files",
        "C:\\Program Files (x86)", "C:\\ProgramData", "C:\\Users\\Ann\\AppData\\Local",
        "C:\\Users\\Ann\\AppData\\Roaming"}},
      {"relative APPDATA, empty LOCALAPPDATA, no cwd, temp or exe, relative exe, forward slashes",
       [](FakeEnvironment& l) {
         // Costs two entries, the early one and the repeat near the end, since both come from the
         // same relative value.
         l.set("APPDATA", "Roaming");
         l.set("LOCALAPPDATA", "");
         l.cwd.reset();
         l.temp.reset();
         // A bare file name has no absolute folder, so no launcher folder is listed.
         l.exe = "quillmoth-launcher.exe";
         // This value is kept but cleaned: it is expected as C:\ProgramData, with backslashes and
         // no trailing separator.
         l.set("ProgramData", "C:/ProgramData/");
         l.unset("ProgramFiles(x86)");
         // A leading backslash without a drive is not absolute on Windows, so this entry drops
         // out.
         l.set("SystemRoot", "\\Windows");
       },
       {"C:\\Users\\Ann", "C:\\Users\\Ann\\Desktop", "C:\\Users\\Ann\\Documents", "C:\\Users\\Ann\\Downloads",
        "C:\\Users\\Ann\\Pictures", "C:\\Users\\Ann\\Music", "C:\\Users\\Ann\\Videos", "C:\\Program Files",
        "C:\\ProgramData", "C:\\Users\\Ann"}},
      {"a relative home still gives no home folders; an absolute exe in a root folder gives the root",
       [](FakeEnvironment& l) {
         l.set("USERPROFILE", "Users\\Ann");
         l.exe = "D:\\quillmoth-launcher.exe";
         // Unlike a reset, this is a lookup that succeeds with empty text; it adds nothing either.
         l.cwd = "";
       },
       {"C:\\Users\\Ann\\AppData\\Roaming", "C:\\Users\\Ann\\AppData\\Local", "C:\\Users\\Ann\\AppData\\Local\\Temp",
        "D:\\", "C:\\WINDOWS", "C:\\Program Files", "C:\\Program Files (x86)", "C:\\ProgramData",
        "C:\\Users\\Ann\\AppData\\Local", "C:\\Users\\Ann\\AppData\\Roaming"}},
  };
  for (const Case& c : cases) {
    // A fresh environment for each case keeps one case's changes out of the next.
    FakeEnvironment l = annsMachine();
    c.change(l);
    EXPECT_EQ(guardedRoots(l), c.want) << c.why;
  }
}

// A path equal to a guarded root counts as containing it, while a path below one is allowed:
// Documents is refused and Documents\x is safe. Paths are cleaned before they are measured, so
// C:\Games\Quillmoth\client\.. has 2 levels, not 4. The home folder itself is refused for its
// depth, before the guarded list has a say.
TEST(SafeToRemove, AnnsMachine) {
  FakeEnvironment ann = annsMachine();
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      // Blank: only this test trims, by the Unicode White_Space property.
      {"", "empty path"},
      {"   ", "empty path"},
      {"\t\n\v\f\r \u0085\u00a0\u2003\u3000", "empty path"},
      {"\u200b", "not an absolute path"},  // zero width space is not White_Space
      // Not absolute; the trimming of the blank test does not carry over.
      {"Games\\Quillmoth\\client", "not an absolute path"},
      {"\\Games\\Quillmoth\\client", "not an absolute path"},
      {"C:Games\\Quillmoth\\client", "not an absolute path"},
      {" C:\\Games\\Quillmoth\\client", "not an absolute path"},
      {"\\??\\C:", "not an absolute path"},
      // Roots.
      {"C:\\", "that is the root of the filesystem"},
      {"C:/", "that is the root of the filesystem"},
      {"C:\\Games\\..", "that is the root of the filesystem"},
      {"\\\\server\\share", "that is the root of the filesystem"},
      {"\\\\server\\share\\", "that is the root of the filesystem"},
      {"\\\\server", "that is the root of the filesystem"},
      {"\\\\?\\C:\\", "that is the root of the filesystem"},
      {"\\\\?\\C:", "that is the root of the filesystem"},
      {"\\\\.\\pipe", "that is the root of the filesystem"},
      // Too shallow; the wording keeps "levels" at depth 1.
      {"C:\\Games", "too close to the root of the disk (1 levels deep)"},
      {"C:\\Games\\Quillmoth", "too close to the root of the disk (2 levels deep)"},
      {"C:\\Games\\Quillmoth\\client\\..", "too close to the root of the disk (2 levels deep)"},
      {"C:\\Users\\Ann", "too close to the root of the disk (2 levels deep)"},
      {"\\\\server\\share\\games\\q", "too close to the root of the disk (2 levels deep)"},
      {"\\\\.\\UNC\\server\\share\\a\\b", "too close to the root of the disk (2 levels deep)"},
      // Safe.
      {"C:\\Games\\Quillmoth\\client", "safe"},
      {"D:\\Games\\Quillmoth\\client", "safe"},
      {"\\\\server\\share\\games\\q\\r", "safe"},
      {"C:/Games//Quillmoth/./client/", "safe"},
      {"C:\\Users\\Ann\\AppData\\Roaming\\quillmoth\\client", "safe"},  // the default install directory
      {"C:\\Users\\Ann\\Documents\\x", "safe"},
      {"C:\\Program Files\\Quillmoth\\client", "safe"},
      {"\\\\?\\C:\\Users\\Ann\\Documents", "safe"},  // lexical: the device form is another path
      {"C:\\Users\\Ann\\Documents2", "safe"},
      {"C:\\Users\\Ann\\Doc", "safe"},  // a prefix of a root's text is not a folder above it
      // Contains a guarded root: the first one of the list that lies inside, in the list's case.
      {"C:\\Users\\Ann\\AppData", "it contains C:\\Users\\Ann\\AppData\\Roaming"},
      {"C:\\Users\\Ann\\Documents", "it contains C:\\Users\\Ann\\Documents"},
      {"c:\\users\\ann\\DOCUMENTS", "it contains C:\\Users\\Ann\\Documents"},
      {"C:\\Users\\Ann\\AppData\\Local\\Temp", "it contains C:\\Users\\Ann\\AppData\\Local\\Temp"},
      {"C:\\Users\\Ann\\Downloads\\..\\Videos", "it contains C:\\Users\\Ann\\Videos"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.path, ann), c.want) << "path: " << c.path;
}

TEST(SafeToRemove, WorkingDirectoryAndLauncherFolderInsideTheCandidate) {
  FakeEnvironment l = annsMachine();
  // The candidate has three levels, so it passes the depth check and only the guarded list can
  // refuse it.
  l.cwd = "D:\\Games\\Quillmoth\\client\\logs";
  EXPECT_EQ(refusal("D:\\Games\\Quillmoth\\client", l), "it contains D:\\Games\\Quillmoth\\client\\logs");
  // Puts the working directory back outside the candidate, so that the launcher's folder is the
  // only root left to match.
  l.cwd = "E:\\Work";
  l.exe = "D:/Games/Quillmoth/client/quillmoth-launcher.exe";
  // The message names the folder with backslashes and without the file name: here the guarded root
  // equals the candidate.
  EXPECT_EQ(refusal("D:\\Games\\Quillmoth\\client", l), "it contains D:\\Games\\Quillmoth\\client");
  // An earlier root wins: the working directory comes before the launcher's folder.
  l.cwd = "D:\\Games\\Quillmoth\\client\\a";
  EXPECT_EQ(refusal("D:\\Games\\Quillmoth\\client", l), "it contains D:\\Games\\Quillmoth\\client\\a");
}

TEST(SafeToRemove, GuardedRootIsShownCleaned) {
  FakeEnvironment l = annsMachine();
  l.set("ProgramData", "C:/ProgramData/");
  // At one level the depth check answers first, so this refusal says nothing about the guarded
  // root.
  EXPECT_EQ(refusal("C:\\ProgramData", l), "too close to the root of the disk (1 levels deep)");
  // Moves the root down to three levels, the shallowest place where the guarded list can decide
  // the outcome.
  l.set("ProgramData", "C:/Data/Program/Shared/");
  EXPECT_EQ(refusal("C:\\Data\\Program", l), "too close to the root of the disk (2 levels deep)");
  // The candidate's letter case is ignored in the comparison, and the message shows the root as
  // the environment spells it, after cleaning.
  EXPECT_EQ(refusal("c:\\data\\PROGRAM\\shared", l), "it contains C:\\Data\\Program\\Shared");
}

TEST(SafeToRemove, RelativeOrUnsetLookupsGuardNothing) {
  FakeEnvironment l = annsMachine();
  l.set("APPDATA", "Roaming");
  // With Roaming gone from the list, the next root inside AppData is named instead.
  EXPECT_EQ(refusal("C:\\Users\\Ann\\AppData", l), "it contains C:\\Users\\Ann\\AppData\\Local");
  l.unset("LOCALAPPDATA");
  // The temporary folder also lies inside AppData and would still cause a refusal, so it has to go
  // before the path can come out safe.
  l.temp.reset();
  EXPECT_EQ(refusal("C:\\Users\\Ann\\AppData", l), "safe");
  // Documents is guarded only as a folder of the home directory; without a home nothing in the
  // list lies inside it.
  l.unset("USERPROFILE");
  EXPECT_EQ(refusal("C:\\Users\\Ann\\Documents", l), "safe");
}

TEST(SafeToRemove, LettersOutsideAsciiCompareBySimpleCaseMapping) {
  FakeEnvironment l = annsMachine();
  l.set("USERPROFILE", "C:\\Users\\\u00d6sa");
  // The message repeats the spelling from USERPROFILE, not the one in the candidate.
  EXPECT_EQ(refusal("C:\\Users\\\u00d6SA\\Documents", l), "it contains C:\\Users\\\u00d6sa\\Documents");
  // Greek capital sigma lower-cases to the plain sigma, never to the final form.
  l.set("USERPROFILE", "C:\\Users\\\u03a3\u03bf\u03c6\u03af\u03b1");         // Σοφία
  // The root starts with the capital sigma and the candidate with the small one; they match
  // because both are compared in lower case.
  EXPECT_EQ(refusal("C:\\Users\\\u03c3\u039f\u03a6\u038a\u0391\\Music", l),  // σΟΦΊΑ
            "it contains C:\\Users\\\u03a3\u03bf\u03c6\u03af\u03b1\\Music");
  EXPECT_EQ(refusal("C:\\Users\\\u03c2\u03bf\u03c6\u03af\u03b1\\Music", l), "safe")  // ς is not σ here
      << "no case folding beyond the simple lower-case mapping";
}

TEST(SafeToRemove, RootsAreReadAtEveryCall) {
  FakeEnvironment l = annsMachine();
  EXPECT_EQ(refusal("D:\\Games\\Quillmoth\\client", l), "safe");
  // The same environment object now gives another answer, so a list remembered from the first call
  // would fail the next line.
  l.cwd = "D:\\Games\\Quillmoth\\client";
  EXPECT_EQ(refusal("D:\\Games\\Quillmoth\\client", l), "it contains D:\\Games\\Quillmoth\\client");
}

// This overload takes the list as it is and looks up no environment; the checks before the list
// stay the same.
TEST(SafeToRemove, WithGivenRootsJudgesTheSameWay) {
  // The on-disk judgment hands over its own list: the known folders and final forms added.
  const std::vector<std::string> roots = {"E:\\Sync\\Ann\\Desktop", "C:\\Users\\Ann"};
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"E:\\Sync\\Ann\\Desktop", "it contains E:\\Sync\\Ann\\Desktop"},
      {"e:/sync/ann/x/../DESKTOP/", "it contains E:\\Sync\\Ann\\Desktop"},
      {"E:\\Sync\\Ann\\Desktop\\game", "safe"},
      {"D:\\Games\\Quillmoth", "too close to the root of the disk (2 levels deep)"},
      {"Games\\Quillmoth\\client", "not an absolute path"},
  };
  for (const auto& c : cases) {
    Status s = safeToRemove(c.path, roots);
    EXPECT_EQ(s ? std::string("safe") : s.error().message(), c.want) << c.path;
  }
  // An empty list does not make a path removable: two levels are still refused for depth.
  EXPECT_TRUE(safeToRemove("C:\\Users\\Ann", std::vector<std::string>{}).error().message().starts_with("too close"));
}

// One path for each kind of refusal, in the order of the checks: blank, not absolute, root, too
// shallow, guarded.
TEST(SafeToRemove, RefusalsCarryNoInnerError) {
  FakeEnvironment ann = annsMachine();
  for (const char* path : {"", "x", "C:\\", "C:\\a", "C:\\Users\\Ann\\Documents"}) {
    Status s = safeToRemove(path, ann);
    // Stops the test here on a pass, because the next line reads an error that only a refusal has.
    ASSERT_FALSE(s) << path;
    EXPECT_EQ(s.error().inner(), nullptr) << path;
  }
}

// The first path is the one that may lie inside the second, so swapping the arguments changes the
// answer. Both are cleaned and compared without regard to letter case, component by component:
// Anna is not inside Ann. The comparison is of text alone, so the device form of a path does not
// match its plain form.
TEST(SameOrInside, Cases) {
  const struct {
    const char* first;
    const char* second;
    bool want;
  } cases[] = {
      {"C:\\Users\\Ann", "C:\\Users\\Ann", true},
      {"C:\\Users\\Ann\\Documents", "c:/users/ann/", true},
      {"C:\\Users\\Ann", "C:\\Users\\Ann\\Documents", false},
      {"C:\\Users\\Anna", "C:\\Users\\Ann", false},
      {"C:\\Users\\\u00d6sa\\x", "c:\\users\\\u00f6SA", true},
      {"C:\\Users\\Ann\\x\\..\\y", "C:\\Users\\Ann", true},
      {"\\\\?\\C:\\Users\\Ann", "C:\\Users\\Ann", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameOrInside(c.first, c.second), c.want) << c.first << " in " << c.second;
}

TEST(PathDepth, CountsComponentsBelowTheVolume) {
  EXPECT_EQ(pathDepth("C:\\Games\\Quillmoth\\client"), 3);
  EXPECT_EQ(pathDepth("\\\\?\\UNC\\server\\share\\a"), 3);
  EXPECT_EQ(pathDepth("\\\\.\\UNC\\server\\share\\a"), 1);
  EXPECT_EQ(pathDepth("C:\\"), 0);
}

}  // namespace
}  // namespace qm
