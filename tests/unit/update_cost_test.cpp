// What a release costs with byte ranges, from the chunk indexes alone: the launcher's sources and
// plan, the whole-file fallbacks, and the warnings of a release that scatters its changes.

#include <gtest/gtest.h>

#include <map>

#include "core/chunk_index.h"
#include "core/delta_plan.h"
#include "core/manifest.h"
#include "publisher/rules/update_cost.h"

namespace qm::publish {
namespace {

using chunking::Chunk;
using chunking::ChunkId;
using chunking::ChunkIndex;

constexpr std::uint32_t kChunk = 64 * 1024;
constexpr std::int64_t kIndexBytes = 2000;  // what each index object weighs here

ChunkId idOf(int n) {
  ChunkId id{};
  for (std::size_t i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(n >> (8 * i));
  id[15] = 0x5a;
  return id;
}

// A file of 64 KiB chunks with these ids; its digest (a text of 64 digits) is made from `tag`.
struct File {
  std::string name;
  std::vector<int> ids;
  char tag;
  std::string sha() const { return std::string(64, tag); }
  std::int64_t size() const { return static_cast<std::int64_t>(ids.size()) * kChunk; }
};

std::vector<int> range(int from, int count) {
  std::vector<int> out;
  for (int i = 0; i < count; ++i) out.push_back(from + i);
  return out;
}

// Releases made of files, and the lookups of their indexes (every file here has one unless listed
// in `bare`).
struct Release {
  manifest value;
  std::map<std::string, ChunkIndex> indexes;  // by digest

  Release(std::string version, const std::vector<File>& files, const std::vector<std::string>& bare = {}) {
    value.Version = std::move(version);
    for (const File& f : files) {
      value.Files.push_back({f.name, f.size(), f.sha(), "/updates/objects/x/" + f.sha(), std::nullopt});
      if (std::find(bare.begin(), bare.end(), f.name) != bare.end()) continue;
      ChunkIndex index;
      index.fileSize = static_cast<std::uint64_t>(f.size());
      chunking::digestFromHex(f.sha(), index.fileSha256);
      for (int id : f.ids) index.chunks.push_back({kChunk, idOf(id)});
      indexes[f.sha()] = std::move(index);
    }
  }
  IndexLookup lookup() const {
    return [this](const manifestFile& f) -> std::optional<KnownIndex> {
      auto at = indexes.find(f.SHA256);
      if (at == indexes.end()) return std::nullopt;
      return KnownIndex{&at->second, kIndexBytes};
    };
  }
};

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

TEST(UpdateCost, RangesCostTheChangedChunksAndTheIndex) {
  const File exe{"windows/quillmoth.exe", {9000}, 'e'};
  const Release before("1", {exe, {"windows/a.pck", range(0, 64), 'a'}});
  std::vector<int> edited = range(0, 64);
  edited[30] = 500;  // one chunk in the middle of a 4 MiB pack
  const Release after("2", {exe, {"windows/a.pck", edited, 'b'}});

  UpdateCost cost = updateCost(&before.value, after.value, before.lookup(), after.lookup());
  EXPECT_EQ(cost.files, 1u);
  EXPECT_EQ(cost.bytes, 4 * kMiB);
  EXPECT_EQ(cost.rangedFiles, 1u);
  EXPECT_EQ(cost.rangedBytes, kChunk + kIndexBytes);
  EXPECT_EQ(cost.reusedBytes, 63 * std::int64_t{kChunk});
  EXPECT_TRUE(cost.warnings.empty());

  // Whole files where ranges cannot help, each for its own reason.
  struct Case {
    const char* why;
    const manifest* from;
    IndexLookup fromIndexes;
    IndexLookup toIndexes;
  };
  const Release bareBefore("1", {exe, {"windows/a.pck", range(0, 64), 'a'}}, {"windows/a.pck"});
  const Case cases[] = {
      {"a new player: nothing installed", nullptr, before.lookup(), after.lookup()},
      {"the old release has no index", &bareBefore.value, bareBefore.lookup(), after.lookup()},
      {"the new entry has no index", &before.value, before.lookup(), {}},
      {"no lookups at all (status, releases before indexes)", &before.value, {}, {}},
  };
  for (const Case& c : cases) {
    UpdateCost whole = updateCost(c.from, after.value, c.fromIndexes, c.toIndexes);
    EXPECT_EQ(whole.bytes, c.from == nullptr ? 4 * kMiB + kChunk : 4 * kMiB) << c.why;
    EXPECT_EQ(whole.rangedBytes, whole.bytes) << c.why;
    EXPECT_EQ(whole.rangedFiles, 0u) << c.why;
    EXPECT_TRUE(whole.warnings.empty()) << c.why;
  }
}

TEST(UpdateCost, AnIndexThatIsNotTheEntrysFileCountsAsNone) {
  const Release before("1", {{"windows/a.pck", range(0, 64), 'a'}});
  std::vector<int> edited = range(0, 64);
  edited[3] = 700;
  Release after("2", {{"windows/a.pck", edited, 'b'}});
  after.indexes.begin()->second.fileSize += 1;  // another file's header
  UpdateCost cost = updateCost(&before.value, after.value, before.lookup(), after.lookup());
  EXPECT_EQ(cost.rangedBytes, 4 * kMiB);
  EXPECT_EQ(cost.rangedFiles, 0u);
}

TEST(UpdateCost, SourcesAreTheOldFilesOfThisChangeAndTheLaterOnes) {
  // Content moves between packs. a.pck (first in the change list) may take chunks from the old
  // b.pck, whose replacement comes later; b.pck may not take them from the old a.pck, replaced
  // already by then.
  const Release before("1", {{"windows/a.pck", range(0, 64), 'a'}, {"windows/b.pck", range(100, 64), 'b'}});
  const Release after("2", {{"windows/a.pck", range(100, 64), 'c'}, {"windows/b.pck", range(0, 64), 'd'}});
  UpdateCost cost = updateCost(&before.value, after.value, before.lookup(), after.lookup());
  EXPECT_EQ(cost.files, 2u);
  EXPECT_EQ(cost.rangedFiles, 1u);  // a.pck from the old b.pck
  EXPECT_EQ(cost.reusedBytes, 4 * kMiB);
  EXPECT_EQ(cost.rangedBytes, kIndexBytes + 4 * kMiB);  // b.pck whole
  // An unchanged file is never a source: the launcher leaves it alone.
  const Release kept("2", {{"windows/a.pck", range(100, 64), 'c'}, {"windows/b.pck", range(100, 64), 'b'}});
  UpdateCost fromUnchanged = updateCost(&before.value, kept.value, before.lookup(), kept.lookup());
  EXPECT_EQ(fromUnchanged.files, 1u);
  EXPECT_EQ(fromUnchanged.rangedFiles, 0u);
  EXPECT_EQ(fromUnchanged.rangedBytes, 4 * kMiB);
}

TEST(UpdateCost, WarnsOfAReleaseThatScattersItsChanges) {
  const Release before("1", {{"windows/a.pck", range(0, 64), 'a'}});
  std::vector<int> everyFourth = range(0, 64);
  for (std::size_t i = 2; i < everyFourth.size(); i += 4) everyFourth[i] = 1000 + static_cast<int>(i);
  std::vector<int> reshuffled = range(5000, 64);
  reshuffled[0] = 0;
  std::vector<int> halfNew = range(0, 32);
  for (int id : range(7000, 32)) halfNew.push_back(id);
  struct Case {
    const char* why;
    std::vector<int> ids;
    std::optional<ScatterWarning::Kind> warned;
  } cases[] = {
      // 16 chunks of 64 KiB changed, 192 KiB apart: the gaps merge, the ranges pass 80% of the file,
      // and the whole 4 MiB is fetched for 1 MiB of changes.
      {"one chunk in four changed", everyFourth, ScatterWarning::Kind::scattered},
      // The same size, 63 of 64 chunks new: an export that does not write the same bytes twice.
      {"every chunk but one new at the same size", reshuffled, ScatterWarning::Kind::reshuffled},
      // Half the file new in one run: fetched as one range of what changed.
      {"the second half new", halfNew, std::nullopt},
  };
  for (const Case& c : cases) {
    const Release after("2", {{"windows/a.pck", c.ids, 'b'}});
    UpdateCost cost = updateCost(&before.value, after.value, before.lookup(), after.lookup());
    if (!c.warned) {
      EXPECT_TRUE(cost.warnings.empty()) << c.why;
      continue;
    }
    ASSERT_EQ(cost.warnings.size(), 1u) << c.why;
    const ScatterWarning& w = cost.warnings[0];
    EXPECT_EQ(w.kind, *c.warned) << c.why;
    EXPECT_EQ(w.name, "windows/a.pck") << c.why;
    if (w.kind == ScatterWarning::Kind::scattered) {
      EXPECT_EQ(w.fetchedBytes, 4 * kMiB) << c.why;
      EXPECT_EQ(w.changedBytes, 16 * std::int64_t{kChunk}) << c.why;
    } else {
      EXPECT_EQ(w.changedChunks, 63u) << c.why;
      EXPECT_EQ(w.chunks, 64u) << c.why;
      EXPECT_EQ(w.oldSize, w.newSize) << c.why;
    }
  }
}

TEST(UpdateCost, WhatAPlayerOnThePreviousReleaseDownloads) {
  auto entry = [](std::string name, std::int64_t size, char digit) {
    return manifestFile{std::move(name), size, std::string(64, digit), "/x"};
  };
  manifest before{
      "1", {entry("windows/quillmoth.exe", 10, 'a'), entry("windows/a.pck", 100, 'b'), entry("linux/x", 7, 'c')}};
  manifest after{"2",
                 {entry("windows/quillmoth.exe", 10, 'a'), entry("windows/a.pck", 200, 'd'), entry("b.txt", 5, 'e'),
                  entry("linux/x", 9, 'f')}};
  UpdateCost cost = updateCost(&before, after);
  EXPECT_EQ(cost.files, 2u);  // a.pck changed, b.txt is new; linux/x is not for Windows
  EXPECT_EQ(cost.bytes, 205);
  UpdateCost fresh = updateCost(nullptr, after);
  EXPECT_EQ(fresh.files, 3u);
  EXPECT_EQ(fresh.bytes, 215);
}

}  // namespace
}  // namespace qm::publish
