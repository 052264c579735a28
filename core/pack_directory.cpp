/*
 * Finds a pack in a file, either starting at byte 0 or embedded before a 12-byte trailer at the
 * end, and turns its directory into a sorted list of extents. Control runs one way: locate the
 * pack, read the header through one cursor, settle the file base and directory start, then read
 * the records through a second cursor. Each bound is checked before the arithmetic that relies on
 * it, so offsets taken from the file cannot wrap. A last pass over the sorted entries refuses
 * overlaps, and the first problem met ends the reading with an error.
 */
#include "core/pack_directory.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/text.h"

namespace qm::pack {
namespace {

constexpr std::uint32_t kMagic = 0x43504447;  // "GDPC"
// An 8-byte pack size, then the magic again. The size counts neither the trailer itself nor
// anything before the pack.
constexpr std::uint64_t kTrailerSize = 12;
constexpr std::uint32_t kDirEncrypted = 1U << 0;
constexpr std::uint32_t kRelativeFileBase = 1U << 1;
constexpr std::uint32_t kSparseBundle = 1U << 2;
// Bits of a record's own flags, a separate word from the pack's flags above, which is why bit 0
// has a meaning in both.
constexpr std::uint32_t kFileEncrypted = 1U << 0;
constexpr std::uint32_t kFileRemoval = 1U << 1;
constexpr std::uint64_t kReservedBytes = std::uint64_t{16} * 4;
// The smallest record: an empty path, offset, size, md5 (and the flags from format 2 on).
constexpr std::uint64_t kSmallestRecordV1 = 4 + 8 + 8 + 16;
constexpr std::uint64_t kSmallestRecordV2 = kSmallestRecordV1 + 4;
// Read in pieces of this size at most: a directory is read through, never held whole.
constexpr std::uint64_t kReadPiece = std::uint64_t{64} * 1024;

// Little-endian whatever the host: the bytes 47 44 50 43 give 0x43504447. The cast to unsigned
// char keeps a byte of 0x80 or more from being sign-extended over the others.
std::uint32_t u32At(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}
std::uint64_t u64At(const char* p) { return u32At(p) | (std::uint64_t{u32At(p + 4)} << 32); }

auto refuse(const std::string& why) { return fail("not a pack this reader knows: " + why); }

// Reads forward from `at`, never past `limit`, in buffered pieces.
class Cursor {
 public:
  Cursor(const ReadAt& readAt, std::uint64_t at, std::uint64_t limit) : readAt_(readAt), at_(at), limit_(limit) {}

  std::uint64_t at() const { return at_; }

  // False when the bytes run past the limit or the file cannot be read.
  bool bytes(std::span<char> out) {
    if (out.size() > limit_ - at_) return false;
    std::size_t done = 0;
    while (done < out.size()) {
      // The position can leave the buffer by reading to its end or by a skip. A read of 100000
      // bytes from a fresh cursor takes a piece of 65536 and then copies the remaining 34464 from
      // the next.
      if (at_ < bufferAt_ || at_ >= bufferAt_ + buffer_.size()) {
        if (!fill()) return false;
      }
      const std::uint64_t inBuffer = at_ - bufferAt_;
      const std::size_t n = std::min<std::size_t>(out.size() - done, buffer_.size() - inBuffer);
      std::memcpy(out.data() + done, buffer_.data() + inBuffer, n);
      done += n;
      at_ += n;
    }
    return true;
  }
  std::optional<std::uint32_t> u32() {
    std::array<char, 4> b{};
    if (!bytes(b)) return std::nullopt;
    return u32At(b.data());
  }
  std::optional<std::uint64_t> u64() {
    std::array<char, 8> b{};
    if (!bytes(b)) return std::nullopt;
    return u64At(b.data());
  }
  // Moves the position only; the buffer is refilled by the next read if it no longer covers it.
  bool skip(std::uint64_t n) {
    if (n > limit_ - at_) return false;
    at_ += n;
    return true;
  }

 private:
  bool fill() {
    const std::uint64_t n = std::min(kReadPiece, limit_ - at_);
    buffer_.resize(static_cast<std::size_t>(n));
    bufferAt_ = at_;
    if (n == 0 || !readAt_(at_, buffer_)) {
      // An empty buffer covers no position, so bytes of a failed read can't be served later.
      buffer_.clear();
      return false;
    }
    return true;
  }

  const ReadAt& readAt_;
  std::uint64_t at_;
  std::uint64_t limit_;
  std::vector<char> buffer_;
  std::uint64_t bufferAt_ = 0;
};

std::optional<std::uint32_t> u32Of(const ReadAt& readAt, std::uint64_t offset) {
  std::array<char, 4> b{};
  if (!readAt(offset, b)) return std::nullopt;
  return u32At(b.data());
}

// Whether a file's extent shares a byte with `b`, or (an empty file) lies strictly inside it.
bool meets(const Extent& file, const Extent& b) {
  if (b.size == 0) return false;
  if (file.size == 0) return b.offset < file.offset && file.offset < b.end();
  return file.offset < b.end() && b.offset < file.end();
}

}  // namespace

Result<PackDirectory> readPackDirectory(std::uint64_t fileSize, const ReadAt& readAt, Paths paths) {
  PackDirectory result;
  if (fileSize < 4) return refuse("the file is shorter than a pack's magic");
  auto first = u32Of(readAt, 0);
  if (!first) return refuse("the file could not be read");
  // Where the pack's bytes end: its files and directory lie before any trailer.
  std::uint64_t packStart = 0;
  std::uint64_t dataEnd = fileSize;
  if (*first == kMagic) {
    result.pack = {0, fileSize};
  } else {
    if (fileSize < kTrailerSize + 4) return refuse("no pack magic at the start and no pack trailer at the end");
    std::array<char, kTrailerSize> trailer{};
    if (!readAt(fileSize - kTrailerSize, trailer)) return refuse("the file could not be read");
    if (u32At(trailer.data() + 8) != kMagic) return refuse("no pack magic at the start and no pack trailer at the end");
    const std::uint64_t packSize = u64At(trailer.data());
    if (packSize > fileSize - kTrailerSize)
      return refuse(
          format("the trailer's pack size %llu runs past the file's start", static_cast<unsigned long long>(packSize)));
    // With a file of 1000 bytes and a pack size of 300, the pack starts at 688 and its data ends
    // at 988. The reported pack extent is 312 bytes, as it takes in the trailer.
    packStart = fileSize - kTrailerSize - packSize;
    dataEnd = fileSize - kTrailerSize;
    auto magic = dataEnd - packStart >= 4 ? u32Of(readAt, packStart) : std::nullopt;
    if (!magic || *magic != kMagic) return refuse("the trailer points at no pack magic");
    result.embedded = true;
    result.pack = {packStart, packSize + kTrailerSize};
  }

  Cursor header(readAt, packStart + 4, dataEnd);
  auto version = header.u32();
  // The 12 bytes after the version are passed over uninterpreted.
  if (!version || !header.skip(12)) return refuse("the header is cut short");
  result.formatVersion = *version;
  if (*version < 1 || *version > 3) return refuse(format("format version %u", *version));

  std::uint32_t flags = 0;
  std::uint64_t fileBase = 0;
  std::optional<std::uint64_t> directoryOffset;
  if (*version >= 2) {
    auto packFlags = header.u32();
    auto base = header.u64();
    if (!packFlags || !base) return refuse("the header is cut short");
    flags = *packFlags;
    fileBase = *base;
    if (*version >= 3) {
      auto dir = header.u64();
      if (!dir) return refuse("the header is cut short");
      directoryOffset = *dir;
    }
  }
  if (!header.skip(kReservedBytes)) return refuse("the header is cut short");
  // The magic counts too: 84 bytes for format 1, 96 for format 2 and 104 for format 3.
  result.header = {packStart, header.at() - packStart};

  const std::uint32_t knownFlags =
      *version == 2 ? (kDirEncrypted | kRelativeFileBase) : (kDirEncrypted | kRelativeFileBase | kSparseBundle);
  // Format 1 has no flags word, so its zero passes. In format 2 the sparse bit is itself unknown
  // and is refused here.
  if ((flags & ~knownFlags) != 0) return refuse(format("unknown pack flags 0x%x", flags));
  if ((flags & kDirEncrypted) != 0) return refuse("its directory is encrypted");
  if ((flags & kSparseBundle) != 0) return refuse("it is a sparse bundle, whose files lie outside it");
  // Format 1's offsets are from the file's start; format 2's from a base that is from the file's
  // start unless flagged; format 3's base is always from the pack's start.
  if (*version >= 3 || (flags & kRelativeFileBase) != 0) {
    if (fileBase > dataEnd - packStart) return refuse("the file base lies past the pack");
    fileBase += packStart;
  }
  if (fileBase > dataEnd) return refuse("the file base lies past the pack");

  // Formats 1 and 2 have their directory right after the header; format 3 states its offset from
  // the pack's start.
  std::uint64_t directoryStart = header.at();
  if (directoryOffset) {
    if (*directoryOffset > dataEnd - packStart) return refuse("the directory offset lies past the pack");
    directoryStart = packStart + *directoryOffset;
    if (directoryStart < header.at()) return refuse("the directory offset lies inside the header");
  }
  Cursor dir(readAt, directoryStart, dataEnd);
  auto count = dir.u32();
  if (!count) return refuse("the directory is cut short");
  if (*count > kMostEntries) return refuse(format("the directory lists %u files, more than %u", *count, kMostEntries));
  const std::uint64_t smallest = *version == 1 ? kSmallestRecordV1 : kSmallestRecordV2;
  // Checked before the reserve below, so a false count can't claim memory the pack could not fill:
  // 10 records of format 2 need at least 400 bytes.
  if (std::uint64_t{*count} * smallest > dataEnd - dir.at())
    return refuse(format("the directory's %u records cannot fit in the pack", *count));

  result.entries.reserve(*count);
  std::string path;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto length = dir.u32();
    if (!length) return refuse(format("record %u is cut short", i));
    if (*length > kMostPathBytes) return refuse(format("record %u's path is %u bytes long", i, *length));
    path.resize(*length);
    // Read even when paths are not kept, since the cursor must pass over it to reach the offset.
    if (!dir.bytes(path)) return refuse(format("record %u is cut short", i));
    auto offset = dir.u64();
    auto size = dir.u64();
    std::array<char, 16> md5{};
    if (!offset || !size || !dir.bytes(md5)) return refuse(format("record %u is cut short", i));
    std::uint32_t fileFlags = 0;
    if (*version >= 2) {
      auto f = dir.u32();
      if (!f) return refuse(format("record %u is cut short", i));
      fileFlags = *f;
    }
    if ((fileFlags & ~(kFileEncrypted | kFileRemoval)) != 0)
      return refuse(format("record %u has unknown flags 0x%x", i, fileFlags));
    if ((fileFlags & kFileEncrypted) != 0) return refuse(format("record %u is an encrypted file", i));
    // Skipped only after the whole record is read, leaving the cursor at the next one. Its extent
    // is not checked, and the entries may be fewer than the count.
    if ((fileFlags & kFileRemoval) != 0) continue;
    // The offset is tested first so that the second subtraction can't wrap. With data ending at
    // 1000, a base of 200 and an offset of 700, a size of 100 fits and 101 is refused.
    if (*offset > dataEnd - fileBase || *size > dataEnd - fileBase - *offset)
      return refuse(format("record %u's bytes lie past the pack", i));
    Extent extent{fileBase + *offset, *size};
    // Possible in an embedded pack whose offsets count from the file's start.
    if (extent.offset < packStart) return refuse(format("record %u's bytes lie before the pack", i));
    Entry entry{extent, {}};
    // The path ends at its first NUL, or is taken whole when it has none.
    if (paths == Paths::keep) entry.path = path.substr(0, path.find('\0'));
    result.entries.push_back(std::move(entry));
  }
  result.directory = {directoryStart, dir.at() - directoryStart};

  // Ties by size, so that an empty file comes before the one that starts where it lies.
  std::sort(result.entries.begin(), result.entries.end(), [](const Entry& a, const Entry& b) {
    return a.extent.offset != b.extent.offset ? a.extent.offset < b.extent.offset : a.extent.size < b.extent.size;
  });
  // Empty for a pack that starts the file, and then nothing meets it.
  const Extent trailer{dataEnd, fileSize - dataEnd};
  std::optional<Extent> previous;
  for (const Entry& entry : result.entries) {
    if (meets(entry.extent, result.header) || meets(entry.extent, result.directory) || meets(entry.extent, trailer))
      return refuse(format("a file's bytes at %llu overlap the pack's header or directory",
                           static_cast<unsigned long long>(entry.extent.offset)));
    // Comparing with one predecessor is enough: the entries are sorted and those before did not
    // overlap, so the last non-empty one reaches furthest.
    if (previous && previous->end() > entry.extent.offset)
      return refuse(format("two files' bytes overlap at %llu", static_cast<unsigned long long>(entry.extent.offset)));
    // An empty file does not replace it, or a later file overlapping the one before would go
    // unnoticed.
    if (entry.extent.size != 0) previous = entry.extent;
  }
  return result;
}

// The same reading over bytes in memory, which need to stay valid only during the call.
Result<PackDirectory> readPackDirectory(std::span<const char> file, Paths paths) {
  const ReadAt readAt = [file](std::uint64_t offset, std::span<char> into) {
    // Written as a subtraction after the offset test, since offset plus size could wrap.
    if (offset > file.size() || into.size() > file.size() - offset) return false;
    std::memcpy(into.data(), file.data() + offset, into.size());
    return true;
  };
  return readPackDirectory(file.size(), readAt, paths);
}

}  // namespace qm::pack
