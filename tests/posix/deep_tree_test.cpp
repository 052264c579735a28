// A tree deeper than any path allows, made with mkdirat relative to the level above: the walk and
// the removal must hold no call stack per level. They run on a thread with a stack of 256 KiB,
// which a call frame per level of this tree overflows (ASan's larger frames the sooner).

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "contract/contract_support.h"
#include "platform/files.h"

namespace qm {
namespace {

using contract::Sentinels;
using testing::exists;
using testing::ScratchDir;

constexpr int kDepth = 5000;
const std::set<int> kFileDepths = {0, 1, 2500, kDepth - 1};  // levels holding a file "f" beside "d"

std::string fileContent(int level) { return "level " + std::to_string(level); }

// The path of level `level` ("d" folders below the root), relative to the root.
std::string levelPath(int level) {
  std::string out;
  for (int i = 0; i <= level; ++i) out += i == 0 ? "d" : "/d";
  return out;
}

// The removal holds one descriptor per level; the soft limit goes up to the hard one for that.
bool enoughDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kDepth + 64;
}

// Builds the chain "d/d/.../d" below `root`, kDepth levels, with a file at each of kFileDepths.
void makeDeepTree(const std::string& root) {
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int level = 0; level < kDepth; ++level) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << "level " << level;
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0) << "level " << level;
    fd = next;
    if (kFileDepths.contains(level)) {
      int file = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(file, 0);
      std::string bytes = fileContent(level);
      ASSERT_EQ(::write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
      ::close(file);
    }
  }
  ::close(fd);
}

// Removes what is left of the chain without recursion and without full paths (which the depth
// exceeds): down by "d", then back up by "..", emptying each level on the way.
void removeDeepTree(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  int levels = 0;
  for (int next; (next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) >= 0; ++levels) {
    ::close(fd);
    fd = next;
  }
  for (; levels >= 0; --levels) {
    ::unlinkat(fd, "f", 0);
    int up = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    if (up < 0) return;
    fd = up;
    if (levels > 0) ::unlinkat(fd, "d", AT_REMOVEDIR);
  }
  ::close(fd);
  ::rmdir(root.c_str());
}

// Runs `body` on a thread of its own whose stack is kStackBytes.
constexpr std::size_t kStackBytes = 256 * 1024;
void onSmallStack(const std::function<void()>& body) {
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, kStackBytes), 0);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)), 0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attributes);
}

struct DeepTreeCleanup {
  std::string root;
  ~DeepTreeCleanup() { removeDeepTree(root); }
};

TEST(DeepTree, WalkedAndRemovedWithoutAFramePerLevel) {
  if (!enoughDescriptors()) GTEST_SKIP() << "the hard descriptor limit is below one per level of " << kDepth;
  ScratchDir scratch;
  ASSERT_EQ(::mkdir((scratch / "top").c_str(), 0755), 0);
  std::string root = scratch / "top/deep";
  DeepTreeCleanup cleanup{root};
  makeDeepTree(root);
  Sentinels sentinels(scratch);
  sentinels.plantAround(root);

  Result<std::vector<fs::WalkEntry>> walked = fail("not walked");
  onSmallStack([&] { walked = fs::walkTree(root); });
  ASSERT_TRUE(walked) << walked.error().message();
  ASSERT_EQ(walked->size(), kDepth + kFileDepths.size());
  std::size_t folders = 0;
  std::set<std::string> files;
  for (const fs::WalkEntry& e : *walked) {
    EXPECT_FALSE(e.error) << e.path << ": " << e.error->message();
    if (e.kind == fs::Kind::directory) ++folders;
    if (e.kind == fs::Kind::file) files.insert(e.path);
  }
  EXPECT_EQ(folders, static_cast<std::size_t>(kDepth));
  std::set<std::string> expected;
  for (int level : kFileDepths) expected.insert(levelPath(level) + "/f");
  EXPECT_EQ(files, expected);
  // In byte order "d/d" comes before "d/f": the folders first, top down, then the files bottom up.
  EXPECT_EQ(walked->front().path, "d");
  EXPECT_EQ(walked->back().path, levelPath(0) + "/f");
  const fs::WalkEntry& deepestFile = (*walked)[kDepth];
  EXPECT_EQ(deepestFile.path, levelPath(kDepth - 1) + "/f");
  EXPECT_EQ(deepestFile.kind, fs::Kind::file);
  EXPECT_EQ(deepestFile.size, static_cast<std::int64_t>(fileContent(kDepth - 1).size()));

  Status removed = fail("not removed");
  onSmallStack([&] { removed = fs::removeTree(root); });
  EXPECT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(exists(root));
  EXPECT_TRUE(exists(scratch / "top"));
  EXPECT_TRUE(sentinels.intact());
}

}  // namespace
}  // namespace qm
