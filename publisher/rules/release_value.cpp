#include "publisher/rules/release_value.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <ranges>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/unicode.h"
#include "core/chunk_index.h"
#include "core/json_sax.h"
#include "core/manifest.h"

namespace qm::publish {

namespace {

using json = nlohmann::json;

constexpr std::string_view kVersionKey = "version";
constexpr std::string_view kFilesKey = "files";
// The top-level strings the signing interprets; a signing changes these and nothing else.
constexpr std::array<std::string_view, 2> kSigningKeys{"expires", "signed"};
// The keys the launcher reads, which it matches under simple case folding when no exact key does.
// A value whose other key folds to one of these would mean one thing to the launcher and another
// to the publisher.
constexpr std::array<std::string_view, 5> kLauncherTopKeys{"version", "files", "expires", "signed", "launcher"};
// "chunks" is optional in an entry but listed all the same, so that a "Chunks" is refused rather
// than carried along as an unknown key.
constexpr std::array<std::string_view, 5> kLauncherEntryKeys{"name", "size", "sha256", "url", "chunks"};
constexpr std::string_view kChunksKey = "chunks";
constexpr std::array<std::string_view, 3> kChunksMembers{"url", "sha256", "size"};
constexpr std::string_view kLauncherKey = "launcher";
constexpr std::array<std::string_view, 4> kLauncherMembers{"version", "size", "sha256", "url"};

bool isSigningKey(std::string_view key) {
  return std::find(kSigningKeys.begin(), kSigningKeys.end(), key) != kSigningKeys.end();
}

// The known key `key` stands for under the launcher's letter-case rules, when it is not that key
// exactly; empty when it stands for none.
template <std::size_t N>
std::string_view foldedKnownKey(std::string_view key, const std::array<std::string_view, N>& known) {
  // With "size" known, the key "Size" gives "size", while "size" itself gives nothing: the exact
  // key is no twin of itself.
  for (std::string_view k : known)
    if (k != key && equalFold(k, key)) return k;
  return {};
}

// What a JSON text is, by its first byte (the text is known to be well-formed).
const char* kindOf(std::string_view token) {
  switch (token.empty() ? '\0' : token[0]) {
    case '"': return "a string";
    case '{': return "an object";
    case '[': return "an array";
    case 't':
    case 'f': return "a boolean";
    case 'n': return "null";
    default: return "a number";
  }
}

// The text of a well-formed JSON string token; only one with escapes goes through the JSON reader.
std::string decodeString(std::string_view token) {
  // Cuts off the two quotes, so the token must be a whole string with both of them. Without a
  // backslash the bytes between them are the text already.
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  return json::parse(token).get<std::string>();
}

// A well-formed JSON number token as a 64-bit integer; nullopt for a fraction, an exponent or one
// out of range.
std::optional<std::int64_t> integerOf(std::string_view token) {
  // Whole values written as 1.0 or 1e3 are refused too, because the spelling is tested and not the
  // value.
  if (token.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  // The whole token must be used up; 9223372036854775808, one above the largest 64-bit value, ends
  // here with a range error.
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

// Whether `value` is one well-formed JSON value, with the reader's reason when it is not. Nothing is
// built: a value of 64 MiB costs no tree of it.
Status checkJson(std::string_view value) {
  AcceptingSax checker;
  if (json::sax_parse(value, &checker)) return {};
  return fail("manifest: JSON " + (checker.error.empty() ? std::string("value could not be read") : checker.error));
}

// Walks a value the JSON reader has accepted, member by member: only the structure the publisher reads
// is followed, every other value is taken whole as its text.
class Scanner {
 public:
  // Holds a view, not a copy: the text must outlive the scanner and every token taken from it.
  explicit Scanner(std::string_view text) : text_(text) {}

  char peek() {
    while (pos_ < text_.size() && isJsonBlank(text_[pos_])) ++pos_;
    return pos_ < text_.size() ? text_[pos_] : '\0';
  }
  bool consume(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // The next value's text, whole.
  std::string_view value() {
    peek();
    std::optional<ValueExtent> extent = firstValueExtent(text_.substr(pos_));
    std::size_t end = extent ? extent->end : text_.size() - pos_;
    std::string_view v = text_.substr(pos_, end);
    pos_ += end;
    return v;
  }
  // The next member's key (the ':' after it taken too).
  std::string key() {
    std::string k = decodeString(value());
    consume(':');
    return k;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Upper-case digits fail. The digest is compared as text with the url made from it and serves as a
// lookup key in objects(), so it may have one spelling only.
bool isLowerHexDigest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The members of an object value (well-formed JSON) that a launcher reads as `members`, each as its
// token: every key at most once, none a letter-case twin of one of them, and all of them present.
// Other keys are passed over, as a launcher passes over them.
template <std::size_t N>
Result<std::unordered_map<std::string, std::string_view>> memberTokens(std::string_view token,
                                                                       const std::array<std::string_view, N>& members) {
  // The messages here and in the helpers below start in mid-sentence, because the caller puts the
  // subject in front: "manifest: \"launcher\" " and "has no \"url\"" make one line.
  if (token.empty() || token[0] != '{') return fail(std::string("is ") + kindOf(token) + ", not an object");
  Scanner in(token);
  in.consume('{');
  // The values are views into `token`, so the map is of use only while that text lives.
  std::unordered_map<std::string, std::string_view> tokens;
  while (!in.consume('}')) {
    in.consume(',');
    std::string key = in.key();
    std::string_view value = in.value();
    // Holds for unknown keys too, since they also go into the map. They are passed over only in
    // that nobody asks for them.
    if (tokens.contains(key)) return fail("has the key " + jsonString(key) + " twice");
    if (std::string_view known = foldedKnownKey(key, members); !known.empty())
      return fail("has the key " + jsonString(key) + ", which the launcher reads as " + jsonString(known));
    tokens.emplace(std::move(key), value);
  }
  for (std::string_view member : members)
    if (!tokens.contains(std::string(member))) return fail("has no " + jsonString(member));
  return tokens;
}

Result<std::string> stringMember(const std::unordered_map<std::string, std::string_view>& tokens,
                                 const std::string& key) {
  // at() throws for a key that is not there, so `key` must be one of the members memberTokens was
  // told to require. A token of checked JSON has at least one byte, which makes value[0] valid.
  std::string_view value = tokens.at(key);
  if (value[0] != '"') return fail(jsonString(key) + " is " + kindOf(value) + ", not a string");
  return decodeString(value);
}

Result<std::int64_t> integerMember(const std::unordered_map<std::string, std::string_view>& tokens,
                                   const std::string& key) {
  std::string_view value = tokens.at(key);
  std::optional<std::int64_t> number;
  // A quoted "12" stays without a number and is refused, as is 12.5, which integerOf turns down.
  if (std::string_view(kindOf(value)) == "a number") number = integerOf(value);
  if (!number) return fail(jsonString(key) + " is not an integer");
  return *number;
}

// An entry's "chunks" value (well-formed JSON): the reference of an index object of a file of
// `fileSize` bytes, every member as the launcher requires it. The launcher ignores a value it
// cannot use; the publisher refuses it, so that it never carries one on to the players.
Result<chunksRef> parseChunks(std::string_view token, std::int64_t fileSize) {
  auto tokens = memberTokens(token, kChunksMembers);
  if (!tokens) return std::unexpected(tokens.error());
  auto url = stringMember(*tokens, "url");
  if (!url) return std::unexpected(url.error());
  auto sha256 = stringMember(*tokens, "sha256");
  if (!sha256) return std::unexpected(sha256.error());
  auto size = integerMember(*tokens, "size");
  if (!size) return std::unexpected(size.error());
  if (!isLowerHexDigest(*sha256)) return fail("\"sha256\" is not 64 lower-case hexadecimal digits");
  if (*url != objectUrl(*sha256)) return fail("\"url\" is " + jsonString(*url) + ", not its object's url");
  std::int64_t most = chunking::maxIndexSize(fileSize);
  if (*size < 1 || *size > most)
    return fail(format("\"size\" is %lld, not from 1 to %lld (the largest index of a file of %lld bytes)",
                       static_cast<long long>(*size), static_cast<long long>(most), static_cast<long long>(fileSize)));
  return chunksRef{.URL = std::move(*url), .SHA256 = std::move(*sha256), .Size = *size};
}

// The top-level "launcher" value (well-formed JSON): the reference of a launcher executable's object,
// every member as a launcher requires it.
Result<LauncherRelease> parseLauncher(std::string_view token) {
  auto tokens = memberTokens(token, kLauncherMembers);
  if (!tokens) return std::unexpected(tokens.error());
  LauncherRelease out;
  for (auto [key, into] : {std::pair{"version", &out.Version}, {"url", &out.URL}, {"sha256", &out.SHA256}}) {
    auto text = stringMember(*tokens, key);
    if (!text) return std::unexpected(text.error());
    *into = std::move(*text);
  }
  auto size = integerMember(*tokens, "size");
  if (!size) return std::unexpected(size.error());
  std::optional<LauncherVersion> number = parseLauncherVersion(out.Version);
  if (!number)
    return fail("\"version\" is " + jsonString(out.Version) + ", not four numbers from 0 to 65535 (\"a.b.c.d\")");
  if (!isLowerHexDigest(out.SHA256)) return fail("\"sha256\" is not 64 lower-case hexadecimal digits");
  if (out.URL != objectUrl(out.SHA256)) return fail("\"url\" is " + jsonString(out.URL) + ", not its object's url");
  if (*size < 1) return fail(format("\"size\" is %lld, not at least 1", static_cast<long long>(*size)));
  out.Number = *number;
  out.Size = *size;
  return out;
}

// Whether `keys[at]`'s key came before it in the same object.
bool repeated(const std::vector<JsonMember>& keys, std::size_t at) {
  return std::any_of(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(at),
                     [&](const JsonMember& k) { return k.Key == keys[at].Key; });
}

bool isEntryField(std::string_view key) { return key == "name" || key == "size" || key == "sha256" || key == "url"; }

// The publisher's judgement of an entry the launcher's reader read: its keys in the order read, its
// fields' values of the kinds they take, every field there, its "chunks" an index object's
// reference. What passes keeps in Others the keys the publisher does not interpret ("chunks" among
// them), as it writes them back.
Status validateEntry(manifestFile& entry, std::size_t index) {
  // Written only for a refusal: a release of 10,000 entries passes without it.
  auto place = [&] { return format("manifest: files[%zu]", index); };
  bool hasName = false, hasSize = false, hasSha = false, hasUrl = false;
  for (std::size_t i = 0; i < entry.Others.size(); ++i) {
    const std::string& key = entry.Others[i].Key;
    const std::string& token = entry.Others[i].Json;
    if (repeated(entry.Others, i)) return fail(place() + " has the key " + jsonString(key) + " twice");
    if (std::string_view known = foldedKnownKey(key, kLauncherEntryKeys); !known.empty())
      return fail(place() + " has the key " + jsonString(key) + ", which the launcher reads as " + jsonString(known));
    // A field's key keeps no text when its value has the kind the field takes.
    auto wantString = [&](bool& has) -> Status {
      if (!token.empty()) return fail(place() + ": " + jsonString(key) + " is " + kindOf(token) + ", not a string");
      has = true;
      return {};
    };
    Status ok;
    if (key == "name") {
      ok = wantString(hasName);
    } else if (key == "sha256") {
      ok = wantString(hasSha);
    } else if (key == "url") {
      ok = wantString(hasUrl);
    } else if (key == "size") {
      if (!token.empty()) {
        bool number = std::string_view(kindOf(token)) == "a number";
        std::string got = number ? "the number " + token : kindOf(token);
        return fail(format("%s: \"size\" is %s, not an integer that fits 64 bits", place().c_str(), got.c_str()));
      }
      hasSize = true;
    }
    if (!ok) return fail(ok.error());
  }
  for (auto [has, key] : {std::pair{hasName, "name"}, {hasSize, "size"}, {hasSha, "sha256"}, {hasUrl, "url"}})
    if (!has) return fail(place() + " has no \"" + key + "\"");
  std::erase_if(entry.Others, [](const JsonMember& k) { return isEntryField(k.Key); });
  // A release of 10,000 entries keeps no room for their fields' keys.
  if (entry.Others.empty()) entry.Others = {};
  for (const JsonMember& k : entry.Others) {
    if (k.Key != kChunksKey) continue;
    auto chunks = parseChunks(k.Json, entry.Size);
    if (!chunks) return fail(place() + " (" + jsonString(entry.Name) + "): \"chunks\" " + chunks.error().message());
  }
  return {};
}

// The publisher's judgement of a value the launcher's reader read (an object): its keys in the order
// read, each at most once and none a letter-case twin of a known one, each known one of the kind it
// takes, every entry judged where "files" stands, "version" and "files" there.
Status validateRelease(ManifestTexts& read) {
  manifest& v = read.Release;
  bool hasVersion = false, hasFiles = false;
  for (std::size_t i = 0; i < v.Keys.size(); ++i) {
    const std::string& key = v.Keys[i].Key;
    const std::string& token = v.Keys[i].Json;
    if (repeated(v.Keys, i)) return fail("manifest: the key " + jsonString(key) + " is there twice");
    if (std::string_view known = foldedKnownKey(key, kLauncherTopKeys); !known.empty())
      return fail("manifest: the key " + jsonString(key) + " is read by the launcher as " + jsonString(known));
    if (key == kFilesKey) {
      if (!token.empty()) return fail(std::string("manifest: \"files\" is ") + kindOf(token) + ", not an array");
      for (std::size_t j = 0; j < v.Files.size(); ++j) {
        if (read.NotAnObject && read.NotAnObject->Index == j)
          return fail(format("manifest: files[%zu] is %s, not an object", j, read.NotAnObject->Kind.c_str()));
        if (Status ok = validateEntry(v.Files[j], j); !ok) return ok;
      }
      hasFiles = true;
    } else if (key == kVersionKey) {
      if (!token.empty()) return fail("manifest: \"version\" is " + std::string(kindOf(token)) + ", not a string");
      hasVersion = true;
    } else if (isSigningKey(key)) {
      if (token[0] != '"') return fail("manifest: " + jsonString(key) + " is " + kindOf(token) + ", not a string");
    } else if (key == kLauncherKey) {
      if (auto launcher = parseLauncher(token); !launcher)
        return fail("manifest: \"launcher\" " + launcher.error().message());
    }
  }
  if (!hasVersion) return fail("manifest: no \"version\"");
  if (!hasFiles) return fail("manifest: no \"files\"");
  return {};
}

// The top-level key `key`, or the end.
std::vector<JsonMember>::iterator keyAt(std::vector<JsonMember>& keys, std::string_view key) {
  return std::find_if(keys.begin(), keys.end(), [&](const JsonMember& k) { return k.Key == key; });
}

// Sets the top-level key `key` to `text` where it stands, or right before "files" when not there yet.
void setKey(std::vector<JsonMember>& keys, std::string_view key, std::string text) {
  if (auto at = keyAt(keys, key); at != keys.end()) {
    at->Json = std::move(text);
    return;
  }
  keys.insert(keyAt(keys, kFilesKey), {std::string(key), std::move(text)});
}

}  // namespace

manifest newRelease(std::string_view version, std::vector<manifestFile> files) {
  auto byName = [](const manifestFile& a, const manifestFile& b) { return a.Name < b.Name; };
  if (!std::is_sorted(files.begin(), files.end(), byName)) std::sort(files.begin(), files.end(), byName);
  manifest m;
  m.Keys = {{std::string(kVersionKey), {}}, {std::string(kFilesKey), {}}};
  m.Version = version;
  m.Files = std::move(files);
  for (manifestFile& f : m.Files) {
    f.URL = objectUrl(f.SHA256);
    f.Others.clear();
    if (f.Chunks) f.Others.push_back({std::string(kChunksKey), chunksJson(*f.Chunks)});
  }
  return m;
}

Result<manifest> readRelease(std::string_view text) {
  std::optional<ValueExtent> extent = firstValueExtent(text);
  if (!extent) {
    // A string or a bracket that never closes: the reader says where.
    if (hasNonBlank(text)) {
      if (Status ok = checkJson(text); !ok) return fail(ok.error());
    }
    return fail("manifest: no JSON value");
  }
  std::string_view value = text.substr(extent->begin, extent->end - extent->begin);
  Result<ManifestTexts> read = decodeManifestTexts(value);
  if (!read) return fail(read.error());
  if (value[0] != '{') return fail(std::string("manifest: the value is ") + kindOf(value) + ", not an object");
  if (Status ok = validateRelease(*read); !ok) return fail(ok.error());
  return std::move(read->Release);
}

manifest launcherReading(manifest release, ManifestTimes times) {
  release.Keys.clear();
  for (manifestFile& f : release.Files) f.Others.clear();
  if (times == ManifestTimes::unknown) {
    release.Expires.reset();
    release.Signed.reset();
  }
  return release;
}

std::string encodeRelease(const manifest& release) {
  std::size_t estimate = 64;
  for (const JsonMember& k : release.Keys) estimate += k.Key.size() + k.Json.size() + 4;
  for (const manifestFile& f : release.Files) {
    estimate += f.Name.size() + f.SHA256.size() + f.URL.size() + 80;
    for (const JsonMember& k : f.Others) estimate += k.Key.size() + k.Json.size() + 4;
  }
  std::string out;
  out.reserve(estimate);
  out += '{';
  for (std::size_t i = 0; i < release.Keys.size(); ++i) {
    const JsonMember& k = release.Keys[i];
    if (i > 0) out += ',';
    appendJsonString(out, k.Key);
    out += ':';
    if (k.Key == kVersionKey) {
      appendJsonString(out, release.Version);
    } else if (k.Key == kFilesKey) {
      out += '[';
      for (std::size_t j = 0; j < release.Files.size(); ++j) {
        const manifestFile& f = release.Files[j];
        out += j == 0 ? "\n{\"name\":" : ",\n{\"name\":";
        appendJsonString(out, f.Name);
        out += ",\"size\":";
        out += std::to_string(f.Size);
        out += ",\"sha256\":";
        appendJsonString(out, f.SHA256);
        out += ",\"url\":";
        appendJsonString(out, f.URL);
        for (const JsonMember& o : f.Others) {
          out += ',';
          appendJsonString(out, o.Key);
          out += ':';
          out += o.Json;
        }
        out += '}';
      }
      out += release.Files.empty() ? "]" : "\n]";
    } else {
      out += k.Json;
    }
  }
  out += '}';
  return out;
}

std::string launcherJson(const LauncherRelease& launcher) {
  return JsonObject()
      .string("version", launcher.Version)
      .number("size", launcher.Size)
      .string("sha256", launcher.SHA256)
      .string("url", launcher.URL)
      .text();
}

void setLauncher(manifest& release, const LauncherRelease& launcher) {
  release.Launcher = launcher;
  setKey(release.Keys, kLauncherKey, launcherJson(launcher));
}

void keepLauncherOf(manifest& release, const manifest& other) {
  auto theirs =
      std::find_if(other.Keys.begin(), other.Keys.end(), [](const JsonMember& k) { return k.Key == kLauncherKey; });
  release.Launcher = other.Launcher;
  if (theirs != other.Keys.end()) {
    setKey(release.Keys, kLauncherKey, theirs->Json);
  } else if (auto at = keyAt(release.Keys, kLauncherKey); at != release.Keys.end()) {
    release.Keys.erase(at);
  }
}

void setTime(manifest& release, std::string_view key, std::optional<ManifestTime> time) {
  if (!isSigningKey(key)) return;
  if (!time) {
    if (auto at = keyAt(release.Keys, key); at != release.Keys.end()) release.Keys.erase(at);
  } else {
    setKey(release.Keys, key, jsonString(time->Text));
  }
  (key == "expires" ? release.Expires : release.Signed) = std::move(time);
}

std::vector<JsonMember> otherKeys(const manifest& release) {
  std::vector<JsonMember> others;
  for (const JsonMember& k : release.Keys)
    if (k.Key != kVersionKey && k.Key != kFilesKey && !isSigningKey(k.Key)) others.push_back(k);
  return others;
}

void keepOtherKeysOf(manifest& release, const manifest& published) {
  std::vector<JsonMember> top;
  for (const JsonMember& k : published.Keys)
    if (!isSigningKey(k.Key)) top.push_back(k);
  // This value's own "expires" and "signed" stay, right before "files" as setTime puts them.
  for (const JsonMember& k : release.Keys)
    if (isSigningKey(k.Key)) top.insert(keyAt(top, kFilesKey), k);
  release.Keys = std::move(top);
  release.Launcher = published.Launcher;
  std::unordered_map<std::string_view, const manifestFile*> byName;
  byName.reserve(published.Files.size());
  for (const manifestFile& f : published.Files) byName.try_emplace(f.Name, &f);
  for (manifestFile& f : release.Files) {
    auto at = byName.find(f.Name);
    if (at == byName.end()) continue;
    const manifestFile& p = *at->second;
    if (p.Size == f.Size && p.SHA256 == f.SHA256 && p.URL == f.URL) {
      f.Others = p.Others;
      f.Chunks = p.Chunks;
    }
  }
}

Result<std::vector<ObjectRef>> releaseObjects(const manifest& release) {
  constexpr std::size_t kProblemsShown = 10;
  std::vector<std::string> problems;
  std::size_t more = 0;
  auto problem = [&](std::string text) {
    if (problems.size() < kProblemsShown)
      problems.push_back(std::move(text));
    else
      ++more;
  };
  std::vector<ObjectRef> refs;
  std::unordered_map<std::string_view, std::size_t> bySha;  // into refs
  bySha.reserve(release.Files.size());
  // Each object once; `where` says which one named it with another size.
  auto name = [&](const std::string& sha256, std::int64_t size, const std::string& where) {
    auto [at, added] = bySha.try_emplace(sha256, refs.size());
    if (added) {
      refs.push_back({objectPath(sha256), size, sha256});
    } else if (refs[at->second].size != size) {
      problem(where + format(": object %s named with the sizes %lld and %lld", sha256.c_str(),
                             static_cast<long long>(refs[at->second].size), static_cast<long long>(size)));
    }
  };
  for (std::size_t i = 0; i < release.Files.size(); ++i) {
    const manifestFile& f = release.Files[i];
    std::string where = format("files[%zu] (%s)", i, jsonString(f.Name).c_str());
    if (!isLowerHexDigest(f.SHA256)) {
      problem(where + ": \"sha256\" is not 64 lower-case hexadecimal digits");
      continue;
    }
    if (f.URL != objectUrl(f.SHA256)) problem(where + ": \"url\" is " + jsonString(f.URL) + ", not its object's url");
    if (f.Size < 0) problem(where + ": \"size\" is negative");
    name(f.SHA256, f.Size, where);
    if (f.Chunks) name(f.Chunks->SHA256, f.Chunks->Size, where);
  }
  // readRelease and setLauncher have checked its digest and url.
  if (release.Launcher) name(release.Launcher->SHA256, release.Launcher->Size, "launcher");
  if (!problems.empty()) {
    std::string message = "manifest: not this site's release";
    for (std::size_t i = 0; i < problems.size(); ++i) message += (i == 0 ? ": " : "; ") + problems[i];
    if (more > 0) message += format("; and %zu more", more);
    return fail(message);
  }
  return refs;
}

bool sameRelease(const manifest& a, const manifest& b) {
  if (a.Version != b.Version || a.Files != b.Files) return false;
  auto counted = [](const JsonMember& k) { return !isSigningKey(k.Key); };
  return std::ranges::equal(a.Keys | std::views::filter(counted), b.Keys | std::views::filter(counted));
}

}  // namespace qm::publish
