#pragma once
// The project's JSON toolbox: what every reader and writer of a JSON text here shares. Where a
// value lies in a text, how a string is followed through its escapes, how a string and an object
// are written, and what is kept of the JSON reader's messages. The reader itself is nlohmann's; the
// SAX base for it is in json_sax.h, which only the files that run the reader include.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The blanks JSON allows between tokens: space, tab, line feed, carriage return.
constexpr bool isJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether `text` holds anything but blanks.
bool hasNonBlank(std::string_view text);

// Follows a JSON string one byte at a time from the byte after its opening quote: says when the
// closing quote comes, escapes followed (a quote after a backslash is part of the string).
class StringScanner {
 public:
  // True for the closing quote; the scanner is then ready for the next string.
  bool closes(char c) {
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      return true;
    }
    return false;
  }

 private:
  bool escaped_ = false;
};

// Where the first JSON value of `text` lies: blanks (space, tab, line feed, carriage return)
// before it skipped, strings and their escapes followed, objects and arrays to their closing
// bracket at any depth, a number or literal up to the next blank or punctuation. For a well-formed
// value this is exactly the value; a malformed one gets some extent that the JSON reader then
// refuses. Nullopt when `text` holds only blanks or a string or bracket that never closes.
struct ValueExtent {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last byte
};
std::optional<ValueExtent> firstValueExtent(std::string_view text);

// Appends `text` as a JSON string to `out`: quotes, backslashes and control characters escaped, the
// rest as is. A manifest of 10,000 files is 10,000 of these, so no temporary string is made.
void appendJsonString(std::string& out, std::string_view text);
// The same, as a string of its own.
std::string jsonString(std::string_view text);

// A JSON object written member by member, in the order added, with no blank: {"a":"x","b":1}.
class JsonObject {
 public:
  JsonObject& string(std::string_view key, std::string_view value);
  JsonObject& number(std::string_view key, std::int64_t value);
  // A member whose value is JSON text already (an object written before, a kept value).
  JsonObject& raw(std::string_view key, std::string_view json);
  std::string text() const { return out_.empty() ? "{}" : out_ + "}"; }

 private:
  void key(std::string_view key);
  std::string out_;
};

// The JSON reader's message (an exception's what()) for a person: its bracketed id ("[json.exception.parse_error.101]
// ") left out, it helps no one.
std::string parserMessage(std::string_view what);
// "...; last read: '<everything since the last string or number>'...": only the end of what was
// read shows where the document went wrong, and the whole of it can be as long as the body, so
// what was read is cut to its last 80 bytes (whole characters).
std::string shortenLastRead(std::string what);

}  // namespace qm
