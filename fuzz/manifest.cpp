// Fuzzes the manifest decoder with any bytes as the response body.
//
// Properties:
// - it never crashes, and returns a manifest or an error, never both (an error has a message);
// - it agrees with a plain reading of the same document: nlohmann's own tree of the first JSON
//   value, checked field by field against the manifest format's rules (the launcher it names too). Where one object
//   repeats a key (or holds two keys that fold to one field), which occurrence counts is the decoder's own choice, so
//   such documents are only decoded, not compared;
// - a decoded manifest written back as JSON decodes to the same manifest;
// - the Windows filter selects only entries whose local name is a plain file name.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "core/json_sax.h"
#include "core/manifest.h"

#include "require.h"

namespace {

using json = nlohmann::json;

// Which manifest field a key names, by the decoder's rule: exact first, then case folding.
// Returns an index into `keys`, or -1.
int fieldIndex(const std::string& key, const std::vector<std::string>& keys) {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return static_cast<int>(i);
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (qm::equalFold(keys[i], key)) return static_cast<int>(i);
  return -1;
}

const std::vector<std::string> kTop = {"version", "files", "launcher"};
const std::vector<std::string> kEntry = {"name", "size", "sha256", "url"};
// The members of "launcher" (a repeat among them is found through kTop and kEntry).
const std::vector<std::string> kLauncher = {"version", "size", "sha256", "url"};

// A SAX pass that finds any object in which two keys name the same field (at any depth: finer
// would need to know where the fields are).
class RepeatFinder : public qm::AcceptingSax {
 public:
  bool repeated = false;
  bool start_object(std::size_t) override {
    seen_.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    for (const auto* table : {&kTop, &kEntry}) {
      int i = fieldIndex(k, *table);
      if (i >= 0 && !seen_.back().insert((table == &kTop ? 10 : 20) + i).second) repeated = true;
    }
    return true;
  }
  bool end_object() override {
    seen_.pop_back();
    return true;
  }

 private:
  std::vector<std::set<int>> seen_;
};

// The "launcher" value's rules applied to a parsed tree: the launcher, or nullopt for none.
std::optional<qm::LauncherRelease> launcherOf(const json& value) {
  if (!value.is_object()) return std::nullopt;
  qm::LauncherRelease l;
  for (const auto& [k, v] : value.items()) {
    int field = fieldIndex(k, kLauncher);
    if (field < 0) continue;
    if (field == 1) {
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        l.Size = v.get<std::int64_t>();
      } else if (v.is_number_unsigned() &&
                 v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        l.Size = static_cast<std::int64_t>(v.get<std::uint64_t>());
      } else {
        return std::nullopt;
      }
      continue;
    }
    if (!v.is_string()) return std::nullopt;
    (field == 0 ? l.Version : field == 2 ? l.SHA256 : l.URL) = v.get<std::string>();
  }
  std::optional<qm::LauncherVersion> number = qm::parseLauncherVersion(l.Version);
  bool hex = l.SHA256.size() == 64 && l.SHA256.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!number || l.Size < 1 || !hex || l.URL.empty()) return std::nullopt;
  l.Number = *number;
  return l;
}

// The manifest format's rules applied to a parsed tree: the manifest, or nullopt for "fails".
std::optional<qm::manifest> reference(const json& doc) {
  qm::manifest m;
  if (doc.is_null()) return m;
  if (!doc.is_object()) return std::nullopt;
  auto text = [](const json& v, std::string& out) {
    if (v.is_null()) return out.clear(), true;
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  };
  for (const auto& [key, value] : doc.items()) {
    int field = fieldIndex(key, kTop);
    if (field == 0 && !text(value, m.Version)) return std::nullopt;
    if (field == 2) m.Launcher = launcherOf(value);
    if (field != 1) continue;
    m.Files.clear();
    if (value.is_null()) continue;
    if (!value.is_array()) return std::nullopt;
    for (const json& element : value) {
      qm::manifestFile& f = m.Files.emplace_back();
      if (element.is_null()) continue;
      if (!element.is_object()) return std::nullopt;
      for (const auto& [k, v] : element.items()) {
        switch (fieldIndex(k, kEntry)) {
          case 0:
            if (!text(v, f.Name)) return std::nullopt;
            break;
          case 2:
            if (!text(v, f.SHA256)) return std::nullopt;
            break;
          case 3:
            if (!text(v, f.URL)) return std::nullopt;
            break;
          case 1:
            if (v.is_null()) {
              f.Size = 0;
            } else if (v.is_number_integer() && !v.is_number_unsigned()) {
              f.Size = v.get<std::int64_t>();
            } else if (v.is_number_unsigned() &&
                       v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
              f.Size = static_cast<std::int64_t>(v.get<std::uint64_t>());
            } else {
              return std::nullopt;
            }
            break;
          default: break;
        }
      }
    }
  }
  return m;
}

bool same(const qm::manifest& a, const qm::manifest& b) {
  if (a.Version != b.Version || a.Files.size() != b.Files.size()) return false;
  if (a.Launcher.has_value() != b.Launcher.has_value()) return false;
  if (a.Launcher && (a.Launcher->Version != b.Launcher->Version || a.Launcher->Number != b.Launcher->Number ||
                     a.Launcher->Size != b.Launcher->Size || a.Launcher->SHA256 != b.Launcher->SHA256 ||
                     a.Launcher->URL != b.Launcher->URL))
    return false;
  for (std::size_t i = 0; i < a.Files.size(); ++i) {
    const qm::manifestFile& x = a.Files[i];
    const qm::manifestFile& y = b.Files[i];
    if (x.Name != y.Name || x.Size != y.Size || x.SHA256 != y.SHA256 || x.URL != y.URL) return false;
  }
  return true;
}

qm::Result<qm::manifest> decode(const std::string& bytes) {
  std::istringstream stream(bytes);
  return qm::decodeManifest(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = decode(bytes);
  if (!decoded) REQUIRE(!decoded.error().message().empty());

  // The reference reading: nlohmann's tree of the first value, the rest of the input unread.
  bool startsWithBom = !bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0xEF;
  RepeatFinder repeats;
  {
    std::istringstream stream(bytes);
    json::sax_parse(stream, &repeats, json::input_format_t::json, /*strict=*/false);
  }
  if (!repeats.repeated) {
    json doc;
    nlohmann::detail::json_sax_dom_parser<json> builder(doc, /*allow_exceptions=*/false);
    std::istringstream stream(bytes);
    bool wellFormed = !startsWithBom && json::sax_parse(stream, &builder, json::input_format_t::json, false);
    std::optional<qm::manifest> expected = wellFormed ? reference(doc) : std::nullopt;
    REQUIRE(expected.has_value() == decoded.has_value());
    if (expected) REQUIRE(same(*expected, *decoded));
  }
  if (!decoded) return 0;

  // Written back as JSON, the manifest reads the same.
  json files = json::array();
  for (const qm::manifestFile& f : decoded->Files)
    files.push_back({{"name", f.Name}, {"size", f.Size}, {"sha256", f.SHA256}, {"url", f.URL}});
  json again = {{"version", decoded->Version}, {"files", files}};
  if (const auto& l = decoded->Launcher)
    again["launcher"] = {{"version", l->Version}, {"size", l->Size}, {"sha256", l->SHA256}, {"url", l->URL}};
  auto redecoded = decode(again.dump());
  REQUIRE(redecoded.has_value());
  REQUIRE(same(*decoded, *redecoded));

  if (auto selected = qm::forThisPlatform(*decoded)) {
    REQUIRE(!selected->empty());
    for (const qm::manifestFile& f : *selected) REQUIRE(qm::isPlainFileName(qm::localName(f.Name)));
  }
  return 0;
}
