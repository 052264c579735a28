// The footprint, the install test and the measurement on a real (or Wine's) file system, with the
// process's real environment, changed inside this process where a case needs it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/winpath.h"
#include "launcher/rules/safety.h"
#include "launcher/uninstall/footprint.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "support/messages.h"
#include "test_support.h"

namespace qm {
namespace {

using testing::ScratchDir;
using testing::statusText;
using testing::wide;
using testing::writeFile;

// Asks for the size first, which includes the terminator, then reads; the second call returns the
// length without it, so the resize drops the extra character. A value of 4 characters gives 5,
// then 4.
std::optional<std::wstring> readVariable(const wchar_t* name) {
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  // A zero counts as unset when the last error says the variable was not found, and as an empty
  // value otherwise. The error is cleared before the call so that an older one can't be mistaken
  // for this answer.
  if (n == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::wstring>(L"");
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

// Sets (or removes, with nullopt) an environment variable for the rest of the scope.
class ScopedVariable {
 public:
  // Members are set before the body runs, so the old value is saved before it is overwritten. The
  // name is kept as a pointer and used again by the destructor, so it must outlive the object;
  // callers pass literals.
  ScopedVariable(const wchar_t* name, std::optional<std::string> value) : name_(name), old_(readVariable(name)) {
    SetEnvironmentVariableW(name, value ? wide(*value).c_str() : nullptr);
  }
  // A variable that didn't exist before is removed again and not left behind as an empty one.
  ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// Moves the whole process into a folder for the rest of the scope. Windows won't delete a folder
// that is some process's working directory, so this must be declared after the ScratchDir it
// points into: it is then destroyed first and steps out before the cleanup.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string& dir) {
    wchar_t buffer[MAX_PATH * 4];
    GetCurrentDirectoryW(MAX_PATH * 4, buffer);
    old_ = buffer;
    // EXPECT and not ASSERT, because a fatal assertion returns from its function with a value
    // expression, which a constructor can't do.
    EXPECT_TRUE(SetCurrentDirectoryW(wide(dir).c_str())) << dir;
  }
  ~ScopedWorkingDirectory() { SetCurrentDirectoryW(old_.c_str()); }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::wstring old_;
};

void makeDir(const std::string& path) { ASSERT_TRUE(fs::makeDirectories(path)) << path; }

// The variable must be set, as the optional is read without a test. The copy goes unit by unit
// because wchar_t and char16_t are different types, though both have 16 bits on Windows.
std::string cleanedVariable(const wchar_t* name) {
  std::optional<std::wstring> v = readVariable(name);
  std::u16string u(v->begin(), v->end());
  return winpath::clean(utf16ToUtf8(u));
}

TEST(GuardedRootsOnThisSystem, NineteenFromTheRealLookupsAndReadAfresh) {
  std::vector<std::string> roots = guardedRoots(processEnvironment());
  // Must be fatal: the checks below index up to 18.
  ASSERT_EQ(roots.size(), 19u) << "Wine sets every variable and folder the list reads";
  std::string home = cleanedVariable(L"USERPROFILE");
  EXPECT_EQ(roots[0], home);
  EXPECT_EQ(roots[1], cleanedVariable(L"APPDATA"));
  EXPECT_EQ(roots[2], cleanedVariable(L"LOCALAPPDATA"));
  wchar_t buffer[MAX_PATH * 4];
  GetCurrentDirectoryW(MAX_PATH * 4, buffer);
  std::wstring cwd = buffer;
  EXPECT_EQ(roots[3], winpath::clean(utf16ToUtf8(std::u16string(cwd.begin(), cwd.end()))));
  GetTempPathW(MAX_PATH * 4, buffer);
  std::wstring temp = buffer;
  // GetTempPathW ends its answer with a backslash, so the expected text is cleaned before it is
  // compared.
  EXPECT_EQ(roots[4], winpath::clean(utf16ToUtf8(std::u16string(temp.begin(), temp.end()))));
  EXPECT_EQ(roots[5], winpath::clean(testing::supportBinDir())) << "the folder of this test program";
  EXPECT_EQ(roots[7], winpath::join({home, "Documents"}));
  EXPECT_EQ(roots[12], cleanedVariable(L"SystemRoot"));
  EXPECT_EQ(roots[15], cleanedVariable(L"ProgramData"));
  // The same folder as the first entry: the list keeps duplicates, so 19 counts entries and not
  // different folders.
  EXPECT_EQ(roots[18], home);

  {
    ScopedVariable noHome(L"USERPROFILE", std::nullopt);
    ScopedVariable relative(L"ProgramData", "ProgramData");
    // Nine of the 19 go: the home, the six folders below it, the USERPROFILE entry and the
    // ProgramData entry, which drops out because its value is now relative.
    EXPECT_EQ(guardedRoots(processEnvironment()).size(), 10u)
        << "no home, no home folders, no USERPROFILE, no ProgramData";
  }
  // The scope has put both variables back, and the full count returns at once, so nothing from the
  // shorter list was remembered.
  EXPECT_EQ(guardedRoots(processEnvironment()).size(), 19u);
}

TEST(SafeToRemoveOnThisSystem, SeesTheWorkingDirectoryOfTheMomentOfTheCall) {
  ScratchDir scratch;
  std::string client = scratch / "game\\client";
  makeDir(client + "\\logs");
  EXPECT_EQ(statusText(safeToRemove(client, processEnvironment())), "none");
  {
    ScopedWorkingDirectory inside(client + "\\logs");
    // The working directory lies below the folder to be removed, so the folder is refused for what
    // it contains. The same call passes just before and just after.
    EXPECT_EQ(statusText(safeToRemove(client, processEnvironment())), "it contains " + client + "\\logs");
  }
  EXPECT_EQ(statusText(safeToRemove(client, processEnvironment())), "none");
}

TEST(Footprint, TwoSpotsWithTheSaveDirectoryFromAppData) {
  ScratchDir scratch;
  std::string client = scratch / "game\\client";
  makeDir(client);
  writeFile(client + "\\quillmoth.exe", "MZ");

  auto spots = footprint(client, processEnvironment());
  ASSERT_TRUE(spots) << spots.error().message();
  ASSERT_EQ(spots->size(), 2u);
  EXPECT_EQ((*spots)[0].label, "game client");
  EXPECT_EQ((*spots)[0].path, client);
  EXPECT_EQ((*spots)[1].label, "saves and settings");
  // The expected path comes from the real APPDATA, outside the scratch folder. The test compares
  // its text and creates nothing there.
  EXPECT_EQ((*spots)[1].path, winpath::join({cleanedVariable(L"APPDATA"), "Godot\\app_userdata\\Quillmoth"}));

  // The spot keeps the text as given; the rules judge it cleaned.
  std::string slashed = client + "/";
  // Turns every separator round and leaves one at the end, so the path is the same folder in an
  // uncleaned spelling.
  for (char& c : slashed)
    if (c == '\\') c = '/';
  spots = footprint(slashed, processEnvironment());
  ASSERT_TRUE(spots) << spots.error().message();
  EXPECT_EQ((*spots)[0].path, slashed);
}

TEST(Footprint, AppDataUnsetRelativeOrWithATrailingSeparator) {
  ScratchDir scratch;
  std::string client = scratch / "game\\client";
  makeDir(client);
  {
    ScopedVariable unset(L"APPDATA", std::nullopt);
    // With no APPDATA there is no save directory to name, so the text is empty and the list below
    // shrinks to the client alone, without an error.
    EXPECT_EQ(gameDataDir(processEnvironment()), "");
    auto spots = footprint(client, processEnvironment());
    ASSERT_TRUE(spots) << spots.error().message();
    ASSERT_EQ(spots->size(), 1u);
    EXPECT_EQ((*spots)[0].path, client);
  }
  {
    // Windows ignores case in variable names, so this is the same variable as APPDATA above.
    ScopedVariable empty(L"AppData", "");
    auto spots = footprint(client, processEnvironment());
    ASSERT_TRUE(spots);
    EXPECT_EQ(spots->size(), 1u) << "an empty AppData counts as not found";
  }
  {
    ScopedVariable relative(L"AppData", "Roaming");
    // The path is joined without being judged; the refusal comes from footprint. It covers the
    // whole list, although the client in it would pass.
    EXPECT_EQ(gameDataDir(processEnvironment()), "Roaming\\Godot\\app_userdata\\Quillmoth");
    auto spots = footprint(client, processEnvironment());
    ASSERT_FALSE(spots);
    EXPECT_EQ(spots.error().message(),
              "refusing to touch the save directory Roaming\\Godot\\app_userdata\\Quillmoth: not an absolute path");
    // The message is wrapped with the name of the spot, and the bare reason stays reachable as the
    // inner error.
    ASSERT_NE(spots.error().inner(), nullptr);
    EXPECT_EQ(spots.error().inner()->message(), "not an absolute path");
  }
  {
    ScopedVariable trailing(L"AppData", scratch / "Roaming\\");
    // The separator at the end of the variable must not be doubled by the join.
    EXPECT_EQ(gameDataDir(processEnvironment()), scratch / "Roaming\\Godot\\app_userdata\\Quillmoth");
    auto spots = footprint(client, processEnvironment());
    ASSERT_TRUE(spots) << spots.error().message();
    EXPECT_EQ((*spots)[1].path, scratch / "Roaming\\Godot\\app_userdata\\Quillmoth");
  }
}

TEST(Footprint, RefusalsRefuseTheWholeList) {
  ScratchDir scratch;
  std::string client = scratch / "game\\client";
  makeDir(client);

  // Judged by its depth: one name below the drive is too shallow. The folder isn't created for
  // this, and the check needs none.
  auto shallow = footprint("C:\\Games", processEnvironment());
  ASSERT_FALSE(shallow);
  EXPECT_EQ(shallow.error().message(),
            "refusing to touch the install directory C:\\Games: too close to the root of the disk (1 levels deep)");
  ASSERT_NE(shallow.error().inner(), nullptr);

  // The working directory inside the save directory.
  std::string saves = scratch / "Roaming\\Godot\\app_userdata\\Quillmoth";
  // Made before the scope below, since the process can't move into a folder that doesn't exist.
  makeDir(saves + "\\logs");
  {
    ScopedVariable appData(L"AppData", scratch / "Roaming");
    ScopedWorkingDirectory inside(saves + "\\logs");
    auto spots = footprint(client, processEnvironment());
    ASSERT_FALSE(spots);
    EXPECT_EQ(spots.error().message(),
              "refusing to touch the save directory " + saves + ": it contains " + saves + "\\logs");
  }

  // Not an install: the error of looksLikeInstall, unchanged, and no spot at all.
  writeFile(client + "\\readme.txt", "");
  // The client was empty until now, and an empty folder passes. The one file just written, which
  // is no marker, turns it into something that isn't an install.
  auto spots = footprint(client, processEnvironment());
  ASSERT_FALSE(spots);
  EXPECT_EQ(spots.error().message(), statusText(looksLikeInstall(client)));
  // No inner error, unlike the refusals above: this one is passed on without a wrapper.
  EXPECT_EQ(spots.error().inner(), nullptr);
}

// The fixed end of the refusal, shared by both tests below; the names found in the folder come
// before it.
const char kNoneOf[] = ", and none of quillmoth.exe/quillmoth.x86_64/quillmoth.pck/assets.pck. Refusing to delete it";

TEST(LooksLikeInstall, Cases) {
  struct Case {
    const char* why;
    std::vector<const char*> files;
    std::vector<const char*> folders;
    // The names expected in the message: sorted by byte, at most four, then an ellipsis if there
    // are more. Names passed over as download files don't appear.
    const char* holds;  // nullptr: passes
  };
  const Case cases[] = {
      {"empty", {}, {}, nullptr},
      {"one marker", {"assets.pck"}, {}, nullptr},
      {"a marker that is a folder", {}, {"quillmoth.pck"}, nullptr},
      {"only a download temporary file", {".dl-12345"}, {}, nullptr},
      {"a marker found after other names", {"aaa", "quillmoth.x86_64", "zzz"}, {}, nullptr},
      {"marker names compare with case", {"Quillmoth.EXE", "readme.txt"}, {}, "Quillmoth.EXE, readme.txt"},
      {"an upper-case prefix is not a download file", {".DL-12345", ".dl-1"}, {}, ".DL-12345"},
      {"four names", {"d.txt", "c.txt", "b.txt", "a.txt"}, {}, "a.txt, b.txt, c.txt, d.txt"},
      {"more than four",
       {"f.txt", "e.txt", "d.txt", "c.txt", "b.txt", "a.txt"},
       {},
       "a.txt, b.txt, c.txt, d.txt, \u2026"},
      {"byte order: capitals first", {"alpha"}, {"Zeta"}, "Zeta, alpha"},
      {"a folder named like a download file is passed over too", {"x"}, {".dl-7"}, "x"},
      {"the launcher's signing record is no marker", {".quillmoth-signed"}, {}, ".quillmoth-signed"},
      {"the signing record beside a marker", {".quillmoth-signed", "quillmoth.exe"}, {}, nullptr},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so files of one row can't act as markers in the next.
    ScratchDir scratch;
    std::string dir = scratch / "client";
    makeDir(dir);
    for (const char* f : c.files) writeFile(dir + "\\" + f, "x");
    for (const char* f : c.folders) makeDir(dir + "\\" + f);
    std::string want = c.holds ? dir + " is not a Quillmoth install \u2014 it holds " + c.holds + kNoneOf : "none";
    EXPECT_EQ(statusText(looksLikeInstall(dir)), want) << c.why;
  }
}

TEST(LooksLikeInstall, AMarkerAmongHundredsAndWhatCannotBeListed) {
  ScratchDir scratch;
  std::string dir = scratch / "client";
  makeDir(dir);
  // The names run from file000.dat to file299.dat and sort before the marker, so a search that
  // gave up after the first few names would miss it.
  for (int i = 0; i < 300; ++i) writeFile(dir + format("\\file%03d.dat", i), "");
  writeFile(dir + "\\quillmoth.exe", "");
  EXPECT_EQ(statusText(looksLikeInstall(dir)), "none");

  // A folder that is missing, and below a plain file, give no error: with no names to hold against
  // it, the path isn't refused here.
  EXPECT_EQ(statusText(looksLikeInstall(scratch / "missing")), "none");
  writeFile(scratch / "a-file", "12345");
  EXPECT_EQ(statusText(looksLikeInstall(scratch / "a-file")), "none");

  // The message holds the directory as given, not cleaned.
  std::string odd = dir + "\\.\\";
  // With the marker gone the 300 other files decide, and the message shows the first four and the
  // ellipsis.
  DeleteFileW(wide(dir + "\\quillmoth.exe").c_str());
  EXPECT_EQ(
      statusText(looksLikeInstall(odd)),
      odd + " is not a Quillmoth install \u2014 it holds file000.dat, file001.dat, file002.dat, file003.dat, \u2026" +
          kNoneOf);
}

// Puts all three fields into one text, so one comparison checks them together and a failure shows
// the whole result. The casts match the %lld in the format whatever the types of the fields.
std::string show(const measurement& m) {
  return format("%lld bytes, %lld files, %s", static_cast<long long>(m.bytes), static_cast<long long>(m.files),
                m.present ? "present" : "not present");
}

TEST(Measure, RealTrees) {
  ScratchDir scratch;
  EXPECT_EQ(show(measure("")), "0 bytes, 0 files, not present");
  EXPECT_EQ(show(measure(scratch / "missing")), "0 bytes, 0 files, not present");
  makeDir(scratch / "empty");
  EXPECT_EQ(show(measure(scratch / "empty")), "0 bytes, 0 files, present");
  writeFile(scratch / "file", "12345");
  // A plain file is measured as a tree of one file.
  EXPECT_EQ(show(measure(scratch / "file")), "5 bytes, 1 files, present");

  std::string tree = scratch / "tree";
  makeDir(tree + "\\a\\b\\c");
  makeDir(tree + "\\empty");
  writeFile(tree + "\\top", "1");
  writeFile(tree + "\\a\\one", "22");
  writeFile(tree + "\\a\\b\\two", "333");
  writeFile(tree + "\\a\\b\\c\\three", std::string(70000, 'x'));
  // 1 + 2 + 3 + 70000 bytes in four files; the folders, the empty one included, add neither bytes
  // nor files.
  EXPECT_EQ(show(measure(tree)), "70006 bytes, 4 files, present");
  EXPECT_EQ(show(measure(tree + "\\")), "70006 bytes, 4 files, present");
  // Starting two levels down leaves out "top" and "one", so 3 + 70000 bytes in two files.
  EXPECT_EQ(show(measure(tree + "/a/b")), "70003 bytes, 2 files, present");

  // The launcher's signing record is part of the install it measures.
  std::string client = scratch / "client";
  makeDir(client);
  writeFile(client + "\\quillmoth.exe", "game");
  writeFile(client + "\\.quillmoth-signed", "2026-12-14T23:05:00Z\n");
  // 4 bytes of "game" and 21 of the record, its line end included.
  EXPECT_EQ(show(measure(client)), "25 bytes, 2 files, present");
}

}  // namespace
}  // namespace qm
