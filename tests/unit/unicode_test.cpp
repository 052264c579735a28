// Unicode rules on UTF-8 text: what counts as a character, which bytes are invalid, letter case
// and white space. Version names and export paths are compared and refused by these rules.

#include <gtest/gtest.h>

#include <string>

#include "base/unicode.h"

namespace qm {
namespace {

// Every boundary of the encoding's lengths is written and read back as the same character.
TEST(Unicode, EncodingRoundTripsAtEveryLengthBoundary) {
  struct Case {
    char32_t c;
    std::size_t length;
  } cases[] = {{0x00, 1},   {0x7F, 1},   {0x80, 2},    {0x7FF, 2},   {0x800, 3},
               {0xFFFD, 3}, {0xFFFF, 3}, {0x10000, 4}, {0x10FFFF, 4}};
  for (const Case& c : cases) {
    std::string text;
    appendUtf8(text, c.c);
    ASSERT_EQ(text.size(), c.length) << std::hex << static_cast<std::uint32_t>(c.c);
    std::size_t length = 0;
    EXPECT_EQ(decodeUtf8(text, 0, length), c.c);
    EXPECT_EQ(length, c.length);
    EXPECT_TRUE(isValidUtf8(text));
  }
}

// An invalid sequence is no character: each of its bytes counts as one, and is kept as it was.
TEST(Unicode, InvalidBytesAreEachOneCharacterAndKept) {
  struct Case {
    std::string text;
    bool valid;
    std::size_t characters;
    const char* why;
  } cases[] = {
      {"", true, 0, "empty"},
      {"a\xC3\xA9\xE2\x80\x94\xF0\x9F\x98\x80", true, 4, "one character of each length"},
      {"\xFF", false, 1, "a byte no sequence starts with"},
      {"a\xE2\x80", false, 3, "a sequence cut short"},
      {"\xC0\xAF", false, 2, "an overlong \"/\""},
      {"\xED\xA0\x80", false, 3, "an encoded surrogate"},
      {"\xF4\x90\x80\x80", false, 4, "past U+10FFFF"},
      {"\x80", false, 1, "a lone continuation byte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.why;
    EXPECT_EQ(characterCount(c.text), c.characters) << c.why;
    EXPECT_EQ(foldCase(c.text).size(), c.text.size()) << c.why;
  }
  std::size_t length = 0;
  EXPECT_EQ(decodeUtf8("\xC0\xAF", 0, length), kInvalidRune);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(toLowerSimple("A\xFF"
                          "B"),
            "a\xFF"
            "b");
}

// Simple mappings only: one character to one character, whatever the language.
TEST(Unicode, LetterCaseByTheSimpleMappings) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
    const char* why;
  } cases[] = {
      {"QUILLMOTH.PCK", "quillmoth.pck", true, "ASCII"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", true, "letters outside ASCII"},
      {"\xE2\x84\xAA", "k", true, "the Kelvin sign folds to k"},
      {"\xCF\x82", "\xCF\x83", true, "final sigma folds to sigma"},
      {"stra\xC3\x9F"
       "e",
       "STRASSE", false, "sharp s has no simple fold to ss"},
      {"a", "a\xCC\x81", false, "a combining accent is a character of its own"},
      {"\xFF", "\xFE", false, "invalid bytes compare as themselves"},
      {"\xFF", "\xFF", true, "the same invalid byte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.why;
    EXPECT_EQ(foldCase(c.a) == foldCase(c.b), c.equal) << c.why;
  }
  EXPECT_EQ(simpleLower(U'\u0130'), U'i');  // capital I with a dot: lower case i, by the simple mapping
  EXPECT_EQ(simpleFold(U'\u00DF'), U'\u00DF');
  EXPECT_EQ(toLowerSimple("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
}

TEST(Unicode, WhiteSpaceAndPrintable) {
  EXPECT_EQ(trimWhiteSpace("\xE3\x80\x80 \t1.0 beta\xC2\xA0\n\xC2\x85"), "1.0 beta");  // U+3000, U+00A0, U+0085
  EXPECT_EQ(trimWhiteSpace("\xE2\x80\x8B"
                           "1.0"),
            "\xE2\x80\x8B"
            "1.0");  // a zero-width space is no White_Space
  EXPECT_EQ(trimWhiteSpace(" \t "), "");
  for (char32_t c : {U' ', U'\t', U'\u00A0', U'\u2028', U'\u3000', U'\u0085'})
    EXPECT_TRUE(isWhiteSpace(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF'}) EXPECT_FALSE(isWhiteSpace(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c : {U'a', U' ', U'\u00E9', U'\u2014', U'\U0001F600', U'\uFFFD'})
    EXPECT_TRUE(isPrintable(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c : {U'\t', U'\u007F', U'\u0085', U'\u00A0', U'\u00AD', U'\uE000', U'\u0378'})
    EXPECT_FALSE(isPrintable(c)) << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace qm
