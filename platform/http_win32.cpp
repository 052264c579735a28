// The HTTP client on WinHTTP, used synchronously on the calling thread.
//
// Traps this file works around:
// - WinHTTP's automatic redirects give each hop fresh time-outs, so an overall limit could be
//   overrun by a server that redirects slowly; and how many hops it takes depends on the WinHTTP
//   build. Redirects are therefore followed here, one request at a time, against one deadline.
// - WINHTTP_OPTION_DECOMPRESSION is missing from older systems and from Wine (ERROR 12009), so
//   the client asks for gzip itself and decodes the body with platform/gzip.h.
// - A connection that closes before Content-Length bytes have come can end in a clean zero-byte
//   read; the byte count is checked here so that a cut body is an error, not a short file.
// - Wine's winhttp.dll carries no message texts, hence the fallback table of WinHTTP errors.
// - WinHTTP keeps a connection open for the next request under the same session handle only when
//   the response before was read to its end; a session therefore keeps its session handle and one
//   connection handle per server, and a response closed half-way costs the next request a new
//   connection, nothing more.

#include "platform/http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "platform/gzip.h"
#include "platform/win32_util.h"

namespace qm::http {

namespace {

using Clock = std::chrono::steady_clock;

using win32::narrow;
using win32::wide;

struct InternetHandleTraits {
  using type = HINTERNET;
  static bool valid(HINTERNET h) { return h != nullptr; }
  static void close(HINTERNET h) { WinHttpCloseHandle(h); }
};
using Handle = win32::Owned<InternetHandleTraits>;  // session, connection, request

// A time-out of WinHTTP's own, or of the socket below it (Wine passes that one through).
bool isTimeout(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT; }

// Whether a call failed on the way through the network (no name, no connection, a time-out, a
// connection cut), which may pass by itself, rather than for what the URL or the answer is.
bool isNetworkFailure(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
    case WSAECONNREFUSED:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH: return true;
    default: return false;
  }
}

// "<system text> (WinHTTP error 12029)", or "(error 10060)" for a socket's code.
std::string describe(DWORD code) {
  bool winhttpCode = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
  std::string text = win32::systemMessage(code);
  while (!text.empty() && text.back() == '.') text.pop_back();
  return format(winhttpCode ? "%s (WinHTTP error %lu)" : "%s (error %lu)", text.c_str(),
                static_cast<unsigned long>(code));
}

// WinHTTP reports a rejected certificate as one code and tells why only to a status callback, in
// flags. The callback runs on this thread during the blocking call; it stores the flags in the
// variable whose address is the request's context value.
void CALLBACK onSecureFailure(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && context != 0 && info != nullptr && length >= sizeof(DWORD)) {
    *reinterpret_cast<DWORD*>(context) = *static_cast<const DWORD*>(info);
  }
}

std::string certificateProblems(DWORD flags) {
  struct Flag {
    DWORD bit;
    const char* text;
  };
  static const Flag table[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "not issued by a trusted authority"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "issued for another host name"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "expired or not yet valid (check the computer's clock)"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "of unknown revocation status"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid"},
  };
  std::string out;
  for (const Flag& f : table) {
    if ((flags & f.bit) == 0) continue;
    out += out.empty() ? "the server's certificate is " : ", ";
    out += f.text;
  }
  return out;
}

std::string limitText(std::chrono::milliseconds limit) {
  long long ms = limit.count();
  if (ms % 1000 == 0) return format("%lld s", ms / 1000);
  return format("%lld ms", ms);
}

// The overall deadline of one request, or none.
class Deadline {
 public:
  explicit Deadline(std::optional<std::chrono::milliseconds> limit) : limit_(limit) {
    if (limit) at_ = Clock::now() + *limit;
  }
  bool active() const { return limit_.has_value(); }
  bool expired() const { return active() && Clock::now() >= at_; }
  std::string message() const { return "time limit of " + limitText(*limit_) + " exceeded"; }

  // Gives every WinHTTP time-out of `request` what is left of the overall limit, so that the next
  // blocking call cannot outlast it. Without a limit WinHTTP's own time-outs stay.
  bool arm(HINTERNET request) const {
    if (!active()) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now()).count();
    int ms = static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
    // The wait for the response head has a time-out of its own besides the four general ones.
    DWORD headMs = static_cast<DWORD>(ms);
    WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headMs, sizeof(headMs));
    return WinHttpSetTimeouts(request, ms, ms, ms, ms) != FALSE;
  }

 private:
  std::optional<std::chrono::milliseconds> limit_;
  Clock::time_point at_{};
};

bool equalsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    wchar_t x = a[i] >= L'A' && a[i] <= L'Z' ? a[i] + 32 : a[i];
    wchar_t y = b[i] >= L'A' && b[i] <= L'Z' ? b[i] + 32 : b[i];
    if (x != y) return false;
  }
  return true;
}

struct Target {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring object;  // path and query
};

// The URL split by WinHTTP; the fragment is never sent. The scheme and the host are checked first
// by the same rules as the libcurl client's, so that both refuse the same URLs with the same words.
Result<Target> crack(const std::string& url) {
  url::Parts split = url::split(url);
  std::wstring scheme = wide(split.scheme);
  if (!equalsIgnoringAsciiCase(scheme, L"http") && !equalsIgnoringAsciiCase(scheme, L"https"))
    return fail("unsupported protocol scheme");
  if (!split.hasAuthority || url::splitAuthority(split.authority).host.empty()) return fail("no host in URL");
  std::string withoutFragment = url.substr(0, url.find('#'));
  std::wstring w = wide(withoutFragment);
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof(parts);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(w.c_str(), static_cast<DWORD>(w.size()), 0, &parts)) return fail(describe(GetLastError()));
  Target t;
  if (parts.nScheme == INTERNET_SCHEME_HTTPS) {
    t.secure = true;
  } else if (parts.nScheme != INTERNET_SCHEME_HTTP) {
    return fail("unsupported protocol scheme");
  }
  t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  if (t.host.empty()) return fail("no host in URL");
  t.port = parts.nPort;
  t.object.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  t.object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (t.object.empty() || t.object.front() != L'/') t.object.insert(0, 1, L'/');
  return t;
}

// A header by its WINHTTP_QUERY_ code, or by its name with WINHTTP_QUERY_CUSTOM; the first when it
// is repeated.
std::optional<std::wstring> header(HINTERNET request, DWORD which, const wchar_t* name = WINHTTP_HEADER_NAME_BY_INDEX) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, name, WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, which, name, value.data(), &bytes, WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  value.resize(bytes / sizeof(wchar_t));
  return value;
}

bool isRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr std::size_t kInflateInput = 32 * 1024;
// What WinHTTP must already hold for a read without a deadline to wait for a whole chunk.
constexpr DWORD kFlowingAvailable = 8 * 1024;

class WinHttpResponse final : public Response {
 public:
  // `session` and `connection` are the response's own (get()), or none when a session keeps them.
  WinHttpResponse(Handle session, Handle connection, Handle request, int status, std::string url, Deadline deadline,
                  bool gzip, std::optional<std::uint64_t> contentLength)
      : session_(std::move(session)),
        connection_(std::move(connection)),
        request_(std::move(request)),
        status_(status),
        url_(std::move(url)),
        deadline_(deadline),
        gzip_(gzip),
        contentLength_(contentLength) {}

  int status() const override { return status_; }
  std::optional<std::string> header(std::string_view name) const override {
    auto value = http::header(request_.get(), WINHTTP_QUERY_CUSTOM, wide(name).c_str());
    if (!value) return std::nullopt;
    return narrow(*value);
  }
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
  std::unexpected<Error> failReadCall(DWORD code) const {
    if (deadline_.active() && (isTimeout(code) || deadline_.expired())) {
      return failReadOnTheWay(deadline_.message());
    }
    return isNetworkFailure(code) ? failReadOnTheWay(describe(code)) : failRead(describe(code));
  }

  // The body as the server sent it.
  Result<std::size_t> readRaw(std::span<char> buffer) {
    if (rawEnd_) return 0;
    if (deadline_.expired()) return failReadOnTheWay(deadline_.message());
    deadline_.arm(request_.get());
    // Some WinHTTP builds (Wine's) fill the whole buffer before WinHttpReadData returns, which
    // would keep a trickling body from the deadline checks and a stalling one from showing the
    // bytes it did send. Asking first what has arrived waits for one byte at most, and the read
    // then takes only that. Without a deadline, a full WinHTTP buffer (8 KiB in Wine) means the
    // body is flowing, and the read takes a whole chunk: reading it 8 KiB at a time would cost
    // four times the calls per byte, each through the file, the digest and the meter.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request_.get(), &available)) return failReadCall(GetLastError());
    if (deadline_.expired()) return failReadOnTheWay(deadline_.message());
    DWORD want = buffer.size() > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(buffer.size());
    bool flowing = !deadline_.active() && available >= kFlowingAvailable;
    if (!flowing && available > 0 && available < want) want = available;
    DWORD got = 0;
    if (!WinHttpReadData(request_.get(), buffer.data(), want, &got)) return failReadCall(GetLastError());
    if (got == 0) {
      rawEnd_ = true;
      if (contentLength_ && rawRead_ < *contentLength_) {
        return failReadOnTheWay(format("the connection closed after %llu of %llu bytes",
                                       static_cast<unsigned long long>(rawRead_),
                                       static_cast<unsigned long long>(*contentLength_)));
      }
      return 0;
    }
    rawRead_ += got;
    return got;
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

  // Declared in this order so that the request closes first and the session last.
  Handle session_;
  Handle connection_;
  Handle request_;
  int status_;
  std::string url_;
  Deadline deadline_;
  bool gzip_;
  std::optional<std::uint64_t> contentLength_;
  std::uint64_t rawRead_ = 0;
  bool rawEnd_ = false;

  GzipDecoder decoder_;
  std::vector<char> input_;
  std::string_view pending_;  // of input_, not decoded yet
};

std::wstring_view trimBlanks(std::wstring_view s) {
  while (!s.empty() && (s.front() == L' ' || s.front() == L'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == L' ' || s.back() == L'\t')) s.remove_suffix(1);
  return s;
}

// One GET across its redirects: the URL asked for now, the overall deadline, and why WinHTTP
// refused the last certificate (the flags its status callback reports).
struct Attempt {
  Deadline deadline;
  std::string url;
  DWORD secureFailure = 0;

  std::unexpected<Error> failure(const std::string& why) const { return fail("GET " + url + ": " + why); }
  // No answer for a reason of the network's (a time-out included), which a later try may not meet.
  std::unexpected<Error> failureOnTheWay(const std::string& why) const {
    return failTemporary("GET " + url + ": " + why);
  }
  std::unexpected<Error> timedOut() const { return failureOnTheWay(deadline.message()); }
  // A failed WinHTTP call: the deadline's message when the time is up, else the code's text with
  // the certificate's problems when there were any.
  std::unexpected<Error> failure(DWORD code) const {
    if (deadline.active() && (isTimeout(code) || deadline.expired())) return timedOut();
    if (isNetworkFailure(code)) return failureOnTheWay(describe(code));
    std::string problems = certificateProblems(secureFailure);
    return failure(describe(code) + (problems.empty() ? "" : ": " + problems));
  }
};

// One request: its connection (the request's own, or one a session keeps) and its handle.
struct Exchange {
  Handle ownConnection;
  HINTERNET connection = nullptr;
  Handle request;
  DWORD status = 0;
};

// The request for `target` on the exchange's connection, set up our way: redirects are ours to
// follow, cookies are off, and a refused certificate reports its reasons into `attempt`.
Status openRequest(Exchange& exchange, const Target& target, Attempt& attempt) {
  exchange.request.reset(WinHttpOpenRequest(exchange.connection, L"GET", target.object.c_str(), nullptr,
                                            WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                            target.secure ? WINHTTP_FLAG_SECURE : 0));
  if (!exchange.request) return attempt.failure(GetLastError());
  HINTERNET request = exchange.request.get();

  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy)))
    return attempt.failure(GetLastError());
  // A cookie set by a redirecting server would otherwise come back as a header of our own.
  DWORD features = WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));

  attempt.secureFailure = 0;
  DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&attempt.secureFailure);
  WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
  WinHttpSetStatusCallback(request, onSecureFailure, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
  return {};
}

// Sends the request with the client's own headers (`headers`, lines apart by CRLF) and waits for
// the response head, each step within what is left of the deadline. The status code.
Result<DWORD> sendAndReceive(HINTERNET request, const Attempt& attempt, const std::wstring& headers) {
  attempt.deadline.arm(request);
  if (!WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
    return attempt.failure(GetLastError());
  if (attempt.deadline.expired()) return attempt.timedOut();
  attempt.deadline.arm(request);
  if (!WinHttpReceiveResponse(request, nullptr)) return attempt.failure(GetLastError());
  if (attempt.deadline.expired()) return attempt.timedOut();

  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    return attempt.failure(GetLastError());
  return status;
}

// The URL a redirect leads to, refused when it would leave HTTPS for plain HTTP (as WinHTTP's own
// policy would) or when the request count is spent.
Result<std::string> redirectTarget(const Attempt& attempt, const Target& from, std::wstring_view location,
                                   int requestNumber) {
  if (requestNumber >= kMaxRequests) return attempt.failure(format("stopped after %d redirects", kMaxRequests));
  std::string next = url::resolveReference(attempt.url, narrow(location));
  if (auto nextTarget = crack(next); nextTarget && from.secure && !nextTarget->secure)
    return attempt.failure("refusing the redirect from HTTPS to " + next);
  return next;
}

struct BodyShape {
  bool gzip = false;
  std::optional<std::uint64_t> contentLength;  // none for a chunked body or a missing or bad header
};

BodyShape bodyShape(HINTERNET request) {
  BodyShape shape;
  if (auto coding = header(request, WINHTTP_QUERY_CONTENT_ENCODING))
    shape.gzip = equalsIgnoringAsciiCase(trimBlanks(*coding), L"gzip");
  if (auto length = header(request, WINHTTP_QUERY_CONTENT_LENGTH)) {
    std::wstring_view digits = trimBlanks(*length);
    std::uint64_t value = 0;
    bool ok = !digits.empty();
    for (wchar_t c : digits) {
      if (c < L'0' || c > L'9' || value > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      value = value * 10 + static_cast<unsigned>(c - L'0');
    }
    // A chunked body has its own end marker; Content-Length beside it means nothing.
    if (ok && !header(request, WINHTTP_QUERY_TRANSFER_ENCODING)) shape.contentLength = value;
  }
  return shape;
}

// One request and its redirects, against the attempt's deadline: the exchange of the final answer,
// its head received; the attempt's URL ends as the one that gave it. `connect` gives the
// connection for a target: Result<Exchange>(const Target&).
template <class Connect>
Result<Exchange> exchangeFollowingRedirects(Attempt& attempt, const std::wstring& headers, Connect connect) {
  for (int requestNumber = 1;; ++requestNumber) {
    auto target = crack(attempt.url);
    if (!target) return attempt.failure(target.error().message());
    if (attempt.deadline.expired()) return attempt.timedOut();

    auto exchange = connect(*target);
    if (!exchange) return std::unexpected(exchange.error());
    if (Status opened = openRequest(*exchange, *target, attempt); !opened) return std::unexpected(opened.error());
    HINTERNET request = exchange->request.get();
    auto status = sendAndReceive(request, attempt, headers);
    if (!status) return std::unexpected(status.error());

    // A redirect without a Location is an answer like any other; the caller sees its status.
    if (isRedirect(*status)) {
      if (auto location = header(request, WINHTTP_QUERY_LOCATION)) {
        auto next = redirectTarget(attempt, *target, *location, requestNumber);
        if (!next) return std::unexpected(next.error());
        attempt.url = std::move(*next);
        continue;
      }
    }
    // The flags variable lives only as long as this call; the body's reads must not reach it.
    DWORD_PTR noContext = 0;
    WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &noContext, sizeof(noContext));
    exchange->status = *status;
    return exchange;
  }
}

// No user agent: WinHTTP then sends no User-Agent header at all.
HINTERNET openWinHttp() {
  return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
}

class WinHttpSession final : public Session {
 public:
  explicit WinHttpSession(Handle session) : session_(std::move(session)) {}

  Result<std::unique_ptr<Response>> get(std::string_view url, std::optional<ByteRange> range,
                                        const Options& options) override {
    Attempt attempt{Deadline(options.overallLimit), std::string(url)};
    std::wstring headers;
    if (range) {
      if (range->first < 0 || range->last < range->first) {
        return attempt.failure(format("invalid byte range %lld-%lld", static_cast<long long>(range->first),
                                      static_cast<long long>(range->last)));
      }
      headers = wide(format("Range: bytes=%lld-%lld\r\n", static_cast<long long>(range->first),
                            static_cast<long long>(range->last)));
    }
    headers += L"Accept-Encoding: identity";
    auto exchange = exchangeFollowingRedirects(attempt, headers, [&](const Target& target) -> Result<Exchange> {
      auto key = std::make_tuple(target.secure, target.host, target.port);
      auto kept = connections_.find(key);
      if (kept == connections_.end()) {
        Handle connection(WinHttpConnect(session_.get(), target.host.c_str(), target.port, 0));
        if (!connection) return attempt.failure(GetLastError());
        kept = connections_.emplace(std::move(key), std::move(connection)).first;
      }
      Exchange fresh;
      fresh.connection = kept->second.get();
      return fresh;
    });
    if (!exchange) return std::unexpected(exchange.error());
    // The body as it is served: never decoded, whatever its Content-Encoding says.
    BodyShape shape = bodyShape(exchange->request.get());
    return std::make_unique<WinHttpResponse>(Handle{}, Handle{}, std::move(exchange->request),
                                             static_cast<int>(exchange->status), attempt.url, attempt.deadline, false,
                                             shape.contentLength);
  }

 private:
  Handle session_;
  // One connection handle per (HTTPS, host, port): the connections WinHTTP keeps open live under it.
  std::map<std::tuple<bool, std::wstring, INTERNET_PORT>, Handle> connections_;
};

}  // namespace

Result<std::unique_ptr<Response>> get(std::string_view url, const Options& options) {
  Attempt attempt{Deadline(options.overallLimit), std::string(url)};
  Handle session(openWinHttp());
  if (!session) return attempt.failure(GetLastError());

  auto exchange =
      exchangeFollowingRedirects(attempt, L"Accept-Encoding: gzip", [&](const Target& target) -> Result<Exchange> {
        Exchange fresh;
        fresh.ownConnection.reset(WinHttpConnect(session.get(), target.host.c_str(), target.port, 0));
        if (!fresh.ownConnection) return attempt.failure(GetLastError());
        fresh.connection = fresh.ownConnection.get();
        return fresh;
      });
  if (!exchange) return std::unexpected(exchange.error());
  BodyShape shape = bodyShape(exchange->request.get());
  return std::make_unique<WinHttpResponse>(std::move(session), std::move(exchange->ownConnection),
                                           std::move(exchange->request), static_cast<int>(exchange->status),
                                           attempt.url, attempt.deadline, shape.gzip, shape.contentLength);
}

Result<std::unique_ptr<Session>> openSession() {
  Handle session(openWinHttp());
  if (!session) return fail("cannot start the HTTP client: " + describe(GetLastError()));
  return std::make_unique<WinHttpSession>(std::move(session));
}

}  // namespace qm::http
