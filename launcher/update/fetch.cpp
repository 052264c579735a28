#include "launcher/update/fetch.h"

#include <chrono>
#include <istream>
#include <optional>
#include <streambuf>
#include <vector>

#include "base/text.h"
#include "launcher/product.h"
#include "platform/http.h"

namespace qm {

namespace {

// Thrown out of the JSON reader when a read of the body fails.
struct BodyReadFailed {};

// The response body as a stream for the JSON reader. Every refill is one read of the body, so the
// request's overall limit keeps running while the document is decoded, and memory stays at one
// chunk however large the document is. A failed read is kept for the caller, whose message is then
// the read's, not the parser's complaint about the early end; and it stops the reader at once by
// an exception: the reader would otherwise first build its message about the document that ended
// early, quoting everything read since its last string or number, which after an endless string
// can take many seconds past the time limit.
class BodyStreamBuffer : public std::streambuf {
 public:
  explicit BodyStreamBuffer(http::Response& body) : body_(body), buffer_(kChunkSize) {}

  const std::optional<Error>& error() const { return error_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (error_ || ended_) return traits_type::eof();
    auto n = body_.read(buffer_);
    if (!n) {
      error_ = n.error();
      throw BodyReadFailed{};
    }
    if (*n == 0) {
      ended_ = true;
      return traits_type::eof();
    }
    setg(buffer_.data(), buffer_.data(), buffer_.data() + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  http::Response& body_;
  std::vector<char> buffer_;
  std::optional<Error> error_;
  bool ended_ = false;
};

}  // namespace

Result<manifest> fetchManifest(std::string_view apiBase) {
  std::string url = apiUrl(apiBase, "/updates/manifest.json");
  auto response = http::get(url, http::Options{.overallLimit = kManifestTimeLimit});
  if (!response) return std::unexpected(response.error());
  // The body is closed when `response` goes out of scope, on every way out below.
  if (int status = (*response)->status(); status != 200) return fail(format("HTTP %d", status));

  BodyStreamBuffer buffer(**response);
  std::istream stream(&buffer);
  try {
    auto decoded = decodeManifest(stream);
    if (buffer.error()) return fail(*buffer.error());  // caught by the stream itself (its peek)
    return decoded;
  } catch (const BodyReadFailed&) {
    return fail(*buffer.error());
  }
}

}  // namespace qm
