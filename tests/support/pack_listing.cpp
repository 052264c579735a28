// pack_listing FILE: the directory of the Godot pack FILE is, or ends with, as the core reads it,
// for the tests that compare it with what Godot itself packed. First line "format <version>
// <standalone|embedded> pack <offset> <size> header <offset> <size> directory <offset> <size>",
// then one line per file, by offset: "<offset> <size> <path>". A file the reader refuses: its
// reason on stderr, status 1.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <system_error>

#include "core/pack_directory.h"
#include "platform/files.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: pack_listing FILE\n", stderr);
    return 2;
  }
  std::error_code failed;
  const std::uintmax_t size = std::filesystem::file_size(argv[1], failed);
  auto file = qm::fs::File::openRead(argv[1]);
  if (failed || !file) {
    std::fprintf(stderr, "pack_listing: cannot open %s\n", argv[1]);
    return 1;
  }
  const qm::pack::ReadAt readAt = [&file](std::uint64_t offset, std::span<char> into) {
    auto n = file->readAt(static_cast<std::int64_t>(offset), into);
    return n && *n == into.size();
  };
  auto read = qm::pack::readPackDirectory(size, readAt, qm::pack::Paths::keep);
  if (!read) {
    std::fprintf(stderr, "pack_listing: %s\n", read.error().message().c_str());
    return 1;
  }
  auto u = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
  std::printf("format %u %s pack %llu %llu header %llu %llu directory %llu %llu\n", read->formatVersion,
              read->embedded ? "embedded" : "standalone", u(read->pack.offset), u(read->pack.size),
              u(read->header.offset), u(read->header.size), u(read->directory.offset), u(read->directory.size));
  for (const qm::pack::Entry& entry : read->entries)
    std::printf("%llu %llu %s\n", u(entry.extent.offset), u(entry.extent.size), entry.path.c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}
