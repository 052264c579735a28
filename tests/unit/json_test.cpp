// The JSON toolbox: where a value lies, how strings are followed and written, and what is kept of
// the reader's messages.

#include "core/json.h"
#include "core/json_sax.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace qm {
namespace {

// The extent is found without validating the value: a stray "}" or a byte-order mark gets an
// extent too, so having one does not mean the bytes are valid JSON.
TEST(FirstValueExtent, IsExactlyTheValue) {
  struct Case {
    const char* why;
    std::string text;
    std::string value;  // the bytes of the extent; "-" for none
  } cases[] = {
      {"blanks before it are not part of it", " \t\r\n{\"a\":1}\n{\"signatures\":[]}", "{\"a\":1}"},
      {"brackets and quotes inside strings", R"({"a":"}\"]{","b":["x]"]} tail)", R"({"a":"}\"]{","b":["x]"]})"},
      {"an escaped backslash ends before the quote", R"({"a":"\\"}})", R"({"a":"\\"})"},
      {"nested arrays and objects", "[[{}],[[]]]{}", "[[{}],[[]]]"},
      {"a literal up to punctuation", "null{\"x\":1}", "null"},
      {"a number up to a blank", "-12.5e3 7", "-12.5e3"},
      {"a string alone", "\"a\\\"b\" x", "\"a\\\"b\""},
      {"a stray closing bracket is one byte", "}{}", "}"},
      {"a byte-order mark is a value of its own", "\xEF\xBB\xBF{}", "\xEF\xBB\xBF"},
      {"an object that never closes", "{\"a\":[1,2}", "-"},
      {"a string that never closes", "{\"a\":\"}}", "-"},
      {"only blanks", " \n ", "-"},
  };
  for (const Case& c : cases) {
    auto extent = firstValueExtent(c.text);
    // The end lies one past the last byte. In the first row four blanks give begin 4, and the
    // seven bytes of the object give end 11.
    std::string got = extent ? c.text.substr(extent->begin, extent->end - extent->begin) : "-";
    EXPECT_EQ(got, c.value) << c.why;
  }
}

// The scanner remembers whether the previous character was an unescaped backslash, so it must see
// each character once and in order, starting after the opening quote. In the row with three
// backslashes, the first two pair up, the third escapes the quote at 3, and the quote at 4 closes.
TEST(StringScanner, ClosesOnlyOnAnUnescapedQuote) {
  struct Case {
    const char* why;
    std::string text;   // after the opening quote
    std::size_t close;  // the index of the closing quote; npos for none
  } cases[] = {
      {"a plain string", "abc\"x", 3},
      {"an escaped quote is part of it", R"(a\"b"x)", 4},
      {"an escaped backslash, then the quote", R"(a\\"x)", 3},
      {"three backslashes escape the quote", R"(\\\"")", 4},
      {"a unicode escape", R"(\u0022")", 6},
      {"never closed", R"(abc\")", std::string::npos},
  };
  for (const Case& c : cases) {
    StringScanner scanner;
    std::size_t at = std::string::npos;
    // The loop stops at the first closing quote; what follows it is no longer part of the string.
    for (std::size_t i = 0; i < c.text.size() && at == std::string::npos; ++i)
      if (scanner.closes(c.text[i])) at = i;
    EXPECT_EQ(at, c.close) << c.why;
  }
}

TEST(JsonString, EscapesWhatJsonMustAndReadsBackToTheSameBytes) {
  struct Case {
    std::string text;
    std::string json;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f/\u00e9\U0001F600", "\"\x7f/\u00e9\U0001F600\""},  // DEL, the slash and UTF-8 as they are
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonString(c.text), c.json);
    EXPECT_EQ(nlohmann::json::parse(jsonString(c.text)).get<std::string>(), c.text);
  }
  std::string every;
  // NUL is left out here, as the table above covers it with a string of explicit length.
  for (int c = 1; c < 0x80; ++c) every += static_cast<char>(c);
  EXPECT_EQ(nlohmann::json::parse(jsonString(every)).get<std::string>(), every);
}

TEST(JsonObject, WritesItsMembersInOrderWithoutBlanks) {
  EXPECT_EQ(JsonObject().text(), "{}");
  // Members keep the order of the calls and are not sorted by key. The string is escaped, while
  // raw text goes in as it stands, so it must already be JSON.
  EXPECT_EQ(JsonObject().string("b", "x\"").number("a", -3).raw("c", "[1,{}]").text(),
            R"({"b":"x\"","a":-3,"c":[1,{}]})");
}

TEST(ParserMessage, DropsTheIdAndCutsALongLastRead) {
  AcceptingSax sax;
  EXPECT_FALSE(nlohmann::json::sax_parse(R"({"a":[1,2})", &sax));
  EXPECT_EQ(sax.error,
            "parse error at line 1, column 10: syntax error while parsing array - unexpected '}'; "
            "expected ']'");

  // The quoted text is 103 bytes: 100 letters, two for the accented one and the "!". The last 80
  // are kept, 77 + 2 + 1, behind an ellipsis.
  std::string longRead = "parse error; last read: '" + std::string(100, 'x') + "\u00e9!'; expected ']'";
  EXPECT_EQ(shortenLastRead(longRead),
            "parse error; last read: '\u2026" + std::string(77, 'x') + "\u00e9!'; expected ']'");
  // A cut that would fall inside a character moves past it.
  std::string wide = "x; last read: '" + std::string(50, 'x') + "\u00e9" + std::string(79, 'y') + "'";
  EXPECT_EQ(shortenLastRead(wide), "x; last read: '\u2026" + std::string(79, 'y') + "'");
  std::string shortRead = "parse error; last read: 'abc'; expected ']'";
  EXPECT_EQ(shortenLastRead(shortRead), shortRead);
}

// Form feed and vertical tab count as blanks for the C library's isspace, but not in JSON.
TEST(HasNonBlank, OnlyJsonsFourBlanksAreBlank) {
  EXPECT_FALSE(hasNonBlank(""));
  EXPECT_FALSE(hasNonBlank(" \t\r\n"));
  EXPECT_TRUE(hasNonBlank(" \f"));
  EXPECT_TRUE(hasNonBlank("\v"));
}

}  // namespace
}  // namespace qm
