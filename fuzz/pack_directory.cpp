// Fuzzes the Godot pack directory reader over any bytes as the file.
//
// It must never read outside the file, and whatever it accepts must be a directory a cutter can
// trust: files by offset, no two sharing a byte, all inside the pack and outside its header, its
// directory and its trailer; the pack inside the file and ending at the file's end.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/pack_directory.h"

#include "require.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qm::pack;
  const std::span<const char> file(reinterpret_cast<const char*>(data), size);
  const ReadAt readAt = [file](std::uint64_t offset, std::span<char> into) {
    REQUIRE(offset <= file.size() && into.size() <= file.size() - offset);
    REQUIRE(!into.empty());
    std::memcpy(into.data(), file.data() + offset, into.size());
    return true;
  };
  auto read = readPackDirectory(size, readAt, Paths::keep);
  auto bare = readPackDirectory(file);
  REQUIRE(read.has_value() == bare.has_value());
  if (!read) {
    REQUIRE(read.error().message().starts_with("not a pack this reader knows: "));
    return 0;
  }
  const PackDirectory& d = *read;
  REQUIRE(d.formatVersion >= 1 && d.formatVersion <= 3);
  REQUIRE(d.pack.end() == size);
  if (!d.embedded) REQUIRE(d.pack.offset == 0);
  REQUIRE(d.header.offset == d.pack.offset && d.header.end() <= d.directory.offset);
  REQUIRE(d.directory.end() <= d.pack.end());
  REQUIRE(d.entries.size() == bare->entries.size());
  std::uint64_t previousEnd = 0;
  for (std::size_t i = 0; i < d.entries.size(); ++i) {
    const Extent& e = d.entries[i].extent;
    REQUIRE(e == bare->entries[i].extent);
    REQUIRE(d.entries[i].path.size() <= kMostPathBytes);
    REQUIRE(e.offset >= d.pack.offset && e.size <= d.pack.end() - e.offset);
    REQUIRE(e.offset >= previousEnd);
    if (e.size == 0) continue;
    previousEnd = e.end();
    REQUIRE(e.end() <= d.header.offset || e.offset >= d.header.end());
    REQUIRE(e.end() <= d.directory.offset || e.offset >= d.directory.end());
    REQUIRE(!d.embedded || e.end() <= size - 12);
  }
  return 0;
}
