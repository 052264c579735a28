#pragma once
// Unicode rules on UTF-8 text, from tables generated out of the Unicode Character Database.
// Invalid UTF-8 bytes are carried through unchanged (each counts as one character).

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// Decodes the character at text[pos]; sets `length` to its byte count. An invalid byte decodes
// as kInvalidRune with length 1.
inline constexpr char32_t kInvalidRune = 0xFFFD;
char32_t decodeUtf8(std::string_view text, std::size_t pos, std::size_t& length);
void appendUtf8(std::string& out, char32_t c);

// Number of characters (code points; an invalid byte counts as one).
std::size_t characterCount(std::string_view text);

char32_t simpleLower(char32_t c);
char32_t simpleFold(char32_t c);
bool isWhiteSpace(char32_t c);
bool isPrintable(char32_t c);

// Every character mapped by the simple lower-case mapping; invalid bytes kept.
std::string toLowerSimple(std::string_view text);
// Every character mapped by simple case folding; invalid bytes kept. Two texts that differ only in
// letter case fold to the same text.
std::string foldCase(std::string_view text);
// No invalid byte: every sequence decodes to a character (overlong forms and surrogates included
// as invalid).
bool isValidUtf8(std::string_view text);
// Equal under simple case folding, character by character.
bool equalFold(std::string_view a, std::string_view b);
// The text without White_Space characters at both ends.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace qm
