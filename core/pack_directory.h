#pragma once
// The directory of a Godot pack (a .pck file, or one embedded at the end of an executable): where
// each packed file's bytes lie in the file, so that the chunker can cut at their edges and an edit
// of one packed file moves no cut outside it. Read strictly: the file is whatever the studio's
// export left (the publisher) or whatever is on the player's disk (the launcher), so every count and
// offset is checked against the file's size before it is followed or anything is allocated for it,
// and a directory this reader cannot vouch for is refused whole; the caller then treats the file as
// an ordinary one. Pure: the caller hands it a way to read bytes of its file.
//
// Read (integers little-endian; "GDPC" is the magic):
//   format 1 (Godot 3): magic, u32 version, u32 major, minor, patch, 16 × u32 reserved, u32 count,
//     count × { u32 path length, path (NUL-padded), u64 offset in the file, u64 size, 16 bytes md5 }
//   format 2 (Godot 4.0 to 4.3): magic, version, major, minor, patch, u32 pack flags, u64 file base,
//     16 × u32 reserved, u32 count, count × { u32 length, path, u64 offset from the file base,
//     u64 size, 16 bytes md5, u32 file flags }
//   format 3 (Godot 4.4 on): as 2 with a u64 directory offset (from the pack's start) after the
//     file base, which is always from the pack's start; the directory lies after the files.
// An embedded pack ends with a trailer: u64 the pack's size up to the trailer, then the magic.
// Refused: an encrypted directory, a sparse bundle (its files lie outside the pack), an encrypted
// file, flags this reader does not know, any other version.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace qm::pack {

// Reads exactly into.size() bytes at `offset` of the file; false when it cannot. Never asked for
// bytes past the file size given with it.
using ReadAt = std::function<bool(std::uint64_t offset, std::span<char> into)>;

// Far more files than a game packs, and far longer paths than Godot's own limits: past these the
// directory is not believed.
inline constexpr std::uint32_t kMostEntries = std::uint32_t{1} << 18;
inline constexpr std::uint32_t kMostPathBytes = 4096;

struct Extent {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t end() const { return offset + size; }
  bool operator==(const Extent&) const = default;
};

struct Entry {
  Extent extent;     // absolute, within the file
  std::string path;  // as packed ("res://..." or without the scheme), empty unless asked for
  bool operator==(const Entry&) const = default;
};

struct PackDirectory {
  std::uint32_t formatVersion = 0;
  bool embedded = false;
  Extent pack;       // the whole pack, its trailer included (the whole file unless embedded)
  Extent header;     // from the magic to the end of the reserved words
  Extent directory;  // the count and the records
  // By offset, no two sharing a byte, none inside the header, the directory or the trailer. A
  // record that removes a file of an earlier pack (Godot 4's patches) holds no bytes: not listed.
  std::vector<Entry> entries;
};

enum class Paths { skip, keep };

// The directory of the pack that is the file of `fileSize` bytes, or is embedded at its end. The
// error says "not a pack this reader knows: <why>".
Result<PackDirectory> readPackDirectory(std::uint64_t fileSize, const ReadAt& readAt, Paths paths = Paths::skip);
// The same over a file held in memory (tests, fuzzing, small files).
Result<PackDirectory> readPackDirectory(std::span<const char> file, Paths paths = Paths::skip);

}  // namespace qm::pack
