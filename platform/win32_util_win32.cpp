/*
 * Turns Win32 error codes into text and error values, and paths into a form that the
 * wide-character calls accept at any length. An error goes from osError to systemMessage, which
 * asks the system's own tables through formatMessage and turns to the two tables of fallback texts
 * when that yields nothing. A path goes through apiPath, which calls fullPath for long ones.
 * Nothing here keeps state between calls.
 */
#include "platform/win32_util.h"

#include <winhttp.h>

namespace qm::win32 {
namespace {

// Short texts for the WinHTTP errors a GET meets, for systems whose winhttp.dll has none.
const char* winHttpFallbackText(DWORD code) {
  // A null result means that this table has no text either; systemMessage then falls back to the
  // bare number.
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

// Returns an empty string when the module or the system has no text for `code`, which
// systemMessage takes as its cue to try the fallbacks. FORMAT_MESSAGE_IGNORE_INSERTS leaves
// placeholders such as %1 as they are, since no arguments are passed to fill them.
std::string formatMessage(DWORD code, HMODULE module) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  wchar_t* raw = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the call expects the address of a pointer where it
  // normally takes a buffer, hence the cast.
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&raw), 0, nullptr);
  // Owned before the result is checked, so that each return below frees it; a null pointer is not
  // freed.
  LocalMemory<wchar_t> buffer(raw);
  if (n == 0 || !buffer) return {};
  std::string text = narrow(std::wstring_view(buffer.get(), n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::string systemMessage(DWORD code) {
  bool winhttpCode = code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST;
  // GetModuleHandleW only finds a DLL already loaded and adds no reference, so there is nothing to
  // release.
  HMODULE module = winhttpCode ? GetModuleHandleW(L"winhttp.dll") : nullptr;
  // Without the DLL the lookup is skipped: a null module would send formatMessage to the system's
  // table instead of WinHTTP's.
  std::string text = winhttpCode && module == nullptr ? std::string() : formatMessage(code, module);
  if (text.empty()) {
    if (const char* fallback = winhttpCode ? winHttpFallbackText(code) : socketFallbackText(code)) text = fallback;
  }
  // The last resort, so the result is never empty.
  if (text.empty()) text = format("error %lu", static_cast<unsigned long>(code));
  return text;
}

// `code` is passed in rather than read here, because building the message makes system calls that
// may change the last error.
Error osError(std::string_view op, std::string_view argument, DWORD code) {
  std::string message(op);
  if (!argument.empty()) {
    message += ' ';
    message += argument;
  }
  message += ": ";
  message += systemMessage(code);
  // The cause is set from the code and not from the text, which varies with the system's language.
  Error e(message);
  if (code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL)
    e.markCause(Error::Cause::diskFull, std::string(argument));
  if (code == ERROR_ACCESS_DENIED || code == ERROR_WRITE_PROTECT)
    e.markCause(Error::Cause::noWriteAccess, std::string(argument));
  return e;
}

std::wstring fullPath(const std::wstring& path) {
  // GetFullPathNameW takes the size before the buffer, the reverse of what readGrowing passes. For
  // a buffer too small it returns the size needed, and readGrowing tries again.
  auto full =
      readGrowing([&](wchar_t* buffer, DWORD size) { return GetFullPathNameW(path.c_str(), size, buffer, nullptr); });
  return full.value_or(path);
}

std::wstring apiPath(std::string_view path) {
  std::wstring w = wide(path);
  // MAX_PATH is 260, so a path of up to 247 UTF-16 units passes unchanged and one of 248 gets the
  // prefix. One that has the prefix already must not get it twice.
  if (w.size() < MAX_PATH - 12 || w.starts_with(L"\\\\?\\")) return w;
  // Made absolute first, because behind the prefix Windows no longer resolves "." and "..",
  // forward slashes or relative paths.
  std::wstring abs = fullPath(w);
  // A network path needs the UNC form: \\server\share becomes \\?\UNC\server\share, its own two
  // leading backslashes dropped by substr(2).
  if (abs.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + abs.substr(2);
  return L"\\\\?\\" + abs;
}

}  // namespace qm::win32
