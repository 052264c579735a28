// The file system on POSIX: what the publisher and the launcher's rules rely on. Links are the
// trap throughout: examined, listed, walked and removed, a link must never lead anywhere.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "contract/contract_support.h"
#include "platform/files.h"
#include "posix/test_support.h"

namespace qm {
namespace {

using contract::Sentinels;
using testing::exists;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

const char* kindName(fs::Kind kind) {
  switch (kind) {
    case fs::Kind::file: return "file";
    case fs::Kind::directory: return "directory";
    case fs::Kind::link: return "link";
    case fs::Kind::other: return "other";
  }
  return "?";
}

// One line per entry, "path kind size", so that a whole listing compares in one assertion.
std::string describe(const std::vector<fs::WalkEntry>& entries) {
  std::string out;
  for (const fs::WalkEntry& e : entries) {
    out += e.path + " " + kindName(e.kind) + " " + std::to_string(e.size);
    if (e.error) out += " error: " + e.error->message();
    out += "\n";
  }
  return out;
}

// A tree with one of everything, and a folder and a file beside it that links point to:
//   a/ (b.txt, d/e), a-c, fifo, link-dir -> ../outside, link-file -> a/b.txt, dangling -> nowhere
struct Tree {
  ScratchDir scratch;
  std::string root = scratch / "root";
  std::string outside = scratch / "outside";

  Tree() {
    ::mkdir(root.c_str(), 0755);
    ::mkdir(outside.c_str(), 0755);
    writeFile(outside + "/secret", "keep me");
    ::mkdir((root + "/a").c_str(), 0755);
    ::mkdir((root + "/a/d").c_str(), 0755);
    writeFile(root + "/a/b.txt", "12345");
    writeFile(root + "/a/d/e", "");
    writeFile(root + "/a-c", "abc");
    ::mkfifo((root + "/fifo").c_str(), 0644);
    EXPECT_EQ(::symlink("../outside", (root + "/link-dir").c_str()), 0);
    EXPECT_EQ(::symlink("a/b.txt", (root + "/link-file").c_str()), 0);
    EXPECT_EQ(::symlink("nowhere", (root + "/dangling").c_str()), 0);
  }
};

TEST(Files, StatFollowsLinksAndLstatDoesNot) {
  Tree t;
  struct Case {
    const char* name;
    const char* viaStat;  // kind and size, or the error
    const char* viaLstat;
  };
  const Case cases[] = {
      {"a/b.txt", "file 5", "file 5"},
      {"a", "directory 0", "directory 0"},  // a folder's own record says nothing of its contents
      {"fifo", "other 0", "other 0"},
      {"link-file", "file 5", "link 7"},  // a link's own size is the length of what it names
      {"link-dir", "directory 0", "link 10"},
      {"dangling", "stat ROOT/dangling: No such file or directory", "link 7"},
      {"missing", "stat ROOT/missing: No such file or directory", "lstat ROOT/missing: No such file or directory"},
  };
  auto show = [&](const Result<fs::FileInfo>& info) {
    if (!info) return info.error().message();
    return std::string(kindName(info->kind)) + " " + std::to_string(info->size);
  };
  for (const Case& c : cases) {
    std::string path = t.root + "/" + c.name;
    auto expected = [&](std::string text) {
      if (auto at = text.find("ROOT"); at != std::string::npos) text.replace(at, 4, t.root);
      return text;
    };
    EXPECT_EQ(show(fs::stat(path)), expected(c.viaStat)) << c.name;
    EXPECT_EQ(show(fs::lstat(path)), expected(c.viaLstat)) << c.name;
  }
}

// The order of names in general is the contract's (FilesContract.ListingIsSortedByTheBytesOfTheNames);
// names that differ only in letter case, which Windows cannot hold side by side, are two entries
// here, upper case first, and a link's own size is the length of what it names.
TEST(Files, NamesThatDifferOnlyInLetterCaseAreTwoEntries) {
  ScratchDir dir;
  for (const char* name : {"b", "B"}) writeFile(dir / name, name);
  ASSERT_EQ(::symlink("b", (dir / "link").c_str()), 0);
  fs::Listing listing = fs::listDirectory(dir.path());
  ASSERT_FALSE(listing.error) << listing.error->message();
  std::string got;
  for (const fs::DirEntry& e : listing.entries)
    got += e.name + ":" + kindName(e.kind) + ":" + std::to_string(e.size) + " ";
  EXPECT_EQ(got, "B:file:1 b:file:1 link:link:1 ");

  fs::Listing missing = fs::listDirectory(dir / "missing");
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message(), "open " + (dir / "missing") + ": No such file or directory");
}

TEST(Files, WalkNeverEntersLinksAndSortsWholePaths) {
  Tree t;
  auto walked = fs::walkTree(t.root);
  ASSERT_TRUE(walked) << walked.error().message();
  // "a-c" sorts before "a/b.txt": the whole relative path counts, byte by byte.
  EXPECT_EQ(describe(*walked),
            "a directory 0\n"
            "a-c file 3\n"
            "a/b.txt file 5\n"
            "a/d directory 0\n"
            "a/d/e file 0\n"
            "dangling link 7\n"
            "fifo other 0\n"
            "link-dir link 10\n"
            "link-file link 7\n");

  // The root is opened as given, even through a link; nothing below it is.
  std::string viaLink = t.scratch / "root-link";
  ASSERT_EQ(::symlink("root", viaLink.c_str()), 0);
  auto throughLink = fs::walkTree(viaLink);
  ASSERT_TRUE(throughLink) << throughLink.error().message();
  EXPECT_EQ(describe(*throughLink), describe(*walked));

  auto missing = fs::walkTree(t.scratch / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + (t.scratch / "missing") + ": No such file or directory");
  auto notAFolder = fs::walkTree(t.root + "/a-c");
  ASSERT_FALSE(notAFolder);
  EXPECT_EQ(notAFolder.error().message(), "open " + t.root + "/a-c: Not a directory");
}

TEST(Files, WalkReportsAFolderItCannotReadAndGoesOn) {
  ScratchDir scratch;
  std::string root = scratch / "root";
  ::chmod(scratch.path().c_str(), 0755);
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/locked").c_str(), 0755);
  writeFile(root + "/locked/inside", "x");
  ::chmod((root + "/locked").c_str(), 0);
  writeFile(root + "/open", "y");
  std::string got = testing::withoutRoot([&] {
    auto walked = fs::walkTree(root);
    return walked ? describe(*walked) : "walk failed: " + walked.error().message();
  });
  EXPECT_EQ(got, "locked directory 0 error: open " + root + "/locked: Permission denied\nopen file 1\n");

  // The root itself unreadable: nothing can be vouched for.
  ::chmod(root.c_str(), 0);
  got = testing::withoutRoot([&] {
    auto walked = fs::walkTree(root);
    return walked ? describe(*walked) : "walk failed: " + walked.error().message();
  });
  EXPECT_EQ(got, "walk failed: open " + root + ": Permission denied");
}

TEST(Files, FlushDirectoryNamesAMissingFolder) {
  Tree t;
  EXPECT_TRUE(fs::flushDirectory(t.root));
  EXPECT_EQ(fs::flushDirectory(t.root + "/missing").error().message(),
            "open " + t.root + "/missing: No such file or directory");
}

// The contract (FilesContract.MakeDirectoriesMakesFoldersAndFailsOnAnythingElse) compares the start of
// messages; here, POSIX's own words.
TEST(Files, MakeDirectoriesNamesTheFileInTheWay) {
  ScratchDir dir;
  writeFile(dir / "file", "");
  EXPECT_EQ(fs::makeDirectories(dir / "file/sub").error().message(), "mkdir " + (dir / "file") + ": Not a directory");
  EXPECT_EQ(fs::makeDirectories(dir / "file").error().message(), "mkdir " + (dir / "file") + ": Not a directory");
}

// Links, read-only entries and paths ending in "." are the contract's
// (FilesContract.RemoveTree*); special files and a dangling link, which Wine cannot show, go too.
TEST(Files, RemoveTreeTakesSpecialFilesAndDanglingLinks) {
  Tree t;
  Sentinels sentinels(t.scratch);
  sentinels.plantAround(t.root);
  sentinels.plant(t.outside + "/sentinel");
  ::chmod((t.root + "/a/b.txt").c_str(), 0444);
  ASSERT_TRUE(fs::removeTree(t.root));
  EXPECT_FALSE(exists(t.root));
  EXPECT_EQ(readFile(t.outside + "/secret"), "keep me");
  EXPECT_TRUE(sentinels.intact());
}

TEST(Files, RemoveTreeTakesReadOnlyFoldersLikeAnyOther) {
  ScratchDir scratch;
  ::chmod(scratch.path().c_str(), 0777);
  std::string root = scratch / "root";
  ::mkdir(root.c_str(), 0755);
  ::mkdir((root + "/read-only").c_str(), 0755);
  ::mkdir((root + "/read-only/unlistable").c_str(), 0755);
  writeFile(root + "/read-only/file", "x");
  writeFile(root + "/read-only/unlistable/file", "x");
  for (const char* path : {"", "/read-only", "/read-only/file", "/read-only/unlistable", "/read-only/unlistable/file"})
    ASSERT_EQ(::lchown((root + path).c_str(), testing::unprivilegedUser(), testing::unprivilegedUser()), 0);
  ::chmod((root + "/read-only/unlistable").c_str(), 0);
  ::chmod((root + "/read-only").c_str(), 0555);
  Sentinels sentinels(scratch);
  sentinels.plantAround(root);
  std::string got = testing::withoutRoot([&] {
    Status removed = fs::removeTree(root);
    return removed ? std::string("removed") : removed.error().message();
  });
  EXPECT_EQ(got, "removed");
  EXPECT_FALSE(exists(root));
  EXPECT_TRUE(sentinels.intact());
}

TEST(Files, RemoveTreeReportsTheFirstFailureAndKeepsWhatItCouldNotEmpty) {
  // A folder owned by someone else that forbids changes cannot be opened up: its contents stay,
  // and so does every folder above it, while everything else goes.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder that belongs to someone else";
  ScratchDir scratch;
  ::chmod(scratch.path().c_str(), 0777);
  std::string root = scratch / "root";
  ::mkdir(root.c_str(), 0777);
  ::mkdir((root + "/theirs").c_str(), 0555);
  writeFile(root + "/theirs/file", "x");
  writeFile(root + "/mine", "x");
  ASSERT_EQ(::lchown((root + "/mine").c_str(), testing::unprivilegedUser(), testing::unprivilegedUser()), 0);
  ASSERT_EQ(::lchown(root.c_str(), testing::unprivilegedUser(), testing::unprivilegedUser()), 0);
  Sentinels sentinels(scratch);
  sentinels.plantAround(root);
  std::string got = testing::withoutRoot([&] {
    Status removed = fs::removeTree(root);
    return removed ? std::string("removed") : removed.error().message();
  });
  EXPECT_EQ(got, "remove " + root + "/theirs/file: Permission denied");
  EXPECT_TRUE(exists(root + "/theirs/file"));
  EXPECT_FALSE(exists(root + "/mine"));
  EXPECT_TRUE(sentinels.intact());
}

TEST(Files, SetPermissionsSetsTheModeBits) {
  ScratchDir dir;
  writeFile(dir / "file", "x");
  ASSERT_TRUE(fs::setPermissions(dir / "file", 0400));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  Sentinels sentinels(dir);
  sentinels.plantAround(dir / "file");
  // Removing one file or folder, and POSIX's words for why not: the outcomes are the contract's
  // (FilesContract.RemoveFile*, RemoveEmptyDirectory*).
  EXPECT_TRUE(fs::removeFile(dir / "file"));  // its own bits do not stop its removal
  EXPECT_EQ(fs::removeFile(dir / "file").error().message(), "remove " + (dir / "file") + ": No such file or directory");
  ::mkdir((dir / "folder").c_str(), 0755);
  writeFile(dir / "folder/x", "");
  EXPECT_EQ(fs::removeEmptyDirectory(dir / "folder").error().message(),
            "remove " + (dir / "folder") + ": Directory not empty");
  EXPECT_EQ(readFile(dir / "folder/x"), "");
  EXPECT_TRUE(sentinels.intact());
}

// One holder at a time is the contract's (FilesContract.ALockHasOneHolderAtATime); a link, which
// Wine opens as its target, is refused here.
TEST(Files, ALockIsNeverTakenThroughALink) {
  ScratchDir dir;
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()), 0);
  auto linked = fs::FileLock::tryAcquire(dir / "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "open " + (dir / "link") + ": Too many levels of symbolic links");
  EXPECT_FALSE(exists(dir / "elsewhere"));
}

// A few paths are flushed one by one (the missing one fails its open), many by their file system
// (it fails the look-up of its folder's file system).
TEST(Files, FlushAllTakesFilesAndFoldersAndNamesAMissingOne) {
  ScratchDir dir;
  writeFile(dir / "a", "x");
  EXPECT_TRUE(fs::flushAll({dir / "a", dir.path()}));
  EXPECT_TRUE(fs::flushAll({}));
  EXPECT_EQ(fs::flushAll({dir / "a", dir / "sub/missing"}).error().message(),
            "open " + (dir / "sub/missing") + ": No such file or directory");

  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) {
    std::string name = dir / ("f" + std::to_string(i));
    writeFile(name, "x");
    many.push_back(name);
  }
  many.push_back(dir.path());
  EXPECT_TRUE(fs::flushAll(many));
  many.push_back(dir / "sub/missing");
  EXPECT_EQ(fs::flushAll(many).error().message(), "stat " + (dir / "sub/missing") + ": No such file or directory");
}

}  // namespace
}  // namespace qm
