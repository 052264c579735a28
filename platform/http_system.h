#pragma once
// Between the two halves of the HTTP client. platform/http.cpp holds what both systems do alike:
// the overall time limit, the redirects, the request's own headers, the length check and the gzip
// decoding. Each system's file (http_posix.cpp on libcurl, http_win32.cpp on WinHTTP) implements
// Transport and Exchange below: one request at a time, no redirect followed, the body handed over
// as served. Only those files include this header; callers use platform/http.h.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/http.h"

namespace qm::http::system {

using Clock = std::chrono::steady_clock;

// "30 s", or "1500 ms" when the limit is no whole number of seconds.
std::string limitText(std::chrono::milliseconds limit);

// The overall deadline of one request, redirects and body included, or none.
class Deadline {
 public:
  explicit Deadline(std::optional<std::chrono::milliseconds> limit);
  bool active() const { return limit_.has_value(); }
  bool expired() const { return active() && Clock::now() >= at_; }
  // "time limit of 30 s exceeded"
  std::string message() const;
  Clock::time_point at() const { return at_; }

 private:
  std::optional<std::chrono::milliseconds> limit_;
  Clock::time_point at_{};
};

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);
// A header's value without the blanks (and a line's end) around it.
std::string_view trimBlanks(std::string_view s);
// Decimal digits and nothing else, as a number; nullopt when they are not, or do not fit.
std::optional<std::uint64_t> parseDecimal(std::string_view digits);

// One request sent, its head received (a 1xx answer passed over). Errors below are the reason
// alone, marked temporary where the network failed (a later try may succeed): http.cpp puts
// "GET <url>: " or "reading <url>: " before them.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual int status() const = 0;
  // As Response::header: the first of a repeated header, letter case ignored.
  virtual std::optional<std::string> header(std::string_view name) const = 0;
  // The next bytes of the body as served (never decoded), at most buffer.size(), none of them
  // waited for past `deadline`; 0 at the body's end. A connection closed before the length the
  // head announced (bodyShape) is an end too: http.cpp counts the bytes and names the shortfall.
  virtual Result<std::size_t> read(std::span<char> buffer, const Deadline& deadline) = 0;
};

// The system's client, on which requests go out one at a time: every hop of one get(), or every
// request of a session. It keeps connections open for the next request where the server lets it.
class Transport {
 public:
  virtual ~Transport() = default;
  // One GET of `url` (HTTP or HTTPS with a host: http.cpp has checked) carrying `headers`, lines
  // such as "Accept-Encoding: gzip", besides what the system must send (Host); the exchange once
  // its head has come, within `deadline`. A redirect is an answer like any other here.
  virtual Result<std::unique_ptr<Exchange>> send(const std::string& url, const std::vector<std::string>& headers,
                                                 const Deadline& deadline) = 0;
};

// The system's client, started: "cannot start the HTTP client..." when it cannot be.
Result<std::unique_ptr<Transport>> openTransport();

// How an exchange's body comes, by its head.
struct BodyShape {
  bool gzip = false;                    // Content-Encoding: gzip
  std::optional<std::uint64_t> length;  // none for a chunked body or a missing or unreadable Content-Length
};
BodyShape bodyShape(const Exchange& exchange);

}  // namespace qm::http::system
