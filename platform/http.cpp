// What platform/http.h does the same way on every system: the overall time limit, the redirects
// (followed here one request at a time, against one deadline, with url::resolveReference, rather
// than by the system's client, which gives every hop its time-outs afresh and resolves a Location
// by its own rules), the request's own headers, the body's length check and its gzip decoding
// (libcurl decodes only the first member and says nothing of a stream that stops half-way; WinHTTP
// under Wine does not decode at all). Sending a request and reading its body as served is each
// system's (platform/http_system.h).

#include <cstdint>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "platform/gzip.h"
#include "platform/http.h"
#include "platform/http_system.h"

namespace qm::http {

namespace system {

std::string limitText(std::chrono::milliseconds limit) {
  long long ms = limit.count();
  if (ms % 1000 == 0) return format("%lld s", ms / 1000);
  return format("%lld ms", ms);
}

Deadline::Deadline(std::optional<std::chrono::milliseconds> limit) : limit_(limit) {
  if (limit) at_ = Clock::now() + *limit;
}

std::string Deadline::message() const {
  return "time limit of " + limitText(limit_.value_or(std::chrono::milliseconds{})) + " exceeded";
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] + 32) : b[i];
    if (x != y) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parseDecimal(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

BodyShape bodyShape(const Exchange& exchange) {
  BodyShape shape;
  if (auto coding = exchange.header("Content-Encoding"))
    shape.gzip = equalsIgnoringAsciiCase(trimBlanks(*coding), "gzip");
  // A chunked body has its own end marker; Content-Length beside it means nothing.
  if (auto length = exchange.header("Content-Length"); length && !exchange.header("Transfer-Encoding"))
    shape.length = parseDecimal(trimBlanks(*length));
  return shape;
}

}  // namespace system

namespace {

using system::Deadline;

constexpr std::size_t kInflateInput = std::size_t{32} * 1024;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Whether the URL can be asked for at all, and whether it is HTTPS.
Result<bool> checkTarget(std::string_view target) {
  url::Parts parts = url::split(target);
  bool secure = system::equalsIgnoringAsciiCase(parts.scheme, "https");
  if (!secure && !system::equalsIgnoringAsciiCase(parts.scheme, "http")) return fail("unsupported protocol scheme");
  if (!parts.hasAuthority || url::splitAuthority(parts.authority).host.empty()) return fail("no host in URL");
  return secure;
}

// What get() asks for (a body it decodes) and what a session asks for (the bytes as stored).
enum class Coding { gzip, identity };

std::vector<std::string> requestHeaders(std::optional<ByteRange> range, Coding coding) {
  std::vector<std::string> lines;
  if (range) {
    lines.push_back(
        format("Range: bytes=%lld-%lld", static_cast<long long>(range->first), static_cast<long long>(range->last)));
  }
  lines.emplace_back(coding == Coding::gzip ? "Accept-Encoding: gzip" : "Accept-Encoding: identity");
  return lines;
}

// One request and its redirects on `transport`, against one deadline: the exchange of the final
// answer, its head received. `current` ends as the URL that gave it.
Result<std::unique_ptr<system::Exchange>> exchangeFollowingRedirects(system::Transport& transport, std::string& current,
                                                                     const Deadline& deadline,
                                                                     const std::vector<std::string>& headers) {
  auto failGet = [&](const std::string& why) { return fail("GET " + current + ": " + why); };
  // No answer for a reason of the network's (a time-out included), which a later try may not meet.
  auto failOnTheWay = [&](const std::string& why) { return failTemporary("GET " + current + ": " + why); };

  for (int requestNumber = 1;; ++requestNumber) {
    auto secure = checkTarget(current);
    if (!secure) return failGet(secure.error().message());
    if (deadline.expired()) return failOnTheWay(deadline.message());

    // The hop before is gone by now: a transport carries one request at a time.
    auto exchange = transport.send(current, headers, deadline);
    if (!exchange) return failWrapped("GET " + current + ": ", std::move(exchange.error()));
    if (deadline.expired()) return failOnTheWay(deadline.message());

    if (auto location = (*exchange)->header("Location"); isRedirect((*exchange)->status()) && location) {
      if (requestNumber >= kMaxRequests) return failGet(format("stopped after %d redirects", kMaxRequests));
      std::string next = url::resolveReference(current, *location);
      // Like WinHTTP's default policy: a secure request never continues in the clear.
      if (auto nextSecure = checkTarget(next); nextSecure && *secure && !*nextSecure) {
        return failGet("refusing the redirect from HTTPS to " + next);
      }
      current = std::move(next);
      continue;
    }
    // A redirect without a Location is an answer like any other; the caller sees its status.
    return exchange;
  }
}

class SystemResponse final : public Response {
 public:
  // `transport` is the response's own (get()), or null when a session keeps it.
  SystemResponse(std::unique_ptr<system::Transport> transport, std::unique_ptr<system::Exchange> exchange,
                 std::string url, Deadline deadline, Coding coding)
      : transport_(std::move(transport)), exchange_(std::move(exchange)), url_(std::move(url)), deadline_(deadline) {
    system::BodyShape shape = system::bodyShape(*exchange_);
    gzip_ = coding == Coding::gzip && shape.gzip;
    length_ = shape.length;
  }

  int status() const override { return exchange_->status(); }
  std::optional<std::string> header(std::string_view name) const override { return exchange_->header(name); }
  std::optional<std::uint64_t> contentLength() const override { return length_; }

  Result<std::size_t> read(std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    auto n = gzip_ ? readInflated(buffer) : readRaw(buffer);
    if (n && deadline_.expired()) return failReadOnTheWay(deadline_.message());
    return n;
  }

 private:
  std::unexpected<Error> failRead(const std::string& why) const { return fail("reading " + url_ + ": " + why); }
  // A body cut off or stalled on the way, which a later try may get whole.
  std::unexpected<Error> failReadOnTheWay(const std::string& why) const {
    return failTemporary("reading " + url_ + ": " + why);
  }

  // The body as the server sent it, counted against the length its head announced: a connection
  // can close early with what looks like a clean end.
  Result<std::size_t> readRaw(std::span<char> buffer) {
    if (rawEnd_) return 0;
    if (deadline_.expired()) return failReadOnTheWay(deadline_.message());
    auto n = exchange_->read(buffer, deadline_);
    if (!n) return failWrapped("reading " + url_ + ": ", std::move(n.error()));
    if (*n > 0) {
      rawRead_ += *n;
      return *n;
    }
    rawEnd_ = true;
    if (length_ && rawRead_ < *length_) {
      return failReadOnTheWay(format("the connection closed after %llu of %llu bytes",
                                     static_cast<unsigned long long>(rawRead_),
                                     static_cast<unsigned long long>(*length_)));
    }
    return 0;
  }

  // The gzip-coded body decoded (platform/gzip.h): several members one after another form one body.
  Result<std::size_t> readInflated(std::span<char> buffer) {
    for (;;) {
      if (pending_.empty()) {
        input_.resize(kInflateInput);
        auto n = readRaw(input_);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
          if (Status ended = decoder_.finish(); !ended) return failRead(ended.error().message());
          return 0;
        }
        pending_ = std::string_view(input_.data(), *n);
      }
      auto n = decoder_.decode(pending_, buffer);
      if (!n) return failRead(n.error().message());
      if (*n > 0) return *n;
    }
  }

  // Declared in this order so that the request goes before the client it was made on.
  std::unique_ptr<system::Transport> transport_;
  std::unique_ptr<system::Exchange> exchange_;
  std::string url_;
  Deadline deadline_;
  bool gzip_ = false;
  std::optional<std::uint64_t> length_;
  std::uint64_t rawRead_ = 0;
  bool rawEnd_ = false;

  GzipDecoder decoder_;
  std::vector<char> input_;
  std::string_view pending_;  // of input_, not decoded yet
};

class SystemSession final : public Session {
 public:
  explicit SystemSession(std::unique_ptr<system::Transport> transport) : transport_(std::move(transport)) {}

  Result<std::unique_ptr<Response>> get(std::string_view url, std::optional<ByteRange> range,
                                        const Options& options) override {
    Deadline deadline(options.overallLimit);
    std::string current(url);
    if (range && (range->first < 0 || range->last < range->first)) {
      return fail(format("GET %s: invalid byte range %lld-%lld", current.c_str(), static_cast<long long>(range->first),
                         static_cast<long long>(range->last)));
    }
    auto exchange = exchangeFollowingRedirects(*transport_, current, deadline, requestHeaders(range, Coding::identity));
    if (!exchange) return std::unexpected(exchange.error());
    // The body as it is served: never decoded, whatever its Content-Encoding says.
    return std::make_unique<SystemResponse>(nullptr, std::move(*exchange), current, deadline, Coding::identity);
  }

 private:
  std::unique_ptr<system::Transport> transport_;
};

}  // namespace

Result<std::unique_ptr<Response>> get(std::string_view url, const Options& options) {
  Deadline deadline(options.overallLimit);
  std::string current(url);
  // One client for every hop: a redirect to the same server can reuse the connection.
  auto transport = system::openTransport();
  if (!transport) return failWrapped("GET " + current + ": ", std::move(transport.error()));
  auto exchange =
      exchangeFollowingRedirects(**transport, current, deadline, requestHeaders(std::nullopt, Coding::gzip));
  if (!exchange) return std::unexpected(exchange.error());
  return std::make_unique<SystemResponse>(std::move(*transport), std::move(*exchange), current, deadline, Coding::gzip);
}

Result<std::unique_ptr<Session>> openSession() {
  auto transport = system::openTransport();
  if (!transport) return std::unexpected(transport.error());
  return std::make_unique<SystemSession>(std::move(*transport));
}

}  // namespace qm::http
