// Content-defined chunks. Compiled into the native unit tests and the Windows tests alike: the
// launcher and the publisher must cut the same bytes at the same places, so the golden cut points
// below are checked on both systems.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "core/chunk_index.h"
#include "core/chunker.h"
#include "core/delta_plan.h"
#include "support/chunk_data.h"

namespace qm::chunking {
namespace {

std::vector<std::size_t> cutAll(std::span<const std::uint8_t> data) {
  std::vector<std::size_t> lengths;
  for (std::size_t pos = 0; pos < data.size();) {
    std::size_t length = cutPoint(data.subspan(pos));
    lengths.push_back(length);
    pos += length;
  }
  return lengths;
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

}  // namespace
}  // namespace qm::chunking
