// The file system's contract (platform/files.h), stated once for both systems: for each function, a
// table of what it does to an empty folder, a full one, a file, a read-only one, a link to a folder
// and to a file (a Unix link under Wine), a missing path, a non-ASCII name and a path past 260
// characters. Outcomes and the "<op> <path>: " start of a message are compared, never the system's
// own words. Every row that may remove anything has sentinels planted around its entry and inside
// what its links point to.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <span>

#include "contract/contract_support.h"
#include "platform/files.h"
#include "support/messages.h"

namespace qm {
namespace {

using contract::join;
using contract::ScratchDir;
using contract::Sentinels;

enum class Make {
  emptyFolder,
  fullFolder,
  file,
  readOnlyFile,
  readOnlyEmptyFolder,
  readOnlyTree,  // a read-only folder holding a read-only file
  linkToFolder,
  linkToFile,
  missing,
};
enum class Place { plain, nonAscii, longPath };

constexpr std::string_view kBytes = "the entry's own bytes";
constexpr std::string_view kInside = "what the folder holds";
constexpr std::string_view kIncoming = "the new bytes";

struct Row {
  const char* why;
  Make make;
  Place place;
  // "none" (it worked), or the message: "$P" stands for the entry's path, "$I" for the incoming file's (renames),
  // "..." at the end for the system's words.
  const char* want;
  // Where Windows gives another outcome, as safe as the first: that outcome. The links of these rows
  // exist only under Wine (an ordinary Windows account cannot make one): for them it is Wine's.
  const char* onWindows = nullptr;
  // Why Wine cannot show the row at all: it is skipped there.
  const char* notOnWine = nullptr;
};

// One row's world, in a scratch folder of its own: the entry, and "behind", what its links name.
struct Lab {
  ScratchDir scratch;
  Sentinels sentinels{scratch};
  std::string path;
  std::string behind = join(scratch.path(), "behind");
  std::string incoming = join(scratch.path(), "incoming");
  bool linked = false;
};

std::string parentFor(const ScratchDir& scratch, Place place) {
  std::string parent = join(scratch.path(), "lab");
  if (place == Place::longPath) {
    for (int i = 0; parent.size() <= 260; ++i) parent = join(parent, "a-rather-long-folder-name-" + std::to_string(i));
  }
  EXPECT_TRUE(fs::makeDirectories(parent)) << parent;
  return parent;
}

// Makes the row's entry; false (with the reason in `skip`) when this system cannot make it.
bool makeEntry(Lab& lab, const Row& row, std::string& skip) {
  contract::makeFolder(lab.behind);
  lab.sentinels.plant(join(lab.behind, "file.txt"));
  contract::makeFolder(join(lab.behind, "folder"));
  lab.sentinels.plant(join(join(lab.behind, "folder"), "inside.txt"));

  std::string parent = parentFor(lab.scratch, row.place);
  lab.path = join(parent, row.place == Place::nonAscii ? "\xC3\x96sa" : "entry");
  lab.sentinels.plantAround(lab.path);
  switch (row.make) {
    case Make::emptyFolder: contract::makeFolder(lab.path); break;
    case Make::fullFolder:
      contract::makeFolder(lab.path);
      contract::writeFile(join(lab.path, "inside.txt"), kInside);
      break;
    case Make::file: contract::writeFile(lab.path, kBytes); break;
    case Make::readOnlyFile:
      contract::writeFile(lab.path, kBytes);
      EXPECT_TRUE(fs::setPermissions(lab.path, 0444));
      break;
    case Make::readOnlyEmptyFolder:
      contract::makeFolder(lab.path);
      EXPECT_TRUE(fs::setPermissions(lab.path, 0555));
      break;
    case Make::readOnlyTree:
      contract::makeFolder(lab.path);
      contract::writeFile(join(lab.path, "inside.txt"), kInside);
      EXPECT_TRUE(fs::setPermissions(join(lab.path, "inside.txt"), 0444));
      EXPECT_TRUE(fs::setPermissions(lab.path, 0555));
      break;
    case Make::linkToFolder:
    case Make::linkToFile:
      lab.linked =
          contract::makeLink(join(lab.behind, row.make == Make::linkToFolder ? "folder" : "file.txt"), lab.path);
      if (!lab.linked) {
        skip = "this account cannot make a symbolic link";
        return false;
      }
      break;
    case Make::missing: break;
  }
  return true;
}

// Whether the entry is still there as it was made.
::testing::AssertionResult entryIntact(const Lab& lab, Make make) {
  bool ok = true;
  switch (make) {
    case Make::emptyFolder:
    case Make::readOnlyEmptyFolder: ok = fs::lstat(lab.path) && fs::lstat(lab.path)->kind == fs::Kind::directory; break;
    case Make::fullFolder:
    case Make::readOnlyTree: ok = contract::readFile(join(lab.path, "inside.txt")) == kInside; break;
    case Make::file:
    case Make::readOnlyFile: ok = contract::readFile(lab.path) == kBytes; break;
    case Make::linkToFolder:
    case Make::linkToFile: ok = contract::exists(lab.path); break;
    case Make::missing: ok = !contract::exists(lab.path); break;
  }
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << lab.path << " is not as it was made";
}

// Puts back what stops the scratch folder's own clean-up: write rights, and links (removed as links).
void tidy(const Lab& lab, Make make) {
  if (make == Make::readOnlyTree && contract::exists(lab.path)) {
    (void)fs::setPermissions(lab.path, 0755);
    (void)fs::setPermissions(join(lab.path, "inside.txt"), 0644);
  }
  if (make == Make::readOnlyEmptyFolder && contract::exists(lab.path)) (void)fs::setPermissions(lab.path, 0755);
  if (make == Make::readOnlyFile && contract::exists(lab.path)) (void)fs::setPermissions(lab.path, 0644);
  if (lab.linked && contract::exists(lab.path)) contract::removeLink(lab.path);
}

// `text` with "$P" standing for the entry's path and "$I" for the incoming file's.
std::string expand(std::string text, const Lab& lab) {
  for (const auto& [token, value] : {std::pair<std::string, std::string>{"$P", lab.path}, {"$I", lab.incoming}}) {
    for (std::size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
      text.replace(at, token.size(), value);
  }
  return text;
}

enum class Effect {
  keeps,     // the entry stays as it was, whatever the outcome
  removes,   // "none" means the entry is gone; a failure leaves it as it was
  replaces,  // "none" means the operation checked what stands there now; a failure leaves it as it was
};

// Runs `op` on a fresh entry for each row and checks the outcome, the entry, and the sentinels.
void runTable(std::span<const Row> rows, Effect effect, const std::function<std::string(Lab&)>& op) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    if (row.notOnWine && contract::underWine()) {
      std::cout << "  row skipped under Wine: " << row.why << ": " << row.notOnWine << "\n";
      continue;
    }
    Lab lab;
    std::string skip;
    if (!makeEntry(lab, row, skip)) {
      std::cout << "  row skipped: " << row.why << ": " << skip << "\n";
      continue;
    }
    std::string got = op(lab);
    std::string want = expand(contract::kWindows && row.onWindows ? row.onWindows : row.want, lab);
    EXPECT_TRUE(testing::messageMatches(got, want));
    if (got == "none" && effect == Effect::removes) {
      EXPECT_FALSE(contract::exists(lab.path)) << lab.path;
    } else if (got != "none" || effect == Effect::keeps) {
      EXPECT_TRUE(entryIntact(lab, row.make));
    }
    EXPECT_TRUE(lab.sentinels.intact());
    tidy(lab, row.make);
  }
}

constexpr const char* kWineLinkLeft =
    "remove $P: a link this system can only delete together with what it points to; left in place";

TEST(FilesContract, RemoveEmptyDirectoryTakesOnlyAnEmptyFolder) {
  const Row rows[] = {
      {"an empty folder", Make::emptyFolder, Place::plain, "none"},
      {"a read-only empty folder: its own mark does not keep it", Make::readOnlyEmptyFolder, Place::plain, "none"},
      {"a full folder: the system's not-empty refusal, nothing inside touched", Make::fullFolder, Place::plain,
       "remove $P: ..."},
      {"a read-only full folder", Make::readOnlyTree, Place::plain, "remove $P: ..."},
      {"a file", Make::file, Place::plain, "remove $P: ..."},
      {"a link to a folder is never taken for a folder", Make::linkToFolder, Place::plain, "remove $P: ..."},
      {"a link to a file", Make::linkToFile, Place::plain, "remove $P: ..."},
      {"a missing path", Make::missing, Place::plain, "remove $P: ..."},
      {"a non-ASCII name", Make::emptyFolder, Place::nonAscii, "none"},
      {"a full folder with a non-ASCII name", Make::fullFolder, Place::nonAscii, "remove $P: ..."},
      {"past 260 characters", Make::emptyFolder, Place::longPath, "none"},
      {"a full folder past 260 characters", Make::fullFolder, Place::longPath, "remove $P: ..."},
  };
  runTable(rows, Effect::removes, [](Lab& lab) { return testing::statusText(fs::removeEmptyDirectory(lab.path)); });
}

TEST(FilesContract, RemoveEmptyDirectoryLeavesTheFolderAboveAFullOne) {
  // What an uninstall does with the folder above the install: it goes only when nothing else is there.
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

TEST(FilesContract, FreeSpaceIsWhatTheDiskOfAPathHasLeft) {
  // What a publisher on a full disk reports: the bytes free where the site lies.
  ScratchDir scratch;
  std::string file = join(scratch.path(), "file.bin");
  contract::writeFile(file, "bytes");
  for (const std::string& path : {scratch.path(), file}) {
    auto free = fs::freeSpace(path);
    ASSERT_TRUE(free) << path << ": " << free.error().message();
    EXPECT_GT(*free, 0) << path;
  }
  EXPECT_FALSE(fs::freeSpace(join(scratch.path(), "missing/folder")));
}

TEST(FilesContract, RemoveFileTakesAFileOrALinkAsItselfAndNeverAFolder) {
  const Row rows[] = {
      {"a file", Make::file, Place::plain, "none"},
      {"a read-only file: its mark is cleared, or never mattered (POSIX)", Make::readOnlyFile, Place::plain, "none"},
      {"an empty folder", Make::emptyFolder, Place::plain, "remove $P: ..."},
      {"a full folder", Make::fullFolder, Place::plain, "remove $P: ..."},
      {"a link to a folder goes as itself", Make::linkToFolder, Place::plain, "none", kWineLinkLeft},
      {"a link to a file goes as itself, never its target", Make::linkToFile, Place::plain, "none", kWineLinkLeft},
      {"a missing path", Make::missing, Place::plain, "remove $P: ..."},
      {"a non-ASCII name", Make::file, Place::nonAscii, "none"},
      {"past 260 characters", Make::file, Place::longPath, "none"},
  };
  runTable(rows, Effect::removes, [](Lab& lab) { return testing::statusText(fs::removeFile(lab.path)); });
}

TEST(FilesContract, RemoveTreeTakesEverythingButWhatLinksName) {
  const Row rows[] = {
      {"an empty folder", Make::emptyFolder, Place::plain, "none"},
      {"a full folder", Make::fullFolder, Place::plain, "none"},
      {"a read-only folder holding a read-only file", Make::readOnlyTree, Place::plain, "none"},
      {"a file", Make::file, Place::plain, "none"},
      {"a read-only file", Make::readOnlyFile, Place::plain, "none"},
      {"a link to a folder goes as a link, never entered", Make::linkToFolder, Place::plain, "none", kWineLinkLeft},
      {"a link to a file goes as a link", Make::linkToFile, Place::plain, "none", kWineLinkLeft},
      {"a missing path counts as removed", Make::missing, Place::plain, "none"},
      {"a non-ASCII name", Make::fullFolder, Place::nonAscii, "none"},
      {"past 260 characters", Make::fullFolder, Place::longPath, "none"},
  };
  runTable(rows, Effect::removes, [](Lab& lab) { return testing::statusText(fs::removeTree(lab.path)); });
}

TEST(FilesContract, RemoveTreeLeavesWhatLinksInsideName) {
  ScratchDir scratch;
  std::string root = join(scratch.path(), "root");
  std::string outside = join(scratch.path(), "outside");
  contract::makeFolder(root);
  contract::makeFolder(outside);
  contract::makeFolder(join(root, "a"));
  contract::writeFile(join(join(root, "a"), "b.txt"), "12345");
  Sentinels sentinels(scratch);
  sentinels.plantAround(root);
  sentinels.plant(join(outside, "secret"));
  contract::makeFolder(join(outside, "folder"));
  sentinels.plant(join(join(outside, "folder"), "secret"));
  bool linked = contract::makeLink(join(outside, "folder"), join(root, "link-dir")) &&
                contract::makeLink(join(outside, "secret"), join(root, "link-file"));
  if (!linked) GTEST_SKIP() << "this account cannot make a symbolic link";

  Status removed = fs::removeTree(root);
  if (contract::underWine()) {
    // Wine can delete its Unix links only together with what they point to: they are left, and so
    // is the folder that holds them, and the first is reported.
    ASSERT_FALSE(removed);
    EXPECT_TRUE(testing::messageMatches(removed.error().message(),
                                        "remove " + join(root, "link-dir") + ": a link this system can only ..."));
    EXPECT_FALSE(contract::exists(join(root, "a")));
    contract::removeLink(join(root, "link-dir"));
    contract::removeLink(join(root, "link-file"));
  } else {
    EXPECT_TRUE(removed) << removed.error().message();
    EXPECT_FALSE(contract::exists(root));
  }
  EXPECT_TRUE(sentinels.intact());

  // A path ending in "." is refused before anything is touched.
  contract::makeFolder(root);
  contract::writeFile(join(root, "keep"), "x");
  std::vector<std::string> dotted = {join(root, "."), join(root, ".") + (contract::kWindows ? "\\" : "/"), root + "/."};
  if (contract::kWindows) dotted.push_back(root + "\\.");
  for (const std::string& path : dotted) {
    Status refused = fs::removeTree(path);
    EXPECT_EQ(testing::statusText(refused), "refuse " + path + ": a path ending in \".\" is not removed");
  }
  EXPECT_EQ(testing::statusText(fs::removeTree(".")), "refuse .: a path ending in \".\" is not removed");
  EXPECT_EQ(contract::readFile(join(root, "keep")), "x");
  EXPECT_TRUE(sentinels.intact());
}

TEST(FilesContract, RenameReplaceTakesTheNameOfAFileOrALinkAndNeverAFolder) {
  const Row rows[] = {
      {"a file is replaced", Make::file, Place::plain, "none"},
      {"a read-only file: replaced on POSIX, where its own bits do not guard its name; Windows refuses",
       Make::readOnlyFile, Place::plain, "none", "rename $I $P: ...",
       "Wine replaces a read-only file where Windows refuses to"},
      {"an empty folder is never replaced", Make::emptyFolder, Place::plain, "rename $I $P: ..."},
      {"a full folder is never replaced", Make::fullFolder, Place::plain, "rename $I $P: ..."},
      {"a link to a file is replaced itself, never written through", Make::linkToFile, Place::plain, "none"},
      {"a link to a folder: replaced itself on POSIX; Windows takes it for the folder and refuses", Make::linkToFolder,
       Place::plain, "none", "rename $I $P: ..."},
      {"nothing there: the name is taken", Make::missing, Place::plain, "none"},
      {"a non-ASCII name", Make::file, Place::nonAscii, "none"},
      {"past 260 characters", Make::file, Place::longPath, "none"},
  };
  runTable(rows, Effect::replaces, [](Lab& lab) {
    contract::writeFile(lab.incoming, kIncoming);
    std::string got = testing::statusText(fs::renameReplace(lab.incoming, lab.path));
    if (got == "none") {
      EXPECT_EQ(contract::readFile(lab.path), kIncoming);
      EXPECT_FALSE(contract::exists(lab.incoming));
      auto now = fs::lstat(lab.path);
      EXPECT_TRUE(now && now->kind == fs::Kind::file) << "a plain file stands there now";
    } else {
      EXPECT_EQ(contract::readFile(lab.incoming), kIncoming) << "the source stays";
    }
    return got;
  });

  // A missing source names both paths.
  ScratchDir scratch;
  std::string from = join(scratch.path(), "new");
  std::string to = join(scratch.path(), "old");
  contract::writeFile(to, "old");
  EXPECT_TRUE(
      testing::messageMatches(testing::statusText(fs::renameReplace(from, to)), "rename " + from + " " + to + ": ..."));
  EXPECT_EQ(contract::readFile(to), "old");
}

// What each entry is, following a final link (stat) or not (lstat).
std::string kindText(const Result<fs::FileInfo>& info) {
  if (!info) return info.error().message();
  switch (info->kind) {
    case fs::Kind::file: return "file";
    case fs::Kind::directory: return "directory";
    case fs::Kind::link: return "link";
    case fs::Kind::other: return "other";
  }
  return "?";
}

TEST(FilesContract, StatFollowsALinkAndLstatDoesNot) {
  const Row viaStat[] = {
      {"a file", Make::file, Place::plain, "file"},
      {"a folder", Make::fullFolder, Place::plain, "directory"},
      {"a link to a folder", Make::linkToFolder, Place::plain, "directory"},
      {"a link to a file", Make::linkToFile, Place::plain, "file"},
      {"a missing path", Make::missing, Place::plain, "stat $P: ..."},
      {"a non-ASCII name", Make::file, Place::nonAscii, "file"},
      {"past 260 characters", Make::emptyFolder, Place::longPath, "directory"},
  };
  runTable(viaStat, Effect::keeps, [](Lab& lab) { return kindText(fs::stat(lab.path)); });
  const Row viaLstat[] = {
      {"a file", Make::readOnlyFile, Place::plain, "file"},
      {"a folder", Make::emptyFolder, Place::plain, "directory"},
      {"a link to a folder", Make::linkToFolder, Place::plain, "link"},
      {"a link to a file", Make::linkToFile, Place::plain, "link", nullptr,
       "Wine opens a Unix link to a file as its target, and shows its target's attributes"},
      {"a missing path", Make::missing, Place::plain, "lstat $P: ..."},
      {"a non-ASCII name", Make::emptyFolder, Place::nonAscii, "directory"},
      {"past 260 characters", Make::file, Place::longPath, "file"},
  };
  runTable(viaLstat, Effect::keeps, [](Lab& lab) { return kindText(fs::lstat(lab.path)); });
}

TEST(FilesContract, MakeDirectoriesMakesFoldersAndFailsOnAnythingElse) {
  const Row rows[] = {
      {"an existing folder is fine", Make::fullFolder, Place::plain, "none"},
      {"a link to a folder is a way through", Make::linkToFolder, Place::plain, "none"},
      {"a file", Make::file, Place::plain, "mkdir $P: ..."},
      {"a link to a file", Make::linkToFile, Place::plain, "mkdir $P: ..."},
      {"a missing path: made", Make::missing, Place::plain, "none"},
      {"a non-ASCII name", Make::missing, Place::nonAscii, "none"},
      {"past 260 characters", Make::missing, Place::longPath, "none"},
  };
  runTable(rows, Effect::replaces, [](Lab& lab) {
    std::string got = testing::statusText(fs::makeDirectories(lab.path));
    if (got == "none") {
      EXPECT_EQ(kindText(fs::stat(lab.path)), "directory");
    }
    return got;
  });
  // Below a file, the file is named; with a trailing separator, an existing folder is still fine.
  ScratchDir scratch;
  std::string file = join(scratch.path(), "file");
  contract::writeFile(file, "x");
  EXPECT_TRUE(
      testing::messageMatches(testing::statusText(fs::makeDirectories(join(file, "sub"))), "mkdir " + file + ": ..."));
  EXPECT_EQ(contract::readFile(file), "x");
  std::string deep = join(join(join(scratch.path(), "a"), "b"), "c");
  ASSERT_TRUE(fs::makeDirectories(deep));
  EXPECT_TRUE(fs::makeDirectories(deep + (contract::kWindows ? "\\" : "/")));
  EXPECT_EQ(kindText(fs::stat(deep)), "directory");
  // A link to a folder is a way through to a folder below it.
  std::string link = join(scratch.path(), "link");
  if (contract::makeLink(join(scratch.path(), "a"), link)) {
    EXPECT_TRUE(fs::makeDirectories(join(link, "made")));
    EXPECT_EQ(kindText(fs::stat(join(join(scratch.path(), "a"), "made"))), "directory");
    contract::removeLink(link);
  }
}

TEST(FilesContract, ListDirectoryListsAFolderOnly) {
  const Row rows[] = {
      {"an empty folder", Make::emptyFolder, Place::plain, ""},
      {"a full folder", Make::fullFolder, Place::plain, "inside.txt:file:21 "},
      {"a link to a folder lists the folder it names", Make::linkToFolder, Place::plain, "inside.txt:file:..."},
      {"a file", Make::file, Place::plain, "open $P: ..."},
      {"a link to a file", Make::linkToFile, Place::plain, "open $P: ..."},
      {"a missing path", Make::missing, Place::plain, "open $P: ..."},
      {"a non-ASCII name", Make::fullFolder, Place::nonAscii, "inside.txt:file:21 "},
      {"past 260 characters", Make::fullFolder, Place::longPath, "inside.txt:file:21 "},
  };
  runTable(rows, Effect::keeps, [](Lab& lab) {
    fs::Listing listing = fs::listDirectory(lab.path);
    if (listing.error) return listing.error->message();
    std::string got;
    for (const fs::DirEntry& e : listing.entries)
      got += e.name + ":" + kindText(fs::FileInfo{e.kind, 0}) + ":" + std::to_string(e.size) + " ";
    return got;
  });
}

TEST(FilesContract, ListingIsSortedByTheBytesOfTheNames) {
  ScratchDir dir;
  // Upper case before lower case, "-" before ".", and a name outside ASCII after all of them.
  for (const char* name : {"\xC3\x96sa", "b", "Zeta", "a.txt", "a-z", "_", "_x", "a", "alpha"})
    contract::writeFile(join(dir.path(), name), name);
  contract::makeFolder(join(dir.path(), "folder"));
  contract::makeFolder(join(dir.path(), "target"));
  bool linked = contract::makeLink(join(dir.path(), "target"), join(dir.path(), "link"));
  fs::Listing listing = fs::listDirectory(dir.path());
  ASSERT_FALSE(listing.error) << listing.error->message();
  std::string got;
  for (const fs::DirEntry& e : listing.entries) {
    got += e.name + ":" + kindText(fs::FileInfo{e.kind, 0});
    if (e.kind != fs::Kind::link) got += ":" + std::to_string(e.size);  // a link's own size is the system's
    got += " ";
  }
  EXPECT_EQ(got, std::string("Zeta:file:4 _:file:1 _x:file:2 a:file:1 a-z:file:3 a.txt:file:5 alpha:file:5 "
                             "b:file:1 folder:directory:0 ") +
                     (linked ? "link:link " : "") + "target:directory:0 \xC3\x96sa:file:4 ");
  if (linked) contract::removeLink(join(dir.path(), "link"));
}

TEST(FilesContract, OpenReadOpensAFileOnly) {
  const Row rows[] = {
      {"a file", Make::file, Place::plain, "the entry's own bytes"},
      {"a read-only file", Make::readOnlyFile, Place::plain, "the entry's own bytes"},
      {"a link to a file reads its target", Make::linkToFile, Place::plain, "sentinel 0: ..."},
      {"a folder", Make::emptyFolder, Place::plain, "open $P: ..."},
      {"a link to a folder", Make::linkToFolder, Place::plain, "open $P: ..."},
      {"a missing path", Make::missing, Place::plain, "open $P: ..."},
      {"a non-ASCII name", Make::file, Place::nonAscii, "the entry's own bytes"},
      {"past 260 characters", Make::file, Place::longPath, "the entry's own bytes"},
  };
  runTable(rows, Effect::keeps, [](Lab& lab) {
    auto file = fs::File::openRead(lab.path);
    if (!file) return file.error().message();
    std::string got;
    char buffer[64];
    for (;;) {
      auto n = file->read(buffer);
      if (!n) return n.error().message();
      if (*n == 0) break;
      got.append(buffer, *n);
    }
    return got;
  });
}

TEST(FilesContract, ReadAtReadsFromTheOffsetWhateverCameBefore) {
  ScratchDir dir;
  std::string path = join(dir.path(), "data");
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) % 251);
  ASSERT_TRUE(fs::writeFile(path, big, {.name = {.prefix = "data-"}}));
  auto file = fs::File::openRead(path);
  ASSERT_TRUE(file);
  struct Case {
    const char* why;
    std::int64_t offset;
    std::size_t want;
    std::string expected;
  };
  // In this order: each read starts where its offset says, not where the one before ended.
  const Case cases[] = {
      {"past 4 GiB: nothing", std::int64_t{1} << 32, 10, ""},
      {"the middle", 123457, 1000, big.substr(123457, 1000)},
      {"backwards, to the start", 0, 16, big.substr(0, 16)},
      {"the last bytes, asked for more", 299990, 64, big.substr(299990)},
      {"exactly at the end", 300000, 8, ""},
      {"past the end", 400000, 8, ""},
      {"again the middle after the end", 123457, 10, big.substr(123457, 10)},
  };
  std::vector<char> buffer(1024);
  for (const Case& c : cases) {
    auto n = file->readAt(c.offset, std::span<char>(buffer.data(), c.want));
    ASSERT_TRUE(n) << c.why << ": " << n.error().message();
    EXPECT_EQ(std::string(buffer.data(), *n), c.expected) << c.why;
  }
  EXPECT_FALSE(file->readAt(-1, buffer)) << "a negative offset";
  ASSERT_TRUE(file->close());
  EXPECT_FALSE(file->readAt(0, buffer)) << "a closed file";
}

TEST(FilesContract, LongPathsWork) {
  ScratchDir dir;
  std::string deep = dir.path();
  for (int i = 0; i < 12; ++i) deep = join(deep, "a-rather-long-folder-name-" + std::to_string(i));
  ASSERT_GT(deep.size(), 300u);
  ASSERT_TRUE(fs::makeDirectories(deep));
  std::string file = join(deep, "quillmoth.pck");
  auto created = fs::NewFile::create(deep, {.name = {.prefix = "new-"}});
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE(created->write(std::string_view("pck")));
  ASSERT_TRUE(created->keep());
  ASSERT_TRUE(created->renameOver(file));
  EXPECT_EQ(fs::stat(file)->size, 3);
  EXPECT_EQ(fs::listDirectory(deep).entries.size(), 1u);
}

// What the publisher needs of a walk on both systems: every entry below the root in byte order of
// the whole path, folders reported, and links reported as links and never entered.
TEST(FilesContract, WalkTreeListsEverythingBelowTheRootInByteOrder) {
  ScratchDir dir;
  std::string root = join(dir.path(), "export");
  std::string windows = join(root, "windows");
  ASSERT_TRUE(fs::makeDirectories(join(windows, "data")));
  contract::writeFile(join(windows, "quillmoth.exe"), "exe");
  contract::writeFile(join(join(windows, "data"), "a.pck"), "pack");
  contract::writeFile(join(root, "windows-notes.txt"), "n");
  contract::writeFile(join(root, "Zeta"), "");
  std::string outside = join(dir.path(), "outside");
  contract::makeFolder(outside);
  contract::writeFile(join(outside, "secret"), "keep me");
  bool linked = contract::makeLink(outside, join(root, "link-dir")) &&
                contract::makeLink(join(outside, "secret"), join(root, "link-file"));
  auto walked = fs::walkTree(root);
  ASSERT_TRUE(walked) << walked.error().message();
  std::vector<std::string> seen;
  for (const fs::WalkEntry& e : *walked) {
    if (e.kind == fs::Kind::link)
      seen.push_back(e.path + "@");  // a link's own size is the system's
    else
      seen.push_back(e.path + (e.kind == fs::Kind::directory ? "/" : ":" + std::to_string(e.size)));
    EXPECT_FALSE(e.error) << e.path;
  }
  std::vector<std::string> want = {
      "Zeta:0", "windows/", "windows-notes.txt:1", "windows/data/", "windows/data/a.pck:4", "windows/quillmoth.exe:3"};
  // "windows-notes.txt" sorts before "windows/data": the whole relative path counts, byte by byte.
  if (linked) want.insert(want.begin() + 1, {"link-dir@", "link-file@"});
  EXPECT_EQ(seen, want);

  // The root is opened as given, even through a link; nothing below it is.
  std::string viaLink = join(dir.path(), "root-link");
  if (contract::makeLink(root, viaLink)) {
    auto throughLink = fs::walkTree(viaLink);
    ASSERT_TRUE(throughLink) << throughLink.error().message();
    EXPECT_EQ(throughLink->size(), walked->size());
    contract::removeLink(viaLink);
  }
  std::string missing = join(dir.path(), "missing");
  EXPECT_TRUE(testing::messageMatches(fs::walkTree(missing).error().message(), "open " + missing + ": ..."));
  std::string notAFolder = join(root, "Zeta");
  EXPECT_TRUE(testing::messageMatches(fs::walkTree(notAFolder).error().message(), "open " + notAFolder + ": ..."));
  if (linked) {
    contract::removeLink(join(root, "link-dir"));
    contract::removeLink(join(root, "link-file"));
  }
  EXPECT_EQ(contract::readFile(join(outside, "secret")), "keep me");
}

// What the publisher reads of an export is what its walk saw: a file changed into anything else
// after the walk (a link to a secret, a FIFO that would never end, a folder, another file) is not
// opened, and nothing on the way is followed.
TEST(FilesContract, OpenInTreeOpensOnlyTheFileTheWalkSaw) {
  struct Change {
    const char* why;
    std::function<bool(const std::string& root, const std::string& outside)> change;  // false: cannot here
    bool opens;
    std::string_view bytes;  // read when it opens
    const char* skip;        // why the row cannot be shown on this system (when change is false)
  };
  auto swapFile = [](const std::string& root) {
    std::string file = join(join(root, "data"), "a.pck");
    EXPECT_TRUE(fs::removeFile(file)) << file;
    return file;
  };
  const Change rows[] = {
      {"unchanged", [](const std::string&, const std::string&) { return true; }, true, "pack", ""},
      {"rewritten in place: the same file",
       [](const std::string& root, const std::string&) {
         contract::writeFile(join(join(root, "data"), "a.pck"), "new!");
         return true;
       },
       true, "new!", ""},
      {"another file with the same bytes renamed over it",
       [](const std::string& root, const std::string&) {
         // Made while the first still exists, so the system cannot hand it the first one's number.
         std::string other = join(root, "other");
         contract::writeFile(other, "pack");
         return fs::renameReplace(other, join(join(root, "data"), "a.pck")).has_value();
       },
       false, "", ""},
      {"a link to a file outside",
       [&](const std::string& root, const std::string& outside) {
         return contract::makeLink(join(outside, "secret"), swapFile(root));
       },
       false, "", "this system makes no link"},
      {"its folder a link to a copy outside",
       [](const std::string& root, const std::string& outside) {
         std::string data = join(root, "data");
         std::string copy = join(outside, "data");
         contract::makeFolder(copy);
         contract::writeFile(join(copy, "a.pck"), "pack");
         EXPECT_TRUE(fs::removeTree(data));
         return contract::makeLink(copy, data);
       },
       false, "", "this system makes no link"},
      {"a FIFO", [&](const std::string& root, const std::string&) { return contract::makeFifo(swapFile(root)); }, false,
       "", "Windows has no FIFO"},
      {"a folder",
       [&](const std::string& root, const std::string&) {
         contract::makeFolder(swapFile(root));
         return true;
       },
       false, "", ""},
      {"its folder a file",
       [](const std::string& root, const std::string&) {
         std::string data = join(root, "data");
         EXPECT_TRUE(fs::removeTree(data));
         contract::writeFile(data, "pack");
         return true;
       },
       false, "", ""},
      {"gone",
       [&](const std::string& root, const std::string&) {
         swapFile(root);
         return true;
       },
       false, "", ""},
  };
  for (const Change& row : rows) {
    SCOPED_TRACE(row.why);
    ScratchDir dir;
    std::string root = join(dir.path(), "export");
    std::string outside = join(dir.path(), "outside");
    contract::makeFolder(root);
    contract::makeFolder(join(root, "data"));
    contract::makeFolder(outside);
    contract::writeFile(join(join(root, "data"), "a.pck"), "pack");
    contract::writeFile(join(outside, "secret"), "keep me");
    auto walked = fs::walkTree(root);
    ASSERT_TRUE(walked) << walked.error().message();
    ASSERT_EQ(walked->size(), 2u);
    const fs::WalkEntry& file = walked->back();
    ASSERT_EQ(file.path, "data/a.pck");
    EXPECT_NE(file.identity, walked->front().identity);  // the folder is not the file

    if (!row.change(root, outside)) {
      std::cout << "[  SKIPPED ] " << row.why << ": " << row.skip << "\n";
      continue;
    }
    auto opened = fs::File::openInTree(root, file.path, file.identity);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->has_value(), row.opens);
    if (*opened) {
      std::string got(16, '\0');
      auto n = (*opened)->read(got);
      ASSERT_TRUE(n);
      EXPECT_EQ(got.substr(0, *n), row.bytes);
    }
    EXPECT_EQ(contract::readFile(join(outside, "secret")), "keep me");
  }
}

// A file given by its path (the launcher a release ships) is read only as what was looked at: its
// identity is the one a walk gives it, and anything but a plain file is refused.
TEST(FilesContract, FileIdentityIsTheWalksAndOnlyAPlainFilesOne) {
  ScratchDir dir;
  std::string root = join(dir.path(), "build");
  contract::makeFolder(root);
  std::string file = join(root, "launcher.exe");
  contract::writeFile(file, "MZ");
  auto walked = fs::walkTree(root);
  ASSERT_TRUE(walked) << walked.error().message();
  ASSERT_EQ(walked->size(), 1u);
  auto identity = fs::fileIdentity(file);
  ASSERT_TRUE(identity) << identity.error().message();
  EXPECT_EQ(*identity, walked->front().identity);
  auto opened = fs::File::openInTree(root, "launcher.exe", *identity);
  ASSERT_TRUE(opened && *opened);

  EXPECT_EQ(fs::fileIdentity(root).error().message(), root + ": not a regular file");
  EXPECT_FALSE(fs::fileIdentity(join(root, "missing.exe")));
  std::string link = join(dir.path(), "link.exe");
  if (contract::underWine()) {
    std::cout << "[  SKIPPED ] a link: Wine shows a Unix link to a file as the file it opens as\n";
  } else if (contract::makeLink(file, link)) {
    EXPECT_EQ(fs::fileIdentity(link).error().message(), link + ": a link (links are never followed)");
    contract::removeLink(link);
  } else {
    std::cout << "[  SKIPPED ] a link: this system makes no link\n";
  }
  EXPECT_EQ(contract::readFile(file), "MZ");
}

// Where a folder really is, whatever its text: the publisher keeps a site and an export apart by it.
TEST(FilesContract, FolderAndAboveFollowsTheDiskNotTheText) {
  ScratchDir dir;
  std::string outer = join(dir.path(), "outer");
  std::string inner = join(outer, "inner");
  contract::makeFolder(outer);
  contract::makeFolder(inner);
  auto up = fs::folderAndAbove(inner);
  ASSERT_TRUE(up) << up.error().message();
  auto outerUp = fs::folderAndAbove(outer);
  ASSERT_TRUE(outerUp) << outerUp.error().message();
  ASSERT_GE(up->size(), 3u);
  EXPECT_NE((*up)[0], (*up)[1]);
  EXPECT_EQ(std::vector<fs::Identity>(up->begin() + 1, up->end()), *outerUp);  // the one above is outer

  auto dotted = fs::folderAndAbove(join(join(inner, ".."), "inner"));
  ASSERT_TRUE(dotted) << dotted.error().message();
  EXPECT_EQ(*dotted, *up);

  std::string link = join(dir.path(), "link-to-inner");
  if (contract::makeLink(inner, link)) {
    auto linked = fs::folderAndAbove(link);
    ASSERT_TRUE(linked) << linked.error().message();
    EXPECT_EQ(*linked, *up);  // the folder the link leads to, and what is above that one
    contract::removeLink(link);
  } else {
    std::cout << "[  SKIPPED ] through a link: this system makes no link\n";
  }
  std::string file = join(outer, "file");
  contract::writeFile(file, "x");
  EXPECT_FALSE(fs::folderAndAbove(join(dir.path(), "missing")));
  // Its walk entry's identity is the folder's own.
  auto walked = fs::walkTree(outer);
  ASSERT_TRUE(walked);
  for (const fs::WalkEntry& e : *walked) {
    if (e.path == "inner") {
      EXPECT_EQ(e.identity, up->front());
    }
  }
}

TEST(FilesContract, FlushAllFlushesFilesAndFolders) {
  ScratchDir dir;
  std::string to = join(dir.path(), "to");
  ASSERT_TRUE(fs::writeFile(to, "bytes", {.name = {.prefix = "to-"}}));
  EXPECT_TRUE(fs::flushAll({to, dir.path()}));
  EXPECT_TRUE(fs::flushAll({}));
}

// The folder that holds `path`.
std::string folderOf(const std::string& path) {
  return path.substr(0, path.find_last_of(contract::kWindows ? "\\/" : "/"));
}

// The names in `folder` that start with `prefix`: temporary names left behind.
std::vector<std::string> namesStartingWith(const std::string& folder, std::string_view prefix) {
  std::vector<std::string> out;
  for (const fs::DirEntry& e : fs::listDirectory(folder).entries)
    if (e.name.starts_with(prefix)) out.push_back(e.name);
  return out;
}

// Draws 1, 2, 3, ... and counts them.
struct CountingDraw {
  std::shared_ptr<std::uint32_t> drawn = std::make_shared<std::uint32_t>(0);
  std::function<std::uint32_t()> draw() const {
    return [drawn = drawn] { return ++*drawn; };
  }
};

TEST(FilesContract, WriteFileLandsWholeUnderTheNameOrLeavesWhatWasThere) {
  // The temporary name is ".new-7" beside the entry ($I): a refused rename names it.
  const Row rows[] = {
      {"nothing there: the new file lands whole", Make::missing, Place::plain, "none"},
      {"a file is replaced", Make::file, Place::plain, "none"},
      {"a read-only file: replaced on POSIX, where its own bits do not guard its name; Windows refuses",
       Make::readOnlyFile, Place::plain, "none", "rename $I $P: ...",
       "Wine replaces a read-only file where Windows refuses to"},
      {"a link to a file is replaced itself, its target untouched", Make::linkToFile, Place::plain, "none"},
      {"a link to a folder: replaced itself on POSIX; Windows takes it for the folder and refuses", Make::linkToFolder,
       Place::plain, "none", "rename $I $P: ..."},
      {"an empty folder refuses and stays", Make::emptyFolder, Place::plain, "rename $I $P: ..."},
      {"a full folder refuses and stays", Make::fullFolder, Place::plain, "rename $I $P: ..."},
      {"a non-ASCII name", Make::file, Place::nonAscii, "none"},
      {"past 260 characters", Make::file, Place::longPath, "none"},
  };
  runTable(rows, Effect::replaces, [](Lab& lab) {
    std::string folder = folderOf(lab.path);
    lab.incoming = join(folder, ".new-7");
    std::string got = testing::statusText(fs::writeFile(
        lab.path, kIncoming,
        {.name = {.prefix = ".new-", .attempts = 1, .draw = [] { return 7u; }}, .flush = fs::Flush::dataAndFolder}));
    if (got == "none") {
      EXPECT_EQ(contract::readFile(lab.path), kIncoming);
      auto now = fs::lstat(lab.path);
      EXPECT_TRUE(now && now->kind == fs::Kind::file) << "a plain file stands there now";
    }
    EXPECT_EQ(namesStartingWith(folder, ".new-"), std::vector<std::string>{}) << "no temporary name left";
    return got;
  });
}

TEST(FilesContract, ANewFileGoesUnlessRenamedOrReleased) {
  ScratchDir scratch;
  std::string folder = join(scratch.path(), "site");
  contract::makeFolder(folder);
  std::string destination = join(folder, "manifest.json");
  contract::writeFile(destination, "the old bytes");
  Sentinels sentinels(scratch);
  sentinels.plantAround(destination);
  const fs::NewFile::Options options = {.name = {.prefix = ".new-", .attempts = 5}, .flush = fs::Flush::data};

  struct Way {
    const char* why;
    std::function<void(fs::NewFile&)> stop;
  };
  const Way ways[] = {
      {"given up part-way through the writing", [](fs::NewFile& f) { ASSERT_TRUE(f.write(std::string_view("half"))); }},
      {"kept, then given up before the rename (a digest that did not match)",
       [](fs::NewFile& f) {
         ASSERT_TRUE(f.write(std::string_view("all of it")));
         ASSERT_TRUE(f.keep());
       }},
      {"its rename refused (a folder stands at the destination)",
       [&](fs::NewFile& f) {
         ASSERT_TRUE(f.keep());
         contract::makeFolder(join(folder, "a folder"));
         EXPECT_FALSE(f.renameOver(join(folder, "a folder")));
         EXPECT_TRUE(fs::removeEmptyDirectory(join(folder, "a folder")));
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.why);
    {
      auto file = fs::NewFile::create(folder, options);
      ASSERT_TRUE(file) << file.error().message();
      EXPECT_TRUE(file->path().starts_with(join(folder, ".new-"))) << file->path();
      EXPECT_TRUE(contract::exists(file->path()));
      way.stop(*file);
    }
    EXPECT_EQ(namesStartingWith(folder, ".new-"), std::vector<std::string>{});
    EXPECT_EQ(contract::readFile(destination), "the old bytes");
  }

  // Released: the name is the caller's, to rename later (the publisher's objects, all at once).
  std::string released;
  {
    auto file = fs::NewFile::create(folder, options);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write(std::string_view("later")));
    ASSERT_TRUE(file->keep());
    released = file->release();
  }
  EXPECT_EQ(contract::readFile(released), "later");
  ASSERT_TRUE(fs::renameReplace(released, destination));
  EXPECT_EQ(contract::readFile(destination), "later");
  EXPECT_TRUE(sentinels.intact());
}

TEST(FilesContract, ANewFileTakesOnlyAFreeNameWithinItsBound) {
  ScratchDir scratch;
  std::string folder = join(scratch.path(), "install");
  contract::makeFolder(folder);
  Sentinels sentinels(scratch);
  sentinels.plantAround(join(folder, ".dl-1"));
  // The first three names drawn are taken: by a file, a folder, and a link (or a second file where
  // the system cannot make one), none of which is written to.
  sentinels.plant(join(folder, ".dl-1"));
  contract::makeFolder(join(folder, ".dl-2"));
  sentinels.plant(join(join(folder, ".dl-2"), "inside.txt"));
  std::string target = join(scratch.path(), "target.txt");
  sentinels.plant(target);
  bool linked = contract::makeLink(target, join(folder, ".dl-3"));
  if (!linked) sentinels.plant(join(folder, ".dl-3"));

  CountingDraw counting;
  auto full = fs::NewFile::create(folder, {.name = {.prefix = ".dl-", .attempts = 3, .draw = counting.draw()}});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "create " + join(folder, ".dl-*") + ": no free name after 3 attempts");
  EXPECT_EQ(*counting.drawn, 3u);

  CountingDraw again;
  auto fourth = fs::NewFile::create(folder, {.name = {.prefix = ".dl-", .attempts = 4, .draw = again.draw()}});
  ASSERT_TRUE(fourth) << fourth.error().message();
  EXPECT_EQ(fourth->path(), join(folder, ".dl-4"));
  EXPECT_TRUE(fourth->write(std::string_view("x")));

  // Any other failure is returned at once, naming the first name tried: here, a missing folder.
  CountingDraw missing;
  std::string absent = join(scratch.path(), "absent");
  auto refused = fs::NewFile::create(absent, {.name = {.prefix = ".dl-", .attempts = 10000, .draw = missing.draw()}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(testing::messageMatches(refused.error().message(), "open " + join(absent, ".dl-1") + ": ..."));
  EXPECT_EQ(*missing.drawn, 1u);

  if (linked) contract::removeLink(join(folder, ".dl-3"));
  EXPECT_TRUE(sentinels.intact());
}

TEST(FilesContract, ALockHasOneHolderAtATime) {
  ScratchDir dir;
  std::string path = join(dir.path(), "lock");
  auto first = fs::FileLock::tryAcquire(path);
  ASSERT_TRUE(first && *first) << (first ? "held elsewhere" : first.error().message());
  EXPECT_TRUE(contract::exists(path));  // created on the way
  // Another open of the same file, as a second publisher makes: refused at once, not waited for.
  auto second = fs::FileLock::tryAcquire(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second) << "a second holder";
  first->reset();
  auto third = fs::FileLock::tryAcquire(path);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third) << "released when the holder goes";
}

// What `status` asks: whether a publisher holds the lock, without taking it or making the file.
TEST(FilesContract, ALockIsSeenHeldWithoutBeingTaken) {
  ScratchDir dir;
  std::string path = join(dir.path(), "lock");
  auto missing = fs::FileLock::heldByOther(path);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(*missing) << "no file, no holder";
  EXPECT_FALSE(contract::exists(path)) << "the question made the file";
  auto holder = fs::FileLock::tryAcquire(path);
  ASSERT_TRUE(holder && *holder);
  auto held = fs::FileLock::heldByOther(path);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(*held);
  holder->reset();
  auto free = fs::FileLock::heldByOther(path);
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_FALSE(*free) << "the holder is gone";
  auto after = fs::FileLock::tryAcquire(path);
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after) << "the question kept a lock";
}

}  // namespace
}  // namespace qm
