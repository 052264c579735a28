#pragma once
// The chunk index of one release file: the lengths of its content-defined chunks (chunker.h) in
// order, and the first 16 bytes of each chunk's SHA-256. It is published as an object of its own
// and named by the file's manifest entry ("chunks"), so a launcher that has most of a changed file
// already fetches only the chunks it lacks, as byte ranges of the file's own object.
//
// Layout (integers little-endian), kIndexHeaderSize bytes of header, then 20 bytes per chunk:
//   "QMCI"                  magic
//   u32 version             kChunkIndexVersion
//   u32 min, avg, max       the chunker's sizes, as that version fixes them
//   u64 file size           binds the index to its file
//   32 bytes                the file's SHA-256
//   u64 chunk count
//   count × { u32 length, 16 bytes id }

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::chunking {

inline constexpr std::uint32_t kChunkIndexVersion = 1;
inline constexpr std::size_t kIndexHeaderSize = 68;
inline constexpr std::size_t kIndexEntrySize = 20;

// The first 16 bytes of a chunk's SHA-256.
using ChunkId = std::array<std::uint8_t, 16>;

struct Chunk {
  std::uint32_t length = 0;
  ChunkId id{};
};

struct ChunkIndex {
  std::uint64_t fileSize = 0;
  std::array<std::uint8_t, 32> fileSha256{};
  std::vector<Chunk> chunks;
};

// The id of a chunk from its SHA-256 in hex (64 lower-case digits, as Sha256::hexDigest gives it).
ChunkId chunkIdFromHex(std::string_view sha256Hex);
// 64 lower-case hex digits to 32 bytes; false when `hex` is not such a text.
bool digestFromHex(std::string_view hex, std::array<std::uint8_t, 32>& out);

// The largest index a file of `fileSize` bytes can need: the header and one entry per kMinChunk
// of the file, and one more. Nothing larger is ever fetched or read.
std::int64_t maxIndexSize(std::int64_t fileSize);

std::string encodeIndex(const ChunkIndex& index);

// Reads an index strictly: the magic, a known version with that version's sizes, exactly as many
// bytes as the count says, every length from 1 to kMaxChunk and at least kMinChunk but for the
// last, the lengths adding up to the file size. The error of an index of another version says
// so ("chunk index version N"), so that a caller can tell it from a damaged one.
Result<ChunkIndex> parseIndex(std::span<const char> bytes);

}  // namespace qm::chunking
