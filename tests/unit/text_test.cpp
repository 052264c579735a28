// Text helpers: the quoting of option messages.

#include <gtest/gtest.h>

#include <string>

#include "base/text.h"

namespace qm {
namespace {

// The option messages quote values the way the usage text shows defaults: every character that
// is printable (letters, marks, numbers, punctuation, symbols, the ASCII space) unchanged,
// everything else escaped.
TEST(Quote, EscapesOnlyWhatCannotBePrinted) {
  struct Case {
    std::string text;
    const char* quoted;
  } cases[] = {
      {"", "\"\""},
      {"C:\\a \"b\"", "\"C:\\\\a \\\"b\\\"\""},
      {"'`", "\"'`\""},  // only the double quote is escaped
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"é—…β😀", "\"é—…β😀\""},                             // printable outside ASCII stays
      {"\u00a0\u3000\u2028", "\"\\u00a0\\u3000\\u2028\""},  // spaces other than U+0020 are escaped
      {"\u0080\u00ad\ufeff", "\"\\u0080\\u00ad\\ufeff\""},  // C1 control, soft hyphen, BOM
      {"\ue000", "\"\\ue000\""},                            // private use
      {"\xcd\xb8", "\"\\u0378\""},                          // unassigned
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},              // a format character above U+FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                 // a real U+FFFD is printable
      {"\xff", "\"\\xff\""},                                // invalid bytes, each on its own
      {"a\xe2\x80", "\"a\\xe2\\x80\""},                     // truncated sequence
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},              // encoded surrogate
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                       // overlong
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},     // beyond U+10FFFF
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.text), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace qm
