#pragma once
// Godot packs built the way Godot's exporters lay them out, for the pack directory's tests: the
// files' bytes each padded to 16, paths NUL-padded to 4; format 1 (Godot 3) and 2 (Godot 4.0 to
// 4.3) with the directory before the files, format 3 (Godot 4.4 on) with it after them; standalone,
// or appended to an executable's bytes with the trailer. Only Godot 3 can be exported on this
// machine, so Godot 4's layouts are checked against these alone.

#include <cstdint>
#include <string>
#include <vector>

namespace qm::pack::fixture {

struct PackedFile {
  std::string path;
  std::string bytes;
  std::uint32_t flags = 0;  // format 2 on: the record's flags
};

struct Layout {
  std::uint32_t version = 1;
  std::uint32_t packFlags = 0;  // format 2 on; with bit 1, format 2's file base is from the pack's start
  std::size_t executable = 0;   // bytes of an executable before an embedded pack; 0: a standalone pack
  bool filesReversed = false;   // the files' bytes in the opposite order of their records
};

inline void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void putU64(std::string& out, std::uint64_t v) {
  putU32(out, static_cast<std::uint32_t>(v));
  putU32(out, static_cast<std::uint32_t>(v >> 32));
}
inline void setU32(std::string& out, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void setU64(std::string& out, std::size_t at, std::uint64_t v) {
  setU32(out, at, static_cast<std::uint32_t>(v));
  setU32(out, at + 4, static_cast<std::uint32_t>(v >> 32));
}
inline void padTo(std::string& out, std::size_t alignment) {
  while (out.size() % alignment != 0) out += '\0';
}

inline std::size_t paddedPath(const std::string& path) { return (path.size() + 3) / 4 * 4; }

// The directory's records, with each file's offset as the format writes it.
inline std::string records(const Layout& layout, const std::vector<PackedFile>& files,
                           const std::vector<std::uint64_t>& offsets) {
  std::string out;
  putU32(out, static_cast<std::uint32_t>(files.size()));
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string path = files[i].path;
    path.resize(paddedPath(path), '\0');
    putU32(out, static_cast<std::uint32_t>(path.size()));
    out += path;
    putU64(out, offsets[i]);
    putU64(out, files[i].bytes.size());
    out += std::string(16, '\x5a');  // md5: not read
    if (layout.version >= 2) putU32(out, files[i].flags);
  }
  return out;
}

inline std::size_t recordsSize(const Layout& layout, const std::vector<PackedFile>& files) {
  std::size_t size = 4;
  for (const PackedFile& f : files) size += 4 + paddedPath(f.path) + 32 + (layout.version >= 2 ? 4 : 0);
  return size;
}

inline std::string build(const Layout& layout, const std::vector<PackedFile>& files) {
  std::string out(layout.executable, 'x');
  if (!out.empty()) padTo(out, 8);
  const std::size_t packStart = out.size();
  putU32(out, 0x43504447);
  putU32(out, layout.version);
  putU32(out, layout.version == 1 ? 3 : 4);
  putU32(out, layout.version == 3 ? 4 : 2);
  putU32(out, 0);
  std::size_t fileBaseAt = 0;
  std::size_t directoryOffsetAt = 0;
  if (layout.version >= 2) {
    putU32(out, layout.packFlags);
    fileBaseAt = out.size();
    putU64(out, 0);
    if (layout.version >= 3) {
      directoryOffsetAt = out.size();
      putU64(out, 0);
    }
  }
  out += std::string(64, '\0');

  // Where each file's bytes go, from the first file's start; each padded to 16.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < files.size(); ++i) order.push_back(layout.filesReversed ? files.size() - 1 - i : i);
  std::vector<std::uint64_t> within(files.size());
  std::uint64_t at = 0;
  for (std::size_t i : order) {
    within[i] = at;
    at = (at + files[i].bytes.size() + 15) / 16 * 16;
  }
  auto writeFiles = [&] {
    for (std::size_t i : order) {
      out += files[i].bytes;
      padTo(out, 16);
    }
  };
  if (layout.version <= 2) {
    const std::size_t filesStart = (out.size() + recordsSize(layout, files) + 15) / 16 * 16;
    std::vector<std::uint64_t> offsets;
    for (std::uint64_t w : within) offsets.push_back(layout.version == 1 ? filesStart + w : w);
    out += records(layout, files, offsets);
    padTo(out, 16);
    if (layout.version == 2) {
      const bool relative = (layout.packFlags & 2U) != 0;
      setU64(out, fileBaseAt, relative ? filesStart - packStart : filesStart);
    }
    writeFiles();
  } else {
    padTo(out, 16);
    setU64(out, fileBaseAt, out.size() - packStart);
    writeFiles();
    setU64(out, directoryOffsetAt, out.size() - packStart);
    out += records(layout, files, within);
  }
  if (layout.executable != 0) {
    padTo(out, 8);
    putU64(out, out.size() - packStart);
    putU32(out, 0x43504447);
  }
  return out;
}

}  // namespace qm::pack::fixture
