// The file-system and process facilities on a real (or Wine's) Windows.
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/process.h"
#include "test_support.h"

namespace qm {
namespace {

using testing::exists;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

TEST(Files, MakeDirectoriesCreatesEveryMissingParentAndAcceptsAnExistingOne) {
  ScratchDir dir;
  std::string deep = dir / "a\\b/c";
  ASSERT_TRUE(fs::makeDirectories(deep));
  EXPECT_EQ(fs::stat(deep)->kind, fs::Kind::directory);
  EXPECT_TRUE(fs::makeDirectories(deep));
  writeFile(dir / "file", "x");
  auto onFile = fs::makeDirectories(dir / "file");
  ASSERT_FALSE(onFile);
  EXPECT_TRUE(onFile.error().message().starts_with("mkdir " + (dir / "file") + ": ")) << onFile.error().message();
}

TEST(Files, ListingIsSortedByTheBytesOfTheNames) {
  ScratchDir dir;
  for (const char* name : {"b", "Zeta", "alpha", "\xc3\x96sa", "_x"}) writeFile(dir / name, "");
  CreateDirectoryW(testing::wide(dir / "sub").c_str(), nullptr);
  fs::Listing listing = fs::listDirectory(dir.path());
  ASSERT_FALSE(listing.error);
  std::vector<std::string> names;
  for (const auto& e : listing.entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "_x", "alpha", "b", "sub", "\xc3\x96sa"}));
  EXPECT_EQ(listing.entries[4].kind, fs::Kind::directory);
  EXPECT_TRUE(fs::listDirectory(dir / "missing").error);
}

TEST(Files, CreateExclusiveRefusesAnExistingName) {
  ScratchDir dir;
  auto first = fs::File::createExclusive(dir / ".dl-1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(fs::File::createExclusive(dir / ".dl-1"));
  ASSERT_TRUE(first->writeAll(std::string_view("data")));
  EXPECT_TRUE(first->close());
  EXPECT_EQ(readFile(dir / ".dl-1"), "data");
}

TEST(Files, RenameReplacesTheDestinationAndReadOnlyFilesCanBeRemoved) {
  ScratchDir dir;
  writeFile(dir / "new", "new");
  writeFile(dir / "old", "old");
  ASSERT_TRUE(fs::renameReplace(dir / "new", dir / "old"));
  EXPECT_EQ(readFile(dir / "old"), "new");
  EXPECT_FALSE(exists(dir / "new"));

  ASSERT_TRUE(fs::setPermissions(dir / "old", 0444));
  EXPECT_TRUE(GetFileAttributesW(testing::wide(dir / "old").c_str()) & FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(fs::removeFile(dir / "old"));
  EXPECT_FALSE(exists(dir / "old"));
}

TEST(Files, LongPathsWork) {
  ScratchDir dir;
  std::string deep = dir.path();
  for (int i = 0; i < 12; ++i) deep = winpath::join({deep, "a-rather-long-folder-name-" + std::to_string(i)});
  ASSERT_GT(deep.size(), 300u);
  ASSERT_TRUE(fs::makeDirectories(deep));
  std::string file = winpath::join({deep, "quillmoth.pck"});
  auto created = fs::File::createExclusive(file);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(created->writeAll(std::string_view("pck")));
  ASSERT_TRUE(created->close());
  EXPECT_EQ(fs::stat(file)->size, 3);
  EXPECT_EQ(fs::listDirectory(deep).entries.size(), 1u);
}

// What the publisher needs of the file system on Windows: a walk in byte order that reports folders
// and never enters what it cannot open as itself, a copy that never overwrites, and a lock that a
// second taker cannot get while the first holds it.
TEST(Files, WalkTreeListsEverythingBelowTheRootInByteOrder) {
  ScratchDir dir;
  ASSERT_TRUE(fs::makeDirectories(dir / "export\\windows\\data"));
  writeFile(dir / "export\\windows\\quillmoth.exe", "exe");
  writeFile(dir / "export\\windows\\data\\a.pck", "pack");
  writeFile(dir / "export\\windows-notes.txt", "n");
  writeFile(dir / "export\\Zeta", "");
  auto walked = fs::walkTree(dir / "export");
  ASSERT_TRUE(walked) << walked.error().message();
  std::vector<std::string> seen;
  for (const fs::WalkEntry& e : *walked)
    seen.push_back(e.path + (e.kind == fs::Kind::directory ? "/" : ":" + std::to_string(e.size)));
  EXPECT_EQ(seen, (std::vector<std::string>{"Zeta:0", "windows/", "windows-notes.txt:1", "windows/data/",
                                            "windows/data/a.pck:4", "windows/quillmoth.exe:3"}));
  EXPECT_FALSE(fs::walkTree(dir / "missing"));
}

TEST(Files, CopyFileNeverOverwritesAndALockHasOneHolder) {
  ScratchDir dir;
  writeFile(dir / "from", "bytes");
  ASSERT_TRUE(fs::copyFile(dir / "from", dir / "to"));
  EXPECT_EQ(readFile(dir / "to"), "bytes");
  writeFile(dir / "from", "other");
  EXPECT_FALSE(fs::copyFile(dir / "from", dir / "to"));
  EXPECT_EQ(readFile(dir / "to"), "bytes");
  EXPECT_TRUE(fs::flushAll({dir / "to", dir.path()}));

  auto first = fs::FileLock::tryAcquire(dir / "lock");
  ASSERT_TRUE(first && *first);
  auto second = fs::FileLock::tryAcquire(dir / "lock");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "a second holder";
  first->reset();
  auto third = fs::FileLock::tryAcquire(dir / "lock");
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third) << "released when the holder goes";
}

TEST(RemoveTree, RemovesEverythingReadOnlyIncludedAndAMissingPathCountsAsRemoved) {
  ScratchDir dir;
  std::string root = dir / "client";
  ASSERT_TRUE(fs::makeDirectories(root + "\\sub\\deeper"));
  writeFile(root + "\\quillmoth.exe", "exe");
  writeFile(root + "\\sub\\deeper\\save.dat", "save");
  ASSERT_TRUE(fs::setPermissions(root + "\\quillmoth.exe", 0444));
  SetFileAttributesW(testing::wide(root + "\\sub").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY);
  ASSERT_TRUE(fs::removeTree(root));
  EXPECT_FALSE(exists(root));
  EXPECT_TRUE(fs::removeTree(root));  // gone already: no failure
  EXPECT_TRUE(exists(dir.path()));
}

TEST(RemoveTree, ALockedFileStopsOnlyItselfAndIsReportedByPath) {
  ScratchDir dir;
  std::string root = dir / "client";
  ASSERT_TRUE(fs::makeDirectories(root + "\\a"));
  for (const char* name : {"a\\one", "b.pck", "quillmoth.exe", "z.txt"}) writeFile(root + "\\" + name, "x");
  // Held open without delete sharing, as a running game holds its executable.
  HANDLE held = CreateFileW(testing::wide(root + "\\quillmoth.exe").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  Status removed = fs::removeTree(root);
  CloseHandle(held);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().message().starts_with("remove " + root + "\\quillmoth.exe: "))
      << removed.error().message();
  EXPECT_TRUE(exists(root + "\\quillmoth.exe"));
  for (const char* gone : {"a", "b.pck", "z.txt"}) EXPECT_FALSE(exists(root + "\\" + gone)) << gone;
}

TEST(RemoveTree, APathEndingInASingleDotIsRefusedBeforeAnythingIsTouched) {
  ScratchDir dir;
  writeFile(dir / "keep", "x");
  for (std::string path : {dir.path() + "\\.", dir.path() + "/."}) {
    Status removed = fs::removeTree(path);
    ASSERT_FALSE(removed) << path;
    EXPECT_TRUE(removed.error().message().starts_with("refuse " + path + ": ")) << removed.error().message();
  }
  EXPECT_TRUE(exists(dir / "keep"));
}

// Arguments, exit codes and start failures: tests/contract/process_contract_test.cpp.

// CreateProcessW refuses a current directory of MAX_PATH characters or more; the game then runs in
// the same folder by its short name. (A program path that long, Wine cannot start even by its short
// name, so the game here lies in a short path.)
TEST(Process, AWorkingDirectoryLongerThanMaxPathStillStartsTheGame) {
  ScratchDir dir;
  std::string deep = dir.path();
  for (int i = 0; i < 6; ++i)
    deep = winpath::join({deep, "a-rather-long-folder-name-for-the-game-" + std::to_string(i)});
  ASSERT_GT(deep.size(), 260u);
  ASSERT_TRUE(fs::makeDirectories(deep));
  writeFile(winpath::join({deep, "marker.txt"}), "here");
  std::string game = winpath::join({testing::supportBinDir(), "fake_game.exe"});
  std::string log = dir / "out.txt";
  Result<std::uint32_t> code = 0u;
  {
    testing::CapturedStdout captured(log);
    code = process::runAndWait(game, {"--"}, deep);
  }
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(*code, 0u);
  // The game's working directory is that folder, whichever name it was given by.
  std::string out = readFile(log);
  std::size_t at = out.find("cwd: ");
  ASSERT_NE(at, std::string::npos) << out;
  std::string cwd = out.substr(at + 5, out.find('\n', at) - at - 5);
  EXPECT_EQ(readFile(winpath::join({cwd, "marker.txt"})), "here") << cwd;
}

}  // namespace
}  // namespace qm
