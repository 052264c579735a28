#pragma once
// Helpers shared by the Win32 implementations only (never included by portable code).

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/text.h"

namespace qm::win32 {

inline std::wstring wide(std::string_view utf8) {
  std::u16string s = utf8ToUtf16(utf8);
  return std::wstring(s.begin(), s.end());
}
inline std::string narrow(std::wstring_view utf16) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(utf16.data()), utf16.size()));
}

// The system's text for an error code, without the trailing line break; `module` names a DLL
// whose message table to search too (WinHTTP's codes live in winhttp.dll).
std::string systemMessage(DWORD code, const wchar_t* module = nullptr);

// "<op> <path>: <system message>".
Error osError(std::string_view op, std::string_view path, DWORD code);

// The path as the wide-character Win32 calls take it. Long paths (past MAX_PATH) are made
// absolute and given the \\?\ prefix, so that installs deep in a folder tree still work on
// systems without long-path support enabled.
std::wstring apiPath(std::string_view path);

// Closes a kernel handle when it goes out of scope.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() { HANDLE h = h_; h_ = nullptr; return h; }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace qm::win32
