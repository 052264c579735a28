/*
 * Converts a chunk index between its in-memory form and its published bytes, and turns hex digests
 * into binary ids. encodeIndex writes the header and then the entries without checking them;
 * parseIndex reads the same fields in the same order, so the two must change together. The parser
 * settles the buffer's size before each Reader starts, because Reader only tracks a position and
 * relies on that.
 */
#include "core/chunk_index.h"

#include <cstring>

#include "base/text.h"
#include "core/chunker.h"

namespace qm::chunking {

namespace {

constexpr std::string_view kMagic = "QMCI";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void putU32(std::string& out, std::uint32_t v) {
  // Low byte first, whatever the host's own order: 300 (0x12C) becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void putU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Reads little-endian integers and byte runs from the front of a span, never past its end.
class Reader {
 public:
  explicit Reader(std::span<const char> bytes) : bytes_(bytes) {}
  std::uint64_t u(int width) {
    std::uint64_t v = 0;
    // `width` is at most 8. Going through unsigned char keeps a byte of 0x80 or more from
    // sign-extending over the higher bits.
    for (int i = 0; i < width; ++i)
      v |= std::uint64_t{static_cast<unsigned char>(bytes_[pos_ + static_cast<std::size_t>(i)])} << (8 * i);
    pos_ += static_cast<std::size_t>(width);
    return v;
  }
  template <std::size_t N>
  void copy(std::array<std::uint8_t, N>& out) {
    std::memcpy(out.data(), bytes_.data() + pos_, N);
    pos_ += N;
  }

 private:
  std::span<const char> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

// Upper-case digits fail too, through hexValue's -1. A bad digit found midway leaves the bytes
// before it already written to `out`.
bool digestFromHex(std::string_view hex, std::array<std::uint8_t, 32>& out) {
  if (hex.size() != 64) return false;
  for (std::size_t i = 0; i < 32; ++i) {
    int high = hexValue(hex[2 * i]);
    int low = hexValue(hex[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return true;
}

ChunkId chunkIdFromHex(std::string_view sha256Hex) {
  std::array<std::uint8_t, 32> digest{};
  digestFromHex(sha256Hex, digest);
  ChunkId id{};
  std::memcpy(id.data(), digest.data(), id.size());
  return id;
}

std::int64_t maxIndexSize(std::int64_t fileSize) {
  if (fileSize < 0) fileSize = 0;
  // Only the last chunk may be shorter than kMinChunk, so 40000 bytes need at most 40000 / 16384 +
  // 1 = 3 entries, or 68 + 3 * 20 = 128 bytes.
  return static_cast<std::int64_t>(kIndexHeaderSize) +
         static_cast<std::int64_t>(kIndexEntrySize) * (fileSize / static_cast<std::int64_t>(kMinChunk) + 1);
}

std::string encodeIndex(const ChunkIndex& index) {
  std::string out;
  out.reserve(kIndexHeaderSize + kIndexEntrySize * index.chunks.size());
  out += kMagic;
  putU32(out, kChunkIndexVersion);
  putU32(out, static_cast<std::uint32_t>(kMinChunk));
  putU32(out, static_cast<std::uint32_t>(kAverageChunk));
  putU32(out, static_cast<std::uint32_t>(kMaxChunk));
  putU64(out, index.fileSize);
  out.append(reinterpret_cast<const char*>(index.fileSha256.data()), index.fileSha256.size());
  putU64(out, index.chunks.size());
  for (const Chunk& chunk : index.chunks) {
    putU32(out, chunk.length);
    out.append(reinterpret_cast<const char*>(chunk.id.data()), chunk.id.size());
  }
  return out;
}

Result<ChunkIndex> parseIndex(std::span<const char> bytes) {
  if (bytes.size() < kIndexHeaderSize || std::string_view(bytes.data(), kMagic.size()) != kMagic)
    return fail("not a chunk index");
  Reader in(bytes.subspan(kMagic.size()));
  auto version = static_cast<std::uint32_t>(in.u(4));
  // Tested before the chunk sizes, so that an index of another version is reported as such and not
  // as another chunker's.
  if (version != kChunkIndexVersion) return fail(format("chunk index version %u", version));
  std::uint64_t minSize = in.u(4);
  std::uint64_t averageSize = in.u(4);
  std::uint64_t maxSize = in.u(4);
  if (minSize != kMinChunk || averageSize != kAverageChunk || maxSize != kMaxChunk)
    return fail("chunk index: chunk sizes of another chunker");
  ChunkIndex index;
  index.fileSize = in.u(8);
  in.copy(index.fileSha256);
  std::uint64_t count = in.u(8);
  // The stored count must match what the buffer holds before resize uses it, so a false count
  // cannot cause a huge allocation: 108 bytes leave 40 after the header, which is 2 entries.
  std::uint64_t entries = (bytes.size() - kIndexHeaderSize) / kIndexEntrySize;
  if ((bytes.size() - kIndexHeaderSize) % kIndexEntrySize != 0 || count != entries)
    return fail(format("chunk index: %llu bytes do not hold %llu chunks", static_cast<unsigned long long>(bytes.size()),
                       static_cast<unsigned long long>(count)));

  Reader chunks(bytes.subspan(kIndexHeaderSize));
  index.chunks.resize(static_cast<std::size_t>(count));
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    Chunk& chunk = index.chunks[i];
    chunk.length = static_cast<std::uint32_t>(chunks.u(4));
    chunks.copy(chunk.id);
    // The end of the file can cut the last chunk short, so the minimum is not asked of it.
    bool last = i + 1 == index.chunks.size();
    if (chunk.length == 0 || chunk.length > kMaxChunk || (!last && chunk.length < kMinChunk))
      return fail(format("chunk index: chunk %zu is %u bytes long", i, chunk.length));
    total += chunk.length;
  }
  // An empty file passes with no chunks, as both sides are then 0.
  if (total != index.fileSize)
    return fail(format("chunk index: the chunks add up to %llu bytes, not the file's %llu",
                       static_cast<unsigned long long>(total), static_cast<unsigned long long>(index.fileSize)));
  return index;
}

}  // namespace qm::chunking
