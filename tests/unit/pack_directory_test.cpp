// The directory of a Godot pack: golden extents of packs laid out as Godot 3 and Godot 4 write them
// (tests/support/pack_fixture.h), standalone and embedded, and a table of damaged directories each
// refused with its reason. Compiled into the native unit tests and the Windows tests alike, as both
// programs must read a pack alike.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/pack_directory.h"
#include "support/pack_fixture.h"

namespace qm::pack {
namespace {

using fixture::Layout;
using fixture::PackedFile;

const std::vector<PackedFile> kThreeFiles = {
    {"res://project.binary", std::string(37, 'p')},
    {"res://a.gd", "print"},
    {"res://icon.png", std::string(100, 'i')},
};
constexpr std::size_t kExecutable = 1001;  // an odd size: the pack starts at the next multiple of 8

struct Golden {
  const char* name;
  Layout layout;
  std::vector<Extent> entries;
  Extent pack, header, directory;
};

TEST(PackDirectory, GoldenExtentsOfEachLayout) {
  const std::vector<Golden> table = {
      // Godot 3: the directory after the header, offsets from the file's start.
      {"godot3", {1, 0, 0}, {{256, 37}, {304, 5}, {320, 100}}, {0, 432}, {0, 84}, {84, 160}},
      // Godot 4.0 to 4.3: each record four bytes longer (its flags), offsets from the file base.
      {"godot4", {2, 0, 0}, {{272, 37}, {320, 5}, {336, 100}}, {0, 448}, {0, 96}, {96, 172}},
      // Godot 4.4: the directory after the files, where the header's directory offset says.
      {"godot4.4", {3, 2, 0}, {{112, 37}, {160, 5}, {176, 100}}, {0, 460}, {0, 104}, {288, 172}},
      // Embedded: Godot 3's offsets stay from the file's start.
      {"godot3 embedded",
       {1, 0, kExecutable},
       {{1264, 37}, {1312, 5}, {1328, 100}},
       {1008, 444},
       {1008, 84},
       {1092, 160}},
      // Godot 4's file base from the file's start, and (flag 2) from the pack's start: the same bytes.
      {"godot4 embedded",
       {2, 0, kExecutable},
       {{1280, 37}, {1328, 5}, {1344, 100}},
       {1008, 460},
       {1008, 96},
       {1104, 172}},
      {"godot4 embedded, relative base",
       {2, 2, kExecutable},
       {{1280, 37}, {1328, 5}, {1344, 100}},
       {1008, 460},
       {1008, 96},
       {1104, 172}},
      {"godot4.4 embedded",
       {3, 2, kExecutable},
       {{1120, 37}, {1168, 5}, {1184, 100}},
       {1008, 476},
       {1008, 104},
       {1296, 172}},
  };
  for (const Golden& row : table) {
    SCOPED_TRACE(row.name);
    const std::string bytes = fixture::build(row.layout, kThreeFiles);
    auto read = readPackDirectory(bytes, Paths::keep);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->formatVersion, row.layout.version);
    EXPECT_EQ(read->embedded, row.layout.executable != 0);
    EXPECT_EQ(read->pack, row.pack);
    EXPECT_EQ(read->pack.end(), bytes.size());
    EXPECT_EQ(read->header, row.header);
    EXPECT_EQ(read->directory, row.directory);
    ASSERT_EQ(read->entries.size(), row.entries.size());
    for (std::size_t i = 0; i < row.entries.size(); ++i) {
      EXPECT_EQ(read->entries[i].extent, row.entries[i]) << i;
      EXPECT_EQ(read->entries[i].path, kThreeFiles[i].path);
      // The extent holds the packed file's own bytes.
      EXPECT_EQ(bytes.substr(read->entries[i].extent.offset, read->entries[i].extent.size), kThreeFiles[i].bytes);
    }
    // Paths are kept only when asked for.
    auto bare = readPackDirectory(bytes);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->entries.front().path.empty());
  }
}

TEST(PackDirectory, ManyFilesSortedReadInBoundedPieces) {
  // Directory records out of the files' order, a directory far larger than one read, empty files
  // (no bytes, at the offset where the next file starts) and a record removing a file: not listed.
  std::vector<PackedFile> files;
  for (int i = 0; i < 3000; ++i)
    files.push_back({"res://levels/" + std::string(static_cast<std::size_t>(60 + i % 37), 'd') + std::to_string(i),
                     std::string(static_cast<std::size_t>(i % 5 == 0 ? 0 : i % 97), 'b')});
  for (std::uint32_t version : {1U, 2U, 3U}) {
    SCOPED_TRACE(version);
    std::vector<PackedFile> packed = files;
    if (version >= 2) packed.push_back({"res://removed.gd", "", 2});
    std::string bytes = fixture::build({version, version == 3 ? 2U : 0U, kExecutable, true}, packed);
    std::uint64_t largestRead = 0;
    const ReadAt readAt = [&](std::uint64_t offset, std::span<char> into) {
      EXPECT_LE(offset + into.size(), bytes.size());
      largestRead = std::max<std::uint64_t>(largestRead, into.size());
      std::copy_n(bytes.data() + offset, into.size(), into.data());
      return true;
    };
    auto read = readPackDirectory(bytes.size(), readAt, Paths::keep);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->entries.size(), 3000U);
    EXPECT_GT(read->directory.size, std::uint64_t{64} * 1024 * 3);
    EXPECT_LE(largestRead, std::uint64_t{64} * 1024);
    for (std::size_t i = 1; i < read->entries.size(); ++i)
      EXPECT_LE(read->entries[i - 1].extent.end(), read->entries[i].extent.offset);
    // The files lie in the opposite order of their records.
    EXPECT_EQ(read->entries.front().path, files.back().path);
    EXPECT_EQ(read->entries.back().path, files.front().path);
  }
  // A file whose reads fail is not a pack.
  auto unreadable = readPackDirectory(1000, [](std::uint64_t, std::span<char>) { return false; });
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "not a pack this reader knows: the file could not be read");
}

// Offsets into a standalone pack of the three files: format 1 (no flags) and format 2.
constexpr std::size_t kVersionAt = 4;
constexpr std::size_t kPackFlagsAt = 20;
constexpr std::size_t kFileBaseAt = 24;
constexpr std::size_t kDirectoryOffsetAt = 32;  // format 3
constexpr std::size_t kCountAtV1 = 84;
constexpr std::size_t kCountAtV2 = 96;
// The first record of format 2: its path length, then "res://project.binary", offset, size, md5, flags.
constexpr std::size_t kFirstRecordV2 = kCountAtV2 + 4;
constexpr std::size_t kFirstOffsetV2 = kFirstRecordV2 + 4 + 20;
constexpr std::size_t kFirstSizeV2 = kFirstOffsetV2 + 8;
constexpr std::size_t kFirstFlagsV2 = kFirstSizeV2 + 8 + 16;
constexpr std::size_t kSecondOffsetV2 = kFirstFlagsV2 + 4 + 4 + 12;
constexpr std::size_t kFirstOffsetV1 = kCountAtV1 + 4 + 4 + 20;

struct Damage {
  const char* name;
  Layout layout;
  void (*damage)(std::string& bytes);
  const char* why;
};

TEST(PackDirectory, DamagedDirectoriesAreNotPacks) {
  using fixture::setU32;
  using fixture::setU64;
  const Layout v1{1, 0, 0};
  const Layout v2{2, 0, 0};
  const Layout v3{3, 2, 0};
  const Layout v1Embedded{1, 0, kExecutable};
  const std::vector<Damage> table = {
      {"empty file", v2, [](std::string& b) { b.clear(); }, "the file is shorter than a pack's magic"},
      {"wrong magic, no trailer", v2, [](std::string& b) { b[0] = 'X'; },
       "no pack magic at the start and no pack trailer at the end"},
      {"header cut short", v2, [](std::string& b) { b.resize(50); }, "the header is cut short"},
      {"format 0", v2, [](std::string& b) { setU32(b, kVersionAt, 0); }, "format version 0"},
      {"format 4", v2, [](std::string& b) { setU32(b, kVersionAt, 4); }, "format version 4"},
      {"encrypted directory", v2, [](std::string& b) { setU32(b, kPackFlagsAt, 1); }, "its directory is encrypted"},
      {"sparse bundle", v3, [](std::string& b) { setU32(b, kPackFlagsAt, 2 | 4); },
       "it is a sparse bundle, whose files lie outside it"},
      // Format 2 knows no sparse bundles; no format knows bit 3.
      {"format 2 with format 3's flag", v2, [](std::string& b) { setU32(b, kPackFlagsAt, 4); },
       "unknown pack flags 0x4"},
      {"unknown pack flag", v3, [](std::string& b) { setU32(b, kPackFlagsAt, 2 | 8); }, "unknown pack flags 0xa"},
      {"file base past the file", v2, [](std::string& b) { setU64(b, kFileBaseAt, 100000); },
       "the file base lies past the pack"},
      {"relative file base that would wrap", v2,
       [](std::string& b) {
         setU32(b, kPackFlagsAt, 2);
         setU64(b, kFileBaseAt, ~std::uint64_t{0});
       },
       "the file base lies past the pack"},
      {"directory offset past the file", v3, [](std::string& b) { setU64(b, kDirectoryOffsetAt, 1U << 20); },
       "the directory offset lies past the pack"},
      {"directory offset inside the header", v3, [](std::string& b) { setU64(b, kDirectoryOffsetAt, 8); },
       "the directory offset lies inside the header"},
      {"count past the file", v2, [](std::string& b) { setU32(b, kCountAtV2, 12); },
       "the directory's 12 records cannot fit in the pack"},
      {"count past the bound", v2, [](std::string& b) { setU32(b, kCountAtV2, kMostEntries + 1); },
       "the directory lists 262145 files, more than 262144"},
      {"count past the file, format 1", v1, [](std::string& b) { setU32(b, kCountAtV1, 0xFFFFFFFF); },
       "the directory lists 4294967295 files, more than 262144"},
      {"path longer than the bound", v2, [](std::string& b) { setU32(b, kFirstRecordV2, kMostPathBytes + 1); },
       "record 0's path is 4097 bytes long"},
      {"path running past the file", v2, [](std::string& b) { setU32(b, kFirstRecordV2, 4000); },
       "record 0 is cut short"},
      // Format 3's directory lies last: three records fit in what is left, the last is cut short.
      {"directory cut short", v3, [](std::string& b) { b.resize(414); }, "record 2 is cut short"},
      {"offset past the file", v2, [](std::string& b) { setU64(b, kFirstOffsetV2, 1U << 20); },
       "record 0's bytes lie past the pack"},
      {"size past the file", v2, [](std::string& b) { setU64(b, kFirstSizeV2, 1000); },
       "record 0's bytes lie past the pack"},
      {"offset and size that would wrap", v2,
       [](std::string& b) {
         setU64(b, kFirstOffsetV2, 16);
         setU64(b, kFirstSizeV2, ~std::uint64_t{0} - 8);
       },
       "record 0's bytes lie past the pack"},
      {"offset from the file's start that would wrap", v1,
       [](std::string& b) { setU64(b, kFirstOffsetV1, ~std::uint64_t{0} - 3); }, "record 0's bytes lie past the pack"},
      {"overlapping files", v2, [](std::string& b) { setU64(b, kSecondOffsetV2, 36); },
       "two files' bytes overlap at 308"},
      {"an empty file inside another's bytes", v2,
       [](std::string& b) {
         setU64(b, kSecondOffsetV2, 10);
         setU64(b, kSecondOffsetV2 + 8, 0);
       },
       "two files' bytes overlap at 282"},
      {"files over the header", v2, [](std::string& b) { setU64(b, kFileBaseAt, 0); },
       "a file's bytes at 0 overlap the pack's header or directory"},
      {"a file over format 3's directory", v3, [](std::string& b) { setU64(b, 288 + 4 + 4 + 20, 176); },
       "a file's bytes at 288 overlap the pack's header or directory"},
      {"encrypted file", v2, [](std::string& b) { setU32(b, kFirstFlagsV2, 1); }, "record 0 is an encrypted file"},
      {"unknown file flag", v2, [](std::string& b) { setU32(b, kFirstFlagsV2, 4); }, "record 0 has unknown flags 0x4"},
      // Embedded: a trailer whose size runs past the file's start, or points at no pack, and a file
      // that runs into the trailer.
      {"trailer size past the file's start", v1Embedded, [](std::string& b) { setU64(b, b.size() - 12, 5000); },
       "the trailer's pack size 5000 runs past the file's start"},
      {"trailer pointing at no pack", v1Embedded, [](std::string& b) { setU64(b, b.size() - 12, 100); },
       "the trailer points at no pack magic"},
      {"file into the trailer", v1Embedded,
       [](std::string& b) { setU64(b, 1008 + kCountAtV1 + 4 + 4 + 20 + 8, 1440 - 1264 + 1); },
       "record 0's bytes lie past the pack"},
      {"embedded pack cut short", v1Embedded, [](std::string& b) { b.resize(b.size() - 1); },
       "no pack magic at the start and no pack trailer at the end"},
  };
  for (const Damage& row : table) {
    SCOPED_TRACE(row.name);
    std::string bytes = fixture::build(row.layout, kThreeFiles);
    ASSERT_TRUE(readPackDirectory(bytes));
    row.damage(bytes);
    auto read = readPackDirectory(bytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), std::string("not a pack this reader knows: ") + row.why);
  }
}

}  // namespace
}  // namespace qm::pack
