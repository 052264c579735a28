#pragma once
// Fixed inputs for the chunking tests (compiled into the native unit tests and the Windows tests
// alike): pseudo-random bytes and the index the publisher makes of them.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/chunk_index.h"
#include "core/chunker.h"
#include "platform/sha256.h"

namespace qm::chunking {

// A fixed pseudo-random input: splitmix64 from a seed, eight bytes a word, little-endian.
inline std::vector<std::uint8_t> pseudoRandom(std::size_t size, std::uint64_t seed) {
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

inline std::span<const char> asChars(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline std::string sha256Of(std::span<const char> bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hexDigest();
}

// The index of `bytes` as the publisher makes it.
inline ChunkIndex indexOf(const std::vector<std::uint8_t>& bytes) {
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
}  // namespace qm::chunking
