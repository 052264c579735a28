// A tree as deep as Wine can name (its Unix path about 4,096 bytes) and deeper: measuring, the link
// search and the removal must hold no call stack per level, and past what Wine can name the
// identity checks refuse, which leaves everything in place. The trees are made and cleaned up
// through the Linux kernel (a Windows program under Wine is a Linux process), relative to the
// level above, never by full path. (The POSIX cases show the stack at a depth Wine cannot reach.)

#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "contract/contract_support.h"
#include "launcher/uninstall/footprint.h"
#include "platform/files.h"
#include "windows/test_support.h"

namespace qm {
namespace {

using contract::Sentinels;
using testing::exists;
using testing::ScratchDir;
using testing::underWine;
using testing::wide;

// --- The Linux kernel, reached directly --------------------------------------------------------

// Windows' long has 32 bits; the kernel's words have 64.
using Word = long long;
constexpr Word kOpenAt = 257, kMkdirAt = 258, kUnlinkAt = 263, kSymlinkAt = 266, kClose = 3, kWrite = 1;
constexpr Word kAtFdCwd = -100, kAtRemoveDir = 0x200;
constexpr Word kReadOnly = 0, kWriteOnly = 1, kCreate = 0100, kExclusive = 0200, kDirectory = 0200000,
               kNoFollow = 0400000, kCloseOnExec = 02000000;

Word linuxCall(Word number, Word a, Word b = 0, Word c = 0, Word d = 0) {
  Word result = 0;
  asm volatile("mov %5, %%r10\n\tsyscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(d)
               : "rcx", "r10", "r11", "memory");
  return result;
}
Word arg(const char* text) { return reinterpret_cast<Word>(text); }
Word openFolder(Word at, const char* name) {
  return linuxCall(kOpenAt, at, arg(name), kReadOnly | kDirectory | kNoFollow | kCloseOnExec);
}

std::string unixPathOf(const std::string& path) {
  using UnixNameOf = char*(CDECL*)(LPCWSTR);
  auto lookup = reinterpret_cast<UnixNameOf>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  if (lookup == nullptr) return {};
  char* name = lookup(wide(path).c_str());
  if (name == nullptr) return {};
  std::string out(name);
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

// --- The tree: a chain of kName folders below the root, a file "f" beside it at some levels ----

// Wine names an entry by walking up its Unix path (a look-up per level, each as long as the path),
// for every check of every entry: with names of 15 bytes the tree reaches Wine's 4,096 bytes of
// path in about 250 levels and the cases take seconds, where one-byte names take many minutes.
constexpr const char* kName = "ddddddddddddddd";
constexpr int kNameBytes = 15;

std::string fileContent(int level) { return "level " + std::to_string(level); }

void makeDeepTree(const std::string& unixRoot, int depth, const std::set<int>& fileLevels) {
  ASSERT_EQ(linuxCall(kMkdirAt, kAtFdCwd, arg(unixRoot.c_str()), 0755), 0);
  Word fd = openFolder(kAtFdCwd, unixRoot.c_str());
  ASSERT_GE(fd, 0);
  for (int level = 0; level < depth; ++level) {
    ASSERT_EQ(linuxCall(kMkdirAt, fd, arg(kName), 0755), 0) << "level " << level;
    Word next = openFolder(fd, kName);
    linuxCall(kClose, fd);
    ASSERT_GE(next, 0) << "level " << level;
    fd = next;
    if (fileLevels.contains(level)) {
      Word file = linuxCall(kOpenAt, fd, arg("f"), kWriteOnly | kCreate | kExclusive | kCloseOnExec, 0644);
      ASSERT_GE(file, 0);
      std::string bytes = fileContent(level);
      linuxCall(kWrite, file, arg(bytes.data()), static_cast<Word>(bytes.size()));
      linuxCall(kClose, file);
    }
  }
  linuxCall(kClose, fd);
}

// The levels of the chain still there, and whether the deepest holds "f" (and "link").
struct Left {
  int levels = 0;
  bool bottomFile = false;
};
Left whatIsLeft(const std::string& unixRoot) {
  Left left;
  Word fd = openFolder(kAtFdCwd, unixRoot.c_str());
  if (fd < 0) return left;
  for (Word next; (next = openFolder(fd, kName)) >= 0; ++left.levels) {
    linuxCall(kClose, fd);
    fd = next;
  }
  Word file = linuxCall(kOpenAt, fd, arg("f"), kReadOnly | kNoFollow | kCloseOnExec);
  left.bottomFile = file >= 0;
  if (file >= 0) linuxCall(kClose, file);
  linuxCall(kClose, fd);
  return left;
}

// Removes what is left of the chain without recursion and without full paths: down the chain, then
// back up by "..", emptying each level on the way.
void removeDeepTree(const std::string& unixRoot) {
  Word fd = openFolder(kAtFdCwd, unixRoot.c_str());
  if (fd < 0) return;
  int levels = 0;
  for (Word next; (next = openFolder(fd, kName)) >= 0; ++levels) {
    linuxCall(kClose, fd);
    fd = next;
  }
  for (; levels >= 0; --levels) {
    linuxCall(kUnlinkAt, fd, arg("f"), 0);
    linuxCall(kUnlinkAt, fd, arg("link"), 0);
    Word up = linuxCall(kOpenAt, fd, arg(".."), kReadOnly | kDirectory | kCloseOnExec);
    linuxCall(kClose, fd);
    if (up < 0) return;
    fd = up;
    if (levels > 0) linuxCall(kUnlinkAt, fd, arg(kName), kAtRemoveDir);
  }
  linuxCall(kClose, fd);
  linuxCall(kUnlinkAt, kAtFdCwd, arg(unixRoot.c_str()), kAtRemoveDir);
}

struct DeepTreeCleanup {
  std::string unixRoot;
  ~DeepTreeCleanup() {
    if (!unixRoot.empty()) removeDeepTree(unixRoot);
  }
};

// Plants the Unix link "link" to `target` in the deepest level.
bool linkAtBottom(const std::string& unixRoot, const std::string& target) {
  Word fd = openFolder(kAtFdCwd, unixRoot.c_str());
  if (fd < 0) return false;
  for (Word next; (next = openFolder(fd, kName)) >= 0;) {
    linuxCall(kClose, fd);
    fd = next;
  }
  bool made = linuxCall(kSymlinkAt, arg(target.c_str()), fd, arg("link")) == 0;
  linuxCall(kClose, fd);
  return made;
}
bool unlinkAtBottom(const std::string& unixRoot) {
  Word fd = openFolder(kAtFdCwd, unixRoot.c_str());
  if (fd < 0) return false;
  for (Word next; (next = openFolder(fd, kName)) >= 0;) {
    linuxCall(kClose, fd);
    fd = next;
  }
  bool removed = linuxCall(kUnlinkAt, fd, arg("link"), 0) == 0;
  linuxCall(kClose, fd);
  return removed;
}

// The deepest chain whose deepest file's Unix path stays within what Wine can name, with room.
int depthWithin(const std::string& unixRoot) { return static_cast<int>((4000 - unixRoot.size()) / (kNameBytes + 1)); }

TEST(DeepTree, MeasuredSearchedForLinksAndRemoved) {
  if (!underWine()) GTEST_SKIP() << "the tree is made through the Linux kernel, which only Wine offers";
  ScratchDir scratch;
  contract::makeFolder(scratch / "top");
  contract::makeFolder(scratch / "elsewhere");
  std::string root = scratch / "top\\deep";
  std::string unixRoot = unixPathOf(root);
  ASSERT_FALSE(unixRoot.empty());
  const int depth = depthWithin(unixRoot);
  ASSERT_GT(depth, 200) << unixRoot;
  const std::set<int> fileLevels = {0, 1, depth / 2, depth - 1};
  DeepTreeCleanup cleanup{unixRoot};
  makeDeepTree(unixRoot, depth, fileLevels);
  Sentinels sentinels(scratch);
  sentinels.plantAround(root);
  sentinels.plant(scratch / "elsewhere\\keep.txt");
  std::int64_t bytes = 0;
  for (int level : fileLevels) bytes += static_cast<std::int64_t>(fileContent(level).size());

  {
    measurement m = measure(root);
    EXPECT_TRUE(m.present);
    EXPECT_EQ(m.files, fileLevels.size());
    EXPECT_EQ(m.bytes, bytes);
    Result<std::optional<fs::Pinned>> pinned = fs::Pinned::open(root);
    ASSERT_TRUE(pinned && *pinned);
    EXPECT_FALSE((*pinned)->holdsLink());
  }

  // A Unix link to a folder at the bottom: found, counted as a file of its own, and never removed
  // together with what it points to, so every level above it stays.
  ASSERT_TRUE(linkAtBottom(unixRoot, unixPathOf(scratch / "elsewhere")));
  {
    EXPECT_EQ(measure(root).files, fileLevels.size() + 1);
    Result<std::optional<fs::Pinned>> pinned = fs::Pinned::open(root);
    ASSERT_TRUE(pinned && *pinned);
    EXPECT_TRUE((*pinned)->holdsLink());
    Status removed = fs::removeTree(root);
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().message().find("\\link: a link this system can only delete"), std::string::npos)
        << removed.error().message();
  }
  Left left = whatIsLeft(unixRoot);
  EXPECT_EQ(left.levels, depth);
  EXPECT_FALSE(left.bottomFile);  // the deepest level's file went; the link keeps its folder
  EXPECT_TRUE(sentinels.intact());

  ASSERT_TRUE(unlinkAtBottom(unixRoot));
  {
    Result<std::optional<fs::Pinned>> pinned = fs::Pinned::open(root);
    ASSERT_TRUE(pinned && *pinned);
    Status removed = (*pinned)->removeTree();
    EXPECT_TRUE(removed) << removed.error().message();
  }
  EXPECT_FALSE(exists(root));
  EXPECT_TRUE(exists(scratch / "top"));
  EXPECT_TRUE(sentinels.intact());
}

TEST(DeepTree, PastWhatWineCanNameLeftInPlace) {
  if (!underWine()) GTEST_SKIP() << "the tree is made through the Linux kernel, which only Wine offers";
  ScratchDir scratch;
  contract::makeFolder(scratch / "top");
  std::string root = scratch / "top\\deep";
  std::string unixRoot = unixPathOf(root);
  ASSERT_FALSE(unixRoot.empty());
  // Its deepest levels lie past 4,096 bytes of Unix path: Wine cannot say where they are.
  const int depth = depthWithin(unixRoot) + 20;
  DeepTreeCleanup cleanup{unixRoot};
  makeDeepTree(unixRoot, depth, {0, depth - 1});
  Sentinels sentinels(scratch);
  sentinels.plantAround(root);

  {
    Status removed = fs::removeTree(root);
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().message().find("left in place"), std::string::npos) << removed.error().message();
  }
  Left left = whatIsLeft(unixRoot);
  EXPECT_EQ(left.levels, depth);
  EXPECT_TRUE(left.bottomFile);
  EXPECT_TRUE(sentinels.intact());
}

}  // namespace
}  // namespace qm
