#include "platform/gzip.h"

#include <zlib.h>

#include <climits>
#include <limits>

namespace qm {
namespace {

// windowBits 15 plus 16: a gzip wrapper rather than zlib's own.
constexpr int kGzipWindow = 15 + 16;

}  // namespace

struct GzipDecoder::State {
  z_stream z{};
  bool started = false;   // inflateInit2 succeeded, so inflateEnd is owed
  bool inMember = false;  // some of a member has been fed and its end not reached
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {}

GzipDecoder::~GzipDecoder() {
  if (state_->started) inflateEnd(&state_->z);
}

Result<std::size_t> GzipDecoder::decode(std::string_view& input, std::span<char> output) {
  State& s = *state_;
  if (!s.started) {
    if (inflateInit2(&s.z, kGzipWindow) != Z_OK) return fail("gzip: cannot start the decoder");
    s.started = true;
  }
  std::size_t written = 0;
  // zlib counts in uInt: pieces larger than that go through in several calls.
  while (!input.empty() && written < output.size()) {
    s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    s.z.avail_in = static_cast<uInt>(std::min<std::size_t>(input.size(), UINT_MAX));
    const uInt fed = s.z.avail_in;
    s.z.next_out = reinterpret_cast<Bytef*>(output.data() + written);
    s.z.avail_out = static_cast<uInt>(std::min<std::size_t>(output.size() - written, UINT_MAX));
    const uInt room = s.z.avail_out;
    s.inMember = true;
    int rc = inflate(&s.z, Z_NO_FLUSH);
    input.remove_prefix(fed - s.z.avail_in);
    written += room - s.z.avail_out;
    if (rc == Z_STREAM_END) {
      s.inMember = false;
      inflateReset(&s.z);
    } else if (rc == Z_BUF_ERROR && s.z.avail_in == 0) {
      break;  // needs more input
    } else if (rc != Z_OK) {
      return fail(std::string("gzip: ") + (s.z.msg != nullptr ? s.z.msg : "invalid compressed data"));
    }
  }
  return written;
}

Status GzipDecoder::finish() const {
  if (state_->inMember) return fail("gzip: the compressed body ends early");
  return {};
}

Result<std::string> gunzip(std::string_view data) {
  GzipDecoder decoder;
  std::string out;
  char buffer[65536];
  while (!data.empty()) {
    auto n = decoder.decode(data, buffer);
    if (!n) return std::unexpected(n.error());
    out.append(buffer, *n);
  }
  if (Status ended = decoder.finish(); !ended) return std::unexpected(ended.error());
  return out;
}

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

}  // namespace qm
