#include "launcher/update/signing_record.h"

#include <array>

#include "base/winpath.h"
#include "core/product.h"
#include "launcher/rules/signing_record.h"
#include "platform/files.h"

namespace qm {

namespace {

// ".dl-" and a random number, as a download's: a run killed between writing and renaming leaves a
// name the next run clears.
constexpr int kTempAttempts = 10000;

}  // namespace

Result<std::optional<std::string>> readSigningRecord(std::string_view installDir) {
  std::string path = winpath::join({installDir, kSigningRecordFile});
  auto file = fs::File::openRead(path);
  if (!file) {
    // Only nothing at all means nothing recorded; anything there that will not open (a folder, a
    // file this user may not read) is a record that cannot be read.
    if (!fs::lstat(path)) return std::optional<std::string>();
    return fail(unreadableSigningRecord(path, file.error().message()));
  }
  std::string content;
  std::array<char, kSigningRecordLimit + 1> buffer{};
  while (content.size() <= kSigningRecordLimit) {
    auto n = file->read(buffer);
    if (!n) return fail(unreadableSigningRecord(path, n.error().message()));
    if (*n == 0) break;
    content.append(buffer.data(), *n);
  }
  auto recorded = parseSigningRecord(content);
  if (!recorded) return fail(unreadableSigningRecord(path, recorded.error().message()));
  return std::optional<std::string>(std::move(*recorded));
}

Status writeSigningRecord(std::string_view installDir, std::string_view signedAt) {
  // Flushed with its folder: a record lost to a crash would let an older release in again.
  return fs::writeFile(winpath::join({installDir, kSigningRecordFile}), signingRecordContent(signedAt),
                       {.name = {.prefix = kDownloadTempPrefix, .attempts = kTempAttempts},
                        .mode = 0644,
                        .flush = fs::Flush::dataAndFolder});
}

}  // namespace qm
