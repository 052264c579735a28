// The file system on POSIX: what the publisher and the launcher's rules rely on. Links are the
// trap throughout: examined, listed, walked and removed, a link must never lead anywhere.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/files.h"
#include "posix/test_support.h"

namespace qm {
namespace {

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

TEST(Files, ListingIsSortedByTheBytesOfTheNames) {
  ScratchDir dir;
  // Upper case before lower case, "-" before ".", and a name outside ASCII after all of them.
  for (const char* name : {"\xC3\x96sa", "b", "B", "a.txt", "a-z", "_", "a"}) writeFile(dir / name, name);
  ::mkdir((dir / "folder").c_str(), 0755);
  ASSERT_EQ(::symlink("b", (dir / "link").c_str()), 0);
  fs::Listing listing = fs::listDirectory(dir.path());
  ASSERT_FALSE(listing.error) << listing.error->message();
  std::string got;
  for (const fs::DirEntry& e : listing.entries)
    got += e.name + ":" + kindName(e.kind) + ":" + std::to_string(e.size) + " ";
  EXPECT_EQ(got,
            "B:file:1 _:file:1 a:file:1 a-z:file:3 a.txt:file:5 b:file:1 folder:directory:0 link:link:1 "
            "\xC3\x96sa:file:4 ");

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

TEST(Files, CreateExclusiveRefusesEveryExistingName) {
  Tree t;
  const char* taken[] = {"a/b.txt", "a", "link-file", "dangling", "link-dir"};
  for (const char* name : taken) {
    std::string path = t.root + "/" + name;
    auto created = fs::File::createExclusive(path);
    ASSERT_FALSE(created) << name;
    EXPECT_EQ(created.error().message(), "open " + path + ": File exists");
  }
  // A dangling link was not followed to create what it names.
  EXPECT_FALSE(exists(t.root + "/nowhere"));

  // A new name: created, written, flushed, read back through the same handle's file.
  std::string fresh = t.root + "/fresh";
  auto file = fs::File::createExclusive(fresh);
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE(file->writeAll(std::string_view("written")));
  ASSERT_TRUE(file->flush());
  ASSERT_TRUE(file->close());
  EXPECT_EQ(readFile(fresh), "written");
  EXPECT_EQ(file->flush().error().message(), "fsync " + fresh + ": file already closed");
  EXPECT_TRUE(fs::flushDirectory(t.root));
  EXPECT_EQ(fs::flushDirectory(t.root + "/missing").error().message(),
            "open " + t.root + "/missing: No such file or directory");
}

TEST(Files, ReadWriteAndTruncate) {
  ScratchDir dir;
  std::string path = dir / "data";
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) % 251);
  {
    auto file = fs::File::createOrTruncate(path);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->writeAll(big));
  }
  {
    auto file = fs::File::createOrTruncate(path);  // truncated: the old bytes are gone
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->writeAll(std::string_view("short")));
  }
  auto file = fs::File::openRead(path);
  ASSERT_TRUE(file);
  char buffer[16];
  auto n = file->read(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "short");
  EXPECT_EQ(file->read(buffer).value_or(99), 0u);  // the end
  EXPECT_EQ(fs::File::openRead(dir / "missing").error().message(),
            "open " + (dir / "missing") + ": No such file or directory");
}

TEST(Files, RenameReplacesTheTarget) {
  ScratchDir dir;
  writeFile(dir / "new", "new");
  writeFile(dir / "old", "old");
  ASSERT_TRUE(fs::renameReplace(dir / "new", dir / "old"));
  EXPECT_EQ(readFile(dir / "old"), "new");
  EXPECT_FALSE(exists(dir / "new"));
  EXPECT_EQ(fs::renameReplace(dir / "new", dir / "old").error().message(),
            "rename " + (dir / "new") + " " + (dir / "old") + ": No such file or directory");
}

TEST(Files, CopyMakesANewFlushedFileOrNothing) {
  Tree t;
  std::string big((1 << 20) + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) % 251);
  writeFile(t.root + "/big", big);
  ::chmod((t.root + "/big").c_str(), 0640);

  std::string copy = t.scratch / "copy";
  ASSERT_TRUE(fs::copyFile(t.root + "/big", copy));
  EXPECT_EQ(readFile(copy), big);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  mode_t umask = ::umask(0);
  ::umask(umask);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~umask);  // the source's bits, less the umask, as cp gives them
  // Through a link, the file it names.
  ASSERT_TRUE(fs::copyFile(t.root + "/link-file", t.scratch / "via-link"));
  EXPECT_EQ(readFile(t.scratch / "via-link"), "12345");

  struct Case {
    std::string from;
    std::string to;
    std::string error;
  };
  const Case refused[] = {
      // The target exists: refused, and left as it was.
      {t.root + "/a/b.txt", copy, "open " + copy + ": File exists"},
      {t.root + "/a", t.scratch / "c1", "copy " + t.root + "/a: not a regular file"},
      {t.root + "/fifo", t.scratch / "c2", "copy " + t.root + "/fifo: not a regular file"},
      {t.root + "/dangling", t.scratch / "c3", "open " + t.root + "/dangling: No such file or directory"},
      {t.root + "/a/b.txt", t.scratch / "no/such/folder",
       "open " + (t.scratch / "no/such/folder") + ": No such file or directory"},
  };
  for (const Case& c : refused) {
    Status copied = fs::copyFile(c.from, c.to);
    ASSERT_FALSE(copied) << c.from;
    EXPECT_EQ(copied.error().message(), c.error);
  }
  EXPECT_EQ(readFile(copy), big);
  for (const char* name : {"c1", "c2", "c3"}) EXPECT_FALSE(exists(t.scratch / name)) << name;
}

TEST(Files, MakeDirectoriesCreatesEveryMissingParent) {
  ScratchDir dir;
  ASSERT_TRUE(fs::makeDirectories(dir / "a/b/c"));
  EXPECT_EQ(fs::stat(dir / "a/b/c")->kind, fs::Kind::directory);
  EXPECT_TRUE(fs::makeDirectories(dir / "a/b/c/"));  // already there, trailing slash and all
  ASSERT_EQ(::symlink("a", (dir / "link").c_str()), 0);
  EXPECT_TRUE(fs::makeDirectories(dir / "link/b"));  // a link to a folder is a way through
  writeFile(dir / "file", "");
  EXPECT_EQ(fs::makeDirectories(dir / "file/sub").error().message(), "mkdir " + (dir / "file") + ": Not a directory");
  EXPECT_EQ(fs::makeDirectories(dir / "file").error().message(), "mkdir " + (dir / "file") + ": Not a directory");
}

TEST(Files, RemoveTreeLeavesWhatLinksNameAlone) {
  Tree t;
  ::chmod((t.root + "/a/b.txt").c_str(), 0444);
  ASSERT_TRUE(fs::removeTree(t.root));
  EXPECT_FALSE(exists(t.root));
  EXPECT_EQ(readFile(t.outside + "/secret"), "keep me");

  // A link given as the tree itself goes as a link.
  ASSERT_EQ(::symlink("outside", (t.scratch / "to-outside").c_str()), 0);
  ASSERT_TRUE(fs::removeTree(t.scratch / "to-outside"));
  EXPECT_FALSE(exists(t.scratch / "to-outside"));
  EXPECT_EQ(readFile(t.outside + "/secret"), "keep me");

  struct Case {
    std::string path;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {t.scratch / "missing", ""},  // already gone counts as removed
      {t.outside + "/.", "refuse " + t.outside + "/.: a path ending in \".\" is not removed"},
      {t.outside + "/./", "refuse " + t.outside + "/./: a path ending in \".\" is not removed"},
      {".", "refuse .: a path ending in \".\" is not removed"},
  };
  for (const Case& c : cases) {
    Status removed = fs::removeTree(c.path);
    EXPECT_EQ(removed ? "" : removed.error().message(), c.error) << c.path;
  }
  EXPECT_EQ(readFile(t.outside + "/secret"), "keep me");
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
  std::string got = testing::withoutRoot([&] {
    Status removed = fs::removeTree(root);
    return removed ? std::string("removed") : removed.error().message();
  });
  EXPECT_EQ(got, "removed");
  EXPECT_FALSE(exists(root));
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
  std::string got = testing::withoutRoot([&] {
    Status removed = fs::removeTree(root);
    return removed ? std::string("removed") : removed.error().message();
  });
  EXPECT_EQ(got, "remove " + root + "/theirs/file: Permission denied");
  EXPECT_TRUE(exists(root + "/theirs/file"));
  EXPECT_FALSE(exists(root + "/mine"));
}

TEST(Files, SetPermissionsAndRemoveOne) {
  ScratchDir dir;
  writeFile(dir / "file", "x");
  ASSERT_TRUE(fs::setPermissions(dir / "file", 0400));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  EXPECT_TRUE(fs::removeFile(dir / "file"));  // its own bits do not stop its removal
  EXPECT_EQ(fs::removeFile(dir / "file").error().message(), "remove " + (dir / "file") + ": No such file or directory");
  ::mkdir((dir / "folder").c_str(), 0755);
  writeFile(dir / "folder/x", "");
  EXPECT_EQ(fs::removeEmptyDirectory(dir / "folder").error().message(),
            "remove " + (dir / "folder") + ": Directory not empty");
}

}  // namespace
}  // namespace qm
