#pragma once
// The toolkit of the Win32 implementations (never included by portable code): text conversion,
// one owner for every kind of handle, one builder of the system's error messages, the full path
// and the long-path form of a path, and the grow-the-buffer pattern of Win32 calls.

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Owns one handle of the kind that `Traits` describes and releases it when it goes out of scope.
// Traits: `type`, `static bool valid(type)`, `static void close(type)`.
template <class Traits>
class Owned {
 public:
  using type = typename Traits::type;

  Owned() = default;
  explicit Owned(type h) : h_(h) {}
  Owned(Owned&& other) noexcept : h_(other.release()) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() { reset(); }

  type get() const { return h_; }
  bool valid() const { return Traits::valid(h_); }
  explicit operator bool() const { return valid(); }
  type release() { return std::exchange(h_, type{}); }
  void reset(type h = type{}) {
    if (valid()) Traits::close(h_);
    h_ = h;
  }

 private:
  type h_{};
};

struct KernelHandleTraits {
  using type = HANDLE;
  static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { CloseHandle(h); }
};
struct FindHandleTraits {
  using type = HANDLE;
  static bool valid(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) { FindClose(h); }
};
// Memory that a call allocated for us with LocalAlloc (FormatMessage, CommandLineToArgvW).
template <class T>
struct LocalMemoryTraits {
  using type = T*;
  static bool valid(T* p) { return p != nullptr; }
  static void close(T* p) { LocalFree(p); }
};

using Handle = Owned<KernelHandleTraits>;    // files, processes, threads
using FindHandle = Owned<FindHandleTraits>;  // FindFirstFileExW
template <class T>
using LocalMemory = Owned<LocalMemoryTraits<T>>;

// The system's text for an error code, without the trailing line break. WinHTTP's
// codes are looked up in winhttp.dll, and where a system has no text (Wine's winhttp.dll has none)
// a short text of our own stands in; "error 1234" when nothing knows the code.
std::string systemMessage(DWORD code);

// The one shape of an operating-system error: "<op> <argument>: <system message>", or "<op>:
// <system message>" without an argument.
Error osError(std::string_view op, std::string_view argument, DWORD code);

// Calls `fill(buffer, size)` with buffers that grow until the result fits, for the Win32 calls
// that return the length written (less than the size) on success, the size needed or the size
// given (GetModuleFileNameW) when the buffer was too small, and 0 with the last error set on
// failure. Nullopt on failure.
template <class Fill>
std::optional<std::wstring> readGrowing(Fill fill) {
  std::vector<wchar_t> buffer(MAX_PATH + 1);
  for (int attempt = 0; attempt < 16; ++attempt) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = fill(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 && GetLastError() != ERROR_SUCCESS) return std::nullopt;
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(std::max<std::size_t>(static_cast<std::size_t>(n) + 1, buffer.size() * 2));
  }
  return std::nullopt;
}

// The absolute form of a path (GetFullPathNameW), or the path itself when the call fails.
std::wstring fullPath(const std::wstring& path);

// The path as the wide-character Win32 calls take it. Long paths (past MAX_PATH) are made
// absolute and given the \\?\ prefix, so that installs deep in a folder tree still work on
// systems without long-path support enabled.
std::wstring apiPath(std::string_view path);

}  // namespace qm::win32
