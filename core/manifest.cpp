// Decoding the manifest and selecting the Windows entries: pure rules, no I/O of their own.
//
// The decoder is a SAX handler: the document streams through it once, no tree of the whole
// document is built, and the reader stops at the end of the first value. Both the parser and the
// handler keep their nesting state on the heap, so a hostile document nested a million levels deep
// inside an ignored key costs memory, not the stack.
//
// A trap in the JSON reader: its lexer keeps every byte read since the last string or number, for
// the "last read" of an error message, and writes each control character there as "<U+000A>".
// Left alone, a body of blanks would grow memory byte for byte while it streams, and a 20 MiB run
// of line breaks followed by one bad byte would take 15 s and make a 160 MiB error message. Long
// runs of blanks are therefore cut short before the reader sees them (see BlankRunFilter), and the
// "last read" of a message is cut to its end.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <streambuf>

#include <nlohmann/json.hpp>

#include "base/rfc3339.h"
#include "base/text.h"
#include "base/unicode.h"
#include "core/chunk_index.h"
#include "core/json.h"
#include "core/manifest.h"
#include "core/product.h"

namespace qm {

namespace {

using json = nlohmann::json;

enum class Field { none, version, files, name, size, sha256, url, chunks, expires, signedAt, launcher };

struct KeyName {
  std::string_view key;
  Field field;
};
constexpr std::array<KeyName, 3> kTopKeys{
    {{"version", Field::version}, {"files", Field::files}, {"launcher", Field::launcher}}};
constexpr std::array<KeyName, 5> kEntryKeys{{{"name", Field::name},
                                             {"size", Field::size},
                                             {"sha256", Field::sha256},
                                             {"url", Field::url},
                                             {"chunks", Field::chunks}}};
// The members of an entry's "chunks" object.
constexpr std::array<KeyName, 3> kChunksKeys{{{"url", Field::url}, {"sha256", Field::sha256}, {"size", Field::size}}};
// The members of the top-level "launcher" object.
constexpr std::array<KeyName, 4> kLauncherKeys{
    {{"version", Field::version}, {"size", Field::size}, {"sha256", Field::sha256}, {"url", Field::url}}};
// Read only when the caller asks for it (a launcher that checks signatures): to every other reader
// it is one more unknown key, whatever its value.
constexpr std::array<KeyName, 1> kExpiryKey{{{"expires", Field::expires}}};
constexpr std::array<KeyName, 1> kSignedKey{{{"signed", Field::signedAt}}};

// The exact key first; failing that, the key under Unicode simple case folding.
template <std::size_t N>
Field fieldFor(std::string_view key, const std::array<KeyName, N>& table) {
  for (const KeyName& k : table)
    if (k.key == key) return k.field;
  for (const KeyName& k : table)
    if (equalFold(k.key, key)) return k.field;
  return Field::none;
}

// The body as the JSON reader sees it: the same bytes, except that a run of blanks (space, tab,
// line feed, carriage return) outside strings is cut after kKeep of them. Blanks between tokens
// mean nothing to JSON however many there are, and a run cut short still separates the same two
// tokens, so the document decodes to the same values; only the line and column of a later error
// can differ, and only after such a run. Strings are followed through their escapes so that blanks
// inside them pass unchanged. It hands the reader one byte at a time and takes from the source
// only what it hands on or drops, so nothing after the first value is taken from the body.
class BlankRunFilter : public std::streambuf {
 public:
  explicit BlankRunFilter(std::streambuf& source) : source_(source) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    for (;;) {
      int_type c = source_.sbumpc();
      if (traits_type::eq_int_type(c, traits_type::eof())) return c;
      current_ = traits_type::to_char_type(c);
      if (keep(current_)) {
        setg(&current_, &current_, &current_ + 1);
        return c;
      }
    }
  }
  // The reader takes every byte with sbumpc; answering it here costs one call per byte, not two.
  int_type uflow() override {
    for (;;) {
      int_type c = source_.sbumpc();
      if (traits_type::eq_int_type(c, traits_type::eof()) || keep(traits_type::to_char_type(c))) return c;
    }
  }

 private:
  static constexpr std::size_t kKeep = 64;

  bool keep(char c) {
    if (inString_) {
      if (string_.closes(c)) inString_ = false;
      return true;
    }
    if (isJsonBlank(c)) return ++blanks_ <= kKeep;
    blanks_ = 0;
    if (c == '"') inString_ = true;
    return true;
  }

  std::streambuf& source_;
  char current_ = 0;
  bool inString_ = false;
  StringScanner string_;
  std::size_t blanks_ = 0;
};

class ManifestReader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  ManifestReader(manifest& out, ManifestTimes times) : out_(out), readTimes_(times == ManifestTimes::read) {}
  // A reading that keeps the texts (see decodeManifestTexts): `readTo` is where the JSON reader has
  // read to in `text`, kept up to date by the input it reads from.
  ManifestReader(ManifestTexts& kept, std::string_view text, const char* const& readTo)
      : out_(kept.Release), readTimes_(true), kept_(&kept), text_(text), readTo_(&readTo) {}

  const std::optional<std::string>& error() const { return error_; }

  bool null() {
    if (skipDepth_ > 0) return true;
    if (ObjectDraft* draft = openDraft()) {
      draft->take(pending_, nullptr);
      return true;
    }
    switch (where_) {
      case Where::root: where_ = Where::done; return true;
      case Where::files:
        if (kept_ != nullptr) notEntry("null");
        out_.Files.emplace_back();
        return true;
      default: break;
    }
    switch (pending_) {
      case Field::version: out_.Version.clear(); break;
      case Field::files: out_.Files.clear(); break;
      case Field::name: entry().Name.clear(); break;
      case Field::size: entry().Size = 0; break;
      case Field::sha256: entry().SHA256.clear(); break;
      case Field::url: entry().URL.clear(); break;
      case Field::chunks: chunks_.clear(); break;
      case Field::expires: out_.Expires.reset(); break;
      case Field::signedAt: out_.Signed.reset(); break;
      case Field::launcher: out_.Launcher.reset(); break;
      case Field::none: break;
    }
    return true;
  }

  bool boolean(bool) { return scalar("a boolean"); }
  bool binary(binary_t&) { return scalar("binary data"); }
  bool number_float(number_float_t, const string_t& text) {
    if (skipDepth_ == 0 && where_ == Where::entry && pending_ == Field::size) return wrongSize(text);
    if (ObjectDraft* draft = openDraft()) return draft->take(pending_, nullptr, /*wrong=*/true);
    return scalar("a number");
  }
  bool number_unsigned(number_unsigned_t value) {
    if (ObjectDraft* draft = openDraft()) {
      bool fits = value <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max());
      return draft->takeSize(pending_, fits ? static_cast<std::int64_t>(value) : -1);
    }
    if (skipDepth_ == 0 && where_ == Where::entry && pending_ == Field::size) {
      if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
        return wrongSize(std::to_string(value));
      entry().Size = static_cast<std::int64_t>(value);
      return true;
    }
    return scalar("a number");
  }
  bool number_integer(number_integer_t value) {
    if (ObjectDraft* draft = openDraft()) return draft->takeSize(pending_, value);
    if (skipDepth_ == 0 && where_ == Where::entry && pending_ == Field::size) {
      entry().Size = value;
      return true;
    }
    return scalar("a number");
  }

  bool string(string_t& value) {
    if (ObjectDraft* draft = openDraft()) return draft->take(pending_, &value);
    if (skipDepth_ == 0 && (where_ == Where::top || where_ == Where::entry)) {
      switch (pending_) {
        case Field::version: out_.Version = std::move(value); return true;
        case Field::name: entry().Name = std::move(value); return true;
        case Field::sha256: entry().SHA256 = std::move(value); return true;
        case Field::url: entry().URL = std::move(value); return true;
        case Field::expires: out_.Expires = manifestTime(std::move(value)); return true;
        case Field::signedAt: out_.Signed = manifestTime(std::move(value)); return true;
        default: break;
      }
    }
    return scalar("a string");
  }

  bool start_object(std::size_t) {
    if (skipDepth_ > 0) return enterIgnored();
    if (ObjectDraft* draft = openDraft()) return draft->take(pending_, nullptr, /*wrong=*/true) && enterIgnored();
    if (where_ == Where::entry && pending_ == Field::chunks) {
      chunks_.start();
      where_ = Where::chunks;
      pending_ = Field::none;
      return true;
    }
    if (where_ == Where::top && pending_ == Field::launcher) {
      launcher_.start();
      where_ = Where::launcher;
      pending_ = Field::none;
      return true;
    }
    switch (where_) {
      case Where::root: where_ = Where::top; return true;
      case Where::files:
        out_.Files.emplace_back();
        where_ = Where::entry;
        pending_ = Field::none;
        return true;
      default: break;
    }
    if (pending_ == Field::none) return enterIgnored();
    return wrongKind("an object", /*nested=*/true);
  }

  bool key(string_t& name) {
    if (skipDepth_ > 0) return true;
    if (where_ == Where::chunks) {
      pending_ = fieldFor(name, kChunksKeys);
    } else if (where_ == Where::launcher) {
      pending_ = fieldFor(name, kLauncherKeys);
    } else if (where_ != Where::top) {
      pending_ = fieldFor(name, kEntryKeys);
    } else {
      pending_ = fieldFor(name, kTopKeys);
      if (pending_ == Field::none && readTimes_) pending_ = fieldFor(name, kExpiryKey);
      if (pending_ == Field::none && readTimes_) pending_ = fieldFor(name, kSignedKey);
    }
    if (kept_ != nullptr && (where_ == Where::top || where_ == Where::entry)) keepKey(name);
    return true;
  }

  bool end_object() {
    if (skipDepth_ > 0) return leaveIgnored();
    if (where_ == Where::chunks) {
      where_ = Where::entry;
      pending_ = Field::none;
      return true;
    }
    if (where_ == Where::launcher) {
      out_.Launcher = launcher_.usableAsLauncher();
      where_ = Where::top;
      pending_ = Field::none;
      return true;
    }
    if (where_ == Where::entry) {
      entry().Chunks = chunks_.usableAsChunks(entry().Size);
      chunks_.clear();
      where_ = Where::files;
    } else {
      where_ = Where::done;
    }
    return true;
  }

  bool start_array(std::size_t) {
    if (skipDepth_ > 0) return enterIgnored();
    if (ObjectDraft* draft = openDraft()) return draft->take(pending_, nullptr, /*wrong=*/true) && enterIgnored();
    if (where_ == Where::entry && pending_ == Field::chunks) {
      chunks_.clear();  // not an object: no index for this entry
      return enterIgnored();
    }
    if (where_ == Where::top && pending_ == Field::launcher) {
      out_.Launcher.reset();  // not an object: no launcher
      return enterIgnored();
    }
    if (where_ == Where::top && pending_ == Field::files) {
      // A repeated "files" key: the last one counts. A reading that keeps the texts keeps the first,
      // whose entries are judged before the repeated key is.
      if (kept_ != nullptr && filesRead_) return enterIgnored();
      filesRead_ = true;
      out_.Files.clear();
      where_ = Where::files;
      return true;
    }
    if (where_ != Where::root && where_ != Where::files && pending_ == Field::none) return enterIgnored();
    return wrongKind("an array", /*nested=*/true);
  }

  bool end_array() {
    if (skipDepth_ > 0) return leaveIgnored();
    where_ = Where::top;  // only the array of "files" is ever entered
    pending_ = Field::none;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The whole message for a text in memory: its "last read" costs no more than the text itself.
    if (kept_ != nullptr) {
      error_ = "manifest: JSON " + parserMessage(e.what());
      return false;
    }
    error_ = "JSON " + shortenLastRead(parserMessage(e.what()));
    return false;
  }

 private:
  enum class Where { root, top, files, entry, chunks, launcher, done };

  // An entry's "chunks" or the top-level "launcher" as it is read: whatever it holds, it never
  // fails the manifest, and only a whole, well-formed one is kept (usableAsChunks, usableAsLauncher).
  // The last of a repeated key counts, as the last of any repeated key does.
  class ObjectDraft {
   public:
    void start() {
      ref_ = chunksRef{};
      version_.clear();
      present_ = true;
      spoiled_ = false;
    }
    void clear() { present_ = false; }
    // A member's string (null: its null); `wrong`: a value of a kind no member takes.
    bool take(Field member, std::string* text, bool wrong = false) {
      if (member == Field::none) return true;  // members of no meaning are ignored, whatever they hold
      if (wrong || (member == Field::size && text != nullptr)) {
        spoiled_ = true;
      } else if (member == Field::url) {
        ref_.URL = text != nullptr ? std::move(*text) : std::string();
      } else if (member == Field::sha256) {
        ref_.SHA256 = text != nullptr ? std::move(*text) : std::string();
      } else if (member == Field::version) {
        version_ = text != nullptr ? std::move(*text) : std::string();
      } else if (member == Field::size) {
        ref_.Size = 0;
      }
      return true;
    }
    bool takeSize(Field member, std::int64_t value) {
      if (member == Field::size) {
        ref_.Size = value;
      } else if (member != Field::none) {
        spoiled_ = true;
      }
      return true;
    }
    std::optional<chunksRef> usableAsChunks(std::int64_t fileSize) const {
      if (!wellFormed() || ref_.Size > chunking::maxIndexSize(fileSize)) return std::nullopt;
      return ref_;
    }
    std::optional<LauncherRelease> usableAsLauncher() const {
      std::optional<LauncherVersion> number = parseLauncherVersion(version_);
      if (!wellFormed() || !number) return std::nullopt;
      return LauncherRelease{
          .Version = version_, .Number = *number, .Size = ref_.Size, .SHA256 = ref_.SHA256, .URL = ref_.URL};
    }

   private:
    // Present, whole, with a non-empty url, a size of at least 1 and a digest of 64 lower-case
    // hexadecimal characters.
    bool wellFormed() const {
      std::array<std::uint8_t, 32> digest{};
      return present_ && !spoiled_ && !ref_.URL.empty() && ref_.Size >= 1 &&
             chunking::digestFromHex(ref_.SHA256, digest);
    }

    chunksRef ref_;
    std::string version_;
    bool present_ = false;
    bool spoiled_ = false;
  };

  manifestFile& entry() { return out_.Files.back(); }
  // The object being read into a draft, when a value at this point belongs to one.
  ObjectDraft* openDraft() {
    if (skipDepth_ > 0) return nullptr;
    if (where_ == Where::chunks) return &chunks_;
    if (where_ == Where::launcher) return &launcher_;
    return nullptr;
  }
  bool enterIgnored() {
    ++skipDepth_;
    return true;
  }
  bool leaveIgnored() {
    --skipDepth_;
    return true;
  }

  // A scalar that fills no field: fine inside ignored values and under unknown keys.
  bool scalar(const char* kind) {
    if (skipDepth_ > 0) return true;
    if (ObjectDraft* draft = openDraft()) return draft->take(pending_, nullptr, /*wrong=*/true);
    if (where_ == Where::entry && pending_ == Field::chunks) {
      chunks_.clear();
      return true;
    }
    if (where_ == Where::top && pending_ == Field::launcher) {
      out_.Launcher.reset();
      return true;
    }
    if ((where_ == Where::top || where_ == Where::entry) && pending_ == Field::none) return true;
    return wrongKind(kind);
  }

  // A value of the wrong kind fails a launcher's reading. A reading that keeps the texts has kept
  // this one's (keepKey, notEntry) and goes on, past it whole (`nested`: an object or an array).
  bool wrongKind(const std::string& got, bool nested = false) {
    if (kept_ != nullptr) {
      if (where_ == Where::files) {
        notEntry(got);
        out_.Files.emplace_back();
      }
      return nested ? enterIgnored() : true;
    }
    error_ = "manifest: " + place() + " is " + got + ", not " + wanted();
    return false;
  }
  // A "size" that is a number but no 64-bit integer: its text is the one kept.
  bool wrongSize(const std::string& text) {
    if (kept_ != nullptr) kept_->Release.Files.back().Others.back().Json = text;
    return wrongKind(text);
  }

  // The entry of "files" about to be added is no object.
  void notEntry(std::string_view kind) {
    if (!kept_->NotAnObject) kept_->NotAnObject = ManifestTexts::Entry{out_.Files.size(), std::string(kind)};
  }

  // The key just read, with the text of its value: empty for a known key whose value has the kind it
  // takes (its field holds it), whole for any other key and for "chunks", "launcher" and the times.
  void keepKey(std::string& name) {
    std::size_t at = static_cast<std::size_t>(*readTo_ - text_.data());
    while (at < text_.size() && (isJsonBlank(text_[at]) || text_[at] == ':')) ++at;
    char first = at < text_.size() ? text_[at] : '\0';
    bool marker = false;
    switch (pending_) {
      case Field::version:
      case Field::name:
      case Field::sha256:
      case Field::url: marker = first == '"'; break;
      case Field::files: marker = where_ == Where::top && first == '['; break;
      case Field::size: marker = first == '-' || (first >= '0' && first <= '9'); break;
      default: break;
    }
    std::string value;
    if (!marker) {
      std::optional<ValueExtent> extent = firstValueExtent(text_.substr(at));
      if (extent) value = text_.substr(at + extent->begin, extent->end - extent->begin);
    }
    std::vector<JsonMember>& keys = where_ == Where::top ? out_.Keys : entry().Others;
    if (keys.empty() && where_ == Where::entry) keys.reserve(6);  // the four fields, "chunks" and one more
    keys.push_back({std::move(name), std::move(value)});
  }

  std::string place() const {
    switch (where_) {
      case Where::root: return "the document";
      case Where::files: return format("files[%zu]", out_.Files.size());
      case Where::entry: return "\"" + std::string(entryKey()) + "\" of " + format("files[%zu]", out_.Files.size() - 1);
      default:
        switch (pending_) {
          case Field::version: return "\"version\"";
          case Field::expires: return "\"expires\"";
          case Field::signedAt: return "\"signed\"";
          default: return "\"files\"";
        }
    }
  }

  std::string_view entryKey() const {
    for (const KeyName& k : kEntryKeys)
      if (k.field == pending_) return k.key;
    return {};
  }

  const char* wanted() const {
    if (where_ == Where::root || where_ == Where::files) return "an object";
    switch (pending_) {
      case Field::files: return "an array";
      case Field::size: return "an integer that fits 64 bits";
      default: return "a string";
    }
  }

  manifest& out_;
  bool readTimes_;  // false: "expires" and "signed" are unknown keys
  ManifestTexts* kept_ = nullptr;
  std::string_view text_;
  const char* const* readTo_ = nullptr;
  bool filesRead_ = false;
  Where where_ = Where::root;
  Field pending_ = Field::none;
  ObjectDraft chunks_;
  ObjectDraft launcher_;
  long long skipDepth_ = 0;  // > 0 while inside a value that fills no field
  std::optional<std::string> error_;
};

}  // namespace

Result<manifest> decodeManifest(std::istream& body, ManifestTimes times) {
  // The parser would skip a byte-order mark; the manifest must begin with its value (or blanks).
  if (body.peek() == 0xEF)
    return fail(
        "JSON parse error at line 1, column 1: the body begins with byte 0xEF (a byte-order mark?), "
        "not with a JSON value");
  manifest m;
  ManifestReader reader(m, times);
  BlankRunFilter filtered(*body.rdbuf());
  std::istream input(&filtered);
  bool ok;
  try {
    ok = json::sax_parse(input, &reader, json::input_format_t::json, /*strict=*/false);
  } catch (const std::bad_alloc&) {
    // Within the time limit a fast server (or a gzip body that inflates a thousandfold) can send
    // more entries than the memory holds; the manifest is then no manifest this machine can use.
    return fail(format("manifest: out of memory after %zu entries", m.Files.size()));
  }
  if (!ok) return fail(reader.error().value_or("JSON: the manifest could not be read"));
  return m;
}

namespace {

// A pointer into a text in memory that tells, as the JSON reader moves it on, how far it has read.
class ReadPointer {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  ReadPointer(const char* at, const char*& readTo) : at_(at), readTo_(&readTo) {}
  reference operator*() const { return *at_; }
  ReadPointer& operator++() {
    *readTo_ = ++at_;
    return *this;
  }
  ReadPointer operator++(int) {
    ReadPointer before = *this;
    ++*this;
    return before;
  }
  bool operator==(const ReadPointer& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** readTo_;
};

}  // namespace

Result<ManifestTexts> decodeManifestTexts(std::string_view value) {
  ManifestTexts kept;
  const char* readTo = value.data();
  ManifestReader reader(kept, value, readTo);
  if (!json::sax_parse(ReadPointer(value.data(), readTo), ReadPointer(value.data() + value.size(), readTo), &reader))
    return fail(reader.error().value_or("manifest: JSON value could not be read"));
  return kept;
}

ManifestTime manifestTime(std::string text) {
  std::optional<std::int64_t> seconds = parseRfc3339(text);
  return ManifestTime{.Text = std::move(text), .Seconds = seconds};
}

ManifestTime manifestTime(std::int64_t seconds) { return ManifestTime{.Text = rfc3339(seconds), .Seconds = seconds}; }

std::optional<std::string> timeText(const std::optional<ManifestTime>& time) {
  return time ? std::optional<std::string>(time->Text) : std::nullopt;
}

std::string objectPath(std::string_view sha256) {
  return std::string(kObjectsFolder) + "/" + std::string(sha256.substr(0, 2)) + "/" + std::string(sha256);
}

std::string objectUrl(std::string_view sha256) { return "/" + objectPath(sha256); }

std::optional<LauncherVersion> parseLauncherVersion(std::string_view text) {
  LauncherVersion version{};
  for (std::size_t part = 0; part < version.size(); ++part) {
    if (part > 0) {
      if (!text.starts_with('.')) return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // At most five digits, the first no zero unless it stands alone: no number of the text is ever
    // read past 65535, and each part has one spelling.
    if (digits == 0 || digits > 5 || (digits > 1 && text[0] == '0')) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text.substr(0, digits)) value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
    version[part] = static_cast<std::uint16_t>(value);
    text.remove_prefix(digits);
  }
  if (!text.empty()) return std::nullopt;
  return version;
}

std::string launcherVersionText(const LauncherVersion& version) {
  return format("%u.%u.%u.%u", unsigned{version[0]}, unsigned{version[1]}, unsigned{version[2]}, unsigned{version[3]});
}

std::string_view localName(std::string_view name) {
  std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

namespace {

// A name Windows takes for a device whatever folder it stands in: CON, PRN, AUX, NUL, COM and LPT
// with a digit 1 to 9 (the superscripts ¹ ² ³ count too), in any letter case, alone or before
// an extension, with any blanks before that extension ("con.txt", "Aux.pck", "nul .x"). Such a
// file opens the console or the null device: reading "windows/CON" would wait for a typed line.
bool isDeviceName(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (base.ends_with(' ')) base.remove_suffix(1);
  std::string upper;
  for (char c : base) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  std::string_view digit = std::string_view(upper).substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00B9" || digit == "\u00B2" ||
         digit == "\u00B3";
}

}  // namespace

bool isPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('\\') != std::string_view::npos || name.find(':') != std::string_view::npos) return false;
  // A control character cuts the name short (U+0000) or is not allowed in one; Windows drops a
  // trailing dot or blank, so "a." would name "a" and "..." the install directory itself.
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  // The launcher's record of what it installed is never a release file's to overwrite.
  if (isSigningRecordName(name)) return false;
  return !isDeviceName(name);
}

bool meantForWindows(std::string_view name) {
  if (name.starts_with("windows/")) return true;
  if (name == "BUILD_INFO.txt") return false;
  return name.find('/') == std::string_view::npos;  // other directories belong to other platforms
}

Result<std::vector<manifestFile>> forThisPlatform(const manifest& m) {
  std::vector<manifestFile> selected;
  for (const manifestFile& f : m.Files)
    if (meantForWindows(f.Name) && isPlainFileName(localName(f.Name))) selected.push_back(f);
  if (selected.empty()) return fail("build " + m.Version + " has no files for windows");
  return selected;
}

}  // namespace qm
