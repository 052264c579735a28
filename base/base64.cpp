/*
 * Converts between bytes and base64 text, three bytes to four characters at a time, by way of a
 * 24-bit group filled from the top. Encoding picks its characters from kAlphabet; decoding goes
 * back through sextet, whose ranges must mirror the order of that table. Decoding refuses what
 * encoding would not write, so an accepted text encodes to itself again.
 */
#include "base/base64.h"

namespace qm {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The last round may have just one or two bytes. The missing ones stay zero in the group and
    // show as "=": the bytes 4D 61 make the group 4D6100 and the text "TWE=".
    std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    unsigned group = static_cast<unsigned>(bytes[i]) << 16;
    if (n > 1) group |= static_cast<unsigned>(bytes[i + 1]) << 8;
    if (n > 2) group |= bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += n > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

std::optional<std::vector<unsigned char>> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with("=")) {
    padding = 1;
  }
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    std::size_t digits = last ? 4 - padding : 4;
    unsigned group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int value = k < digits ? sextet(text[i + k]) : 0;
      if (value < 0) return std::nullopt;  // also a "=" anywhere but at the end
      group = group << 6 | static_cast<unsigned>(value);
    }
    // A shorter last group leaves bits that no byte uses; any text with them set would decode to
    // the same bytes as the one without, so it is refused.
    if (digits == 2 && (group & 0xFFFF) != 0) return std::nullopt;
    // In "TWF=" the F (5, binary 000101) leaves 0x40 in the low byte, so the text is refused; the
    // E of "TWE=" leaves 0.
    if (digits == 3 && (group & 0xFF) != 0) return std::nullopt;
    out.push_back(static_cast<unsigned char>(group >> 16));
    if (digits > 2) out.push_back(static_cast<unsigned char>(group >> 8));
    if (digits > 3) out.push_back(static_cast<unsigned char>(group));
  }
  return out;
}

}  // namespace qm
