// The judgment of the folder a path really names, and the removal that works from handles, on a real
// (or Wine's) file system. Every folder these cases could delete lies in the test's own scratch
// folder; the guarded folders are scratch folders named as such by a made-up machine.
#include <gtest/gtest.h>

#include <string>

#include "contract/contract_support.h"
#include "core/product.h"
#include "launcher/uninstall/safety.h"
#include "platform/files_win32.h"
#include "support/fake_environment.h"
#include "test_support.h"

namespace qm {
namespace {

using testing::exists;
using testing::FakeEnvironment;
using testing::readFile;
using testing::ScratchDir;
using testing::wide;
using testing::writeFile;

// A failed ASSERT leaves just this helper, not the test that called it: the failure is recorded
// and the test goes on.
void makeDir(const std::string& path) { ASSERT_TRUE(fs::makeDirectories(path)) << path; }

// Folds the three outcomes of judgeForRemoval into one string, so that a table can hold them: the
// message of a refusal, "kept open" when a folder came back, "nothing there" when the call
// succeeded without one. The result dies on return, so no case leaves its folder held for the
// next.
std::string verdict(const std::string& path, const Environment& machine) {
  auto judged = judgeForRemoval(path, machine);
  if (!judged) return judged.error().message();
  return *judged ? "kept open" : "nothing there";
}

TEST(JudgeForRemoval, EveryNameOfAGuardedFolderIsRefused) {
  ScratchDir scratch;
  std::string home = scratch / "home";
  std::string documents = home + "\\Documents";
  std::string desktop = scratch / "OneDrive\\Desktop";  // moved there by a sync client
  makeDir(documents);
  makeDir(desktop);
  makeDir(scratch / "games\\client");
  // Markers in the two guarded folders, looked for again at the end: judging must not delete.
  for (const std::string& folder : {documents, desktop}) writeFile(folder + "\\quillmoth.exe", "MZ");

  FakeEnvironment ann;  // her Documents are guarded by the lexical rules
  ann.set("USERPROFILE", home);
  FakeEnvironment noProfile;  // no USERPROFILE: only the shell knows where her Desktop is
  noProfile.known = {desktop};
  FakeEnvironment oddProfile;  // USERPROFILE spelled with a trailing dot
  // The text of this root is no prefix of the Documents path, but Windows drops the trailing dot
  // and opens the same home. The refusal must therefore come from the folder that was opened.
  oddProfile.set("USERPROFILE", home + ".");
  FakeEnvironment oneDrive;
  oneDrive.set("OneDrive", scratch / "OneDrive");

  // Refusals come in two shapes. A guarded folder given in its own spelling yields "it contains
  // ..."; any other spelling also says first which folder the path turned out to be.
  const std::string isDocuments = "that is the folder " + documents + ": it contains " + documents;
  wchar_t shortName[MAX_PATH * 4];
  DWORD shortLength = GetShortPathNameW(wide(documents).c_str(), shortName, MAX_PATH * 4);
  ASSERT_GT(shortLength, 0u);
  std::string shortDocuments = utf16ToUtf8(std::u16string(shortName, shortName + shortLength));
  // "Documents" has nine letters, one too many for an 8.3 name, so its short form differs wherever
  // the volume keeps short names. Without one the call returns the long path, and the short-name
  // case would merely repeat the first.
  ASSERT_NE(shortDocuments, documents);
  const struct {
    const char* why;
    // A reference to one of the environments above, which have to outlive the table.
    const Environment& machine;
    std::string path;
    std::string want;
  } cases[] = {
      {"the folder itself: refused by its text, as ever", ann, documents, "it contains " + documents},
      {"a trailing dot, which Windows drops", ann, documents + ".", isDocuments},
      {"dots and blanks after a detour", ann, documents + "\\..\\Documents. .", isDocuments},
      {"the \\\\?\\ device form", ann, "\\\\?\\" + documents, isDocuments},
      {"the \\\\.\\ device form", ann, "\\\\.\\" + documents, isDocuments},
      {"the \\??\\ NT form", ann, "\\??\\" + documents, isDocuments},
      {"its short (8.3) name", ann, shortDocuments, isDocuments},
      {"a known folder with no USERPROFILE", noProfile, desktop, "it contains " + desktop},
      {"a known folder, other spelling", noProfile, desktop + ".",
       "that is the folder " + desktop + ": it contains " + desktop},
      {"a root spelled oddly guards the folder it opens", oddProfile, documents, "it contains " + documents},
      {"a OneDrive folder from its variable", oneDrive, scratch / "OneDrive", "it contains " + (scratch / "OneDrive")},
      {"nothing there: judged by its text alone", ann, home + "\\Games\\client", "nothing there"},
      {"an install folder", ann, scratch / "games\\client", "kept open"},
  };
  // EXPECT rather than ASSERT, so that one wrong verdict does not hide the cases after it.
  for (const auto& c : cases) EXPECT_EQ(verdict(c.path, c.machine), c.want) << c.why;
  for (const std::string& folder : {documents, desktop}) EXPECT_TRUE(exists(folder + "\\quillmoth.exe"));
}

TEST(JudgeForRemoval, AFolderKeepsItsIdentityAndAnotherOneDoesNot) {
  ScratchDir scratch;
  std::string client = scratch / "games\\client";
  makeDir(client);
  FakeEnvironment machine;
  auto first = judgeForRemoval(client, machine);
  // Another spelling of the same folder, with a "." step and a trailing backslash: the identity
  // must match although the text does not.
  auto again = judgeForRemoval(scratch / "games\\.\\client\\", machine);
  ASSERT_TRUE(first && *first && again && *again);
  EXPECT_EQ((*first)->identity(), (*again)->identity());
  EXPECT_EQ((*first)->finalPath(), client);

  // The same path, after the folder was swapped for another one.
  first->reset();
  // Both results are given up before the move, because Windows refuses to rename a folder while a
  // handle that does not share deletion is open on it.
  again->reset();
  // Moved instead of deleted: the old folder lives on, so the file system cannot hand its identity
  // to the new one made under the same path.
  ASSERT_TRUE(MoveFileW(wide(client).c_str(), wide(scratch / "games\\old").c_str()));
  makeDir(client);
  auto swapped = judgeForRemoval(client, machine);
  auto old = judgeForRemoval(scratch / "games\\old", machine);
  ASSERT_TRUE(swapped && *swapped && old && *old);
  EXPECT_NE((*swapped)->identity(), (*old)->identity());
}

TEST(RemoveTree, WhatIsSwappedInDuringTheRemovalIsLeftAlone) {
  ScratchDir scratch;
  std::string root = scratch / "client";
  makeDir(root + "\\a");
  makeDir(root + "\\sub");
  for (const char* name : {"a\\one", "sub\\two", "x.pck", "z.txt"}) writeFile(root + "\\" + name, "x");
  auto pinned = fs::Pinned::open(root);
  ASSERT_TRUE(pinned && *pinned);

  // Listed, then swapped before it is opened: a folder (as a junction would be planted) and a file.
  auto swap = [&](const std::string& path) {
    // Called with each path as the removal reaches it; all but these two pass untouched and should
    // be deleted as usual.
    if (path != root + "\\sub" && path != root + "\\z.txt") return;
    // The listed item stays alive under another name, so whatever takes its place is sure to have
    // a different identity.
    ASSERT_TRUE(MoveFileW(wide(path).c_str(), wide(path + ".moved").c_str()));
    if (path.ends_with("sub")) {
      makeDir(path);
      writeFile(path + "\\sentinel", "keep");
    } else {
      writeFile(path, "keep");
    }
  };
  Status removed = (*pinned)->removeTree(swap);
  ASSERT_FALSE(removed);
  // Two items were swapped, yet the error names just the folder. The checks below show that z.txt
  // was spared as well, and that the refusals did not keep "a" and x.pck from being removed.
  EXPECT_EQ(removed.error().message(),
            "remove " + root + "\\sub: it is no longer what its folder listed; left in place");
  EXPECT_EQ(readFile(root + "\\sub\\sentinel"), "keep");
  EXPECT_EQ(readFile(root + "\\z.txt"), "keep");
  for (const char* gone : {"a", "x.pck"}) EXPECT_FALSE(exists(root + "\\" + gone)) << gone;
}

TEST(NewFile, GoesUnlessKeptAndNobodyElseCanDeleteItMeanwhile) {
  ScratchDir scratch;
  std::string path = scratch / ".dl-1";
  // The draw yields 1 each time, so the name is .dl-1, the path above. With a single attempt, a
  // name already taken makes create fail instead of moving on to another.
  const fs::NewFile::Options one = {.name = {.prefix = ".dl-", .attempts = 1, .draw = [] { return 1u; }}};
  {
    auto temp = fs::NewFile::create(scratch.path(), one);
    ASSERT_TRUE(temp) << temp.error().message();
    ASSERT_EQ(temp->path(), path);
    ASSERT_TRUE(temp->write(std::string_view("partial")));
    EXPECT_TRUE(exists(path));
    EXPECT_FALSE(fs::NewFile::create(scratch.path(), one)) << "created only where nothing of that name exists";
    // This open shares reading, writing and deletion, so it has no objection of its own to the
    // handle temp holds. If it fails, that is because temp's handle does not share deletion.
    HANDLE other = CreateFileW(wide(path).c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(other, INVALID_HANDLE_VALUE) << "another program (a second launcher) cannot take it away";
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
  }
  EXPECT_FALSE(exists(path)) << "dropped without being kept: deleted";

  {
    // The same fixed name works again only because the first file is gone.
    auto temp = fs::NewFile::create(scratch.path(), one);
    ASSERT_TRUE(temp);
    ASSERT_TRUE(temp->write(std::string_view("whole")));
    ASSERT_TRUE(temp->keep());
    ASSERT_TRUE(temp->renameOver(scratch / "kept"));
  }
  // Read after temp has been destroyed: once renamed, the file is no longer deleted with its
  // object.
  EXPECT_EQ(readFile(scratch / "kept"), "whole");

  // Kept but never renamed (a digest that did not match): its name goes all the same.
  {
    auto temp = fs::NewFile::create(scratch.path(), one);
    ASSERT_TRUE(temp);
    ASSERT_TRUE(temp->keep());
    EXPECT_TRUE(exists(path));
  }
  EXPECT_FALSE(exists(path)) << "kept, then dropped: deleted";

  // A thread that keeps one file (and so holds the hand-over) can still make, keep and drop others.
  {
    auto first = fs::NewFile::create(scratch.path(), {.name = {.prefix = ".dl-", .attempts = 10}});
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->keep());
    auto second = fs::NewFile::create(scratch.path(), {.name = {.prefix = ".dl-", .attempts = 10}});
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->keep());
    ASSERT_TRUE(second->renameOver(scratch / "second"));
    { auto dropped = fs::NewFile::create(scratch.path(), {.name = {.prefix = ".dl-", .attempts = 10}}); }
    // Renamed last, so the first file stays kept during the whole life of the other two.
    ASSERT_TRUE(first->renameOver(scratch / "first"));
  }
  EXPECT_TRUE(exists(scratch / "first"));
  EXPECT_TRUE(exists(scratch / "second"));
}

TEST(NewFile, ModeWithoutAWriteBitMarksTheFileReadOnly) {
  ScratchDir scratch;
  // Octal 0444 grants reading to all and has no write bit.
  auto temp = fs::NewFile::create(scratch.path(), {.name = {.prefix = ".dl-", .attempts = 1}, .mode = 0444});
  ASSERT_TRUE(temp) << temp.error().message();
  ASSERT_TRUE(temp->keep());
  ASSERT_TRUE(temp->renameOver(scratch / "read-only"));
  DWORD attributes = GetFileAttributesW(wide(scratch / "read-only").c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so for a missing file the read-only test below would
  // pass.
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(attributes & FILE_ATTRIBUTE_READONLY, 0u);
  // DeleteFileW refuses a read-only file, so the mark comes off before the scratch folder is
  // dropped.
  SetFileAttributesW(wide(scratch / "read-only").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST(RemoveLeftovers, OnlyPlainDownloadFilesNobodyHolds) {
  ScratchDir scratch;
  std::string dir = scratch / "client";
  makeDir(dir + "\\.dl-5");  // a folder of a download's name is not a download's
  // Just the first two should go; 4294967295 is the largest 32-bit number. The others are held
  // open below, written in capitals, or lack the prefix at the start.
  for (const char* name : {".dl-1", ".dl-4294967295", ".dl-6", ".DL-2", "quillmoth.exe", "x.dl-3"})
    writeFile(dir + "\\" + name, "x");
  // A player's files that only start like a download's: they stay, byte for byte.
  contract::Sentinels sentinels(scratch);
  sentinels.plantAround(dir + "\\.dl-1");
  for (const char* name : {".dl-notes.txt", ".dl-12.txt", ".dl-", ".dl-12a"}) sentinels.plant(dir + "\\" + name);
  // Shares reading but not deletion, so .dl-6 cannot be deleted until this handle is closed, which
  // must come after removeLeftovers.
  HANDLE held =
      CreateFileW(wide(dir + "\\.dl-6").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  fs::removeLeftovers(dir, isDownloadTempName);
  CloseHandle(held);
  fs::Listing left = fs::listDirectory(dir);
  std::vector<std::string> names;
  for (const fs::DirEntry& e : left.entries) names.push_back(e.name);
  // Order counts here: names compare byte by byte, so ".DL-2" stands before ".dl-" and
  // ".dl-12.txt" before ".dl-12a". The two sentinel names come from plantAround.
  EXPECT_EQ(names,
            (std::vector<std::string>{".DL-2", ".dl-", ".dl-12.txt", ".dl-12a", ".dl-5", ".dl-6", ".dl-notes.txt",
                                      "quillmoth.exe", "sentinel-beside.txt", "sentinel-sibling", "x.dl-3"}));
  EXPECT_TRUE(sentinels.intact());
}

TEST(WriteFile, ReplacesTheFileAndLeavesNothingElse) {
  ScratchDir scratch;
  std::string folder = scratch / "install";
  makeDir(folder);
  std::string path = folder + "\\Uninstall Quillmoth.bat";
  // Far longer than the new text, so that overwriting without cutting the file short would leave a
  // visible tail.
  writeFile(path, std::string(10000, 'x'));
  contract::Sentinels sentinels(scratch);
  sentinels.plantAround(path);
  // Counts every entry of the folder, the script included.
  auto others = [&] { return fs::listDirectory(folder).entries.size(); };
  const fs::NewFile::Options options = {.name = {.prefix = "Uninstall Quillmoth.bat.", .attempts = 100}};
  ASSERT_TRUE(fs::writeFile(path, "new", options));
  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(others(), 3u) << "the script and the sentinels beside it";
  makeDir(folder + "\\a folder");
  // A folder cannot be replaced by a file, so the write fails; the count then rises from 3 to 4 by
  // that folder alone.
  EXPECT_FALSE(fs::writeFile(folder + "\\a folder", "new", options));
  EXPECT_EQ(others(), 4u) << "no temporary file left behind";
  EXPECT_TRUE(sentinels.intact());
}

}  // namespace
}  // namespace qm
