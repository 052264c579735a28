// Content-defined chunks, their index and the plan that builds a changed file from them. Compiled
// into the native unit tests and the Windows tests alike: the launcher and the publisher must cut
// the same bytes at the same places, so the golden cut points below are checked on both systems.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "core/chunk_index.h"
#include "core/chunker.h"
#include "core/delta_plan.h"
#include "platform/sha256.h"

namespace qm::chunking {
namespace {

// A fixed pseudo-random input: splitmix64 from a seed, eight bytes a word, little-endian.
std::vector<std::uint8_t> pseudoRandom(std::size_t size, std::uint64_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::uint64_t state = seed;
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) bytes[i + k] = static_cast<std::uint8_t>(z >> (8 * k));
  }
  return bytes;
}

std::vector<std::size_t> cutAll(std::span<const std::uint8_t> data) {
  std::vector<std::size_t> lengths;
  for (std::size_t pos = 0; pos < data.size();) {
    std::size_t length = cutPoint(data.subspan(pos));
    lengths.push_back(length);
    pos += length;
  }
  return lengths;
}

std::span<const char> asChars(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string sha256Of(std::span<const char> bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hexDigest();
}

// The index of `bytes` as the publisher makes it.
ChunkIndex indexOf(const std::vector<std::uint8_t>& bytes) {
  ChunkIndex index;
  index.fileSize = bytes.size();
  digestFromHex(sha256Of(asChars(bytes)), index.fileSha256);
  Splitter splitter([&](std::span<const char> chunk) {
    index.chunks.push_back({static_cast<std::uint32_t>(chunk.size()), chunkIdFromHex(sha256Of(chunk))});
  });
  splitter.feed(asChars(bytes));
  splitter.finish();
  return index;
}

// Changing any of these is a new index version: the golden figures pin the gear table, the masks
// and the sizes together.
TEST(Chunker, GoldenCutPoints) {
  const std::vector<std::size_t> random = {
      81831, 78990, 68378, 71802, 75149, 112773, 68897, 66772, 72959, 71125, 81001, 66515, 126458, 81950, 77694,
      67635, 75927, 47167, 70335, 82768, 16531,  74573, 89248, 95761, 71924, 91814, 69171, 94144,  72491, 99989,
      88984, 91528, 67156, 72097, 66514, 45665,  76186, 72225, 31029, 73029, 70369, 67826, 1348};
  EXPECT_EQ(cutAll(pseudoRandom(std::size_t{3} << 20, 2026)), random);
  // A run of one byte value never meets the mask: every chunk is as long as allowed.
  EXPECT_EQ(cutAll(std::vector<std::uint8_t>(std::size_t{1} << 20, 0)),
            (std::vector<std::size_t>{kMaxChunk, kMaxChunk, kMaxChunk, kMaxChunk}));
  // Inputs no longer than the minimum are one chunk; nothing is no chunk.
  EXPECT_EQ(cutAll(pseudoRandom(kMinChunk, 1)), std::vector<std::size_t>{kMinChunk});
  EXPECT_EQ(cutAll(pseudoRandom(5, 1)), std::vector<std::size_t>{5});
  EXPECT_EQ(cutPoint({}), 0u);
}

TEST(Chunker, EveryChunkButTheLastLiesWithinTheSizes) {
  auto lengths = cutAll(pseudoRandom(std::size_t{8} << 20, 7));
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
    EXPECT_GE(lengths[i], kMinChunk) << i;
    EXPECT_LE(lengths[i], kMaxChunk) << i;
  }
  EXPECT_EQ(std::accumulate(lengths.begin(), lengths.end(), std::size_t{0}), std::size_t{8} << 20);
}

// What makes chunks worth indexing: an edit moves only the chunks around it, even when it shifts
// every byte after it.
TEST(Chunker, AnEditChangesOnlyTheChunksAroundIt) {
  auto before = pseudoRandom(std::size_t{6} << 20, 11);
  struct Case {
    const char* why;
    std::vector<std::uint8_t> after;
  };
  std::vector<Case> cases;
  {
    auto edited = before;
    for (std::size_t i = 0; i < 37; ++i) edited[(std::size_t{3} << 20) + i] ^= 0x5A;
    cases.push_back({"37 bytes changed in place", edited});
  }
  {
    auto inserted = before;
    auto extra = pseudoRandom(100000, 99);
    inserted.insert(inserted.begin() + (std::size_t{3} << 20), extra.begin(), extra.end());
    cases.push_back({"100,000 bytes inserted: everything after shifts", inserted});
  }
  {
    auto removed = before;
    removed.erase(removed.begin() + (std::size_t{2} << 20), removed.begin() + (std::size_t{2} << 20) + 5000);
    cases.push_back({"5,000 bytes removed", removed});
  }
  ChunkIndex old = indexOf(before);
  for (const Case& c : cases) {
    ChunkIndex now = indexOf(c.after);
    ChunkFinder finder(now);
    for (const Chunk& chunk : old.chunks) finder.offer(chunk.id, chunk.length, {});
    std::int64_t missing = 0;
    for (std::size_t i = 0; i < now.chunks.size(); ++i)
      if (!finder.found()[i]) missing += now.chunks[i].length;
    // The chunk an edit falls in, and at most the next few while the cut points find their way back.
    EXPECT_LT(missing, std::int64_t{4} * static_cast<std::int64_t>(kMaxChunk) + 100000) << c.why;
    EXPECT_GT(missing, 0) << c.why;
  }
}

TEST(Splitter, CutsTheSameWhateverThePiecesItIsFed) {
  auto bytes = pseudoRandom(std::size_t{2} << 20, 5);
  auto expected = cutAll(bytes);
  for (std::size_t piece :
       {std::size_t{1}, std::size_t{7}, std::size_t{32} << 10, kMaxChunk, std::size_t{1} << 20, bytes.size()}) {
    if (piece == 1) {
      // Byte by byte over the first 300 KiB only: the sanitisers make the whole input slow.
      std::vector<std::uint8_t> head(bytes.begin(), bytes.begin() + 300 * 1024);
      std::vector<std::size_t> lengths;
      Splitter splitter([&](std::span<const char> chunk) { lengths.push_back(chunk.size()); });
      for (std::uint8_t b : head) splitter.feed({reinterpret_cast<const char*>(&b), 1});
      splitter.finish();
      EXPECT_EQ(lengths, cutAll(head));
      continue;
    }
    std::vector<std::size_t> lengths;
    std::string joined;
    Splitter splitter([&](std::span<const char> chunk) {
      lengths.push_back(chunk.size());
      joined.append(chunk.data(), chunk.size());
    });
    for (std::size_t pos = 0; pos < bytes.size(); pos += piece)
      splitter.feed(asChars(bytes).subspan(pos, std::min(piece, bytes.size() - pos)));
    splitter.finish();
    EXPECT_EQ(lengths, expected) << "pieces of " << piece;
    EXPECT_EQ(joined, std::string(asChars(bytes).begin(), asChars(bytes).end())) << "pieces of " << piece;
  }
}

TEST(ChunkIndex, GoldenBytesAndRoundTrip) {
  auto bytes = pseudoRandom(std::size_t{1} << 20, 2026);
  ChunkIndex index = indexOf(bytes);
  std::string encoded = encodeIndex(index);
  ASSERT_EQ(encoded.size(), kIndexHeaderSize + kIndexEntrySize * index.chunks.size());
  EXPECT_EQ(sha256Of(encoded), "02d0399c166ea07a56a682259d191b7213a861346981bb1fab2e6642569d77ff");
  auto parsed = parseIndex(encoded);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->fileSize, index.fileSize);
  EXPECT_EQ(parsed->fileSha256, index.fileSha256);
  ASSERT_EQ(parsed->chunks.size(), index.chunks.size());
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    EXPECT_EQ(parsed->chunks[i].length, index.chunks[i].length);
    EXPECT_EQ(parsed->chunks[i].id, index.chunks[i].id);
  }
  // An empty file has an index of no chunks.
  auto empty = parseIndex(encodeIndex(ChunkIndex{}));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->chunks.empty());
  // No file needs a bigger index than maxIndexSize says.
  EXPECT_LE(static_cast<std::int64_t>(encoded.size()), maxIndexSize(static_cast<std::int64_t>(bytes.size())));
  EXPECT_EQ(maxIndexSize(0), static_cast<std::int64_t>(kIndexHeaderSize + kIndexEntrySize));
}

void putU32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

TEST(ChunkIndex, RefusesWhatIsNotAnIndexOfThisVersion) {
  ChunkIndex three;
  three.fileSize = 2 * kMinChunk + 10;
  three.chunks = {{static_cast<std::uint32_t>(kMinChunk), {}}, {static_cast<std::uint32_t>(kMinChunk), {}}, {10, {}}};
  const std::string good = encodeIndex(three);
  ASSERT_TRUE(parseIndex(good));
  const std::size_t firstLength = kIndexHeaderSize;
  struct Case {
    const char* why;
    std::string bytes;
    std::string error;
  };
  auto with = [&](auto change) {
    std::string bytes = good;
    change(bytes);
    return bytes;
  };
  const Case cases[] = {
      {"empty", "", "not a chunk index"},
      {"a header cut short", good.substr(0, kIndexHeaderSize - 1), "not a chunk index"},
      {"another magic", with([](std::string& b) { b[0] = 'X'; }), "not a chunk index"},
      {"a later version", with([](std::string& b) { putU32(b, 4, 2); }), "chunk index version 2"},
      {"another chunker's average", with([](std::string& b) { putU32(b, 12, 32768); }),
       "chunk index: chunk sizes of another chunker"},
      {"an entry cut short", good.substr(0, good.size() - 1), "chunk index: 127 bytes do not hold 3 chunks"},
      {"an entry too many", good + std::string(kIndexEntrySize, '\0'), "chunk index: 148 bytes do not hold 3 chunks"},
      {"a chunk of no bytes", with([&](std::string& b) { putU32(b, firstLength, 0); }),
       "chunk index: chunk 0 is 0 bytes long"},
      {"a chunk below the minimum before the last",
       with([&](std::string& b) { putU32(b, firstLength + kIndexEntrySize, 100); }),
       "chunk index: chunk 1 is 100 bytes long"},
      {"a chunk past the maximum", with([&](std::string& b) { putU32(b, firstLength + 2 * kIndexEntrySize, 300000); }),
       "chunk index: chunk 2 is 300000 bytes long"},
      {"lengths that do not add up to the file",
       with([&](std::string& b) { putU32(b, firstLength + 2 * kIndexEntrySize, 11); }),
       "chunk index: the chunks add up to 32779 bytes, not the file's 32778"},
  };
  for (const Case& c : cases) {
    auto parsed = parseIndex(c.bytes);
    ASSERT_FALSE(parsed) << c.why;
    EXPECT_EQ(parsed.error().message(), c.error) << c.why;
  }
}

// An index of `lengths`, chunk i having the id {i}: the plan only looks at lengths and ids.
ChunkIndex indexOfLengths(const std::vector<std::uint32_t>& lengths) {
  ChunkIndex index;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    Chunk chunk{lengths[i], {}};
    chunk.id[0] = static_cast<std::uint8_t>(i);
    chunk.id[1] = static_cast<std::uint8_t>(i >> 8);
    index.chunks.push_back(chunk);
    index.fileSize += lengths[i];
  }
  return index;
}

// The plan's shape as text: "c" a copied chunk, "f<n>" a fetched range of n chunks.
std::string shape(const Plan& plan) {
  if (plan.wholeFile) return "whole";
  std::string out;
  for (const PlanStep& step : plan.steps)
    out += step.kind == PlanStep::Kind::copy ? std::string("c") : "f" + std::to_string(step.chunkCount);
  return out;
}

TEST(PlanBuild, Table) {
  constexpr std::uint32_t k64 = 64 * 1024;
  constexpr std::uint32_t k256 = 256 * 1024;
  struct Case {
    const char* why;
    std::vector<std::uint32_t> lengths;
    std::string have;  // '1': the install has chunk i
    std::string shape;
    std::int64_t fetch;
    std::size_t ranges;
  };
  const Case cases[] = {
      {"everything local: no request at all", std::vector<std::uint32_t>(10, k64), "1111111111", "cccccccccc", 0, 0},
      {"one missing chunk in the middle", std::vector<std::uint32_t>(10, k64), "1111011111", "ccccf1ccccc", k64, 1},
      {"two runs 256 KiB apart merge into one range", std::vector<std::uint32_t>(12, k64), "101111011111", "cf6ccccc",
       6 * k64, 1},
      {"two runs more than 256 KiB apart stay two", std::vector<std::uint32_t>(12, k64), "101111101111",
       "cf1cccccf1cccc", 2 * k64, 2},
      {"a gap of one large chunk is fetched with its neighbours",
       {k64, k64, k256, k64, k64, k64, k64, k64, k64, k64, k64, k64},
       "101011111111",
       "cf3cccccccc",
       2 * k64 + k256,
       1},
      {"the first and the last chunk missing", std::vector<std::uint32_t>(12, k64), "011111111110", "f1ccccccccccf1",
       2 * k64, 2},
      {"79% missing is still ranges", std::vector<std::uint32_t>(100, k64), std::string(21, '1') + std::string(79, '0'),
       std::string(21, 'c') + "f79", 79 * std::int64_t{k64}, 1},
      {"80% missing fetches the whole file", std::vector<std::uint32_t>(100, k64),
       std::string(20, '1') + std::string(80, '0'), "whole", 100 * std::int64_t{k64}, 0},
      {"an empty file is fetched whole", {}, "", "whole", 0, 0},
  };
  for (const Case& c : cases) {
    ChunkIndex index = indexOfLengths(c.lengths);
    std::vector<std::optional<LocalChunk>> found(c.lengths.size());
    for (std::size_t i = 0; i < c.have.size(); ++i)
      if (c.have[i] == '1') found[i] = LocalChunk{0, static_cast<std::int64_t>(i) * 1000};
    Plan plan = planBuild(index, found);
    EXPECT_EQ(shape(plan), c.shape) << c.why;
    EXPECT_EQ(plan.fetchBytes, c.fetch) << c.why;
    EXPECT_EQ(plan.ranges, c.ranges) << c.why;
    if (!plan.wholeFile) {
      EXPECT_EQ(plan.reusedBytes + plan.fetchBytes, static_cast<std::int64_t>(index.fileSize)) << c.why;
      // Steps cover the file in order without gaps, and each copy names where its chunk lies.
      std::int64_t at = 0;
      for (const PlanStep& step : plan.steps) {
        EXPECT_EQ(step.offset, at) << c.why;
        at += step.length;
        if (step.kind == PlanStep::Kind::copy) {
          EXPECT_EQ(step.from.offset, found[step.firstChunk]->offset) << c.why;
        }
      }
      EXPECT_EQ(at, static_cast<std::int64_t>(index.fileSize)) << c.why;
    }
  }
}

TEST(PlanBuild, NeverMoreThanTheMostRangesClosingTheSmallestGapsFirst) {
  // 400 missing chunks, each between runs of local chunks too long to merge: the smallest gaps (the
  // ones of 5 chunks, every other one) close first.
  std::vector<std::uint32_t> lengths;
  std::string have;
  for (int run = 0; run < 400; ++run) {
    lengths.push_back(64 * 1024);
    have += '0';
    int gap = run % 2 == 0 ? 5 : 9;
    for (int k = 0; k < gap; ++k) {
      lengths.push_back(64 * 1024);
      have += '1';
    }
  }
  ChunkIndex index = indexOfLengths(lengths);
  std::vector<std::optional<LocalChunk>> found(lengths.size());
  for (std::size_t i = 0; i < have.size(); ++i)
    if (have[i] == '1') found[i] = LocalChunk{};
  Plan plan = planBuild(index, found);
  ASSERT_FALSE(plan.wholeFile);
  EXPECT_EQ(plan.ranges, kMaxRanges);
  // 144 gaps of 5 chunks closed (the first 144 of the 200 such gaps), each fetching its 5 chunks.
  EXPECT_EQ(plan.fetchBytes, (400 + 144 * 5) * std::int64_t{64 * 1024});
  std::size_t fetchSteps = 0;
  for (const PlanStep& step : plan.steps) fetchSteps += step.kind == PlanStep::Kind::fetch ? 1 : 0;
  EXPECT_EQ(fetchSteps, kMaxRanges);
}

TEST(ChunkFinder, TakesTheFirstPlaceOfferedForEveryPositionOfAnId) {
  // Chunks 0 and 2 are the same bytes (one id, one length); chunk 1 shares its id with nothing.
  ChunkIndex index = indexOfLengths({100, 200, 100});
  index.chunks[2].id = index.chunks[0].id;
  ChunkFinder finder(index);
  finder.offer(index.chunks[1].id, 999, {7, 0});  // the right id with another length is not it
  EXPECT_FALSE(finder.found()[1]);
  finder.offer(index.chunks[0].id, 100, {1, 50});
  finder.offer(index.chunks[0].id, 100, {2, 60});  // a later place changes nothing
  EXPECT_FALSE(finder.complete());
  finder.offer(index.chunks[1].id, 200, {3, 70});
  EXPECT_TRUE(finder.complete());
  ASSERT_TRUE(finder.found()[0] && finder.found()[1] && finder.found()[2]);
  EXPECT_EQ(finder.found()[0]->source, 1u);
  EXPECT_EQ(finder.found()[0]->offset, 50);
  EXPECT_EQ(finder.found()[2]->source, 1u);
  EXPECT_EQ(finder.found()[1]->source, 3u);
}

}  // namespace
}  // namespace qm::chunking
