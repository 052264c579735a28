#include "core/pe_version.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "base/text.h"
#include "core/pe_headers.h"

namespace qm {
namespace {

using pe::Bytes;
using pe::fileOffset;
constexpr std::uint32_t kRtVersion = 16;
constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr std::uint32_t kSubdirectoryBit = pe::kHighBit;

}  // namespace

Result<PeImage> readPeImage(std::string_view image) {
  const Bytes bytes(image);
  auto headers = pe::readHeaders(bytes);
  if (!headers) return std::unexpected(headers.error());
  const std::vector<pe::Section>& sections = headers->sections;
  const std::optional<std::uint32_t> resourceRva = headers->resourceRva;
  const std::string noRecord = "no version record (";
  if (!resourceRva) return fail(noRecord + "it has no resources)");
  auto root = fileOffset(sections, bytes, *resourceRva, 16);
  if (!root) return fail(noRecord + "its resource directory lies outside its sections)");
  const std::uint64_t base = *root;
  // The offsets in the tree are from the directory's start in memory: mapped through the sections,
  // as a section's bytes in the file need not follow one another as they do in memory.
  auto inTree = [&](std::uint32_t offset, std::uint64_t size) {
    return fileOffset(sections, bytes, std::uint64_t{*resourceRva} + offset, size);
  };
  // One level of the resource tree: the offset (from the resource directory's start) of the entry
  // with id `id`, or of the first entry when `id` is empty; with whether it is a subdirectory.
  struct Found {
    std::uint32_t offset;
    bool subdirectory;
  };
  auto findEntry = [&](std::uint64_t directory, std::optional<std::uint32_t> id) -> Result<std::optional<Found>> {
    auto named = bytes.u16(directory + 12);
    auto ids = bytes.u16(directory + 14);
    if (!named || !ids) return fail(noRecord + "its resource directory is cut short)");
    std::uint32_t total = *named + *ids;
    if (total > pe::kMostEntries) return fail(noRecord + "a resource directory lists too many entries)");
    for (std::uint32_t i = 0; i < total; ++i) {
      std::uint64_t at = directory + 16 + 8 * std::uint64_t{i};
      auto name = bytes.u32(at);
      auto target = bytes.u32(at + 4);
      if (!name || !target) return fail(noRecord + "its resource directory is cut short)");
      bool byId = (*name & kSubdirectoryBit) == 0;
      if (id && (!byId || *name != *id)) continue;
      return std::optional<Found>(Found{*target & ~kSubdirectoryBit, (*target & kSubdirectoryBit) != 0});
    }
    return std::optional<Found>();
  };
  auto type = findEntry(base, kRtVersion);
  if (!type) return std::unexpected(type.error());
  if (!*type) return fail(noRecord + "its resources hold none)");
  std::optional<Found> step = *type;
  // Type, then name, then language: each a subdirectory but the last, which is the data entry.
  for (int level = 0; level < 2; ++level) {
    if (!step->subdirectory) return fail(noRecord + "its resource tree is malformed)");
    auto at = inTree(step->offset, 16);
    if (!at) return fail(noRecord + "its resource directory is cut short)");
    auto next = findEntry(*at, std::nullopt);
    if (!next) return std::unexpected(next.error());
    if (!*next) return fail(noRecord + "its version resource is empty)");
    step = *next;
  }
  if (step->subdirectory) return fail(noRecord + "its resource tree is malformed)");
  auto dataEntry = inTree(step->offset, 8);
  if (!dataEntry) return fail(noRecord + "its resource directory is cut short)");
  auto dataRva = bytes.u32(*dataEntry);
  auto dataSize = bytes.u32(*dataEntry + 4);
  // VS_VERSIONINFO: three 16-bit fields, the key L"VS_VERSION_INFO" and its terminator (32 bytes),
  // padding to 32 bits, then VS_FIXEDFILEINFO (52 bytes).
  constexpr std::uint64_t kFixedAt = 6 + 32 + 2;
  constexpr std::uint64_t kFixedSize = 52;
  if (*dataSize < kFixedAt + kFixedSize) return fail(noRecord + "its version resource is too short)");
  auto data = fileOffset(sections, bytes, *dataRva, *dataSize);
  if (!data) return fail(noRecord + "its version resource lies outside the file)");
  const std::u16string_view key = u"VS_VERSION_INFO";
  for (std::size_t i = 0; i <= key.size(); ++i) {
    char16_t wanted = i < key.size() ? key[i] : u'\0';
    if (bytes.u16(*data + 6 + 2 * i) != wanted) return fail(noRecord + "its version resource is not VS_VERSION_INFO)");
  }
  const std::uint64_t fixed = *data + kFixedAt;
  if (bytes.u32(fixed) != kFixedFileInfoSignature)
    return fail(noRecord + "its fixed file info lacks the signature 0xfeef04bd)");
  std::uint32_t ms = *bytes.u32(fixed + 8), ls = *bytes.u32(fixed + 12);
  return PeImage{.fileVersion = {static_cast<std::uint16_t>(ms >> 16), static_cast<std::uint16_t>(ms & 0xFFFF),
                                 static_cast<std::uint16_t>(ls >> 16), static_cast<std::uint16_t>(ls & 0xFFFF)},
                 .subsystem = headers->subsystem};
}

Result<LauncherVersion> readPeFileVersion(std::string_view image) {
  auto read = readPeImage(image);
  if (!read) return std::unexpected(read.error());
  return read->fileVersion;
}

}  // namespace qm
