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

// How much the next read of a body may take: up to the one byte that shows the body runs past
// `limit`, never further.
std::size_t nextRead(std::int64_t limit, std::int64_t received, std::size_t buffer) {
  std::int64_t left = limit - received;
  if (left < 0) return 1;  // a negative limit (an exact negative size): no byte at all is due
  if (left >= static_cast<std::int64_t>(buffer)) return buffer;
  return static_cast<std::size_t>(left) + 1;
}

// Streams `body` into `temp`, through the digest and the progress line, and keeps it (still under
// its temporary name) when its digest is `sha256`. A body is held to bodyLimit(): it is never read
// further than the one byte that shows it runs past, and nothing past the limit reaches the file;
// under SizeRule::exact it must be `size` bytes long, no fewer either.
Status receive(http::Response& body, fs::NewFile& temp, std::string_view label, std::int64_t size,
               std::string_view sha256, SizeRule rule, const progress::Sink& report) {
  Sha256 digest;
  progress meter(size, std::string(label), report);
  std::vector<char> buffer(kChunkSize);
  const std::int64_t limit = bodyLimit(size, rule);
  std::int64_t received = 0;
  for (;;) {
    auto n = body.read(std::span<char>(buffer.data(), nextRead(limit, received, buffer.size())));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    received += static_cast<std::int64_t>(*n);
    if (received > limit) {
      report("\n");
      return fail(bodyPastLimit(size, rule));
    }
    std::span<const char> chunk(buffer.data(), *n);
    if (auto written = temp.write(chunk); !written) return written;
    digest.update(chunk);
    meter.Write(chunk);
  }
  report("\n");
  if (rule == SizeRule::exact && received != size)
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

std::optional<std::string> contentCoding(const http::Response& response) {
  std::optional<std::string> coding = response.header("Content-Encoding");
  if (!coding) return std::nullopt;
  std::string_view value = *coding;
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty() || equalFold(value, "identity")) return std::nullopt;
  return std::string(value);
}

fs::NewFile::Options downloadTempOptions(const manifestFile& file) {
  return {.name = {.prefix = kDownloadTempPrefix, .attempts = kTempAttempts},
          .mode = modeFor(file, localName(file.Name))};
}

std::string checksumMismatch(std::string_view got, std::string_view want) {
  return "checksum mismatch (got " + firstCharacters(got, 16) + ", want " + firstCharacters(want, 16) + ")";
}

Status download(std::string_view apiBase, const manifestFile& file, std::string_view installDir, SizeRule sizes,
                const progress::Sink& report) {
  if (auto refused = sizeRefusal(file.Size, sizes)) return fail(*refused);
  std::string url = apiUrl(apiBase, file.URL);

  // No overall limit: a large file on a slow line takes as long as it takes.
  auto response = http::get(url, http::Options{});
  if (!response) return std::unexpected(response.error());
  http::Response& body = **response;  // closed when `response` goes, after the temporary file
  if (body.status() != 200) return fail(format("HTTP %d", body.status()));
  return installBody(body, file, installDir, sizes, report);
}

Status installBody(http::Response& body, const manifestFile& file, std::string_view installDir, SizeRule sizes,
                   const progress::Sink& report) {
  if (auto refused = sizeRefusal(file.Size, sizes)) return fail(*refused);
  // A signed size and the length the server announces for the same bytes must agree; a coded
  // body's length is the coding's, and only the decoded bytes are counted (receive()).
  if (std::optional<std::uint64_t> announced = body.contentLength();
      sizes == SizeRule::exact && announced && !contentCoding(body) &&
      *announced != static_cast<std::uint64_t>(file.Size))
    return fail(format("size mismatch (Content-Length %llu, want %lld)", static_cast<unsigned long long>(*announced),
                       static_cast<long long>(file.Size)));
  std::string_view local = localName(file.Name);
  std::string destination = winpath::join({installDir, local});

  // Marked for deletion until it is kept (fs::NewFile): a run that is killed, interrupted with
  // Ctrl+C or Ctrl+Break, or whose console is closed leaves nothing behind; on every other way out
  // the temporary name goes with `temp`, before the caller closes the body.
  auto created = fs::NewFile::create(installDir, downloadTempOptions(file));
  if (!created) return std::unexpected(created.error());
  fs::NewFile temp = std::move(*created);

  if (Status got = receive(body, temp, local, file.Size, file.SHA256, sizes, report); !got) return got;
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
  if (Status got = receive(body, *created, label, size, sha256, SizeRule::exact, report); !got)
    return std::unexpected(got.error());
  return std::move(*created);
}

}  // namespace qm
