/*
 * Finds one resource by descending the three levels of the resource tree, type, name and language,
 * to a data entry and the bytes it points at. Each level maps a directory with directoryAt and
 * picks an entry with findEntry, whose target leads to the next level. An absent type or name
 * gives nullopt, while a broken structure gives an error. The release keys are read on top of that
 * search, and keep the same distinction.
 */
#include "core/pe_resources.h"

#include <algorithm>
#include <string>

#include "base/text.h"
#include "core/pe_headers.h"

namespace qm {
namespace {

using pe::Bytes;
using pe::fileOffset;
using pe::kHighBit;
using pe::kMostEntries;

char16_t upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c; }

}  // namespace

Result<std::optional<std::string_view>> findPeResource(std::string_view image, std::uint16_t type,
                                                       std::u16string_view name) {
  const Bytes bytes(image);
  auto headers = pe::readHeaders(bytes);
  if (!headers) return std::unexpected(headers.error());
  if (!headers->resourceRva) return std::optional<std::string_view>();
  const pe::Headers& tree = *headers;
  auto damaged = [](const char* why) { return fail(std::string("its resources are damaged (") + why + ")"); };
  // Offsets in the tree count from the directory's start in memory: mapped through the sections, as
  // a section's bytes in the file need not follow one another as they do in memory.
  auto inTree = [&](std::uint32_t offset, std::uint64_t size) {
    // Widened to 64 bits before adding, so a large offset cannot wrap round to a low address.
    return fileOffset(tree.sections, bytes, std::uint64_t{*tree.resourceRva} + offset, size);
  };
  auto directoryAt = [&](std::uint32_t offset) -> Result<std::uint64_t> {
    // Maps just the 16-byte directory header; findEntry checks each entry that follows as it reads
    // it.
    auto at = inTree(offset, 16);
    if (!at) return damaged("a directory lies outside the file");
    return *at;
  };
  // The entry of `directory` that `matches` its name field: its target field, nullopt when none does.
  auto findEntry = [&](std::uint64_t directory, const auto& matches) -> Result<std::optional<std::uint32_t>> {
    auto named = bytes.u16(directory + 12);
    auto ids = bytes.u16(directory + 14);
    if (!named || !ids) return damaged("a directory is cut short");
    // Two 16-bit counts add up to at most 131070, so the sum cannot overflow before it is
    // compared.
    if (*named + *ids > kMostEntries) return damaged("a directory lists too many entries");
    for (std::uint32_t i = 0; i < *named + *ids; ++i) {
      std::uint64_t at = directory + 16 + 8 * std::uint64_t{i};
      auto field = bytes.u32(at);
      auto target = bytes.u32(at + 4);
      if (!field || !target) return damaged("a directory is cut short");
      auto hit = matches(*field);
      // A matcher can fail as well as say no: a damaged name met on the way ends the search
      // instead of being passed over.
      if (!hit) return std::unexpected(hit.error());
      if (*hit) return std::optional<std::uint32_t>(*target);
    }
    return std::optional<std::uint32_t>();
  };
  // A set high bit marks a named entry, which can never equal a numeric type.
  auto byNumber = [&](std::uint32_t field) -> Result<bool> { return (field & kHighBit) == 0 && field == type; };
  // A name entry points at its name: a 16-bit length, then that many UTF-16 units.
  auto byName = [&](std::uint32_t field) -> Result<bool> {
    if ((field & kHighBit) == 0) return false;
    auto at = inTree(field & ~kHighBit, 2);
    if (!at) return damaged("a name lies outside the file");
    // The length is compared before the characters are mapped, so a name of another length is
    // passed over whatever follows it. For a 22-unit name the next check then covers 2 + 2 * 22 =
    // 46 bytes.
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
  // The high bit of a target says it leads to a directory, the rest is the offset from the tree's
  // start: 0x80000030 means a directory at 0x30.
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
  // Unlike a missing type or name, this is an error: the resource was found but leads to no data.
  if (!*languageEntry) return damaged("a name has no language");
  if ((**languageEntry & kHighBit) != 0) return damaged("a language is a directory");
  auto dataEntry = inTree(**languageEntry, 16);
  if (!dataEntry) return damaged("a data entry lies outside the file");
  // The 16 bytes mapped above make both dereferences valid. The address read here is relative to
  // the image, not to the tree, so it goes to fileOffset directly rather than through inTree.
  const std::uint32_t dataRva = *bytes.u32(*dataEntry);
  const std::uint32_t dataSize = *bytes.u32(*dataEntry + 4);
  auto data = fileOffset(tree.sections, bytes, dataRva, dataSize);
  if (!data) return damaged("its data lies outside the file");
  // A view into `image`, not a copy: it is valid only as long as the caller keeps those bytes.
  return std::optional<std::string_view>(bytes.view(*data, dataSize));
}

Result<std::optional<std::vector<PublicKey>>> readPeReleaseKeys(std::string_view image) {
  auto found = findPeResource(image, kRawDataResource, kReleaseKeysResource);
  if (!found) return std::unexpected(found.error());
  // No resource is passed on as nullopt, before any parsing, so that it stays distinct from a
  // resource whose list holds no keys.
  if (!*found) return std::optional<std::vector<PublicKey>>();
  auto keys = parseKeyList(**found);
  if (!keys) return failWrapped("its list of release keys: ", keys.error());
  return std::optional<std::vector<PublicKey>>(std::move(*keys));
}

}  // namespace qm
