// The HTTP client on libcurl's multi interface, driven on the calling thread: the caller pulls the
// body chunk by chunk, and libcurl is let run only inside get() and Response::read.
//
// Traps this file works around, and the rules it keeps the same as the WinHTTP client's:
// - libcurl's own redirect following gives every hop the whole time-out again and resolves the
//   Location by its own rules. Redirects are followed here, one request at a time, against one
//   deadline, with url::resolveReference, exactly as the Windows client does.
// - libcurl decodes gzip only as far as the first member, and says nothing of a stream that stops
//   half-way. The client asks for gzip itself and decodes the body with platform/gzip.h, as on Windows.
// - libcurl sends "Accept: */*" unless told not to; the request carries Host and Accept-Encoding
//   only (and a session's Range). No User-Agent is ever set, and no cookie engine is started.
// - A session keeps one multi handle and one easy handle: the multi handle's connection cache is
//   what keeps a connection open from one request to the next, and a transfer removed before its
//   end closes its connection rather than leave it half-read in the cache.
// - A write callback must take all it is given or pause the transfer; pausing (with the data kept
//   by libcurl until the transfer goes on) is what bounds the memory to about two buffers however
//   large the body is and however slowly the caller reads.
// - Proxies come from the environment (http_proxy, https_proxy, no_proxy), as for every libcurl
//   program on the system; WinHTTP's default proxy setting plays that part on Windows.
// - libcurl has no receive time-out of its own. Without an overall limit the WinHTTP client still
//   gives up when the server sends nothing for 30 s (its default receive time-out); kIdleLimit does
//   the same here.

#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "platform/gzip.h"

namespace qm::http {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// WinHTTP's defaults, which apply on Windows when the caller sets no overall limit.
constexpr std::chrono::seconds kIdleLimit{30};
constexpr long kConnectLimitMs = 60000;
// What libcurl hands over per callback at most; one such buffer is the most this client holds
// besides libcurl's own while a transfer is paused.
constexpr long kReceiveBuffer = 64L * 1024;
constexpr std::size_t kInflateInput = std::size_t{32} * 1024;

void initialiseOnce() {
  // Thread-safe in this libcurl (7.84 and later); the static makes it happen once.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;  // a failure shows as the first easy handle failing to start
}

std::string limitText(milliseconds limit) {
  long long ms = limit.count();
  if (ms % 1000 == 0) return format("%lld s", ms / 1000);
  return format("%lld ms", ms);
}

// The overall deadline of one request, or none.
class Deadline {
 public:
  explicit Deadline(std::optional<milliseconds> limit) : limit_(limit) {
    if (limit) at_ = Clock::now() + *limit;
  }
  bool active() const { return limit_.has_value(); }
  bool expired() const { return active() && Clock::now() >= at_; }
  std::string message() const { return "time limit of " + limitText(limit_.value_or(milliseconds{})) + " exceeded"; }
  Clock::time_point at() const { return at_; }

 private:
  std::optional<milliseconds> limit_;
  Clock::time_point at_{};
};

// Whether a transfer failed on the way through the network (no name, no connection, a time-out, a
// connection cut), which may pass by itself, rather than for what the URL or the server's answer is.
bool isNetworkFailure(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return true;
    default: return false;
  }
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

// Whether the URL can be asked for at all, and whether it is HTTPS. The checks are those the
// Windows client's URL cracking makes, so both fail the same URLs with the same words.
Result<bool> checkTarget(std::string_view target) {
  url::Parts parts = url::split(target);
  bool secure = equalsIgnoringAsciiCase(parts.scheme, "https");
  if (!secure && !equalsIgnoringAsciiCase(parts.scheme, "http")) return fail("unsupported protocol scheme");
  if (!parts.hasAuthority || url::splitAuthority(parts.authority).host.empty()) return fail("no host in URL");
  return secure;
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// A decimal Content-Length, or nullopt when it is not one.
std::optional<std::uint64_t> parseLength(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// The handles requests go out on, one at a time: every hop of one get(), or every request of a
// session. The multi handle's connection cache keeps connections open between them.
struct Transport {
  MultiHandle multi{curl_multi_init()};
  EasyHandle easy{curl_easy_init()};
  bool valid() const { return multi && easy; }
};

// The request's own header lines. "Accept:" with nothing after it removes libcurl's default
// Accept header.
struct RequestHeaders {
  std::optional<ByteRange> range;
  bool gzip = false;  // asks for gzip (get()), else for the bytes as they are stored (a session)
  std::vector<std::string> lines() const {
    std::vector<std::string> out{"Accept:"};
    if (range)
      out.push_back(
          format("Range: bytes=%lld-%lld", static_cast<long long>(range->first), static_cast<long long>(range->last)));
    out.emplace_back(gzip ? "Accept-Encoding: gzip" : "Accept-Encoding: identity");
    return out;
  }
};

// One request on the transport's easy handle, inside its multi handle: what the head said, and the
// body bytes received but not yet handed to the caller. Callbacks reach it by its address, so it
// stays where it was made.
class Exchange {
 public:
  Exchange(Transport& transport, const std::string& target, const RequestHeaders& requestHeaders)
      : multi_(transport.multi.get()), easy_(transport.easy.get()) {
    // Nothing of the previous request's options stays; the connections do (they are the multi's).
    curl_easy_reset(easy_);
    bool ok = true;
    for (const std::string& line : requestHeaders.lines()) {
      curl_slist* more = curl_slist_append(headers_, line.c_str());
      ok = ok && more != nullptr;
      if (more != nullptr) headers_ = more;
    }
    auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy_, option, value) == CURLE_OK; };
    set(CURLOPT_URL, target.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_HTTPHEADER, headers_);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    // The body arrives as the server coded it: the gzip decoding is ours (see the top).
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    // A request given up on (the deadline) must not then wait for a slow name lookup to finish: the
    // resolver thread is left to end on its own.
    set(CURLOPT_QUICK_EXIT, 1L);
    set(CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
    set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // OpenSSL's own variable for "trust this file instead of the system's bundle": libcurl does
    // not read it by itself. Tests point it at their own authority, never at the machine's store.
    if (const char* caFile = std::getenv("SSL_CERT_FILE"); caFile != nullptr && *caFile != '\0') {
      set(CURLOPT_CAINFO, caFile);
    }
    set(CURLOPT_ERRORBUFFER, errorBuffer_);
    set(CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Exchange::onBody);
    set(CURLOPT_WRITEDATA, this);
    if (ok && curl_multi_add_handle(multi_, easy_) == CURLM_OK) {
      added_ = true;
    } else {
      startError_ = "cannot start the request";
    }
  }
  ~Exchange() {
    // Removed before its end, a transfer closes its connection; finished, it leaves it in the cache.
    if (added_) curl_multi_remove_handle(multi_, easy_);
    // The handle outlives this request: it must not keep pointers to its buffers or its headers.
    curl_easy_reset(easy_);
    curl_slist_free_all(headers_);
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Empty when the request is under way; else why it could not start.
  std::string startError() const { return startError_; }

  int status() const { return status_; }
  bool headDone() const { return headDone_; }
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, value] : responseHeaders_)
      if (equalsIgnoringAsciiCase(n, name)) return value;
    return std::nullopt;
  }
  const std::optional<std::string>& location() const { return location_; }
  bool gzip() const { return contentEncoding_ && equalsIgnoringAsciiCase(trimBlanks(*contentEncoding_), "gzip"); }
  // A chunked body has its own end marker; Content-Length beside it means nothing.
  std::optional<std::uint64_t> contentLength() const {
    if (!contentLength_ || transferEncoding_) return std::nullopt;
    return parseLength(trimBlanks(*contentLength_));
  }
  std::uint64_t received() const { return received_; }
  bool finished() const { return finished_; }
  CURLcode result() const { return result_; }

  // libcurl's words for a failed transfer: the detail it wrote for this one, else its general text,
  // and the system's reason where a system call failed ("Connection refused"), which libcurl's own
  // text leaves out.
  std::string failureText() const {
    std::string text = errorBuffer_[0] != '\0' ? std::string(errorBuffer_) : curl_easy_strerror(result_);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    long osError = 0;
    if (curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &osError) == CURLE_OK && osError != 0) {
      std::string reason = std::generic_category().message(static_cast<int>(osError));
      if (text.find(reason) == std::string::npos) text += ": " + reason;
    }
    return format("%s (curl error %d)", text.c_str(), static_cast<int>(result_));
  }

  // Whether received bytes wait in the spill for the caller (libcurl is then paused, or soon will be).
  bool pending() const { return spillAt_ < spill_.size(); }

  // Hands out received bytes that the caller has not had yet.
  std::size_t takeSpill(std::span<char> buffer) {
    std::size_t n = std::min(buffer.size(), spill_.size() - spillAt_);
    std::memcpy(buffer.data(), spill_.data() + spillAt_, n);
    spillAt_ += n;
    return n;
  }

  // Lets libcurl work until `ready()` holds or the transfer is over, waiting for the network in
  // between. Returns why it gave up instead: the deadline, the idle limit, or the multi interface.
  // Bytes that arrive go straight to `target` while they fit.
  template <class Ready>
  std::optional<std::string> pump(const Deadline& deadline, std::span<char> target, std::size_t& delivered,
                                  Ready ready) {
    target_ = target;
    delivered_ = 0;
    struct Reset {
      Exchange& self;
      ~Reset() { self.target_ = {}; }
    } reset{*this};
    if (paused_ && !pending()) {
      paused_ = false;
      // May hand the kept bytes over at once, to target_ or the spill (which is empty now).
      if (CURLcode rc = curl_easy_pause(easy_, CURLPAUSE_CONT); rc != CURLE_OK) return curl_easy_strerror(rc);
    }
    std::optional<Clock::time_point> idleSince;
    for (;;) {
      int running = 0;
      if (CURLMcode rc = curl_multi_perform(multi_, &running); rc != CURLM_OK) return curl_multi_strerror(rc);
      collect();
      delivered = delivered_;
      if (ready() || finished_) return std::nullopt;
      if (deadline.expired()) return deadline.message();
      auto now = Clock::now();
      Clock::time_point wakeAt;
      if (deadline.active()) {
        wakeAt = deadline.at();
      } else if (connected()) {
        // Counted from the moment the request could go out: connecting has its own limit.
        if (!idleSince) idleSince = now;
        if (now - *idleSince >= kIdleLimit) {
          return "the server sent nothing for " + limitText(std::chrono::duration_cast<milliseconds>(kIdleLimit));
        }
        wakeAt = *idleSince + kIdleLimit;
      } else {
        wakeAt = now + std::chrono::seconds(1);
      }
      auto wait = std::chrono::duration_cast<milliseconds>(wakeAt - now).count();
      // libcurl shortens the wait to its own next timer, and ends it when a socket is ready.
      int waitMs = static_cast<int>(std::clamp<long long>(wait, 1, 1000));
      if (CURLMcode rc = curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr); rc != CURLM_OK) {
        return curl_multi_strerror(rc);
      }
    }
  }

 private:
  // Whether the connection is made and the request can go out (the time libcurl reports for it is
  // set from then on).
  bool connected() const {
    curl_off_t pretransfer = 0;
    return curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK && pretransfer > 0;
  }

  void collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
        finished_ = true;
        result_ = message->data.result;
      }
    }
  }

  // One line of the head as it arrives, the status line included. A 1xx answer is followed by
  // the real one, which starts afresh; trailers after the body are ignored.
  static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* self) {
    auto& e = *static_cast<Exchange*>(self);
    std::size_t n = size * count;
    if (e.headDone_) return n;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      e.status_ = 0;
      e.location_.reset();
      e.contentEncoding_.reset();
      e.contentLength_.reset();
      e.transferEncoding_.reset();
      e.responseHeaders_.clear();
      std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        std::string_view code = line.substr(space + 1, 3);
        if (auto value = parseLength(code); value && code.size() == 3) e.status_ = static_cast<int>(*value);
      }
    } else if (line.empty()) {
      if (e.status_ >= 200) e.headDone_ = true;
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      std::string_view name = line.substr(0, colon);
      e.responseHeaders_.emplace_back(std::string(name), std::string(trimBlanks(line.substr(colon + 1))));
      const std::pair<std::string_view, std::optional<std::string>*> wanted[] = {
          {"Location", &e.location_},
          {"Content-Encoding", &e.contentEncoding_},
          {"Content-Length", &e.contentLength_},
          {"Transfer-Encoding", &e.transferEncoding_},
      };
      for (const auto& [wantedName, field] : wanted) {
        // The first of each, as WinHTTP reports a repeated header.
        if (equalsIgnoringAsciiCase(name, wantedName) && !*field)
          *field = std::string(trimBlanks(line.substr(colon + 1)));
      }
    }
    return n;
  }

  // Body bytes: into the caller's buffer while it has room, the rest into the spill. While the
  // spill holds anything, the transfer pauses and libcurl keeps the new bytes for later.
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto& e = *static_cast<Exchange*>(self);
    std::size_t n = size * count;
    if (e.pending()) {
      e.paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    std::size_t direct = std::min(n, e.target_.size() - e.delivered_);
    if (direct > 0) std::memcpy(e.target_.data() + e.delivered_, data, direct);
    e.delivered_ += direct;
    e.spill_.assign(data + direct, data + n);
    e.spillAt_ = 0;
    e.received_ += n;
    return n;
  }

  CURLM* multi_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  bool added_ = false;
  std::string startError_;
  char errorBuffer_[CURL_ERROR_SIZE] = {};

  int status_ = 0;
  bool headDone_ = false;
  std::optional<std::string> location_;
  std::optional<std::string> contentEncoding_;
  std::optional<std::string> contentLength_;
  std::optional<std::string> transferEncoding_;
  std::vector<std::pair<std::string, std::string>> responseHeaders_;  // every one of the head, in order

  std::span<char> target_;
  std::size_t delivered_ = 0;
  std::vector<char> spill_;
  std::size_t spillAt_ = 0;
  bool paused_ = false;
  std::uint64_t received_ = 0;
  bool finished_ = false;
  CURLcode result_ = CURLE_OK;
};

class CurlResponse final : public Response {
 public:
  // `transport` is the response's own (get()), or null when a session keeps it.
  CurlResponse(std::unique_ptr<Transport> transport, std::unique_ptr<Exchange> exchange, std::string url,
               Deadline deadline, bool decode)
      : transport_(std::move(transport)),
        exchange_(std::move(exchange)),
        url_(std::move(url)),
        deadline_(deadline),
        gzip_(decode && exchange_->gzip()),
        contentLength_(exchange_->contentLength()) {}

  int status() const override { return exchange_->status(); }
  std::optional<std::string> header(std::string_view name) const override { return exchange_->header(name); }
  std::optional<std::uint64_t> contentLength() const override { return contentLength_; }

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

  // The body as the server sent it.
  Result<std::size_t> readRaw(std::span<char> buffer) {
    if (rawEnd_) return 0;
    Exchange& e = *exchange_;
    if (e.pending()) return e.takeSpill(buffer);
    if (!e.finished()) {
      if (deadline_.expired()) return failReadOnTheWay(deadline_.message());
      std::size_t delivered = 0;
      auto stopped = e.pump(deadline_, buffer, delivered, [&] { return delivered > 0 || e.pending(); });
      if (delivered > 0) return delivered;
      if (stopped) return failReadOnTheWay(*stopped);
      if (e.pending()) return e.takeSpill(buffer);
    }
    rawEnd_ = true;
    if (e.result() != CURLE_OK) {
      if (e.result() == CURLE_PARTIAL_FILE && contentLength_) return failReadOnTheWay(cutShort());
      return isNetworkFailure(e.result()) ? failReadOnTheWay(e.failureText()) : failRead(e.failureText());
    }
    if (contentLength_ && e.received() < *contentLength_) return failReadOnTheWay(cutShort());
    return 0;
  }

  std::string cutShort() const {
    return format("the connection closed after %llu of %llu bytes",
                  static_cast<unsigned long long>(exchange_->received()),
                  static_cast<unsigned long long>(contentLength_.value_or(0)));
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

  // Declared in this order so that the request goes before the handles it is made on.
  std::unique_ptr<Transport> transport_;
  std::unique_ptr<Exchange> exchange_;
  std::string url_;
  Deadline deadline_;
  bool gzip_;
  std::optional<std::uint64_t> contentLength_;
  bool rawEnd_ = false;

  GzipDecoder decoder_;
  std::vector<char> input_;
  std::string_view pending_;  // of input_, not decoded yet
};

// One request and its redirects on `transport`, against one deadline: the exchange of the final
// answer, its head received. `current` ends as the URL that gave it.
Result<std::unique_ptr<Exchange>> exchangeFollowingRedirects(Transport& transport, std::string& current,
                                                             const Deadline& deadline,
                                                             const RequestHeaders& requestHeaders) {
  auto failGet = [&](const std::string& why) { return fail("GET " + current + ": " + why); };
  // No answer for a reason of the network's (a time-out included), which a later try may not meet.
  auto failOnTheWay = [&](const std::string& why) { return failTemporary("GET " + current + ": " + why); };

  for (int requestNumber = 1;; ++requestNumber) {
    auto secure = checkTarget(current);
    if (!secure) return failGet(secure.error().message());
    if (deadline.expired()) return failOnTheWay(deadline.message());

    auto exchange = std::make_unique<Exchange>(transport, current, requestHeaders);
    if (std::string why = exchange->startError(); !why.empty()) return failGet(why);
    std::size_t ignored = 0;
    Exchange& e = *exchange;
    if (auto stopped = e.pump(deadline, {}, ignored, [&] { return e.headDone(); })) return failOnTheWay(*stopped);
    if (!e.headDone()) {
      if (e.result() != CURLE_OK) {
        // libcurl's own connect time-out, when it is the overall limit that ran out meanwhile.
        if (deadline.expired()) return failOnTheWay(deadline.message());
        return isNetworkFailure(e.result()) ? failOnTheWay(e.failureText()) : failGet(e.failureText());
      }
      return failOnTheWay("the server closed the connection without an answer");
    }
    if (deadline.expired()) return failOnTheWay(deadline.message());

    if (const std::optional<std::string>& location = e.location(); isRedirect(e.status()) && location) {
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

class CurlSession final : public Session {
 public:
  explicit CurlSession(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

  Result<std::unique_ptr<Response>> get(std::string_view url, std::optional<ByteRange> range,
                                        const Options& options) override {
    Deadline deadline(options.overallLimit);
    std::string current(url);
    if (range && (range->first < 0 || range->last < range->first)) {
      return fail(format("GET %s: invalid byte range %lld-%lld", current.c_str(), static_cast<long long>(range->first),
                         static_cast<long long>(range->last)));
    }
    auto exchange =
        exchangeFollowingRedirects(*transport_, current, deadline, RequestHeaders{.range = range, .gzip = false});
    if (!exchange) return std::unexpected(exchange.error());
    return std::make_unique<CurlResponse>(nullptr, std::move(*exchange), current, deadline, false);
  }

 private:
  std::unique_ptr<Transport> transport_;
};

}  // namespace

Result<std::unique_ptr<Response>> get(std::string_view url, const Options& options) {
  initialiseOnce();
  Deadline deadline(options.overallLimit);
  std::string current(url);
  // One transport for every hop: a redirect to the same server can reuse the connection.
  auto transport = std::make_unique<Transport>();
  if (!transport->valid()) return fail("GET " + current + ": cannot start the HTTP client");
  auto exchange =
      exchangeFollowingRedirects(*transport, current, deadline, RequestHeaders{.range = std::nullopt, .gzip = true});
  if (!exchange) return std::unexpected(exchange.error());
  return std::make_unique<CurlResponse>(std::move(transport), std::move(*exchange), current, deadline, true);
}

Result<std::unique_ptr<Session>> openSession() {
  initialiseOnce();
  auto transport = std::make_unique<Transport>();
  if (!transport->valid()) return fail("cannot start the HTTP client");
  return std::make_unique<CurlSession>(std::move(transport));
}

}  // namespace qm::http
