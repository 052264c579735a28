#include "core/pe_version.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "base/text.h"

namespace qm {
namespace {

constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kPe32PlusMagic = 0x20b;
constexpr std::uint64_t kResourceDirectory = 2;  // its index among the optional header's data directories
constexpr std::uint32_t kRtVersion = 16;
constexpr std::uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr std::uint32_t kSubdirectoryBit = 0x80000000u;
// Named entries come before those with an id; this many at most are looked through in one directory.
constexpr std::uint32_t kMostEntries = 4096;

// Little-endian reads that fail past the end of the image.
class Bytes {
 public:
  explicit Bytes(std::string_view image) : image_(image) {}
  std::optional<std::uint32_t> u16(std::uint64_t at) const { return le(at, 2); }
  std::optional<std::uint32_t> u32(std::uint64_t at) const { return le(at, 4); }
  bool has(std::uint64_t at, std::uint64_t size) const { return at <= image_.size() && size <= image_.size() - at; }
  std::string_view view(std::uint64_t at, std::uint64_t size) const { return image_.substr(at, size); }
  std::uint64_t size() const { return image_.size(); }

 private:
  std::optional<std::uint32_t> le(std::uint64_t at, unsigned width) const {
    if (!has(at, width)) return std::nullopt;
    std::uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i)
      value |= static_cast<std::uint32_t>(static_cast<unsigned char>(image_[at + i])) << (8 * i);
    return value;
  }
  std::string_view image_;
};

struct Section {
  std::uint32_t virtualAddress = 0;
  std::uint32_t virtualSize = 0;
  std::uint32_t rawSize = 0;
  std::uint32_t rawOffset = 0;
};

// The file offset of `size` bytes at relative virtual address `rva`, when one section holds them
// all in the file.
std::optional<std::uint64_t> fileOffset(const std::vector<Section>& sections, const Bytes& bytes, std::uint64_t rva,
                                        std::uint64_t size) {
  for (const Section& s : sections) {
    std::uint64_t start = s.virtualAddress;
    // The bytes of a section in the file: its raw data, but never beyond its size in memory.
    std::uint64_t inFile = s.virtualSize == 0 ? s.rawSize : std::min(s.rawSize, s.virtualSize);
    if (rva < start || rva - start > inFile || size > inFile - (rva - start)) continue;
    std::uint64_t at = std::uint64_t{s.rawOffset} + (rva - start);
    if (bytes.has(at, size)) return at;
  }
  return std::nullopt;
}

}  // namespace

Result<PeImage> readPeImage(std::string_view image) {
  const Bytes bytes(image);
  auto notExe = [](const std::string& why) { return fail("not a Windows executable (" + why + ")"); };
  if (bytes.u16(0) != 0x5A4D) return notExe("no MZ header");
  auto peAt = bytes.u32(0x3C);
  if (!peAt) return notExe("cut short in its MZ header");
  if (!bytes.has(*peAt, 4) || bytes.view(*peAt, 4) != std::string_view("PE\0\0", 4))
    return notExe("no PE signature where its MZ header points");
  const std::uint64_t coff = std::uint64_t{*peAt} + 4;
  auto machine = bytes.u16(coff);
  auto sectionCount = bytes.u16(coff + 2);
  auto optionalSize = bytes.u16(coff + 16);
  if (!machine || !sectionCount || !optionalSize) return notExe("cut short in its file header");
  if (*machine != kMachineAmd64)
    return fail(format("not a Windows x86-64 executable (its machine is 0x%04x, not 0x8664)", *machine));
  const std::uint64_t optional = coff + 20;
  auto magic = bytes.u16(optional);
  if (!magic) return notExe("cut short before its optional header");
  if (*magic != kPe32PlusMagic)
    return fail(format("not a Windows x86-64 executable (its optional header is 0x%03x, not PE32+ 0x20b)", *magic));
  // PE32+: the data directories start 112 bytes into the optional header, after their count.
  auto directoryCount = bytes.u32(optional + 108);
  auto subsystem = bytes.u16(optional + 68);
  if (!directoryCount || !subsystem || *optionalSize < 112) return notExe("cut short in its optional header");
  std::optional<std::uint32_t> resourceRva, resourceSize;
  if (*directoryCount > kResourceDirectory && *optionalSize >= 112 + 8 * (kResourceDirectory + 1)) {
    resourceRva = bytes.u32(optional + 112 + 8 * kResourceDirectory);
    resourceSize = bytes.u32(optional + 112 + 8 * kResourceDirectory + 4);
    if (!resourceRva || !resourceSize) return notExe("cut short in its optional header");
  }
  std::vector<Section> sections;
  const std::uint64_t sectionTable = optional + *optionalSize;
  for (std::uint32_t i = 0; i < *sectionCount; ++i) {
    std::uint64_t at = sectionTable + 40 * std::uint64_t{i};
    if (!bytes.has(at, 40)) return notExe("cut short in its section table");
    sections.push_back({*bytes.u32(at + 12), *bytes.u32(at + 8), *bytes.u32(at + 16), *bytes.u32(at + 20)});
  }
  const std::string noRecord = "no version record (";
  if (!resourceRva || *resourceRva == 0 || *resourceSize == 0) return fail(noRecord + "it has no resources)");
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
    if (total > kMostEntries) return fail(noRecord + "a resource directory lists too many entries)");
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
                 .subsystem = static_cast<std::uint16_t>(*subsystem)};
}

Result<LauncherVersion> readPeFileVersion(std::string_view image) {
  auto read = readPeImage(image);
  if (!read) return std::unexpected(read.error());
  return read->fileVersion;
}

}  // namespace qm
