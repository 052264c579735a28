// The file-system and process facilities on a real (or Wine's) Windows.
#include <gtest/gtest.h>

#include "contract/contract_support.h"
#include "platform/files.h"
#include "platform/process.h"
#include "test_support.h"

namespace qm {
namespace {

using testing::exists;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

// The rest of makeDirectories is the contract's (FilesContract.MakeDirectories*); Windows takes
// either separator.
TEST(Files, MakeDirectoriesTakesEitherSeparator) {
  ScratchDir dir;
  std::string deep = dir / "a\\b/c";
  ASSERT_TRUE(fs::makeDirectories(deep));
  EXPECT_EQ(fs::stat(deep)->kind, fs::Kind::directory);
  EXPECT_TRUE(fs::makeDirectories(deep));
}

// Renaming and removing are the contract's (FilesContract.RenameReplace*, RemoveFile*); permission
// bits without a write bit are the read-only mark here.
TEST(Files, SetPermissionsSetsTheReadOnlyMark) {
  ScratchDir dir;
  writeFile(dir / "old", "old");
  ASSERT_TRUE(fs::setPermissions(dir / "old", 0444));
  EXPECT_TRUE(GetFileAttributesW(testing::wide(dir / "old").c_str()) & FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(fs::setPermissions(dir / "old", 0644));
  EXPECT_FALSE(GetFileAttributesW(testing::wide(dir / "old").c_str()) & FILE_ATTRIBUTE_READONLY);
}

TEST(RemoveTree, ALockedFileStopsOnlyItselfAndIsReportedByPath) {
  ScratchDir dir;
  std::string root = dir / "client";
  ASSERT_TRUE(fs::makeDirectories(root + "\\a"));
  for (const char* name : {"a\\one", "b.pck", "quillmoth.exe", "z.txt"}) writeFile(root + "\\" + name, "x");
  contract::Sentinels sentinels(dir);
  sentinels.plantAround(root);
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
  EXPECT_TRUE(sentinels.intact());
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
