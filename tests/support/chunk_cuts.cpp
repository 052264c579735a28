// chunk_cuts FILE: the chunks the chunker cuts FILE into, one line each: "<length> <sha256 hex>".
// The tests' index writer (chunk_index.py) builds chunk indexes from these lines, faulty ones
// included, where cutting in Python would take minutes for a large file.

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "core/chunker.h"
#include "platform/files.h"
#include "platform/sha256.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: chunk_cuts FILE\n", stderr);
    return 2;
  }
  auto file = qm::fs::File::openRead(argv[1]);
  if (!file) {
    std::fprintf(stderr, "chunk_cuts: %s\n", file.error().message().c_str());
    return 1;
  }
  qm::chunking::Splitter splitter([](std::span<const char> chunk) {
    qm::Sha256 digest;
    digest.update(chunk);
    std::printf("%zu %s\n", chunk.size(), digest.hexDigest().c_str());
  });
  std::vector<char> buffer(std::size_t{1} << 20);
  for (;;) {
    auto n = file->read(buffer);
    if (!n) {
      std::fprintf(stderr, "chunk_cuts: %s\n", n.error().message().c_str());
      return 1;
    }
    if (*n == 0) break;
    splitter.feed(std::span<const char>(buffer.data(), *n));
  }
  splitter.finish();
  return std::fflush(stdout) == 0 ? 0 : 1;
}
