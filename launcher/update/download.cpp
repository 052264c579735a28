// Downloading one release file into the install directory.
//
// The bytes go to a temporary file beside the destination and through the digest in the same
// pass; only a complete copy with the right digest is renamed over the installed file, so an
// interrupted or corrupt transfer never damages a working install.

#include "launcher/update/download.h"

#include <cstdint>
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

// ".dl-" and a random 32-bit number: only a name that is already taken earns another draw.
constexpr int kTempAttempts = 10000;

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

// Streams `body` into `temp`, through the digest and the progress line, and keeps it (still under
// its temporary name) when its digest is `sha256`; with `exactSize`, only when it is `size` bytes.
Status receive(http::Response& body, fs::NewFile& temp, std::string_view label, std::int64_t size,
               std::string_view sha256, bool exactSize, const progress::Sink& report) {
  Sha256 digest;
  progress meter(size, std::string(label), report);
  std::vector<char> buffer(kChunkSize);
  std::int64_t received = 0;
  for (;;) {
    auto n = body.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    received += static_cast<std::int64_t>(*n);
    if (exactSize && received > size) {
      report("\n");
      return fail(format("size mismatch (got more than %lld bytes, want %lld)", static_cast<long long>(size),
                         static_cast<long long>(size)));
    }
    std::span<const char> chunk(buffer.data(), *n);
    if (auto written = temp.write(chunk); !written) return written;
    digest.update(chunk);
    meter.Write(chunk);
  }
  report("\n");
  if (exactSize && received != size)
    return fail(format("size mismatch (got %lld bytes, want %lld)", static_cast<long long>(received),
                       static_cast<long long>(size)));

  // From here until `temp` goes, a console interruption waits: the checks and the rename that
  // follow finish, or the temporary file is deleted, before the process ends.
  if (auto kept = temp.keep(); !kept) return kept;

  std::string got = digest.hexDigest();
  if (got != sha256) return fail(checksumMismatch(got, sha256));
  return {};
}

}  // namespace

fs::NewFile::Options downloadTempOptions(const manifestFile& file) {
  return {.name = {.prefix = kDownloadTempPrefix, .attempts = kTempAttempts},
          .mode = modeFor(file, localName(file.Name))};
}

std::string checksumMismatch(std::string_view got, std::string_view want) {
  return "checksum mismatch (got " + firstCharacters(got, 16) + ", want " + firstCharacters(want, 16) + ")";
}

Status download(std::string_view apiBase, const manifestFile& file, std::string_view installDir,
                const progress::Sink& report) {
  std::string url = apiUrl(apiBase, file.URL);

  // No overall limit: a large file on a slow line takes as long as it takes.
  auto response = http::get(url, http::Options{});
  if (!response) return std::unexpected(response.error());
  http::Response& body = **response;  // closed when `response` goes, after the temporary file
  if (body.status() != 200) return fail(format("HTTP %d", body.status()));
  return installBody(body, file, installDir, report);
}

Status installBody(http::Response& body, const manifestFile& file, std::string_view installDir,
                   const progress::Sink& report) {
  std::string_view local = localName(file.Name);
  std::string destination = winpath::join({installDir, local});

  // Marked for deletion until it is kept (fs::NewFile): a run that is killed, interrupted with
  // Ctrl+C or Ctrl+Break, or whose console is closed leaves nothing behind; on every other way out
  // the temporary name goes with `temp`, before the caller closes the body.
  auto created = fs::NewFile::create(installDir, downloadTempOptions(file));
  if (!created) return std::unexpected(created.error());
  fs::NewFile temp = std::move(*created);

  if (Status got = receive(body, temp, local, file.Size, file.SHA256, /*exactSize=*/false, report); !got) return got;
  return temp.renameOver(destination);
}

Result<fs::NewFile> downloadExact(std::string_view url, std::string_view folder, const fs::NewFile::Options& options,
                                  std::string_view label, std::int64_t size, std::string_view sha256,
                                  const progress::Sink& report) {
  auto response = http::get(url, http::Options{});
  if (!response) return std::unexpected(response.error());
  http::Response& body = **response;
  if (body.status() != 200) return fail(format("HTTP %d", body.status()));
  auto created = fs::NewFile::create(folder, options);
  if (!created) return std::unexpected(created.error());
  if (Status got = receive(body, *created, label, size, sha256, /*exactSize=*/true, report); !got)
    return std::unexpected(got.error());
  return std::move(*created);
}

}  // namespace qm
