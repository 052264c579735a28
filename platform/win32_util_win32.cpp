#include "platform/win32_util.h"

#include <vector>

namespace qm::win32 {

std::string systemMessage(DWORD code, const wchar_t* module) {
  wchar_t* buffer = nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  HMODULE mod = module ? GetModuleHandleW(module) : nullptr;
  if (mod) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD n = FormatMessageW(flags, mod, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n > 0 && buffer) {
    text = narrow(std::wstring_view(buffer, n));
    LocalFree(buffer);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.pop_back();
  }
  if (text.empty()) text = format("error %lu", static_cast<unsigned long>(code));
  return text;
}

Error osError(std::string_view op, std::string_view path, DWORD code) {
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += systemMessage(code);
  return Error(message);
}

std::wstring apiPath(std::string_view path) {
  std::wstring w = wide(path);
  if (w.size() < MAX_PATH - 12 || w.starts_with(L"\\\\?\\")) return w;
  DWORD n = GetFullPathNameW(w.c_str(), 0, nullptr, nullptr);
  if (n == 0) return w;
  std::vector<wchar_t> full(n);
  n = GetFullPathNameW(w.c_str(), n, full.data(), nullptr);
  std::wstring abs(full.data(), n);
  if (abs.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + abs.substr(2);
  return L"\\\\?\\" + abs;
}

}  // namespace qm::win32
