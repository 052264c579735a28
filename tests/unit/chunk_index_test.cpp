// The chunk index a file's chunks are listed in: its bytes, pinned by a golden digest, and what a
// reader refuses. Compiled into the native unit tests and the Windows tests alike.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/chunk_index.h"
#include "support/chunk_data.h"

namespace qm::chunking {
namespace {

// Encodes chunk indexes with encodeIndex and hands the bytes to parseIndex, first as written and
// then damaged. The round trip starts from pseudo-random data run through indexOf, the refusals
// from a small index put together by hand. The fixed digest is needed beside the round trip,
// because an encoder and a parser changed together would still agree with each other.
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
  // The bound leaves room for one entry even at size 0, although an empty file's index has none.
  EXPECT_EQ(maxIndexSize(0), static_cast<std::int64_t>(kIndexHeaderSize + kIndexEntrySize));
}

// Overwrites four bytes in place, lowest byte first, so 300000 (0x000493E0) is stored as E0 93 04
// 00. The string does not grow: at + 4 must lie within it.
void putU32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

TEST(ChunkIndex, RefusesWhatIsNotAnIndexOfThisVersion) {
  ChunkIndex three;
  // With a minimum of 16384 this makes 32778 bytes. The last chunk has only 10, which is accepted
  // because the minimum binds only the chunks before the last.
  three.fileSize = 2 * kMinChunk + 10;
  three.chunks = {{static_cast<std::uint32_t>(kMinChunk), {}}, {static_cast<std::uint32_t>(kMinChunk), {}}, {10, {}}};
  const std::string good = encodeIndex(three);
  ASSERT_TRUE(parseIndex(good));
  // An entry starts with its length, so the length of chunk i lies at firstLength + i *
  // kIndexEntrySize.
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
  // The exact messages also pin the order of the checks: a last chunk of 300000 bytes spoils the
  // sum too, yet its length is what gets reported. Only 11 in place of 10, a valid length, reaches
  // the check of the sum.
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

}  // namespace
}  // namespace qm::chunking
