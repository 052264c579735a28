/*
 * Decodes and encodes UTF-8 and applies case, white-space and printability rules from sorted
 * tables. decodeUtf8 is the base of the rest: each walk over a text calls it and advances by the
 * length it sets. A failed decode is kInvalidRune with length 1, whereas a genuine U+FFFD has
 * length 3, so callers that must keep or refuse bad bytes test both values.
 */
#include "base/unicode.h"

#include <algorithm>
#include <iterator>

namespace qm {
namespace {

struct CodeMapping {
  char32_t from, to;
};
struct CodeRange {
  char32_t first, last;
};

#include "unicode_tables.inc"

template <std::size_t N>
char32_t lookup(const CodeMapping (&table)[N], char32_t c) {
  // The binary search needs the table in ascending order of `from`. A character without an entry
  // maps to itself.
  auto it = std::lower_bound(std::begin(table), std::end(table), c,
                             [](const CodeMapping& m, char32_t v) { return m.from < v; });
  return it != std::end(table) && it->from == c ? it->to : c;
}

template <std::size_t N>
bool contains(const CodeRange (&table)[N], char32_t c) {
  // Finds the first range that starts after c; the one before it is the sole candidate. This holds
  // only while the ranges are sorted and do not overlap.
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

}  // namespace

char32_t decodeUtf8(std::string_view s, std::size_t pos, std::size_t& length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  // Set before any check, so that every early return below reports one byte and the caller resumes
  // at the next. pos must lie inside the text.
  length = 1;
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t c, min;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    min = 0x10000;
  } else
    return kInvalidRune;
  // pos + need is the index of the last byte needed, so a sequence cut off by the end of the text
  // is refused before it is read.
  if (pos + need >= s.size()) return kInvalidRune;
  for (std::size_t i = 1; i <= need; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return kInvalidRune;
    c = (c << 6) | (b & 0x3F);
  }
  // The lead byte alone does not rule out overlong forms after E0 or F0, surrogates after ED, or
  // values past 10FFFF after F4.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kInvalidRune;
  length = need + 1;
  return c;
}

// Encodes c as it is, with no check for surrogates or values past 10FFFF; callers must not pass
// those.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0, n; i < text.size(); i += n, ++count) decodeUtf8(text, i, n);
  return count;
}

char32_t simpleLower(char32_t c) { return lookup(kSimpleLower, c); }
char32_t simpleFold(char32_t c) { return lookup(kSimpleFold, c); }
bool isWhiteSpace(char32_t c) { return contains(kWhiteSpace, c); }
bool isPrintable(char32_t c) { return contains(kPrintable, c); }

std::string toLowerSimple(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0, n; i < text.size(); i += n) {
    char32_t c = decodeUtf8(text, i, n);
    // The raw byte is copied, as appendUtf8 would turn it into the three bytes of U+FFFD.
    if (n == 1 && c == kInvalidRune)
      out += text[i];
    else
      appendUtf8(out, simpleLower(c));
  }
  return out;
}

std::string foldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0, n; i < text.size(); i += n) {
    char32_t c = decodeUtf8(text, i, n);
    if (n == 1 && c == kInvalidRune)
      out += text[i];
    else
      appendUtf8(out, simpleFold(c));
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0, n; i < text.size(); i += n)
    if (decodeUtf8(text, i, n) == kInvalidRune && n == 1) return false;
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    std::size_t n, m;
    char32_t ca = decodeUtf8(a, i, n), cb = decodeUtf8(b, j, m);
    // Different invalid bytes all decode to the same value, so they are compared as raw bytes;
    // otherwise 80 and FF would count as equal.
    bool badA = n == 1 && ca == kInvalidRune, badB = m == 1 && cb == kInvalidRune;
    if (badA || badB) {
      if (!(badA && badB && a[i] == b[j])) return false;
    } else if (ca != cb && simpleFold(ca) != simpleFold(cb)) {
      return false;
    }
    // The two positions move separately because equal characters may differ in length: the Kelvin
    // sign takes three bytes, "k" one.
    i += n;
    j += m;
  }
  return i == a.size() && j == b.size();
}

// Returns a view into the given text, so it lives no longer than that text's storage.
std::string_view trimWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t n;
    char32_t c = decodeUtf8(text, begin, n);
    if (!isWhiteSpace(c)) break;  // an invalid byte decodes as U+FFFD, which is not white space
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::size_t n;
    char32_t c = decodeUtf8(text, start, n);
    // The character found does not reach `end`, so the last byte is a stray one and is judged by
    // itself. In "a" followed by 80, the step back lands on "a" with length 1; the retry sees 80,
    // which is invalid, and trimming stops.
    if (start + n != end) {
      start = end - 1;
      c = decodeUtf8(text, start, n);
    }
    if (start + n != end || !isWhiteSpace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace qm
