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
constexpr std::array<std::string_view, 4> kLauncherTopKeys{"version", "files", "expires", "launcher"};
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
  std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  return json::parse(token).get<std::string>();
}

// A well-formed JSON number token as a 64-bit integer; nullopt for a fraction, an exponent or one
// out of range.
std::optional<std::int64_t> integerOf(std::string_view token) {
  if (token.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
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

// Walks a value the JSON reader has accepted, member by member: only the structure the model reads
// is followed, every other value is taken whole as its text.
class Scanner {
 public:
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
  if (token.empty() || token[0] != '{') return fail(std::string("is ") + kindOf(token) + ", not an object");
  Scanner in(token);
  in.consume('{');
  std::unordered_map<std::string, std::string_view> tokens;
  while (!in.consume('}')) {
    in.consume(',');
    std::string key = in.key();
    std::string_view value = in.value();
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
  std::string_view value = tokens.at(key);
  if (value[0] != '"') return fail(jsonString(key) + " is " + kindOf(value) + ", not a string");
  return decodeString(value);
}

Result<std::int64_t> integerMember(const std::unordered_map<std::string, std::string_view>& tokens,
                                   const std::string& key) {
  std::string_view value = tokens.at(key);
  std::optional<std::int64_t> number;
  if (std::string_view(kindOf(value)) == "a number") number = integerOf(value);
  if (!number) return fail(jsonString(key) + " is not an integer");
  return *number;
}

// An entry's "chunks" value (well-formed JSON): the reference of an index object of a file of
// `fileSize` bytes, every member as the launcher requires it. The launcher ignores a value it
// cannot use; the publisher refuses it, so that it never carries one on to the players.
Result<IndexRef> parseChunks(std::string_view token, std::int64_t fileSize) {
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
  return IndexRef{std::move(*sha256), *size};
}

// The top-level "launcher" value (well-formed JSON): the reference of a launcher executable's object,
// every member as a launcher requires it.
Result<LauncherRef> parseLauncher(std::string_view token) {
  auto tokens = memberTokens(token, kLauncherMembers);
  if (!tokens) return std::unexpected(tokens.error());
  LauncherRef out;
  for (auto [key, into] : {std::pair{"version", &out.version}, {"url", &out.url}, {"sha256", &out.sha256}}) {
    auto text = stringMember(*tokens, key);
    if (!text) return std::unexpected(text.error());
    *into = std::move(*text);
  }
  auto size = integerMember(*tokens, "size");
  if (!size) return std::unexpected(size.error());
  if (!parseLauncherVersion(out.version))
    return fail("\"version\" is " + jsonString(out.version) + ", not four numbers from 0 to 65535 (\"a.b.c.d\")");
  if (!isLowerHexDigest(out.sha256)) return fail("\"sha256\" is not 64 lower-case hexadecimal digits");
  if (out.url != objectUrl(out.sha256)) return fail("\"url\" is " + jsonString(out.url) + ", not its object's url");
  if (*size < 1) return fail(format("\"size\" is %lld, not at least 1", static_cast<long long>(*size)));
  out.size = *size;
  return out;
}

Result<ReleaseEntry> parseEntry(Scanner& in, std::size_t index) {
  std::string where = format("manifest: files[%zu]", index);
  if (in.peek() != '{') return fail(where + " is " + kindOf(in.value()) + ", not an object");
  in.consume('{');
  ReleaseEntry entry;
  std::vector<std::string> seen;
  bool hasName = false, hasSize = false, hasSha = false, hasUrl = false;
  while (!in.consume('}')) {
    in.consume(',');
    std::string key = in.key();
    std::string_view token = in.value();
    if (std::find(seen.begin(), seen.end(), key) != seen.end())
      return fail(where + " has the key " + jsonString(key) + " twice");
    seen.push_back(key);
    if (std::string_view known = foldedKnownKey(key, kLauncherEntryKeys); !known.empty())
      return fail(where + " has the key " + jsonString(key) + ", which the launcher reads as " + jsonString(known));
    auto wantString = [&](std::string& field, bool& has) -> Status {
      if (token[0] != '"') return fail(where + ": " + jsonString(key) + " is " + kindOf(token) + ", not a string");
      field = decodeString(token);
      has = true;
      return {};
    };
    Status ok;
    if (key == "name") {
      ok = wantString(entry.name, hasName);
    } else if (key == "sha256") {
      ok = wantString(entry.sha256, hasSha);
    } else if (key == "url") {
      ok = wantString(entry.url, hasUrl);
    } else if (key == "size") {
      bool number = std::string_view(kindOf(token)) == "a number";
      std::optional<std::int64_t> size = number ? integerOf(token) : std::nullopt;
      if (!size) {
        std::string got = number ? "the number " + std::string(token) : kindOf(token);
        return fail(format("%s: \"size\" is %s, not an integer that fits 64 bits", where.c_str(), got.c_str()));
      }
      entry.size = *size;
      hasSize = true;
    } else {
      entry.others.push_back({std::move(key), std::string(token)});
    }
    if (!ok) return fail(ok.error());
  }
  for (auto [has, key] : {std::pair{hasName, "name"}, {hasSize, "size"}, {hasSha, "sha256"}, {hasUrl, "url"}})
    if (!has) return fail(where + " has no \"" + key + "\"");
  for (const OtherKey& k : entry.others) {
    if (k.key != kChunksKey) continue;
    auto chunks = parseChunks(k.json, entry.size);
    if (!chunks) return fail(where + " (" + jsonString(entry.name) + "): \"chunks\" " + chunks.error().message());
    entry.chunks = std::move(*chunks);
  }
  return entry;
}

}  // namespace

ReleaseValue ReleaseValue::fromFiles(std::string_view version, std::vector<ReleaseFile> files) {
  auto byName = [](const ReleaseFile& a, const ReleaseFile& b) { return a.name < b.name; };
  if (!std::is_sorted(files.begin(), files.end(), byName)) std::sort(files.begin(), files.end(), byName);
  ReleaseValue v;
  v.top_ = {{std::string(kVersionKey), {}}, {std::string(kFilesKey), {}}};
  v.version_ = version;
  v.files_.reserve(files.size());
  for (ReleaseFile& f : files) {
    std::string url = objectUrl(f.sha256);
    std::vector<OtherKey> others;
    if (f.chunks) others.push_back({std::string(kChunksKey), chunksJson(*f.chunks)});
    v.files_.push_back({std::move(f.name), f.size, std::move(f.sha256), std::move(url), std::move(others), f.chunks});
  }
  return v;
}

Result<ReleaseValue> ReleaseValue::parse(std::string_view text) {
  std::optional<ValueExtent> extent = firstValueExtent(text);
  if (!extent) {
    // A string or a bracket that never closes: the reader says where.
    if (hasNonBlank(text)) {
      if (Status ok = checkJson(text); !ok) return fail(ok.error());
    }
    return fail("manifest: no JSON value");
  }
  std::string_view value = text.substr(extent->begin, extent->end - extent->begin);
  if (Status ok = checkJson(value); !ok) return fail(ok.error());
  Scanner in(value);
  if (in.peek() != '{') return fail(std::string("manifest: the value is ") + kindOf(value) + ", not an object");
  in.consume('{');
  ReleaseValue v;
  bool hasVersion = false, hasFiles = false;
  while (!in.consume('}')) {
    in.consume(',');
    std::string key = in.key();
    if (std::any_of(v.top_.begin(), v.top_.end(), [&](const OtherKey& k) { return k.key == key; }))
      return fail("manifest: the key " + jsonString(key) + " is there twice");
    if (std::string_view known = foldedKnownKey(key, kLauncherTopKeys); !known.empty())
      return fail("manifest: the key " + jsonString(key) + " is read by the launcher as " + jsonString(known));
    if (key == kFilesKey) {
      if (in.peek() != '[') return fail(std::string("manifest: \"files\" is ") + kindOf(in.value()) + ", not an array");
      in.consume('[');
      while (!in.consume(']')) {
        in.consume(',');
        Result<ReleaseEntry> entry = parseEntry(in, v.files_.size());
        if (!entry) return fail(entry.error());
        v.files_.push_back(std::move(*entry));
      }
      hasFiles = true;
      v.top_.push_back({std::move(key), {}});
      continue;
    }
    std::string_view token = in.value();
    if (key == kVersionKey || isSigningKey(key)) {
      if (token[0] != '"') return fail("manifest: " + jsonString(key) + " is " + kindOf(token) + ", not a string");
      if (key == kVersionKey) {
        v.version_ = decodeString(token);
        hasVersion = true;
        v.top_.push_back({std::move(key), {}});
        continue;
      }
    }
    if (key == kLauncherKey) {
      auto launcher = parseLauncher(token);
      if (!launcher) return fail("manifest: \"launcher\" " + launcher.error().message());
      v.launcher_ = std::move(*launcher);
    }
    v.top_.push_back({std::move(key), std::string(token)});
  }
  if (!hasVersion) return fail("manifest: no \"version\"");
  if (!hasFiles) return fail("manifest: no \"files\"");
  return v;
}

std::string ReleaseValue::encode() const {
  std::size_t estimate = 64;
  for (const OtherKey& k : top_) estimate += k.key.size() + k.json.size() + 4;
  for (const ReleaseEntry& f : files_) {
    estimate += f.name.size() + f.sha256.size() + f.url.size() + 80;
    for (const OtherKey& k : f.others) estimate += k.key.size() + k.json.size() + 4;
  }
  std::string out;
  out.reserve(estimate);
  out += '{';
  for (std::size_t i = 0; i < top_.size(); ++i) {
    const OtherKey& k = top_[i];
    if (i > 0) out += ',';
    appendJsonString(out, k.key);
    out += ':';
    if (k.key == kVersionKey) {
      appendJsonString(out, version_);
    } else if (k.key == kFilesKey) {
      out += '[';
      for (std::size_t j = 0; j < files_.size(); ++j) {
        const ReleaseEntry& f = files_[j];
        out += j == 0 ? "\n{\"name\":" : ",\n{\"name\":";
        appendJsonString(out, f.name);
        out += ",\"size\":";
        out += std::to_string(f.size);
        out += ",\"sha256\":";
        appendJsonString(out, f.sha256);
        out += ",\"url\":";
        appendJsonString(out, f.url);
        for (const OtherKey& o : f.others) {
          out += ',';
          appendJsonString(out, o.key);
          out += ':';
          out += o.json;
        }
        out += '}';
      }
      out += files_.empty() ? "]" : "\n]";
    } else {
      out += k.json;
    }
  }
  out += '}';
  return out;
}

std::string launcherJson(const LauncherRef& launcher) {
  return JsonObject()
      .string("version", launcher.version)
      .number("size", launcher.size)
      .string("sha256", launcher.sha256)
      .string("url", launcher.url)
      .text();
}

void ReleaseValue::setLauncher(const LauncherRef& launcher) {
  launcher_ = launcher;
  auto at = std::find_if(top_.begin(), top_.end(), [](const OtherKey& k) { return k.key == kLauncherKey; });
  if (at != top_.end()) {
    at->json = launcherJson(launcher);
    return;
  }
  auto files = std::find_if(top_.begin(), top_.end(), [](const OtherKey& k) { return k.key == kFilesKey; });
  top_.insert(files, {std::string(kLauncherKey), launcherJson(launcher)});
}

void ReleaseValue::keepLauncherOf(const ReleaseValue& other) {
  auto isLauncher = [](const OtherKey& k) { return k.key == kLauncherKey; };
  auto theirs = std::find_if(other.top_.begin(), other.top_.end(), isLauncher);
  auto at = std::find_if(top_.begin(), top_.end(), isLauncher);
  launcher_ = other.launcher_;
  if (theirs == other.top_.end()) {
    if (at != top_.end()) top_.erase(at);
  } else if (at != top_.end()) {
    at->json = theirs->json;
  } else {
    auto files = std::find_if(top_.begin(), top_.end(), [](const OtherKey& k) { return k.key == kFilesKey; });
    top_.insert(files, *theirs);
  }
}

std::vector<ReleaseFile> ReleaseValue::releaseFiles() const {
  std::vector<ReleaseFile> files;
  files.reserve(files_.size());
  for (const ReleaseEntry& f : files_) files.push_back({f.name, f.size, f.sha256, f.chunks});
  return files;
}

std::optional<std::string> ReleaseValue::text(std::string_view key) const {
  if (key == kVersionKey) return version_;
  for (const OtherKey& k : top_)
    if (k.key == key && !k.json.empty() && k.json[0] == '"') return decodeString(k.json);
  return std::nullopt;
}

std::optional<ManifestTime> ReleaseValue::time(std::string_view key) const {
  std::optional<std::string> stated = text(key);
  if (!stated) return std::nullopt;
  return manifestTime(std::move(*stated));
}

void ReleaseValue::setText(std::string_view key, std::optional<std::string> value) {
  if (key == kFilesKey) return;
  if (key == kVersionKey) {
    if (value) version_ = std::move(*value);
    return;
  }
  auto at = std::find_if(top_.begin(), top_.end(), [&](const OtherKey& k) { return k.key == key; });
  if (!value) {
    if (at != top_.end()) top_.erase(at);
    return;
  }
  if (at != top_.end()) {
    at->json = jsonString(*value);
    return;
  }
  auto files = std::find_if(top_.begin(), top_.end(), [](const OtherKey& k) { return k.key == kFilesKey; });
  top_.insert(files, {std::string(key), jsonString(*value)});
}

std::vector<OtherKey> ReleaseValue::otherKeys() const {
  std::vector<OtherKey> others;
  for (const OtherKey& k : top_)
    if (k.key != kVersionKey && k.key != kFilesKey && !isSigningKey(k.key)) others.push_back(k);
  return others;
}

void ReleaseValue::keepOtherKeysOf(const ReleaseValue& published) {
  std::vector<OtherKey> top;
  for (const OtherKey& k : published.top_)
    if (!isSigningKey(k.key)) top.push_back(k);
  // This value's own "expires" and "signed" stay, right before "files" as setText puts them.
  for (const OtherKey& k : top_) {
    if (!isSigningKey(k.key)) continue;
    auto files = std::find_if(top.begin(), top.end(), [](const OtherKey& t) { return t.key == kFilesKey; });
    top.insert(files, k);
  }
  top_ = std::move(top);
  launcher_ = published.launcher_;
  std::unordered_map<std::string_view, const ReleaseEntry*> byName;
  byName.reserve(published.files_.size());
  for (const ReleaseEntry& f : published.files_) byName.try_emplace(f.name, &f);
  for (ReleaseEntry& f : files_) {
    auto at = byName.find(f.name);
    if (at == byName.end()) continue;
    const ReleaseEntry& p = *at->second;
    if (p.size == f.size && p.sha256 == f.sha256 && p.url == f.url) {
      f.others = p.others;
      f.chunks = p.chunks;
    }
  }
}

Result<std::vector<ObjectRef>> ReleaseValue::objects() const {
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
  bySha.reserve(files_.size());
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const ReleaseEntry& f = files_[i];
    std::string where = format("files[%zu] (%s)", i, jsonString(f.name).c_str());
    if (!isLowerHexDigest(f.sha256)) {
      problem(where + ": \"sha256\" is not 64 lower-case hexadecimal digits");
      continue;
    }
    if (f.url != objectUrl(f.sha256)) problem(where + ": \"url\" is " + jsonString(f.url) + ", not its object's url");
    if (f.size < 0) problem(where + ": \"size\" is negative");
    auto [at, added] = bySha.try_emplace(f.sha256, refs.size());
    if (added) {
      refs.push_back({objectPath(f.sha256), f.size, f.sha256});
    } else if (refs[at->second].size != f.size) {
      problem(where + format(": object %s named with the sizes %lld and %lld", f.sha256.c_str(),
                             static_cast<long long>(refs[at->second].size), static_cast<long long>(f.size)));
    }
    if (!f.chunks) continue;
    auto [indexAt, indexAdded] = bySha.try_emplace(f.chunks->sha256, refs.size());
    if (indexAdded) {
      refs.push_back({objectPath(f.chunks->sha256), f.chunks->size, f.chunks->sha256});
    } else if (refs[indexAt->second].size != f.chunks->size) {
      problem(where + format(": object %s named with the sizes %lld and %lld", f.chunks->sha256.c_str(),
                             static_cast<long long>(refs[indexAt->second].size),
                             static_cast<long long>(f.chunks->size)));
    }
  }
  if (launcher_) {
    // parse() and setLauncher() have checked its digest and url.
    auto [at, added] = bySha.try_emplace(launcher_->sha256, refs.size());
    if (added) {
      refs.push_back({objectPath(launcher_->sha256), launcher_->size, launcher_->sha256});
    } else if (refs[at->second].size != launcher_->size) {
      problem(format("launcher: object %s named with the sizes %lld and %lld", launcher_->sha256.c_str(),
                     static_cast<long long>(refs[at->second].size), static_cast<long long>(launcher_->size)));
    }
  }
  if (!problems.empty()) {
    std::string message = "manifest: not this site's release";
    for (std::size_t i = 0; i < problems.size(); ++i) message += (i == 0 ? ": " : "; ") + problems[i];
    if (more > 0) message += format("; and %zu more", more);
    return fail(message);
  }
  return refs;
}

bool ReleaseValue::sameRelease(const ReleaseValue& other) const {
  if (version_ != other.version_ || files_ != other.files_) return false;
  auto counted = [](const OtherKey& k) { return !isSigningKey(k.key); };
  auto a = top_ | std::views::filter(counted);
  auto b = other.top_ | std::views::filter(counted);
  return std::ranges::equal(a, b);
}

}  // namespace qm::publish
