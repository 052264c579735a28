#pragma once
// How a changed file is built from what the install already holds: which chunks of its index are
// copied from local files, and which byte ranges of its object are fetched. The launcher builds by
// this plan and the publisher costs a release by it, so the report a studio reads before going live
// is what the players will fetch.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/chunk_index.h"

namespace qm::chunking {

// Two runs of missing chunks this close are fetched as one range: a request costs more than this
// many bytes fetched again.
inline constexpr std::int64_t kMergeGap = std::int64_t{256} * 1024;
// At most this many ranges per file; past it the closest runs are merged.
inline constexpr std::size_t kMaxRanges = 256;
// A plan that fetches this share of the file or more (percent) fetches the whole file instead.
inline constexpr std::int64_t kWholeFilePercent = 80;

// Where a chunk's bytes lie in the install: which source file (the caller's numbering) and where.
struct LocalChunk {
  std::size_t source = 0;
  std::int64_t offset = 0;
};

// Finds the chunks of an index among the chunks of local files, as they are read. Every position
// of the index with the chunk's id and length takes the first place it is offered.
class ChunkFinder {
 public:
  explicit ChunkFinder(const ChunkIndex& index);

  void offer(const ChunkId& id, std::uint32_t length, LocalChunk where);
  // True once every chunk of the index has a place: reading more finds nothing new.
  bool complete() const { return missing_ == 0; }
  // For each chunk of the index, in order: where it lies, or nullopt when no source has it.
  const std::vector<std::optional<LocalChunk>>& found() const { return found_; }

 private:
  struct IdHash {
    std::size_t operator()(const ChunkId& id) const;
  };
  const ChunkIndex& index_;
  std::unordered_multimap<ChunkId, std::size_t, IdHash> positions_;
  std::vector<std::optional<LocalChunk>> found_;
  std::size_t missing_ = 0;
};

// One step of writing the new file, in the file's order.
struct PlanStep {
  enum class Kind { copy, fetch };
  Kind kind = Kind::copy;
  std::int64_t offset = 0;  // in the new file, which is also its object
  std::int64_t length = 0;
  std::size_t firstChunk = 0;  // the index's chunks [firstChunk, firstChunk + chunkCount)
  std::size_t chunkCount = 0;
  LocalChunk from;  // copy: where the bytes lie (a copy step is one chunk)
};

struct Plan {
  bool wholeFile = false;  // the ranges would cost as much as the file: fetch it whole, no steps
  std::vector<PlanStep> steps;
  std::int64_t reusedBytes = 0;  // copied from the install
  std::int64_t fetchBytes = 0;   // fetched as ranges (gaps merged into a range included)
  std::size_t ranges = 0;
};

// The plan for `index` given where its chunks were found (ChunkFinder::found). Runs of missing
// chunks closer than kMergeGap merge into one range; past kMaxRanges the closest runs merge until
// kMaxRanges remain; ranges that reach kWholeFilePercent of the file make it a whole-file plan.
Plan planBuild(const ChunkIndex& index, const std::vector<std::optional<LocalChunk>>& found);

}  // namespace qm::chunking
