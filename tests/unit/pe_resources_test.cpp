// A resource found in a Windows executable's bytes, and the release keys a launcher carries: images
// laid out as windres and GNU ld lay them out (types by number, names by name, one language each;
// tests/support/pe_fixture.py writes the same), then damaged one way at a time.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/pe_resources.h"

namespace qm {
namespace {

// These are file offsets, each derived from the one before: a 4-byte signature, a 20-byte COFF
// header and a 240-byte optional header put the section table at 0x148. Its single 40-byte entry
// ends at 0x170, well before the section's bytes at 0x200.
constexpr std::size_t kLfanew = 0x40;
constexpr std::size_t kCoff = kLfanew + 4;
constexpr std::size_t kOptional = kCoff + 20;
constexpr std::size_t kSectionTable = kOptional + 240;
constexpr std::size_t kSectionFile = 0x200;
// Differs from kSectionFile on purpose of the format: an address in memory becomes a file offset
// by taking off 0x1000 and adding 0x200, so 0x10D0 lies at 0x2D0. A reader that skipped this step
// would look in the wrong place.
constexpr std::uint32_t kSectionRva = 0x1000;

// Writes the low byte first and drops anything above 16 bits. Writing past the end grows the
// string with zeros, so tables can be filled in any order and fields left alone read as zero.
void put16(std::string& s, std::size_t at, std::uint32_t v) {
  if (s.size() < at + 2) s.resize(at + 2, '\0');
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
// Writes the low half first, so 0x80000030 is stored as the bytes 30 00 00 80.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  put16(s, at, v & 0xFFFF);
  put16(s, at + 2, v >> 16);
}

// Resources of one type must be neighbours in the list, and within a type either all are named or
// all are numbered, since imageOf keeps one running count for each type.
struct Resource {
  std::uint16_t type;
  std::u16string name;  // empty: the number 1 instead, as a version record has
  std::string data;
};

// Where the parts of the first resource lie in the image, for the damage rows.
struct Layout {
  // All five are offsets from the start of the file and so include kSectionFile, unlike the
  // offsets stored inside the directories. The name offset stays 0 when the first resource has no
  // name.
  std::size_t root = 0;      // the type directory
  std::size_t names = 0;     // the name directory of its type
  std::size_t name = 0;      // its name string
  std::size_t language = 0;  // its language directory
  std::size_t entry = 0;     // its data entry
};

// A PE32+ image for AMD64 with one section, ".rsrc", holding `resources` (by type in ascending
// order, those of one type side by side, one language each).
std::string imageOf(const std::vector<Resource>& resources, Layout* layout = nullptr) {
  // Only the last collected type is compared, which is enough because resources of one type are
  // neighbours.
  std::vector<std::uint16_t> types;
  for (const Resource& r : resources)
    if (types.empty() || types.back() != r.type) types.push_back(r.type);
  const auto n = static_cast<std::uint32_t>(resources.size());
  const auto typeCount = static_cast<std::uint32_t>(types.size());
  // The directories first, then the data entries, the names and the data, as windres orders them.
  std::uint32_t at = 16 + 8 * typeCount;
  // A directory takes 16 bytes plus 8 for each entry. For the launcher's two resources the root
  // ends at 32, so the name directories start at 32 and 56 and the language directories at 80.
  std::vector<std::uint32_t> nameDirectory;
  for (std::uint16_t type : types) {
    nameDirectory.push_back(at);
    for (const Resource& r : resources) at += r.type == type ? 8 : 0;
    at += 16;
  }
  // A language directory has exactly one entry, hence 24 bytes, and a data entry takes 16. With
  // two resources starting at 80, the data entries begin at 128 and the names at 160.
  const std::uint32_t languages = at, entries = languages + 24 * n;
  std::uint32_t names = entries + 16 * n;
  std::uint32_t data = names;
  // Reserves room for all names before any data is placed: a name takes a 2-byte length and 2
  // bytes for each UTF-16 unit. The 22 units of QUILLMOTH_RELEASE_KEYS take 46 bytes, so the data
  // may start from 206.
  for (const Resource& r : resources) data += r.name.empty() ? 0 : 2 + 2 * static_cast<std::uint32_t>(r.name.size());
  std::string t;
  // A directory counts its named entries at offset 12 and its numbered ones at 14; types are
  // numbered here, so only the second is set.
  put16(t, 14, typeCount);
  std::vector<std::uint32_t> filled(typeCount, 0);
  for (std::uint32_t k = 0; k < typeCount; ++k)
    put32(t, 16 + 8 * k, types[k]), put32(t, 20 + 8 * k, 0x80000000u | nameDirectory[k]);
  for (std::uint32_t i = 0; i < n; ++i) {
    const Resource& r = resources[i];
    std::uint32_t k = 0;
    while (types[k] != r.type) ++k;
    // The slot uses the count from before the increment, so the first entry lands at dir + 16, and
    // the count written below already includes it. It is rewritten for each resource and ends as
    // the total.
    const std::uint32_t dir = nameDirectory[k], slot = dir + 16 + 8 * filled[k]++;
    const std::uint32_t language = languages + 24 * i, entry = entries + 16 * i;
    if (r.name.empty()) {
      put16(t, dir + 14, filled[k]), put32(t, slot, 1);
    } else {
      // The high bit marks the field as the offset of a name string and not a number.
      put16(t, dir + 12, filled[k]), put32(t, slot, 0x80000000u | names);
      put16(t, names, static_cast<std::uint32_t>(r.name.size()));
      for (std::size_t c = 0; c < r.name.size(); ++c) put16(t, names + 2 + 2 * c, r.name[c]);
      if (layout && i == 0) layout->name = kSectionFile + names;
      names += 2 + 2 * static_cast<std::uint32_t>(r.name.size());
    }
    // In the second field the high bit means that another directory follows. The language entry
    // below leaves it clear because it leads to a data entry, the end of the path.
    put32(t, slot + 4, 0x80000000u | language);
    put16(t, language + 14, 1), put32(t, language + 16, 0x409), put32(t, language + 20, entry);
    // Rounds up to a multiple of 8, so 206 becomes 208. The resize after it only ever grows the
    // section, as data starts beyond the room kept for directories and names.
    data = (data + 7) & ~7u;
    // The data entry holds an address in memory, whereas the directories hold offsets from the
    // start of the section; hence kSectionRva is added only here.
    put32(t, entry, kSectionRva + data), put32(t, entry + 4, static_cast<std::uint32_t>(r.data.size()));
    t.resize(data, '\0');
    t += r.data;
    data = static_cast<std::uint32_t>(t.size());
    if (layout && i == 0)
      layout->names = kSectionFile + dir, layout->language = kSectionFile + language,
      layout->entry = kSectionFile + entry;
  }
  if (layout) layout->root = kSectionFile;
  // The size is taken before padding, because the headers record both: the used size as the
  // section's virtual size, and the size rounded up to 0x200 as its size in the file. A section of
  // 217 bytes is padded to 512.
  const auto size = static_cast<std::uint32_t>(t.size());
  t.resize((t.size() + 0x1FF) & ~std::size_t{0x1FF}, '\0');

  std::string s(kSectionFile, '\0');
  s[0] = 'M', s[1] = 'Z';
  put32(s, 0x3C, kLfanew);
  // The length is given explicitly because a plain literal would end at its first zero byte; the
  // section name below needs the same.
  s.replace(kLfanew, 4, std::string("PE\0\0", 4));
  put16(s, kCoff, 0x8664);
  put16(s, kCoff + 2, 1);
  // The 240 bytes are 112 of fixed fields and 16 data directories of 8 bytes. The resource
  // directory is the third of them, so its address goes at 112 + 16 and its size 4 bytes later.
  put16(s, kCoff + 16, 240);
  put16(s, kOptional, 0x20B);
  put32(s, kOptional + 108, 16);
  put32(s, kOptional + 112 + 16, kSectionRva);
  put32(s, kOptional + 112 + 20, size);
  s.replace(kSectionTable, 8, std::string(".rsrc\0\0\0", 8));
  put32(s, kSectionTable + 8, size);
  put32(s, kSectionTable + 12, kSectionRva);
  put32(s, kSectionTable + 16, static_cast<std::uint32_t>(t.size()));
  put32(s, kSectionTable + 20, kSectionFile);
  return s + t;
}

const std::string kKeyA =
    "P256:BAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0A=";
const std::string kKeyB =
    "P256:BEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl9gYWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4A=";

// A launcher's resources: its version record and its release keys.
std::string launcherImage(const std::string& keys, Layout* layout = nullptr) {
  // The keys come first, so a requested layout describes their entries and not those of the
  // version record.
  return imageOf({{10, u"QUILLMOTH_RELEASE_KEYS", keys}, {16, u"", std::string(92, 'v')}}, layout);
}

// Flattens the three outcomes, an error, nothing found and bytes found, into one string that a row
// can state. The bytes are copied here because a string_view owns none and callers may pass a
// temporary image.
std::string found(const Result<std::optional<std::string_view>>& got) {
  if (!got) return "refused: " + got.error().message();
  return *got ? "found: " + std::string(**got) : "none";
}

TEST(PeResources, FindsARawDataResourceByItsName) {
  struct Row {
    const char* why;
    std::vector<Resource> resources;
    std::string want;
  };
  const Row rows[] = {
      {"the launcher's keys beside its version record",
       {{10, u"QUILLMOTH_RELEASE_KEYS", "keys\n"}, {16, u"", "v"}},
       "found: keys\n"},
      {"among other names of the same type, not the first",
       {{10, u"ICONS", "other"}, {10, u"QUILLMOTH_RELEASE_KEYS", "keys\n"}},
       "found: keys\n"},
      {"a name in other letter case: Windows finds it so",
       {{10, u"quillmoth_release_keys", "keys\n"}},
       "found: keys\n"},
      {"a name that only begins the same", {{10, u"QUILLMOTH_RELEASE_KEYS_OLD", "keys\n"}}, "none"},
      {"a shorter name", {{10, u"QUILLMOTH", "keys\n"}}, "none"},
      {"the name under another type", {{6, u"QUILLMOTH_RELEASE_KEYS", "keys\n"}}, "none"},
      {"a number where the name belongs", {{10, u"", "keys\n"}}, "none"},
      {"only a version record", {{16, u"", "v"}}, "none"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(found(findPeResource(imageOf(row.resources), kRawDataResource, kReleaseKeysResource)), row.want)
        << row.why;
  // An executable without resources holds none.
  std::string bare = imageOf({{10, u"QUILLMOTH_RELEASE_KEYS", "keys\n"}});
  // Clears only the address in the data directory; the section and its contents stay, so the
  // answer must come from the directory and not from the section's name.
  put32(bare, kOptional + 112 + 16, 0);
  EXPECT_EQ(found(findPeResource(bare, kRawDataResource, kReleaseKeysResource)), "none");
}

TEST(PeResources, RefusesEachDamagedImageWithItsLine) {
  // Filled while the valid image is built and captured by reference in the rows, so it must
  // outlive them.
  Layout at;
  const std::string valid = launcherImage(kKeyA + "\n", &at);
  // The untouched image has to be found first; otherwise a refusal below could come from the
  // fixture and not from the damage.
  ASSERT_EQ(found(findPeResource(valid, kRawDataResource, kReleaseKeysResource)), "found: " + kKeyA + "\n");
  struct Row {
    const char* why;
    std::function<void(std::string&)> damage;
    std::string line;
  };
  const std::string damaged = "refused: its resources are damaged (";
  // Each row breaks one step of the path from type to data and leaves the earlier steps intact.
  // Offsets meant to fail the range check of a type or name keep the high bit, as 0x8FFFFFF0 does,
  // while 0x18 lacks it and is refused for not being a directory. With 2000 types the table would
  // need 16016 bytes, and the first type becomes 11 so that the search runs on past the end.
  const Row rows[] = {
      // The headers are read as the version record's reader reads them, with its words.
      {"a text file", [](std::string& s) { s = "#!/bin/sh\n"; }, "refused: not a Windows executable (no MZ header)"},
      {"a 32-bit image", [](std::string& s) { put16(s, kCoff, 0x14C); },
       "refused: not a Windows x86-64 executable (its machine is 0x014c, not 0x8664)"},
      {"cut inside the section table", [](std::string& s) { s.resize(kSectionTable + 20); },
       "refused: not a Windows executable (cut short in its section table)"},
      {"no resource section", [](std::string& s) { put32(s, kSectionTable + 12, 0x5000); },
       damaged + "a directory lies outside the file)"},
      {"the types counted past the end", [&](std::string& s) { put16(s, at.root + 14, 0xFFFF); },
       damaged + "a directory lists too many entries)"},
      {"the types counted past the section, the one searched not among the first",
       [&](std::string& s) { put16(s, at.root + 14, 2000), put32(s, at.root + 16, 11); },
       damaged + "a directory is cut short)"},
      {"a type that is no directory", [&](std::string& s) { put32(s, at.root + 20, 0x18); },
       damaged + "a type is no directory)"},
      {"a type directory past the end", [&](std::string& s) { put32(s, at.root + 20, 0x8FFFFFF0u); },
       damaged + "a directory lies outside the file)"},
      {"a name past the end", [&](std::string& s) { put32(s, at.names + 16, 0xFFFFFFF0u); },
       damaged + "a name lies outside the file)"},
      {"a name of the searched length, cut by the end of the file", [&](std::string& s) { s.resize(at.name + 30); },
       damaged + "a name lies outside the file)"},
      {"a name that is no directory", [&](std::string& s) { put32(s, at.names + 20, 0x48); },
       damaged + "a name is no directory)"},
      {"a name without a language", [&](std::string& s) { put16(s, at.language + 14, 0); },
       damaged + "a name has no language)"},
      {"a language that is a directory", [&](std::string& s) { put32(s, at.language + 20, 0x80000000u); },
       damaged + "a language is a directory)"},
      {"a data entry past the end", [&](std::string& s) { put32(s, at.language + 20, 0x7FFFFFF0u); },
       damaged + "a data entry lies outside the file)"},
      {"data outside every section", [&](std::string& s) { put32(s, at.entry, 0x9000); },
       damaged + "its data lies outside the file)"},
      {"data longer than its section", [&](std::string& s) { put32(s, at.entry + 4, 0x10000); },
       damaged + "its data lies outside the file)"},
  };
  for (const Row& row : rows) {
    // Every row starts from a new copy, so damage does not add up from row to row.
    std::string image = valid;
    row.damage(image);
    EXPECT_EQ(found(findPeResource(image, kRawDataResource, kReleaseKeysResource)), row.line) << row.why;
  }
  // Under AddressSanitizer a read past a cut copy fails the run: every cut is refused or finds
  // nothing, and only the whole image finds the list.
  for (std::size_t size = 0; size < valid.size(); ++size) {
    std::string cut = valid.substr(0, size);
    // Drops spare capacity, so a read past the cut leaves the allocation, where the sanitizer
    // notices it, and does not land in unused bytes.
    cut.shrink_to_fit();
    auto got = findPeResource(cut, kRawDataResource, kReleaseKeysResource);
    // A cut before the data entry must never yield a result. From that offset on the check accepts
    // either outcome, since bytes may be missing only after the list.
    EXPECT_TRUE(!got || !*got || size >= at.entry) << "cut to " << size << " bytes";
  }
}

TEST(PeResources, ReadsTheReleaseKeysALauncherCarries) {
  // Keeps a missing resource ("no list") apart from a list without keys ("0 key(s)"), and writes
  // the keys back as text so that their order and content are compared too.
  auto keys = [](const std::string& image) -> std::string {
    auto got = readPeReleaseKeys(image);
    if (!got) return "refused: " + got.error().message();
    if (!*got) return "no list";
    std::string out = std::to_string((*got)->size()) + " key(s)";
    for (const PublicKey& key : **got) out += " " + publicKeyText(key);
    return out;
  };
  EXPECT_EQ(keys(launcherImage(kKeyA + ";" + kKeyB + "\n")), "2 key(s) " + kKeyA + " " + kKeyB);
  EXPECT_EQ(keys(launcherImage("\n")), "0 key(s)");                        // a launcher that checks no signature
  EXPECT_EQ(keys(imageOf({{16, u"", std::string(92, 'v')}})), "no list");  // one built before they carried it
  // One bad key refuses the whole list although the first is valid, and the message counts keys
  // from 1.
  EXPECT_EQ(keys(launcherImage(kKeyA + ";P256:AAAA\n")),
            "refused: its list of release keys: release key 2 (P256:AAAA) holds 3 bytes, not the 65 of an "
            "uncompressed P-256 point");
  EXPECT_EQ(keys("MZ"), "refused: not a Windows executable (cut short in its MZ header)");
}

}  // namespace
}  // namespace qm
