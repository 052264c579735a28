#pragma once
// The headers of a Windows x86-64 executable, read from its bytes alone for core/pe_version.h and
// core/pe_resources.h: what both need to find their way to the resource tree. Every offset the file
// gives is checked against its size before it is followed.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::pe {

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

// What the headers say: the subsystem the image is built for, where its resource directory lies in
// memory (nullopt when it has none: no such data directory, or one of address or size 0), and the
// sections that map memory to the file.
struct Headers {
  std::uint16_t subsystem = 0;
  std::optional<std::uint32_t> resourceRva;
  std::vector<Section> sections;
};

// The headers of a PE32+ image for AMD64; refused, one line saying what is wrong ("not a Windows
// executable (...)", "not a Windows x86-64 executable (...)"), for anything else.
Result<Headers> readHeaders(const Bytes& bytes);

// The file offset of `size` bytes at relative virtual address `rva`, when one section holds them
// all in the file.
std::optional<std::uint64_t> fileOffset(const std::vector<Section>& sections, const Bytes& bytes, std::uint64_t rva,
                                        std::uint64_t size);

// Named entries come before those with a number; this many at most are looked through in one
// directory of the resource tree.
inline constexpr std::uint32_t kMostEntries = 4096;
// In a resource directory entry: a name (not a number), a subdirectory (not data).
inline constexpr std::uint32_t kHighBit = 0x80000000u;

}  // namespace qm::pe
