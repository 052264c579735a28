// The system half of the HTTP client on WinHTTP, used synchronously on the calling thread.
// Redirects, the time limit, the length check and gzip are platform/http.cpp's.
//
// Traps this file works around:
// - WinHTTP's automatic redirects give each hop fresh time-outs, and how many hops it takes depends
//   on the WinHTTP build: they are off (http.cpp follows them), and every blocking call gets what is
//   left of the overall limit as its time-outs.
// - WINHTTP_OPTION_DECOMPRESSION is missing from older systems and from Wine (ERROR 12009), so
//   the body is handed over as served and http.cpp decodes it.
// - A connection that closes before Content-Length bytes have come can end in a clean zero-byte
//   read, which http.cpp's byte count turns into an error.
// - Wine's winhttp.dll carries no message texts, hence the fallback table of WinHTTP errors.
// - WinHTTP keeps a connection open for the next request under the same session handle only when
//   the response before was read to its end; a transport therefore keeps its session handle and one
//   connection handle per server, and a response closed half-way costs the next request a new
//   connection, nothing more.

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <tuple>
#include <vector>

#include "base/text.h"
#include "platform/http_system.h"
#include "platform/win32_util.h"

namespace qm::http::system {

namespace {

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

// Gives every WinHTTP time-out of `request` what is left of the overall limit, so that the next
// blocking call cannot outlast it. Without a limit WinHTTP's own time-outs stay.
void arm(HINTERNET request, const Deadline& deadline) {
  if (!deadline.active()) return;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.at() - Clock::now()).count();
  int ms = static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
  // The wait for the response head has a time-out of its own besides the four general ones.
  DWORD headMs = static_cast<DWORD>(ms);
  WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headMs, sizeof(headMs));
  WinHttpSetTimeouts(request, ms, ms, ms, ms);
}

// A failed WinHTTP call: the deadline's message when the time is up, else the code's text with the
// certificate's problems when there were any (the flags of the status callback).
std::unexpected<Error> failCall(DWORD code, const Deadline& deadline, DWORD secureFailure = 0) {
  if (deadline.active() && (isTimeout(code) || deadline.expired())) return failTemporary(deadline.message());
  if (isNetworkFailure(code)) return failTemporary(describe(code));
  std::string problems = certificateProblems(secureFailure);
  return fail(describe(code) + (problems.empty() ? "" : ": " + problems));
}

struct Target {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring object;  // path and query
};

// The URL split by WinHTTP; the fragment is never sent.
Result<Target> crack(const std::string& url) {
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

// What WinHTTP must already hold for a read without a deadline to wait for a whole chunk.
constexpr DWORD kFlowingAvailable = 8 * 1024;

// One request on a connection of the transport's.
class WinHttpExchange final : public Exchange {
 public:
  // The request for `target` on `connection`, set up our way: redirects are ours to follow,
  // cookies are off, and a refused certificate reports its reasons into secureFailure_.
  Status open(HINTERNET connection, const Target& target, const Deadline& deadline) {
    request_.reset(WinHttpOpenRequest(connection, L"GET", target.object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request_) return failCall(GetLastError(), deadline);
    HINTERNET request = request_.get();

    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy)))
      return failCall(GetLastError(), deadline);
    // A cookie set by a redirecting server would otherwise come back as a header of our own.
    DWORD features = WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));

    // The flags live as long as the request: this object holds both.
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&secureFailure_);
    WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
    WinHttpSetStatusCallback(request, onSecureFailure, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
    return {};
  }

  // Sends the request with the client's own headers (`headers`, lines apart by CRLF) and waits for
  // the response head, each step within what is left of the deadline.
  Status sendAndReceive(const std::wstring& headers, const Deadline& deadline) {
    HINTERNET request = request_.get();
    arm(request, deadline);
    if (!WinHttpSendRequest(request, headers.c_str(), static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
      return failCall(GetLastError(), deadline, secureFailure_);
    if (deadline.expired()) return failTemporary(deadline.message());
    arm(request, deadline);
    if (!WinHttpReceiveResponse(request, nullptr)) return failCall(GetLastError(), deadline, secureFailure_);

    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
      return failCall(GetLastError(), deadline, secureFailure_);
    status_ = static_cast<int>(status);
    return {};
  }

  int status() const override { return status_; }

  // By name (WINHTTP_QUERY_CUSTOM); the first when it is repeated.
  std::optional<std::string> header(std::string_view name) const override {
    std::wstring wideName = wide(name);
    DWORD size = 0;
    WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_CUSTOM, wideName.c_str(), WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_CUSTOM, wideName.c_str(), value.data(), &bytes,
                             WINHTTP_NO_HEADER_INDEX)) {
      return std::nullopt;
    }
    value.resize(bytes / sizeof(wchar_t));
    return narrow(value);
  }

  Result<std::size_t> read(std::span<char> buffer, const Deadline& deadline) override {
    HINTERNET request = request_.get();
    arm(request, deadline);
    // Some WinHTTP builds (Wine's) fill the whole buffer before WinHttpReadData returns, which
    // would keep a trickling body from the deadline checks and a stalling one from showing the
    // bytes it did send. Asking first what has arrived waits for one byte at most, and the read
    // then takes only that. Without a deadline, a full WinHTTP buffer (8 KiB in Wine) means the
    // body is flowing, and the read takes a whole chunk: reading it 8 KiB at a time would cost
    // four times the calls per byte, each through the file, the digest and the meter.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) return failCall(GetLastError(), deadline);
    if (deadline.expired()) return failTemporary(deadline.message());
    DWORD want = buffer.size() > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(buffer.size());
    bool flowing = !deadline.active() && available >= kFlowingAvailable;
    if (!flowing && available > 0 && available < want) want = available;
    DWORD got = 0;
    if (!WinHttpReadData(request, buffer.data(), want, &got)) return failCall(GetLastError(), deadline);
    return got;
  }

 private:
  DWORD secureFailure_ = 0;  // before the request, which reports into it until it closes
  Handle request_;
  int status_ = 0;
};

// No user agent: WinHTTP then sends no User-Agent header at all.
HINTERNET openWinHttp() {
  return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
}

class WinHttpTransport final : public Transport {
 public:
  explicit WinHttpTransport(Handle session) : session_(std::move(session)) {}

  Result<std::unique_ptr<Exchange>> send(const std::string& url, const std::vector<std::string>& headers,
                                         const Deadline& deadline) override {
    auto target = crack(url);
    if (!target) return std::unexpected(target.error());
    auto key = std::make_tuple(target->secure, target->host, target->port);
    auto kept = connections_.find(key);
    if (kept == connections_.end()) {
      Handle connection(WinHttpConnect(session_.get(), target->host.c_str(), target->port, 0));
      if (!connection) return failCall(GetLastError(), deadline);
      kept = connections_.emplace(std::move(key), std::move(connection)).first;
    }
    std::string lines;
    for (const std::string& line : headers) lines += (lines.empty() ? "" : "\r\n") + line;
    auto exchange = std::make_unique<WinHttpExchange>();
    if (Status opened = exchange->open(kept->second.get(), *target, deadline); !opened)
      return std::unexpected(opened.error());
    if (Status received = exchange->sendAndReceive(wide(lines), deadline); !received)
      return std::unexpected(received.error());
    return exchange;
  }

 private:
  Handle session_;
  // One connection handle per (HTTPS, host, port): the connections WinHTTP keeps open live under it.
  std::map<std::tuple<bool, std::wstring, INTERNET_PORT>, Handle> connections_;
};

}  // namespace

Result<std::unique_ptr<Transport>> openTransport() {
  Handle session(openWinHttp());
  if (!session) return fail("cannot start the HTTP client: " + describe(GetLastError()));
  return std::make_unique<WinHttpTransport>(std::move(session));
}

}  // namespace qm::http::system
