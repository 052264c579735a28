// The file system's contract (platform/files.h), stated once for both systems.

#include <gtest/gtest.h>

#include "contract/contract_support.h"
#include "platform/files.h"
#include "support/messages.h"

namespace qm {
namespace {

using contract::join;
using contract::ScratchDir;
using contract::Sentinels;

TEST(FilesContract, RemoveEmptyDirectoryTakesOnlyAnEmptyFolder) {
  ScratchDir scratch;
  std::string games = join(scratch.path(), "games");
  std::string install = join(games, "quillmoth");
  contract::makeFolder(games);
  contract::makeFolder(install);
  Sentinels sentinels(scratch);
  sentinels.plantAround(install);
  sentinels.plant(join(install, "notes.txt"));

  Status removed = fs::removeEmptyDirectory(games);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(testing::messageMatches(removed.error().message(), "remove " + games + ": ..."));
  EXPECT_TRUE(sentinels.intact());
  EXPECT_TRUE(contract::exists(install));
}

}  // namespace
}  // namespace qm
