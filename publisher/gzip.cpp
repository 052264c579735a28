#include "publisher/gzip.h"

#include <zlib.h>

#include <limits>

namespace qm::publish {
namespace {

// windowBits 15 plus 16: a gzip wrapper rather than zlib's own.
constexpr int kGzipWindow = 15 + 16;

}  // namespace

Result<std::string> gzipDeterministic(std::string_view data) {
  if (data.size() > std::numeric_limits<uInt>::max() / 2) return fail("gzip: too large");
  z_stream stream{};
  // Level 6, zlib's default: on a manifest of 10,000 files (2 MB, mostly hexadecimal digests) level 9
  // saves under 1% of the bytes for half again the time, level 1 costs 7% more bytes that every
  // player fetches on every run. memLevel 8 and the default strategy are zlib's defaults too; all
  // three are spelled out because the bytes written depend on them.
  if (deflateInit2(&stream, 6, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail("gzip: cannot start coding");
  // deflate would write the time of the call into the header; a header of our own keeps the bytes
  // the same from run to run. os 255: "unknown" (zlib would put the system it was built for).
  gz_header header{};
  header.time = 0;
  header.os = 255;
  deflateSetHeader(&stream, &header);

  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // deflateBound is an upper bound for a single Z_FINISH call; anything else is zlib failing.
  if (rc != Z_STREAM_END) return fail("gzip: coding failed");
  return out;
}

Result<std::string> gunzip(std::string_view data) {
  if (data.size() > std::numeric_limits<uInt>::max()) return fail("gzip: too large");
  z_stream stream{};
  if (inflateInit2(&stream, kGzipWindow) != Z_OK) return fail("gzip: cannot start decoding");
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
    if (rc == Z_BUF_ERROR && stream.avail_in == 0) break;  // input ended inside the stream
  }
  inflateEnd(&stream);
  if (rc != Z_STREAM_END) return fail("gzip: not a complete gzip stream");
  return out;
}

}  // namespace qm::publish
