// Fuzzes the chunk index reader, and the build plan over what it accepts.
//
// The input is an index as served, followed by nothing: whatever parseIndex accepts must be the one
// encoding of what it read (so two different byte strings never stand for one index), its chunks
// must add up to the file, and a plan over it (chunk i found locally when bit i of the id's first
// byte parity says so) must cover the file in order, fetch no more ranges than allowed and never
// read past the chunks it names.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/chunk_index.h"
#include "core/delta_plan.h"

#include "require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::chunking;
  std::span<const char> bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = parseIndex(bytes);
  if (!parsed) return 0;
  const ChunkIndex& index = *parsed;

  std::string again = encodeIndex(index);
  REQUIRE(again.size() == size);
  REQUIRE(std::equal(again.begin(), again.end(), bytes.begin()));
  std::uint64_t total = 0;
  for (const Chunk& chunk : index.chunks) total += chunk.length;
  REQUIRE(total == index.fileSize);
  REQUIRE(static_cast<std::int64_t>(size) <= maxIndexSize(static_cast<std::int64_t>(index.fileSize)));

  ChunkFinder finder(index);
  for (std::size_t i = 0; i < index.chunks.size(); ++i)
    if ((index.chunks[i].id[0] & 1) != 0)
      finder.offer(index.chunks[i].id, index.chunks[i].length, {i, static_cast<std::int64_t>(i)});
  Plan plan = planBuild(index, finder.found());
  if (plan.wholeFile) {
    REQUIRE(plan.steps.empty());
    return 0;
  }
  REQUIRE(plan.ranges <= kMaxRanges);
  std::int64_t at = 0;
  std::size_t chunk = 0;
  std::size_t ranges = 0;
  for (const PlanStep& step : plan.steps) {
    REQUIRE(step.offset == at);
    REQUIRE(step.firstChunk == chunk);
    REQUIRE(step.chunkCount >= 1 && step.firstChunk + step.chunkCount <= index.chunks.size());
    std::int64_t length = 0;
    for (std::size_t k = 0; k < step.chunkCount; ++k) length += index.chunks[step.firstChunk + k].length;
    REQUIRE(step.length == length);
    if (step.kind == PlanStep::Kind::copy) {
      REQUIRE(step.chunkCount == 1);
      REQUIRE(finder.found()[step.firstChunk].has_value());
    } else {
      ++ranges;
    }
    at += step.length;
    chunk += step.chunkCount;
  }
  REQUIRE(at == static_cast<std::int64_t>(index.fileSize));
  REQUIRE(ranges == plan.ranges);
  REQUIRE(plan.fetchBytes * 100 < static_cast<std::int64_t>(index.fileSize) * kWholeFilePercent);
  return 0;
}
