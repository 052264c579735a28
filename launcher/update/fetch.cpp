#include "launcher/update/fetch.h"

#include <chrono>
#include <istream>
#include <optional>
#include <streambuf>
#include <vector>

#include "base/text.h"
#include "core/product.h"
#include "core/signed_manifest.h"
#include "launcher/update/release_keys.h"
#include "platform/http.h"
#include "platform/signature.h"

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

// The whole body, within the request's limit, which keeps running through every read. A body past
// kSignedManifestLimit is refused as soon as a read crosses the limit, not after.
Result<std::string> readWholeBody(http::Response& body) {
  std::string out;
  std::vector<char> buffer(kChunkSize);
  for (;;) {
    auto n = body.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > kSignedManifestLimit)
      return fail(format("manifest: larger than %zu MiB", kSignedManifestLimit >> 20));
    out.append(buffer.data(), *n);
  }
}

// The release keys this launcher was built with (QUILLMOTH_RELEASE_KEYS), read once. The configure
// step has checked every key already, so an error here means a build made some other way.
const Result<std::vector<PublicKey>>& releaseKeys() {
  static const Result<std::vector<PublicKey>> keys = []() -> Result<std::vector<PublicKey>> {
    auto list = releaseKeyList();
    if (!list) return std::unexpected(list.error());
    return parseKeyList(*list);
  }();
  return keys;
}

Result<bool> checkSignature(const PublicKey& key, std::string_view message, const RawSignature& signature) {
  return signature::verifyP256(key, message, signature);
}

std::int64_t secondsSince1970() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A launcher with release keys: nothing of the body is decoded before a signature by one of them
// is found valid over the exact bytes that are then decoded.
Result<FetchedManifest> openSigned(http::Response& response, const std::vector<PublicKey>& keys) {
  auto body = readWholeBody(response);
  if (!body) return std::unexpected(body.error());
  FetchedManifest fetched;
  fetched.keyed = true;
  fetched.now = secondsSince1970();
  auto opened = openSignedManifest(*body, keys, checkSignature, fetched.now);
  if (!opened) return std::unexpected(opened.error());
  fetched.release = std::move(*opened);
  return fetched;
}

}  // namespace

Result<FetchedManifest> fetchManifest(std::string_view apiBase) {
  std::string url = apiUrl(apiBase, "/updates/manifest.json");
  auto response = http::get(url, http::Options{.overallLimit = kManifestTimeLimit});
  if (!response) return std::unexpected(response.error());
  // The body is closed when `response` goes out of scope, on every way out below.
  if (int status = (*response)->status(); status != 200) return fail(format("HTTP %d", status));

  const auto& keys = releaseKeys();
  if (!keys) return failWrapped("built-in ", keys.error());
  if (!keys->empty()) return openSigned(**response, *keys);

  BodyStreamBuffer buffer(**response);
  std::istream stream(&buffer);
  try {
    auto decoded = decodeManifest(stream);
    if (buffer.error()) return fail(*buffer.error());  // caught by the stream itself (its peek)
    if (!decoded) return std::unexpected(decoded.error());
    FetchedManifest fetched;
    fetched.release = std::move(*decoded);
    return fetched;
  } catch (const BodyReadFailed&) {
    return fail(*buffer.error());
  }
}

}  // namespace qm
