// Downloading one release file into the install directory.
//
// The bytes go to a temporary file beside the destination and through the digest in the same
// pass; only a complete copy with the right digest is renamed over the installed file, so an
// interrupted or corrupt transfer never damages a working install.

#include "launcher/update/download.h"

#include <cstdint>
#include <random>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "base/winpath.h"
#include "core/product.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/sha256.h"

namespace qm {

namespace {

constexpr int kTempAttempts = 10000;

// ".dl-<random 32-bit number>" created exclusively in `dir`, marked for deletion until it is kept
// (fs::TemporaryFile): a run that is killed, interrupted with Ctrl+C or Ctrl+Break, or whose
// console is closed leaves nothing behind. Only a name that is already taken earns another draw;
// any other failure (no such folder, no access) is returned at once.
Result<fs::TemporaryFile> createTempFile(std::string_view dir) {
  std::random_device seed;
  std::mt19937 draw(seed());
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::uint32_t number = static_cast<std::uint32_t>(draw());
    std::string path = winpath::join({dir, std::string(kDownloadTempPrefix) + std::to_string(number)});
    auto file = fs::TemporaryFile::create(path);
    if (file) return file;
    if (!fs::lstat(path)) return std::unexpected(file.error());
  }
  return fail(
      format("create temporary file in %s: no free name after %d attempts", std::string(dir).c_str(), kTempAttempts));
}

// Owns the temporary file: on every way out its name is deleted, ignoring a failure (while it is
// still open its deletion mark takes it when it closes). After the rename nothing is left under the
// name, and the deletion does nothing.
class TempGuard {
 public:
  explicit TempGuard(fs::TemporaryFile temp) : temp_(std::move(temp)) {}
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;
  ~TempGuard() { (void)fs::removeFile(temp_.path()); }

  const std::string& path() const { return temp_.path(); }
  Status write(std::span<const char> data) { return temp_.write(data); }
  // From here until the guard goes, a console interruption waits: the checks and the rename that
  // follow finish, or the temporary file is deleted, before the process ends.
  Status close() { return temp_.close(); }

 private:
  fs::TemporaryFile temp_;
};

// The first `count` characters of a text (whole when shorter), never cutting a UTF-8 sequence.
std::string firstCharacters(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n; count > 0 && pos < text.size(); --count) {
    decodeUtf8(text, pos, n);
    pos += n;
  }
  return std::string(text.substr(0, pos));
}

unsigned modeFor(const manifestFile& file, std::string_view local) {
  return local == kGameExecutable || file.Name.ends_with(".x86_64") ? 0755u : 0644u;
}

}  // namespace

Status download(std::string_view apiBase, const manifestFile& file, std::string_view installDir,
                const progress::Sink& report) {
  std::string url = apiUrl(apiBase, file.URL);

  // No overall limit: a large file on a slow line takes as long as it takes.
  auto response = http::get(url, http::Options{});
  if (!response) return std::unexpected(response.error());
  http::Response& body = **response;  // closed when `response` goes, after the temporary file
  if (body.status() != 200) return fail(format("HTTP %d", body.status()));

  std::string_view local = localName(file.Name);
  std::string destination = winpath::join({installDir, local});

  auto created = createTempFile(installDir);
  if (!created) return std::unexpected(created.error());
  // Declared after `response`, so the temporary file is gone before the body is closed.
  TempGuard temp(std::move(*created));

  Sha256 digest;
  progress meter(file.Size, std::string(local), report);
  std::vector<char> buffer(kChunkSize);
  for (;;) {
    auto n = body.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    std::span<const char> chunk(buffer.data(), *n);
    if (auto written = temp.write(chunk); !written) return written;
    digest.update(chunk);
    meter.Write(chunk);
  }
  report("\n");

  if (auto closed = temp.close(); !closed) return closed;

  std::string got = digest.hexDigest();
  if (got != file.SHA256) {
    return fail("checksum mismatch (got " + firstCharacters(got, 16) + ", want " + firstCharacters(file.SHA256, 16) +
                ")");
  }
  if (auto set = fs::setPermissions(temp.path(), modeFor(file, local)); !set) return set;
  return fs::renameReplace(temp.path(), destination);
}

}  // namespace qm
