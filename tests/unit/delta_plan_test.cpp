// The plan that builds a changed file from the chunks it already holds and ranges it fetches.
// Compiled into the native unit tests and the Windows tests alike.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/chunk_index.h"
#include "core/delta_plan.h"

namespace qm::chunking {
namespace {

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
