// The system half of the HTTP client on libcurl's multi interface, driven on the calling thread:
// the caller pulls the body chunk by chunk, and libcurl is let run only inside a request's send and
// its reads. Redirects, the time limit, the length check and gzip are platform/http.cpp's.
//
// Traps this file works around:
// - libcurl's own redirect following gives every hop the whole time-out again; it is off, and
//   libcurl's content decoding with it (http.cpp decodes).
// - libcurl sends "Accept: */*" unless told not to; the request carries Host and http.cpp's lines
//   only. No User-Agent is ever set, and no cookie engine is started.
// - A transport keeps one multi handle and one easy handle: the multi handle's connection cache is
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

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "base/text.h"
#include "platform/http_system.h"

namespace qm::http::system {

namespace {

using std::chrono::milliseconds;

// WinHTTP's defaults, which apply on Windows when the caller sets no overall limit.
constexpr std::chrono::seconds kIdleLimit{30};
constexpr long kConnectLimitMs = 60000;
// What libcurl hands over per callback at most; one such buffer is the most this client holds
// besides libcurl's own while a transfer is paused.
constexpr long kReceiveBuffer = 64L * 1024;

void initialiseOnce() {
  // Thread-safe in this libcurl (7.84 and later); the static makes it happen once.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)initialised;  // a failure shows as the first easy handle failing to start
}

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

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// One request on the transport's easy handle, inside its multi handle: what the head said, and the
// body bytes received but not yet handed to the caller. Callbacks reach it by its address, so it
// stays where it was made.
class CurlExchange final : public Exchange {
 public:
  CurlExchange(CURLM* multi, CURL* easy, const std::string& target, const std::vector<std::string>& requestHeaders)
      : multi_(multi), easy_(easy) {
    // Nothing of the previous request's options stays; the connections do (they are the multi's).
    curl_easy_reset(easy_);
    bool ok = true;
    // "Accept:" with nothing after it removes libcurl's default Accept header.
    std::vector<std::string> lines{"Accept:"};
    lines.insert(lines.end(), requestHeaders.begin(), requestHeaders.end());
    for (const std::string& line : lines) {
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
    // The body arrives as the server coded it: the gzip decoding is http.cpp's.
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
    set(CURLOPT_HEADERFUNCTION, &CurlExchange::onHeader);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &CurlExchange::onBody);
    set(CURLOPT_WRITEDATA, this);
    if (ok && curl_multi_add_handle(multi_, easy_) == CURLM_OK) {
      added_ = true;
    } else {
      startError_ = "cannot start the request";
    }
  }
  ~CurlExchange() override {
    // Removed before its end, a transfer closes its connection; finished, it leaves it in the cache.
    if (added_) curl_multi_remove_handle(multi_, easy_);
    // The handle outlives this request: it must not keep pointers to its buffers or its headers.
    curl_easy_reset(easy_);
    curl_slist_free_all(headers_);
  }
  CurlExchange(const CurlExchange&) = delete;
  CurlExchange& operator=(const CurlExchange&) = delete;

  // Sends the request and waits for the head of its answer.
  Status receiveHead(const Deadline& deadline) {
    if (!startError_.empty()) return fail(startError_);
    std::size_t ignored = 0;
    if (auto stopped = pump(deadline, {}, ignored, [&] { return headDone_; })) return failTemporary(*stopped);
    if (headDone_) return {};
    if (result_ == CURLE_OK) return failTemporary("the server closed the connection without an answer");
    // libcurl's own connect time-out, when it is the overall limit that ran out meanwhile.
    if (deadline.expired()) return failTemporary(deadline.message());
    return failTransfer();
  }

  int status() const override { return status_; }
  std::optional<std::string> header(std::string_view name) const override {
    for (const auto& [n, value] : responseHeaders_)
      if (equalsIgnoringAsciiCase(n, name)) return value;
    return std::nullopt;
  }

  Result<std::size_t> read(std::span<char> buffer, const Deadline& deadline) override {
    if (pending()) return takeSpill(buffer);
    if (!finished_) {
      std::size_t delivered = 0;
      auto stopped = pump(deadline, buffer, delivered, [&] { return delivered > 0 || pending(); });
      if (delivered > 0) return delivered;
      if (stopped) return failTemporary(*stopped);
      if (pending()) return takeSpill(buffer);
    }
    if (result_ == CURLE_OK) return 0;
    // Closed before the announced length: an end, whose shortfall http.cpp names.
    if (auto length = bodyShape(*this).length; result_ == CURLE_PARTIAL_FILE && length && received_ < *length) {
      return 0;
    }
    return failTransfer();
  }

 private:
  std::unexpected<Error> failTransfer() const {
    return isNetworkFailure(result_) ? failTemporary(failureText()) : fail(failureText());
  }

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
      CurlExchange& self;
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
    auto& e = *static_cast<CurlExchange*>(self);
    std::size_t n = size * count;
    if (e.headDone_) return n;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      e.status_ = 0;
      e.responseHeaders_.clear();
      std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        std::string_view code = line.substr(space + 1, 3);
        if (auto value = parseDecimal(code); value && code.size() == 3) e.status_ = static_cast<int>(*value);
      }
    } else if (line.empty()) {
      if (e.status_ >= 200) e.headDone_ = true;
    } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      e.responseHeaders_.emplace_back(std::string(line.substr(0, colon)),
                                      std::string(trimBlanks(line.substr(colon + 1))));
    }
    return n;
  }

  // Body bytes: into the caller's buffer while it has room, the rest into the spill. While the
  // spill holds anything, the transfer pauses and libcurl keeps the new bytes for later.
  static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* self) {
    auto& e = *static_cast<CurlExchange*>(self);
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

class CurlTransport final : public Transport {
 public:
  bool valid() const { return multi_ && easy_; }

  Result<std::unique_ptr<Exchange>> send(const std::string& url, const std::vector<std::string>& headers,
                                         const Deadline& deadline) override {
    auto exchange = std::make_unique<CurlExchange>(multi_.get(), easy_.get(), url, headers);
    if (Status head = exchange->receiveHead(deadline); !head) return std::unexpected(head.error());
    return exchange;
  }

 private:
  // The multi handle's connection cache keeps connections open between requests.
  MultiHandle multi_{curl_multi_init()};
  EasyHandle easy_{curl_easy_init()};
};

}  // namespace

Result<std::unique_ptr<Transport>> openTransport() {
  initialiseOnce();
  auto transport = std::make_unique<CurlTransport>();
  if (!transport->valid()) return fail("cannot start the HTTP client");
  return transport;
}

}  // namespace qm::http::system
