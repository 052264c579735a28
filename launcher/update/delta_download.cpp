#include "launcher/update/delta_download.h"

#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/unicode.h"
#include "base/winpath.h"
#include "core/chunk_index.h"
#include "core/chunker.h"
#include "core/delta_plan.h"
#include "core/product.h"
#include "launcher/update/download.h"
#include "platform/files.h"
#include "platform/files_win32.h"
#include "platform/sha256.h"

namespace qm {

Result<http::Session*> RangeSession::get() {
  if (!session_) {
    auto opened = http::openSession();
    if (!opened) return std::unexpected(opened.error());
    session_ = std::move(*opened);
  }
  return session_.get();
}

namespace {

// Local files are read, and ranges received, in pieces of this size: a few of them are all the
// memory a file of any size takes, beside its index.
constexpr std::size_t kBufferSize = std::size_t{256} * 1024;

// Why a file goes back to the whole download; for a range answered with the whole file, that very
// answer, to be streamed as the download.
struct Doubt {
  std::string reason;
  std::unique_ptr<http::Response> whole;
};

template <class T>
using Try = std::expected<T, Doubt>;

std::unexpected<Doubt> doubt(std::string reason) { return std::unexpected(Doubt{std::move(reason), nullptr}); }

chunking::ChunkId idOf(std::span<const char> bytes) {
  Sha256 digest;
  digest.update(bytes);
  return chunking::chunkIdFromHex(digest.hexDigest());
}

// The entry's chunk index through the session, held to the entry's size and digest for it, read
// strictly, and bound to the very file the entry names. `fetched` counts the bytes received.
Try<chunking::ChunkIndex> fetchIndex(http::Session& session, std::string_view apiBase, const manifestFile& file,
                                     std::int64_t& fetched) {
  const chunksRef& ref = *file.Chunks;
  auto response = session.get(apiUrl(apiBase, ref.URL), std::nullopt, http::Options{});
  if (!response) return doubt("chunk index: " + response.error().message());
  http::Response& body = **response;
  if (body.status() != 200) return doubt(format("chunk index: HTTP %d", body.status()));
  if (auto coding = contentCoding(body)) return doubt("chunk index: content coding " + *coding);

  std::string bytes;
  std::vector<char> buffer(kChunkSize);
  for (;;) {
    auto n = body.read(buffer);
    if (!n) return doubt("chunk index: " + n.error().message());
    if (*n == 0) break;
    fetched += static_cast<std::int64_t>(*n);
    // Never more than the entry says: an index is at most a few MB, whatever a server sends.
    if (static_cast<std::int64_t>(bytes.size() + *n) > ref.Size)
      return doubt(format("chunk index size mismatch (more than %lld bytes)", static_cast<long long>(ref.Size)));
    bytes.append(buffer.data(), *n);
  }
  if (static_cast<std::int64_t>(bytes.size()) != ref.Size)
    return doubt(
        format("chunk index size mismatch (got %zu bytes, want %lld)", bytes.size(), static_cast<long long>(ref.Size)));
  Sha256 digest;
  digest.update(bytes);
  if (digest.hexDigest() != ref.SHA256) return doubt("chunk index digest mismatch");

  auto index = chunking::parseIndex(bytes);
  if (!index) {
    const std::string& why = index.error().message();
    return doubt(why.starts_with("chunk index") ? why : "chunk index: " + why);
  }
  std::array<std::uint8_t, 32> want{};
  if (index->fileSize != static_cast<std::uint64_t>(file.Size) || !chunking::digestFromHex(file.SHA256, want) ||
      index->fileSha256 != want)
    return doubt("chunk index is for another file");
  return std::move(*index);
}

// One local file the new one may copy chunks from.
struct Source {
  std::string local;
  std::optional<fs::File> file;  // open from the scan until the new file is written
};

// The regular file `local` directly in `installDir`, opened for reading without following a link:
// nullopt for a link, a folder, a device, or nothing. Wine shows its Unix link to a file as the file
// it points to; Pinned tells it apart by where the open led.
std::optional<fs::File> openSource(std::string_view installDir, std::string_view local) {
  auto pinned = fs::Pinned::open(winpath::join({installDir, local}));
  if (!pinned || !*pinned || (*pinned)->kind() != fs::Kind::file) return std::nullopt;
  auto opened = fs::File::openInTree(installDir, local, (*pinned)->identity());
  if (!opened || !*opened) return std::nullopt;
  return std::move(**opened);
}

// The sources in the order they are read: the file's own old copy, then the other entries of the
// change list in its order; each local name once, and never the signing record or a download's
// temporary file.
std::vector<Source> sourcesOf(std::span<const manifestFile> changes) {
  std::vector<Source> sources;
  for (const manifestFile& entry : changes) {
    std::string_view local = localName(entry.Name);
    if (isSigningRecordName(local) || isDownloadTempName(local)) continue;
    bool seen = false;
    for (const Source& s : sources) seen = seen || equalFold(s.local, local);
    if (!seen) sources.push_back(Source{std::string(local), std::nullopt});
  }
  return sources;
}

// Cuts the sources into chunks and offers each to `finder`, until it has a place for every chunk
// of the index. A source that cannot be read to its end offers the chunks read before the failure.
void scanSources(std::string_view installDir, std::vector<Source>& sources, chunking::ChunkFinder& finder) {
  std::vector<char> buffer(kBufferSize);
  for (std::size_t s = 0; s < sources.size() && !finder.complete(); ++s) {
    sources[s].file = openSource(installDir, sources[s].local);
    if (!sources[s].file) continue;
    std::int64_t offset = 0;
    chunking::Splitter splitter([&](std::span<const char> chunk) {
      finder.offer(idOf(chunk), static_cast<std::uint32_t>(chunk.size()), chunking::LocalChunk{s, offset});
      offset += static_cast<std::int64_t>(chunk.size());
    });
    for (;;) {
      if (finder.complete()) break;
      auto n = sources[s].file->read(buffer);
      if (!n) break;  // the bytes held are no chunk: their end is not the file's
      if (*n == 0) {
        splitter.finish();
        break;
      }
      splitter.feed(std::span<const char>(buffer.data(), *n));
    }
  }
}

// Writes the new file into `temp` by `plan`: copies from the sources, ranges through the session.
class Builder {
 public:
  Builder(http::Session& session, std::string url, const manifestFile& file, const chunking::ChunkIndex& index,
          std::vector<Source>& sources, fs::NewFile& temp, progress& meter)
      : session_(session),
        url_(std::move(url)),
        file_(file),
        index_(index),
        sources_(sources),
        temp_(temp),
        meter_(meter),
        buffer_(kBufferSize) {}

  // An error of the temporary file ends the update as the whole download's would; a doubt falls
  // back to it.
  Result<std::optional<Doubt>> run(const chunking::Plan& plan) {
    for (const chunking::PlanStep& step : plan.steps) {
      Result<std::optional<Doubt>> done = step.kind == chunking::PlanStep::Kind::copy ? copy(step) : fetch(step);
      if (!done || *done) return done;
    }
    return std::nullopt;
  }

  std::string hexDigest() { return digest_.hexDigest(); }
  std::int64_t fetched() const { return fetched_; }

 private:
  Status put(std::span<const char> bytes, std::int64_t fromServer) {
    if (auto written = temp_.write(bytes); !written) return written;
    digest_.update(bytes);
    fetched_ += fromServer;
    meter_.Built(static_cast<std::int64_t>(bytes.size()), fromServer);
    return {};
  }

  Result<std::optional<Doubt>> copy(const chunking::PlanStep& step) {
    Source& source = sources_[step.from.source];
    std::int64_t at = step.from.offset;
    std::int64_t left = step.length;
    while (left > 0) {
      std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(kBufferSize)));
      auto n = source.file->readAt(at, std::span<char>(buffer_.data(), want));
      if (!n) return std::optional<Doubt>(Doubt{n.error().message(), nullptr});
      if (*n == 0) return std::optional<Doubt>(Doubt{source.local + " changed while it was read", nullptr});
      if (auto put = this->put(std::span<const char>(buffer_.data(), *n), 0); !put) return std::unexpected(put.error());
      at += static_cast<std::int64_t>(*n);
      left -= static_cast<std::int64_t>(*n);
    }
    return std::nullopt;
  }

  Result<std::optional<Doubt>> fetch(const chunking::PlanStep& step) {
    auto fallback = [](std::string reason) { return std::optional<Doubt>(Doubt{std::move(reason), nullptr}); };
    http::ByteRange range{step.offset, step.offset + step.length - 1};
    auto response = session_.get(url_, range, http::Options{});
    if (!response) return fallback(response.error().message());
    http::Response& body = **response;
    if (auto coding = contentCoding(body)) return fallback("content coding " + *coding);
    if (body.status() == 200) return std::optional<Doubt>(Doubt{"range answered with HTTP 200", std::move(*response)});
    if (body.status() != 206) return fallback(format("range answered with HTTP %d", body.status()));
    std::string want = format("bytes %lld-%lld/%lld", static_cast<long long>(range.first),
                              static_cast<long long>(range.last), static_cast<long long>(file_.Size));
    std::optional<std::string> got = body.header("Content-Range");
    if (!got) return fallback("range answered without Content-Range");
    if (*got != want) return fallback("Content-Range " + *got + " does not match");

    for (std::size_t c = step.firstChunk; c < step.firstChunk + step.chunkCount; ++c) {
      const chunking::Chunk& chunk = index_.chunks[c];
      Sha256 digest;
      std::size_t left = chunk.length;
      while (left > 0) {
        auto n = body.read(std::span<char>(buffer_.data(), std::min(left, buffer_.size())));
        if (!n) return fallback(n.error().message());
        if (*n == 0) return fallback("range answered with fewer bytes than asked");
        std::span<const char> bytes(buffer_.data(), *n);
        digest.update(bytes);
        if (auto put = this->put(bytes, static_cast<std::int64_t>(*n)); !put) return std::unexpected(put.error());
        left -= *n;
      }
      if (chunking::chunkIdFromHex(digest.hexDigest()) != chunk.id)
        return fallback(format("chunk %zu differs from its index", c));
    }
    auto more = body.read(std::span<char>(buffer_.data(), 1));
    if (!more) return fallback(more.error().message());
    if (*more != 0) return fallback("range answered with more bytes than asked");
    return std::nullopt;
  }

  http::Session& session_;
  std::string url_;
  const manifestFile& file_;
  const chunking::ChunkIndex& index_;
  std::vector<Source>& sources_;
  fs::NewFile& temp_;
  progress& meter_;
  std::vector<char> buffer_;
  Sha256 digest_;
  std::int64_t fetched_ = 0;
};

// The file built from its index and the install: nullopt when it is in place, a doubt when the
// whole download must do it (an open progress line already ended), an error when that would fail
// as well (the temporary file could not be made or written, the rename failed).
Result<std::optional<Doubt>> buildFromChunks(RangeSession& sessions, std::string_view apiBase,
                                             std::span<const manifestFile> changes, std::string_view installDir,
                                             SizeRule sizes, const progress::Sink& report) {
  using Outcome = std::optional<Doubt>;
  const manifestFile& file = changes.front();
  std::string_view local = localName(file.Name);

  auto session = sessions.get();
  if (!session) return Outcome(Doubt{session.error().message(), nullptr});
  std::int64_t indexBytes = 0;
  auto index = fetchIndex(**session, apiBase, file, indexBytes);
  if (!index) return Outcome(std::move(index.error()));

  std::vector<Source> sources = sourcesOf(changes);
  chunking::ChunkFinder finder(*index);
  scanSources(installDir, sources, finder);
  chunking::Plan plan = chunking::planBuild(*index, finder.found());
  if (plan.wholeFile) {
    // Ranges would cost as much as the file: today's download, and nothing to say about it.
    sources.clear();
    if (auto done = download(apiBase, file, installDir, sizes, report); !done) return std::unexpected(done.error());
    return Outcome();
  }

  auto created = fs::NewFile::create(installDir, downloadTempOptions(file));
  if (!created) return std::unexpected(created.error());
  fs::NewFile temp = std::move(*created);
  progress meter(file.Size, std::string(local), report);
  Builder builder(**session, apiUrl(apiBase, file.URL), file, *index, sources, temp, meter);
  auto built = builder.run(plan);
  // The line ends here, after the last print or before a doubt is told.
  if (built && *built) {
    if (meter.lastPrint) report("\n");
    return built;
  }
  report("\n");
  if (!built) return built;
  // The sources are closed before the rename: one of them is the file it replaces.
  sources.clear();

  // From here until `temp` goes, a console interruption waits (as for the whole download).
  if (auto kept = temp.keep(); !kept) return std::unexpected(kept.error());
  std::string got = builder.hexDigest();
  if (got != file.SHA256) return Outcome(Doubt{checksumMismatch(got, file.SHA256), nullptr});
  if (auto renamed = temp.renameOver(winpath::join({installDir, local})); !renamed)
    return std::unexpected(renamed.error());
  report(reuseLine(local, plan.reusedBytes, indexBytes + builder.fetched()));
  return Outcome();
}

}  // namespace

Status updateFile(RangeSession& session, std::string_view apiBase, std::span<const manifestFile> changes,
                  std::string_view installDir, SizeRule sizes, const progress::Sink& report) {
  const manifestFile& file = changes.front();
  // Before the index is asked for, as before the whole file.
  if (auto refused = sizeRefusal(file.Size, sizes)) return fail(*refused);
  if (!file.Chunks) return download(apiBase, file, installDir, sizes, report);
  auto built = buildFromChunks(session, apiBase, changes, installDir, sizes, report);
  if (!built) return std::unexpected(built.error());
  if (!*built) return {};
  Doubt& doubt = **built;
  report("  " + std::string(localName(file.Name)) + ": " + doubt.reason + "; downloading the whole file\n");
  // A range answered with the whole file is held to the file's size as any download is.
  if (doubt.whole) return installBody(*doubt.whole, file, installDir, sizes, report);
  return download(apiBase, file, installDir, sizes, report);
}

}  // namespace qm
