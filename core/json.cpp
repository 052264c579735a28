#include "core/json.h"

#include <algorithm>

#include "base/text.h"

namespace qm {

namespace {

bool isPunctuation(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' || c == '"'; }

}  // namespace

bool hasNonBlank(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return !isJsonBlank(c); });
}

std::optional<ValueExtent> firstValueExtent(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isJsonBlank(text[i])) ++i;
  if (i == text.size()) return std::nullopt;
  const std::size_t begin = i;
  const char first = text[i];
  if (first != '{' && first != '[' && first != '"') {
    // A number or a literal, or a stray byte: at least one byte, so that the extent is never empty.
    do ++i;
    while (i < text.size() && !isJsonBlank(text[i]) && !isPunctuation(text[i]));
    return ValueExtent{begin, i};
  }
  // Brackets of either kind count alike: in a well-formed value they pair up anyway, and a
  // mismatched pair makes a value the reader refuses whatever extent it is given.
  std::size_t depth = 0;
  bool inString = false;
  StringScanner string;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (string.closes(c)) {
        inString = false;
        if (depth == 0) return ValueExtent{begin, i + 1};
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return ValueExtent{begin, i + 1};
    }
  }
  return std::nullopt;
}

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += format("\\u%04x", static_cast<unsigned>(c));
        else
          out += c;
    }
  }
  out += '"';
}

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

void JsonObject::key(std::string_view key) {
  out_ += out_.empty() ? '{' : ',';
  appendJsonString(out_, key);
  out_ += ':';
}

JsonObject& JsonObject::string(std::string_view key, std::string_view value) {
  this->key(key);
  appendJsonString(out_, value);
  return *this;
}

JsonObject& JsonObject::number(std::string_view key, std::int64_t value) {
  this->key(key);
  out_ += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::raw(std::string_view key, std::string_view json) {
  this->key(key);
  out_ += json;
  return *this;
}

std::string parserMessage(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (std::size_t close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

std::string shortenLastRead(std::string what) {
  constexpr std::string_view kLastRead = "; last read: '";
  constexpr std::size_t kKeep = 80;
  std::size_t start = what.find(kLastRead);
  if (start == std::string::npos) return what;
  start += kLastRead.size();
  // What was read may hold quotes itself; the reader's own text follows it as "'; expected ..."
  // or not at all, when the closing quote ends the message.
  std::size_t end = what.rfind("'; expected ");
  if (end == std::string::npos || end < start) end = what.rfind('\'');
  if (end == std::string::npos || end < start || end - start <= kKeep) return what;
  std::size_t cut = end - kKeep;
  while (cut < end && (static_cast<unsigned char>(what[cut]) & 0xC0) == 0x80) ++cut;  // whole characters
  return what.substr(0, start) + "\u2026" + what.substr(cut);
}

}  // namespace qm
