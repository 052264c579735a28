/*
 * Formats, pads, quotes and converts text. The loops over UTF-8 step with decodeUtf8 and move on
 * by the length it sets, which is 1 even for an invalid byte, so they cannot stall. Where a bad
 * byte must be told from a real U+FFFD, that length decides: 1 for the first, 3 for the second.
 */
#include "base/text.h"

#include <cstdio>
#include <vector>

#include "base/unicode.h"

namespace qm {

std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  va_list copy;
  // The measuring call uses up the list it is given, so it gets a copy and the second call still
  // finds args at its start.
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  // vsnprintf also writes a closing zero, hence the extra byte that is cut off again afterwards. A
  // formatting error (negative n) yields an empty string.
  if (n > 0) {
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, args);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(args);
  return out;
}

std::string padRight(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t count = characterCount(text); count < width; ++count) out += ' ';
  return out;
}

std::string quote(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0, n; i < text.size(); i += n) {
    char32_t c = decodeUtf8(text, i, n);
    if (n == 1 && c == kInvalidRune) {
      unsigned char b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(c)) {
      out.append(text.substr(i, n));
    } else if (c < 0x80) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c < 0x10000) {
      out += format("\\u%04x", static_cast<unsigned>(c));
    } else {
      out += format("\\U%08x", static_cast<unsigned>(c));
    }
  }
  out += '"';
  return out;
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0, n; i < text.size(); i += n) {
    char32_t c = decodeUtf8(text, i, n);
    // Beyond 16 bits a surrogate pair is needed: U+1F600 less 0x10000 is F600, whose upper ten
    // bits give D83D and lower ten DE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate counts only with a low one right behind it; the extra ++i then skips that
    // second half.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kInvalidRune;
    }
    appendUtf8(out, c);
  }
  return out;
}

}  // namespace qm
