#include "core/pe_resources.h"

#include <algorithm>
#include <string>

#include "base/text.h"

namespace qm {
namespace {

constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kPe32PlusMagic = 0x20b;
constexpr std::uint64_t kResourceDirectory = 2;  // its index among the optional header's data directories
constexpr std::uint32_t kHighBit = 0x80000000u;  // in a directory entry: a name (not a number), a subdirectory
// Named entries come before those with a number; this many at most are looked through in one directory.
constexpr std::uint32_t kMostEntries = 4096;

// Little-endian reads that fail past the end of the image.
class Bytes {
 public:
  explicit Bytes(std::string_view image) : image_(image) {}
  std::optional<std::uint32_t> u16(std::uint64_t at) const { return le(at, 2); }
  std::optional<std::uint32_t> u32(std::uint64_t at) const { return le(at, 4); }
  bool has(std::uint64_t at, std::uint64_t size) const { return at <= image_.size() && size <= image_.size() - at; }
  std::string_view view(std::uint64_t at, std::uint64_t size) const { return image_.substr(at, size); }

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

// Where the resource directory lies: its address in memory and the sections that map it to the file.
struct ResourceTree {
  std::uint32_t rva = 0;
  std::vector<Section> sections;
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

// The headers, as core/pe_version.cpp reads them and with its words: nullopt for an image without
// resources.
Result<std::optional<ResourceTree>> readHeaders(const Bytes& bytes) {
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
  if (!directoryCount || *optionalSize < 112) return notExe("cut short in its optional header");
  std::optional<std::uint32_t> rva, size;
  if (*directoryCount > kResourceDirectory && *optionalSize >= 112 + 8 * (kResourceDirectory + 1)) {
    rva = bytes.u32(optional + 112 + 8 * kResourceDirectory);
    size = bytes.u32(optional + 112 + 8 * kResourceDirectory + 4);
    if (!rva || !size) return notExe("cut short in its optional header");
  }
  ResourceTree tree;
  const std::uint64_t sectionTable = optional + *optionalSize;
  for (std::uint32_t i = 0; i < *sectionCount; ++i) {
    std::uint64_t at = sectionTable + 40 * std::uint64_t{i};
    if (!bytes.has(at, 40)) return notExe("cut short in its section table");
    tree.sections.push_back({*bytes.u32(at + 12), *bytes.u32(at + 8), *bytes.u32(at + 16), *bytes.u32(at + 20)});
  }
  if (!rva || *rva == 0 || *size == 0) return std::optional<ResourceTree>();
  tree.rva = *rva;
  return std::optional<ResourceTree>(std::move(tree));
}

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

}  // namespace

Result<std::optional<std::string_view>> findPeResource(std::string_view image, std::uint16_t type,
                                                       std::u16string_view name) {
  const Bytes bytes(image);
  auto headers = readHeaders(bytes);
  if (!headers) return std::unexpected(headers.error());
  if (!*headers) return std::optional<std::string_view>();
  const ResourceTree& tree = **headers;
  auto damaged = [](const char* why) { return fail(std::string("its resources are damaged (") + why + ")"); };
  // Offsets in the tree count from the directory's start in memory: mapped through the sections, as
  // a section's bytes in the file need not follow one another as they do in memory.
  auto inTree = [&](std::uint32_t offset, std::uint64_t size) {
    return fileOffset(tree.sections, bytes, std::uint64_t{tree.rva} + offset, size);
  };
  auto directoryAt = [&](std::uint32_t offset) -> Result<std::uint64_t> {
    auto at = inTree(offset, 16);
    if (!at) return damaged("a directory lies outside the file");
    return *at;
  };
  // The entry of `directory` that `matches` its name field: its target field, nullopt when none does.
  auto findEntry = [&](std::uint64_t directory, const auto& matches) -> Result<std::optional<std::uint32_t>> {
    auto named = bytes.u16(directory + 12);
    auto ids = bytes.u16(directory + 14);
    if (!named || !ids) return damaged("a directory is cut short");
    if (*named + *ids > kMostEntries) return damaged("a directory lists too many entries");
    for (std::uint32_t i = 0; i < *named + *ids; ++i) {
      std::uint64_t at = directory + 16 + 8 * std::uint64_t{i};
      auto field = bytes.u32(at);
      auto target = bytes.u32(at + 4);
      if (!field || !target) return damaged("a directory is cut short");
      auto hit = matches(*field);
      if (!hit) return std::unexpected(hit.error());
      if (*hit) return std::optional<std::uint32_t>(*target);
    }
    return std::optional<std::uint32_t>();
  };
  auto byNumber = [&](std::uint32_t field) -> Result<bool> { return (field & kHighBit) == 0 && field == type; };
  // A name entry points at its name: a 16-bit length, then that many UTF-16 units.
  auto byName = [&](std::uint32_t field) -> Result<bool> {
    if ((field & kHighBit) == 0) return false;
    auto at = inTree(field & ~kHighBit, 2);
    if (!at) return damaged("a name lies outside the file");
    if (*bytes.u16(*at) != name.size()) return false;
    if (!inTree(field & ~kHighBit, 2 + 2 * std::uint64_t{name.size()})) return damaged("a name lies outside the file");
    for (std::size_t i = 0; i < name.size(); ++i)
      if (upper(static_cast<char16_t>(*bytes.u16(*at + 2 + 2 * i))) != upper(name[i])) return false;
    return true;
  };
  auto first = [](std::uint32_t) -> Result<bool> { return true; };

  auto typeDirectory = directoryAt(0);
  if (!typeDirectory) return std::unexpected(typeDirectory.error());
  auto typeEntry = findEntry(*typeDirectory, byNumber);
  if (!typeEntry) return std::unexpected(typeEntry.error());
  if (!*typeEntry) return std::optional<std::string_view>();
  if ((**typeEntry & kHighBit) == 0) return damaged("a type is no directory");
  auto nameDirectory = directoryAt(**typeEntry & ~kHighBit);
  if (!nameDirectory) return std::unexpected(nameDirectory.error());
  auto nameEntry = findEntry(*nameDirectory, byName);
  if (!nameEntry) return std::unexpected(nameEntry.error());
  if (!*nameEntry) return std::optional<std::string_view>();
  if ((**nameEntry & kHighBit) == 0) return damaged("a name is no directory");
  auto languageDirectory = directoryAt(**nameEntry & ~kHighBit);
  if (!languageDirectory) return std::unexpected(languageDirectory.error());
  auto languageEntry = findEntry(*languageDirectory, first);
  if (!languageEntry) return std::unexpected(languageEntry.error());
  if (!*languageEntry) return damaged("a name has no language");
  if ((**languageEntry & kHighBit) != 0) return damaged("a language is a directory");
  auto dataEntry = inTree(**languageEntry, 16);
  if (!dataEntry) return damaged("a data entry lies outside the file");
  const std::uint32_t dataRva = *bytes.u32(*dataEntry);
  const std::uint32_t dataSize = *bytes.u32(*dataEntry + 4);
  auto data = fileOffset(tree.sections, bytes, dataRva, dataSize);
  if (!data) return damaged("its data lies outside the file");
  return std::optional<std::string_view>(bytes.view(*data, dataSize));
}

Result<std::optional<std::vector<PublicKey>>> readPeReleaseKeys(std::string_view image) {
  auto found = findPeResource(image, kRawDataResource, kReleaseKeysResource);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<std::vector<PublicKey>>();
  auto keys = parseKeyList(**found);
  if (!keys) return failWrapped("its list of release keys: ", keys.error());
  return std::optional<std::vector<PublicKey>>(std::move(*keys));
}

}  // namespace qm
