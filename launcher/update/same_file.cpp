#include "launcher/update/same_file.h"

#include <vector>

#include "core/product.h"
#include "platform/files.h"
#include "platform/sha256.h"

namespace qm {

// The whole file on every call: no shortcut by size or date, so a file changed in place with its
// size and time kept is still caught.
bool sameFile(std::string_view path, std::string_view wantSha256) {
  auto file = fs::File::openRead(path);
  if (!file) return false;
  Sha256 digest;
  std::vector<char> buffer(kChunkSize);
  for (;;) {
    auto n = file->read(buffer);
    if (!n) return false;
    if (*n == 0) break;
    digest.update(std::span<const char>(buffer.data(), *n));
  }
  return digest.hexDigest() == wantSha256;
}

}  // namespace qm
