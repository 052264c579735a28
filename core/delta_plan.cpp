#include "core/delta_plan.h"

#include <algorithm>
#include <cstring>

namespace qm::chunking {

std::size_t ChunkFinder::IdHash::operator()(const ChunkId& id) const {
  // The id is a digest already: any eight of its bytes are as good a hash as any.
  std::uint64_t word = 0;
  std::memcpy(&word, id.data(), sizeof word);
  return static_cast<std::size_t>(word);
}

ChunkFinder::ChunkFinder(const ChunkIndex& index) : index_(index), found_(index.chunks.size()) {
  positions_.reserve(index.chunks.size());
  for (std::size_t i = 0; i < index.chunks.size(); ++i) positions_.emplace(index.chunks[i].id, i);
  missing_ = index.chunks.size();
}

void ChunkFinder::offer(const ChunkId& id, std::uint32_t length, LocalChunk where) {
  auto [first, last] = positions_.equal_range(id);
  for (auto it = first; it != last;) {
    if (index_.chunks[it->second].length != length) {
      ++it;
      continue;
    }
    found_[it->second] = where;
    --missing_;
    it = positions_.erase(it);
  }
}

namespace {

struct Run {
  std::size_t firstChunk;
  std::size_t endChunk;  // one past the last
  std::int64_t offset;
  std::int64_t end;  // byte offset one past the last
};

}  // namespace

Plan planBuild(const ChunkIndex& index, const std::vector<std::optional<LocalChunk>>& found) {
  const std::size_t count = index.chunks.size();
  std::vector<std::int64_t> offsets(count + 1, 0);
  for (std::size_t i = 0; i < count; ++i) offsets[i + 1] = offsets[i] + index.chunks[i].length;
  const std::int64_t size = offsets[count];

  // Runs of missing chunks, each merged with the one before when the bytes between are few.
  std::vector<Run> runs;
  for (std::size_t i = 0; i < count; ++i) {
    if (found[i]) continue;
    // A chunk right after the run has a gap of nothing.
    if (!runs.empty() && offsets[i] - runs.back().end <= kMergeGap) {
      runs.back().endChunk = i + 1;
      runs.back().end = offsets[i + 1];
    } else {
      runs.push_back({i, i + 1, offsets[i], offsets[i + 1]});
    }
  }

  // Too many ranges: close the smallest gaps (the earlier one first among equals) until few enough
  // remain.
  if (runs.size() > kMaxRanges) {
    std::vector<std::size_t> gaps(runs.size() - 1);  // gap g lies between runs g and g + 1
    for (std::size_t g = 0; g < gaps.size(); ++g) gaps[g] = g;
    std::stable_sort(gaps.begin(), gaps.end(), [&](std::size_t a, std::size_t b) {
      return runs[a + 1].offset - runs[a].end < runs[b + 1].offset - runs[b].end;
    });
    std::vector<bool> close(gaps.size(), false);
    for (std::size_t k = 0; k < runs.size() - kMaxRanges; ++k) close[gaps[k]] = true;
    std::vector<Run> merged{runs.front()};
    for (std::size_t r = 1; r < runs.size(); ++r) {
      if (close[r - 1]) {
        merged.back().endChunk = runs[r].endChunk;
        merged.back().end = runs[r].end;
      } else {
        merged.push_back(runs[r]);
      }
    }
    runs = std::move(merged);
  }

  Plan plan;
  for (const Run& run : runs) plan.fetchBytes += run.end - run.offset;
  if (plan.fetchBytes * 100 >= size * kWholeFilePercent) {
    plan.wholeFile = true;
    plan.fetchBytes = size;
    return plan;
  }
  plan.ranges = runs.size();
  plan.reusedBytes = size - plan.fetchBytes;

  std::size_t next = 0;  // the next run
  for (std::size_t i = 0; i < count;) {
    if (next < runs.size() && runs[next].firstChunk == i) {
      const Run& run = runs[next++];
      plan.steps.push_back(
          {PlanStep::Kind::fetch, run.offset, run.end - run.offset, run.firstChunk, run.endChunk - run.firstChunk, {}});
      i = run.endChunk;
      continue;
    }
    plan.steps.push_back({PlanStep::Kind::copy, offsets[i], index.chunks[i].length, i, 1, *found[i]});
    ++i;
  }
  return plan;
}

}  // namespace qm::chunking
