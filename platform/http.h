#pragma once
// HTTP and HTTPS GET (WinHTTP on Windows, libcurl elsewhere). Redirects are followed up to ten
// requests in all (HTTPS to plain HTTP is refused); certificates are checked against the system's
// trusted roots (elsewhere than on Windows, the file named by SSL_CERT_FILE instead of the system's
// bundle when that variable is set, as OpenSSL's own tools do); a gzip-coded body is decoded before
// the caller reads it. No header of the caller's own is sent.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::http {

struct Options {
  // Overall limit for the request: connecting, redirects, the head and every read of the body.
  // None: no overall limit, only the client's own connection limits.
  std::optional<std::chrono::milliseconds> overallLimit;
};

// The response to a GET; destroying it closes the body.
class Response {
 public:
  virtual ~Response() = default;
  virtual int status() const = 0;
  // The value of the header `name` of this response (the final one, after redirects), letter case
  // ignored, the first when it is repeated; nullopt when the response has none.
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  // The body's length as the server announces it (Content-Length), counted as it is served, before
  // any decoding: nullopt without one, with one that is no decimal number, or beside a
  // Transfer-Encoding (a chunked body ends by its own marker).
  virtual std::optional<std::uint64_t> contentLength() const = 0;
  // Reads the next chunk of the (decoded) body into `buffer`: bytes read, 0 at the end. A body
  // that ends before its announced length, or a gzip stream that ends early, is an error.
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
};

// One GET; the error of a request that got no response reads "GET <url>: <reason>". An error for
// a reason of the network's (a name not resolved, a connection refused or cut, a time-out), of
// get() or of a read of the body, is temporary(): a later try may well succeed. One for what the
// URL is (a scheme, a redirect refused, a certificate) is not.
Result<std::unique_ptr<Response>> get(std::string_view url, const Options& options);

// Requests in all, the first one included, before a further redirect fails the request.
inline constexpr int kMaxRequests = 10;

// A byte range of a resource, both ends included, as "Range: bytes=first-last" names it.
struct ByteRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
};

// GETs one after another on kept-alive connections: the requests of one update share one TCP (and
// TLS) connection to a server for as long as the server keeps it open. Each request carries
// "Accept-Encoding: identity" (and "Range: bytes=first-last" when a range is given) and no body is
// ever decoded: the caller reads the bytes as served, and a response with a Content-Encoding is
// the caller's to refuse. Redirects (each hop asked for the same range), certificates, limits and
// errors are as for get(); a range that starts below 0 or ends before it starts fails the request
// before it is sent. A response read to its end (a read of 0 bytes) leaves its connection open for
// the next request; one dropped before that may cost the next request a new connection. One
// response of a session is open at a time, and it must go before the session does.
class Session {
 public:
  virtual ~Session() = default;
  virtual Result<std::unique_ptr<Response>> get(std::string_view url, std::optional<ByteRange> range,
                                                const Options& options) = 0;
};

Result<std::unique_ptr<Session>> openSession();

}  // namespace qm::http
