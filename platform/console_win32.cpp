#include <windows.h>

#include <algorithm>
#include <string>

#include "base/text.h"
#include "platform/console.h"
#include "platform/win32_util.h"

namespace qm::console {
namespace {

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return GetConsoleMode(h, &mode) != 0;
}

// The standard handle, or nullptr when the process has none (a GUI parent, a closed stream).
HANDLE standardHandle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

void writeConsole(HANDLE h, std::string_view text) {
  // A console shows UTF-16 right whatever its code page; WriteFile would pass the UTF-8 bytes
  // through the code page and garble every character outside ASCII (the em dashes, the
  // ellipsis). Old consoles fail on very large writes, so write in pieces, never splitting a
  // surrogate pair.
  std::u16string wide = utf8ToUtf16(text);
  constexpr std::size_t kPiece = 8192;
  for (std::size_t pos = 0; pos < wide.size();) {
    std::size_t n = std::min(kPiece, wide.size() - pos);
    if (pos + n < wide.size() && wide[pos + n - 1] >= 0xD800 && wide[pos + n - 1] <= 0xDBFF) --n;
    DWORD written = 0;
    if (!WriteConsoleW(h, wide.data() + pos, static_cast<DWORD>(n), &written, nullptr) || written == 0) return;
    pos += written;
  }
}

void writeBytes(HANDLE h, std::string_view text) {
  // Redirected output gets the UTF-8 bytes unchanged, in as many writes as the pipe needs.
  while (!text.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(h, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

void write(DWORD which, std::string_view text) {
  // No buffer of our own: each text reaches the console or the pipe before this returns.
  HANDLE h = standardHandle(which);
  if (h == nullptr || text.empty()) return;
  if (isConsole(h))
    writeConsole(h, text);
  else
    writeBytes(h, text);
}

std::string readConsoleLine(HANDLE h) {
  // A line needs the console's line mode (typing is echoed and ends with Enter); a program that
  // ran before us may have left the console without it.
  DWORD mode = 0;
  GetConsoleMode(h, &mode);
  constexpr DWORD kLineModes = ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT;
  bool restore = (mode & kLineModes) != kLineModes && SetConsoleMode(h, mode | kLineModes);

  // In line mode the console returns once Enter is pressed and hands out the typed line, in
  // pieces when it is longer than the buffer; the line ends in CR LF. The text is UTF-16 and is
  // converted only once the line is whole, so that a surrogate pair split between two pieces
  // survives.
  std::u16string line;
  wchar_t buffer[1024];
  for (bool first = true;; first = false) {
    DWORD n = 0;
    if (!ReadConsoleW(h, buffer, static_cast<DWORD>(std::size(buffer)), &n, nullptr) || n == 0) break;
    std::u16string_view piece(reinterpret_cast<const char16_t*>(buffer), n);
    // Ctrl+Z at the start of a line is the console's end of input.
    if (first && piece.front() == 0x1A) break;
    std::size_t end = piece.find(u'\n');
    line += piece.substr(0, end == piece.npos ? piece.size() : end + 1);
    if (end != piece.npos) break;
  }

  if (restore) SetConsoleMode(h, mode);
  return utf16ToUtf8(line);
}

std::string readByteLine(HANDLE h) {
  // A byte at a time, so that whatever follows the line stays in the pipe or file for whoever
  // reads standard input next.
  std::string line;
  char c = 0;
  DWORD n = 0;
  while (ReadFile(h, &c, 1, &n, nullptr) && n == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

}  // namespace

void out(std::string_view text) { write(STD_OUTPUT_HANDLE, text); }
void err(std::string_view text) { write(STD_ERROR_HANDLE, text); }

bool outIsTerminal() {
  HANDLE h = standardHandle(STD_OUTPUT_HANDLE);
  return h != nullptr && isConsole(h);
}

std::string readLine() {
  HANDLE h = standardHandle(STD_INPUT_HANDLE);
  if (h == nullptr) return {};
  return isConsole(h) ? readConsoleLine(h) : readByteLine(h);
}

Result<std::string> readAll(std::size_t most) {
  HANDLE h = standardHandle(STD_INPUT_HANDLE);
  if (h == nullptr) return std::string();  // no standard input at all reads as an empty one
  std::string all;
  char buffer[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &n, nullptr)) {
      // The writer closing its end of a pipe is the end of the input.
      if (DWORD code = GetLastError(); code != ERROR_BROKEN_PIPE && code != ERROR_HANDLE_EOF)
        return std::unexpected(win32::osError("reading", "standard input", code));
      return all;
    }
    if (n == 0) return all;
    if (all.size() + n > most) return fail("standard input holds more than " + std::to_string(most) + " bytes");
    all.append(buffer, n);
  }
}

}  // namespace qm::console
