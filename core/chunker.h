#pragma once
// Content-defined chunking (FastCDC: a gear hash over a fixed table, normalised chunking, the
// minimum skipped before hashing). The cut points depend on the bytes alone, so an edit moves only
// the chunks around it: an unchanged region of a new file cuts into the same chunks as it did in
// the old one, wherever it now lies. The launcher and the publisher cut by this one code; the chunk
// index records the version of these rules, and any change of the table, the masks or the sizes
// below is a new version (kChunkIndexVersion in chunk_index.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace qm::chunking {

inline constexpr std::size_t kMinChunk = std::size_t{16} * 1024;
inline constexpr std::size_t kAverageChunk = std::size_t{64} * 1024;
inline constexpr std::size_t kMaxChunk = std::size_t{256} * 1024;

// The length of the chunk that starts `data`: `data` holds the rest of the input, or at least
// kMaxChunk bytes of it. Never 0 unless `data` is empty; never more than kMaxChunk.
std::size_t cutPoint(std::span<const std::uint8_t> data);

// Cuts a stream fed in pieces of any size. Each chunk goes to the callback as one span, valid only
// during the call; at most kMaxChunk bytes are held between feeds.
class Splitter {
 public:
  using OnChunk = std::function<void(std::span<const char>)>;
  explicit Splitter(OnChunk onChunk);

  void feed(std::span<const char> data);
  // The end of the stream: the bytes still held become the last chunks.
  void finish();

 private:
  void cutWhile(std::size_t keep);

  OnChunk onChunk_;
  std::vector<char> held_;
  std::size_t start_ = 0;  // where the held bytes begin in held_
};

}  // namespace qm::chunking
