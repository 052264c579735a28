// The HTTP client on WinHTTP, used synchronously on the calling thread.
//
// Traps this file works around:
// - WinHTTP's automatic redirects give each hop fresh time-outs, so an overall limit could be
//   overrun by a server that redirects slowly; and how many hops it takes depends on the WinHTTP
//   build. Redirects are therefore followed here, one request at a time, against one deadline.
// - WINHTTP_OPTION_DECOMPRESSION is missing from older systems and from Wine (ERROR 12009), so
//   the client asks for gzip itself and inflates the body with zlib.
// - A connection that closes before Content-Length bytes have come can end in a clean zero-byte
//   read; the byte count is checked here so that a cut body is an error, not a short file.
// - Wine's winhttp.dll carries no message texts, hence the fallback table of WinHTTP errors.

#include "platform/http.h"

#include <windows.h>
#include <winhttp.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "platform/win32_util.h"

namespace qm::http {

namespace {

using Clock = std::chrono::steady_clock;

using win32::narrow;
using win32::wide;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HINTERNET h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  void reset() {
    if (h_ != nullptr) WinHttpCloseHandle(h_);
    h_ = nullptr;
  }
  HINTERNET get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_ = nullptr;
};

// Short texts for the WinHTTP errors a GET meets, for systems whose winhttp.dll has none.
const char* winHttpFallbackText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_OUT_OF_HANDLES: return "No more handles could be generated at this time";
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_INTERNAL_ERROR: return "An internal error occurred";
    case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "The URL does not use a recognized protocol";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
    case ERROR_WINHTTP_INVALID_OPTION: return "An invalid option value was specified";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "The operation was canceled";
    case ERROR_WINHTTP_LOGIN_FAILURE: return "The login attempt failed";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "The server's certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "The server's certificate does not name this host";
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: return "The server requires a client certificate";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "The server's certificate was not issued by a trusted authority";
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: return "The revocation of the server's certificate could not be checked";
    case ERROR_WINHTTP_HEADER_NOT_FOUND: return "The requested header could not be located";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server returned an invalid or unrecognized response";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "The redirection failed";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "The secure connection could not be set up (the TLS handshake failed, or the server's "
             "certificate was not accepted)";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "The server's certificate is invalid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "The server's certificate has been revoked";
    case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred (the server's certificate was not accepted)";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW: return "The server's response head is too large";
    case ERROR_WINHTTP_RESPONSE_DRAIN_OVERFLOW: return "The server's response is too large";
    default: return nullptr;
  }
}

// The socket errors that Wine's WinHTTP passes through unchanged from a read, for which its
// system message table has no text either.
const char* socketFallbackText(DWORD code) {
  switch (code) {
    case WSAETIMEDOUT: return "The server sent nothing for too long (the connection timed out)";
    case WSAECONNRESET: return "The connection was reset by the server";
    case WSAECONNABORTED: return "The connection was aborted";
    case WSAECONNREFUSED: return "The server refused the connection";
    case WSAENETUNREACH: return "The network cannot be reached";
    case WSAEHOSTUNREACH: return "The server cannot be reached";
    default: return nullptr;
  }
}

// A time-out of WinHTTP's own, or of the socket below it (Wine passes that one through).
bool isTimeout(DWORD code) { return code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT; }

std::string trimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s;
}

// "<system text> (WinHTTP error 12029)": the message from winhttp.dll where it has one, else the
// fallback table, else the system's own table.
std::string describe(DWORD code) {
  bool winhttpCode = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
  std::string text;
  wchar_t* buffer = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
  HMODULE module = winhttpCode ? GetModuleHandleW(L"winhttp.dll") : nullptr;
  flags |= module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM;
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n > 0 && buffer != nullptr) text = trimEnd(narrow(std::wstring_view(buffer, n)));
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) {
    if (const char* fallback = winhttpCode ? winHttpFallbackText(code) : socketFallbackText(code)) text = fallback;
  }
  if (text.empty()) text = "unknown error";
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

std::optional<std::wstring> header(HINTERNET request, DWORD which) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
  DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes,
                           WINHTTP_NO_HEADER_INDEX)) {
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
  WinHttpResponse(Handle session, Handle connection, Handle request, int status, std::string url,
                  Deadline deadline, bool gzip, std::optional<std::uint64_t> contentLength)
      : session_(std::move(session)),
        connection_(std::move(connection)),
        request_(std::move(request)),
        status_(status),
        url_(std::move(url)),
        deadline_(deadline),
        gzip_(gzip),
        contentLength_(contentLength) {}

  ~WinHttpResponse() override {
    if (inflating_) inflateEnd(&z_);
  }

  int status() const override { return status_; }

  Result<std::size_t> read(std::span<char> buffer) override {
    if (buffer.empty()) return 0;
    auto n = gzip_ ? readInflated(buffer) : readRaw(buffer);
    if (n && deadline_.expired()) return failRead(deadline_.message());
    return n;
  }

 private:
  std::unexpected<Error> failRead(const std::string& why) const { return fail("reading " + url_ + ": " + why); }
  std::unexpected<Error> failReadCall(DWORD code) const {
    if (deadline_.active() && (isTimeout(code) || deadline_.expired())) {
      return failRead(deadline_.message());
    }
    return failRead(describe(code));
  }

  // The body as the server sent it.
  Result<std::size_t> readRaw(std::span<char> buffer) {
    if (rawEnd_) return 0;
    if (deadline_.expired()) return failRead(deadline_.message());
    deadline_.arm(request_.get());
    // Some WinHTTP builds (Wine's) fill the whole buffer before WinHttpReadData returns, which
    // would keep a trickling body from the deadline checks and a stalling one from showing the
    // bytes it did send. Asking first what has arrived waits for one byte at most, and the read
    // then takes only that. Without a deadline, a full WinHTTP buffer (8 KiB in Wine) means the
    // body is flowing, and the read takes a whole chunk: reading it 8 KiB at a time would cost
    // four times the calls per byte, each through the file, the digest and the meter.
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request_.get(), &available)) return failReadCall(GetLastError());
    if (deadline_.expired()) return failRead(deadline_.message());
    DWORD want = buffer.size() > 0x7fffffff ? 0x7fffffff : static_cast<DWORD>(buffer.size());
    bool flowing = !deadline_.active() && available >= kFlowingAvailable;
    if (!flowing && available > 0 && available < want) want = available;
    DWORD got = 0;
    if (!WinHttpReadData(request_.get(), buffer.data(), want, &got)) return failReadCall(GetLastError());
    if (got == 0) {
      rawEnd_ = true;
      if (contentLength_ && rawRead_ < *contentLength_) {
        return failRead(format("the connection closed after %llu of %llu bytes",
                               static_cast<unsigned long long>(rawRead_),
                               static_cast<unsigned long long>(*contentLength_)));
      }
      return 0;
    }
    rawRead_ += got;
    return got;
  }

  // The gzip-coded body decoded; several members one after another form one body.
  Result<std::size_t> readInflated(std::span<char> buffer) {
    if (!inflating_) {
      z_ = z_stream{};
      if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return failRead("gzip: cannot start the decoder");
      inflating_ = true;
      input_.resize(kInflateInput);
    }
    z_.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z_.avail_out = buffer.size() > UINT_MAX ? UINT_MAX : static_cast<uInt>(buffer.size());
    const uInt room = z_.avail_out;
    while (z_.avail_out == room) {
      if (z_.avail_in == 0) {
        auto n = readRaw(input_);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
          if (inMember_) return failRead("gzip: the compressed body ends early");
          return 0;
        }
        z_.next_in = reinterpret_cast<Bytef*>(input_.data());
        z_.avail_in = static_cast<uInt>(*n);
      }
      inMember_ = true;
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        inMember_ = false;
        inflateReset(&z_);
      } else if (rc == Z_BUF_ERROR && z_.avail_in == 0) {
        continue;  // needs more input
      } else if (rc != Z_OK) {
        return failRead(std::string("gzip: ") + (z_.msg != nullptr ? z_.msg : "invalid compressed data"));
      }
    }
    return room - z_.avail_out;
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

  bool inflating_ = false;
  bool inMember_ = false;
  z_stream z_{};
  std::vector<char> input_;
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

std::wstring_view trimBlanks(std::wstring_view s) {
  while (!s.empty() && (s.front() == L' ' || s.front() == L'\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == L' ' || s.back() == L'\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<std::unique_ptr<Response>> get(std::string_view url, const Options& options) {
  Deadline deadline(options.overallLimit);
  std::string current(url);
  auto failGet = [&](const std::string& why) { return fail("GET " + current + ": " + why); };
  DWORD secureFailure = 0;
  auto failCall = [&](DWORD code) {
    if (deadline.active() && (isTimeout(code) || deadline.expired())) {
      return failGet(deadline.message());
    }
    std::string problems = certificateProblems(secureFailure);
    return failGet(describe(code) + (problems.empty() ? "" : ": " + problems));
  };

  // No user agent: WinHTTP then sends no User-Agent header at all.
  Handle session(WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failCall(GetLastError());

  for (int requestNumber = 1;; ++requestNumber) {
    auto target = crack(current);
    if (!target) return failGet(target.error().message());
    if (deadline.expired()) return failGet(deadline.message());

    Handle connection(WinHttpConnect(session.get(), target->host.c_str(), target->port, 0));
    if (!connection) return failCall(GetLastError());
    Handle request(WinHttpOpenRequest(connection.get(), L"GET", target->object.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      target->secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request) return failCall(GetLastError());

    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy))) {
      return failCall(GetLastError());
    }
    // A cookie set by a redirecting server would otherwise come back as a header of our own.
    DWORD features = WINHTTP_DISABLE_COOKIES;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features));

    secureFailure = 0;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&secureFailure);
    WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
    WinHttpSetStatusCallback(request.get(), onSecureFailure, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);

    deadline.arm(request.get());
    if (!WinHttpSendRequest(request.get(), L"Accept-Encoding: gzip", static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA,
                            0, 0, 0)) {
      return failCall(GetLastError());
    }
    if (deadline.expired()) return failGet(deadline.message());
    deadline.arm(request.get());
    if (!WinHttpReceiveResponse(request.get(), nullptr)) return failCall(GetLastError());
    if (deadline.expired()) return failGet(deadline.message());

    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      return failCall(GetLastError());
    }

    if (isRedirect(status)) {
      if (auto location = header(request.get(), WINHTTP_QUERY_LOCATION)) {
        if (requestNumber >= kMaxRequests) return failGet(format("stopped after %d redirects", kMaxRequests));
        std::string next = url::resolveReference(current, narrow(*location));
        // Like WinHTTP's default policy: a secure request never continues in the clear.
        if (auto nextTarget = crack(next); nextTarget && target->secure && !nextTarget->secure) {
          return failGet("refusing the redirect from HTTPS to " + next);
        }
        current = std::move(next);
        continue;
      }
      // A redirect without a Location is an answer like any other; the caller sees its status.
    }

    bool gzip = false;
    if (auto coding = header(request.get(), WINHTTP_QUERY_CONTENT_ENCODING)) {
      gzip = equalsIgnoringAsciiCase(trimBlanks(*coding), L"gzip");
    }
    std::optional<std::uint64_t> contentLength;
    if (auto length = header(request.get(), WINHTTP_QUERY_CONTENT_LENGTH)) {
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
      auto transfer = header(request.get(), WINHTTP_QUERY_TRANSFER_ENCODING);
      if (ok && !transfer) contentLength = value;
    }

    // The flags variable lives only as long as this call; the body's reads must not reach it.
    context = 0;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
    return std::make_unique<WinHttpResponse>(std::move(session), std::move(connection), std::move(request),
                                             static_cast<int>(status), current, deadline, gzip, contentLength);
  }
}

}  // namespace qm::http
