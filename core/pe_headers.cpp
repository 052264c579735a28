/*
 * Walks an executable's headers from the MZ header to the section table, and uses the sections
 * collected there to turn memory addresses into file offsets. readHeaders has to succeed first,
 * since fileOffset searches the list it fills. Both rely on Bytes for bounds: a read past the end
 * yields nullopt, which becomes an error here.
 */
#include "core/pe_headers.h"

#include <algorithm>
#include <string>

#include "base/text.h"

namespace qm::pe {
namespace {
constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kPe32PlusMagic = 0x20b;
constexpr std::uint64_t kResourceDirectory = 2;  // its index among the optional header's data directories
}  // namespace

Result<Headers> readHeaders(const Bytes& bytes) {
  auto notExe = [](const std::string& why) { return fail("not a Windows executable (" + why + ")"); };
  // An empty optional compares unequal to any number, so a file shorter than two bytes is refused
  // here too.
  if (bytes.u16(0) != 0x5A4D) return notExe("no MZ header");
  auto peAt = bytes.u32(0x3C);
  if (!peAt) return notExe("cut short in its MZ header");
  // has() must come before view(), whose substr throws when the start lies past the end. The
  // length 4 is given because the literal holds NULs.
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
  Headers headers;
  headers.subsystem = static_cast<std::uint16_t>(*subsystem);
  // Both the count and the declared header size must cover entry 2, so at least 112 + 8 * 3 = 136
  // bytes; otherwise the image simply has no resources.
  if (*directoryCount > kResourceDirectory && *optionalSize >= 112 + 8 * (kResourceDirectory + 1)) {
    auto rva = bytes.u32(optional + 112 + 8 * kResourceDirectory);
    auto size = bytes.u32(optional + 112 + 8 * kResourceDirectory + 4);
    if (!rva || !size) return notExe("cut short in its optional header");
    if (*rva != 0 && *size != 0) headers.resourceRva = *rva;
  }
  const std::uint64_t sectionTable = optional + *optionalSize;
  for (std::uint32_t i = 0; i < *sectionCount; ++i) {
    std::uint64_t at = sectionTable + 40 * std::uint64_t{i};
    if (!bytes.has(at, 40)) return notExe("cut short in its section table");
    // The check of all 40 bytes is what allows these dereferences. The order follows Section's
    // fields, not the file's, where the virtual size comes first.
    headers.sections.push_back({*bytes.u32(at + 12), *bytes.u32(at + 8), *bytes.u32(at + 16), *bytes.u32(at + 20)});
  }
  return headers;
}

std::optional<std::uint64_t> fileOffset(const std::vector<Section>& sections, const Bytes& bytes, std::uint64_t rva,
                                        std::uint64_t size) {
  for (const Section& s : sections) {
    std::uint64_t start = s.virtualAddress;
    // The bytes of a section in the file: its raw data, but never beyond its size in memory.
    std::uint64_t inFile = s.virtualSize == 0 ? s.rawSize : std::min(s.rawSize, s.virtualSize);
    // The order keeps the unsigned subtractions from wrapping. With start 0x1000, inFile 0x200 and
    // rva 0x11F0, 0x10 bytes remain: a size of 0x10 fits, 0x11 moves on to the next section.
    if (rva < start || rva - start > inFile || size > inFile - (rva - start)) continue;
    std::uint64_t at = std::uint64_t{s.rawOffset} + (rva - start);
    if (bytes.has(at, size)) return at;
  }
  return std::nullopt;
}

}  // namespace qm::pe
