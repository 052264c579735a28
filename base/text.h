#pragma once
// Text helpers shared by every subsystem: printf-style formatting into a string (the toolchain
// has no std::format), padding by characters, the quoting of option messages, UTF-16 conversion.

#include <cstdarg>
#include <string>
#include <string_view>

namespace qm {

// printf into a std::string. Widths count bytes, so never use a width on a text field that may
// hold characters outside ASCII: pad it with padRight instead.
[[gnu::format(gnu_printf, 1, 2)]] std::string format(const char* fmt, ...);

// `text` followed by blanks up to `width` characters (code points); a longer text is kept whole.
std::string padRight(std::string_view text, std::size_t width);

// The text between double quotes with backslash escapes for backslashes, quotes, control
// characters, invalid UTF-8 and characters that cannot be printed; everything else unchanged.
std::string quote(std::string_view text);

// Megabytes for display: bytes / 2^20.
inline double megabytes(long long bytes) { return static_cast<double>(bytes) / 1048576.0; }

// UTF-8 <-> UTF-16. Invalid UTF-8 becomes U+FFFD; an unpaired surrogate becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

}  // namespace qm
