// Prints what each program reads in a manifest file, one JSON line per record, for the golden
// files of tests/data/manifests: a change to how a manifest is modelled must leave every line the
// same. Usage: manifest_dump FILE...; each file's lines follow a {"file":…} line.
//
// The launcher's reading: the manifest, each manifestFile with its chunks, the launcher record, and
// what a launcher with release keys makes of "expires" and "signed". The publisher's reading: the
// value's top-level keys in order, each entry with its other keys, the objects it names, and
// whether it re-encodes to the bytes read.

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_sax.h"
#include "core/manifest.h"
#include "core/signed_manifest.h"
#include "publisher/rules/release_value.h"
#include "publisher/rules/site_layout.h"

namespace {

using qm::jsonString;

// A fixed clock for the expiry check: the dump must not depend on the day it runs.
constexpr std::int64_t kNow = 1'800'000'000;  // 2027-01-15T08:00:00Z

// One line's members, written in the order added (the toolbox's object, with the kinds a dump needs).
class Line {
 public:
  Line& text(std::string_view key, std::string_view value) {
    object_.string(key, value);
    return *this;
  }
  Line& maybeText(std::string_view key, const std::optional<std::string>& value) {
    return value ? text(key, *value) : raw(key, "null");
  }
  Line& number(std::string_view key, std::int64_t value) {
    object_.number(key, value);
    return *this;
  }
  Line& flag(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
  Line& raw(std::string_view key, std::string_view json) {
    object_.raw(key, json);
    return *this;
  }
  std::string str() const { return object_.text(); }
  void print(std::string_view record) const {
    std::string line = qm::JsonObject().raw(record, str()).text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  }

 private:
  qm::JsonObject object_;
};

std::string timeField(const std::optional<qm::ManifestTime>& time) {
  if (!time) return "null";
  Line l;
  l.text("text", time->Text);
  if (time->Seconds)
    l.number("seconds", *time->Seconds);
  else
    l.raw("seconds", "null");
  return l.str();
}

std::string statusField(const qm::Status& status) { return status ? "null" : jsonString(status.error().message()); }

void dumpLauncherReading(const std::string& bytes) {
  std::istringstream plain(bytes);
  auto m = qm::decodeManifest(plain);
  if (!m) {
    Line().text("error", m.error().message()).print("manifest");
  } else {
    Line head;
    head.text("Version", m->Version).number("Files", static_cast<std::int64_t>(m->Files.size()));
    if (m->Launcher) {
      const qm::LauncherRelease& l = *m->Launcher;
      head.raw("Launcher", Line()
                               .text("Version", l.Version)
                               .text("Number", qm::launcherVersionText(l.Number))
                               .number("Size", l.Size)
                               .text("SHA256", l.SHA256)
                               .text("URL", l.URL)
                               .str());
    } else {
      head.raw("Launcher", "null");
    }
    head.print("manifest");
    for (const qm::manifestFile& f : m->Files) {
      Line line;
      line.text("Name", f.Name).number("Size", f.Size).text("SHA256", f.SHA256).text("URL", f.URL);
      if (f.Chunks)
        line.raw(
            "Chunks",
            Line().text("URL", f.Chunks->URL).text("SHA256", f.Chunks->SHA256).number("Size", f.Chunks->Size).str());
      else
        line.raw("Chunks", "null");
      line.print("manifestFile");
    }
    auto selected = qm::forThisPlatform(*m);
    Line sel;
    if (selected)
      sel.number("count", static_cast<std::int64_t>(selected->size()));
    else
      sel.text("error", selected.error().message());
    sel.print("forThisPlatform");
  }

  // A launcher with release keys reads "expires" and "signed" as well, and checks their form.
  std::istringstream keyedStream(bytes);
  auto keyed = qm::decodeManifest(keyedStream, qm::ManifestTimes::read);
  Line k;
  if (!keyed) {
    k.text("error", keyed.error().message());
  } else {
    // A launcher without keys takes them for unknown keys.
    bool same = m && keyed->Version == m->Version && keyed->Files.size() == m->Files.size() &&
                keyed->Launcher.has_value() == m->Launcher.has_value() && !m->Expires && !m->Signed;
    k.flag("sameRecords", same)
        .raw("expires", timeField(keyed->Expires))
        .raw("signed", timeField(keyed->Signed))
        .raw("checkExpiry", statusField(qm::checkExpiry(keyed->Expires, kNow)))
        .raw("checkSigningTime", statusField(qm::checkSigningTime(keyed->Signed)));
  }
  k.print("keyed");

  Line sig;
  if (std::optional<qm::ValueExtent> extent = qm::firstValueExtent(bytes)) {
    auto block = qm::decodeSignatureBlock(std::string_view(bytes).substr(extent->end));
    if (block) {
      std::string list = "[";
      for (const qm::SignatureEntry& e : *block)
        list += (list.size() > 1 ? ",[" : "[") + jsonString(e.key) + "," + jsonString(e.sig) + "]";
      sig.raw("entries", list + "]");
    } else {
      sig.text("error", block.error().message());
    }
  } else {
    sig.raw("entries", "null");
  }
  sig.print("signatures");
}

// The top-level keys of the first value, in order (the value is known to be well-formed JSON).
std::vector<std::string> topLevelKeys(std::string_view value) {
  struct Keys : qm::AcceptingSax {
    bool start_object(std::size_t) override {
      ++depth;
      return true;
    }
    bool key(string_t& k) override {
      if (depth == 1) keys.push_back(k);
      return true;
    }
    bool end_object() override {
      --depth;
      return true;
    }
    bool start_array(std::size_t) override {
      ++depth;
      return true;
    }
    bool end_array() override {
      --depth;
      return true;
    }
    int depth = 0;
    std::vector<std::string> keys;
  } sax;
  nlohmann::json::sax_parse(value, &sax);
  return sax.keys;
}

std::string otherKeysField(const std::vector<qm::JsonMember>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ',';
    out += "[" + jsonString(keys[i].Key) + "," + jsonString(keys[i].Json) + "]";
  }
  return out + "]";
}

void dumpPublisherReading(const std::string& bytes) {
  auto value = qm::publish::readRelease(bytes);
  if (!value) {
    Line().text("error", value.error().message()).print("value");
    return;
  }
  std::optional<qm::ValueExtent> extent = qm::firstValueExtent(bytes);
  std::string_view read = std::string_view(bytes).substr(extent->begin, extent->end - extent->begin);
  std::string keys = "[";
  for (const std::string& key : topLevelKeys(read)) keys += (keys.size() > 1 ? "," : "") + jsonString(key);
  keys += "]";
  Line head;
  head.text("version", value->Version)
      .raw("keys", keys)
      .maybeText("expires", qm::timeText(value->Expires))
      .maybeText("signed", qm::timeText(value->Signed))
      .raw("otherKeys", otherKeysField(qm::publish::otherKeys(*value)))
      .number("files", static_cast<std::int64_t>(value->Files.size()));
  if (const auto& l = value->Launcher)
    head.raw(
        "launcher",
        Line().text("version", l->Version).number("size", l->Size).text("sha256", l->SHA256).text("url", l->URL).str());
  else
    head.raw("launcher", "null");
  head.flag("reencodes", qm::publish::encodeRelease(*value) == read);
  head.print("value");
  for (const qm::manifestFile& e : value->Files) {
    Line line;
    line.text("name", e.Name).number("size", e.Size).text("sha256", e.SHA256).text("url", e.URL);
    line.raw("others", otherKeysField(e.Others));
    if (e.Chunks)
      line.raw("chunks", Line().text("sha256", e.Chunks->SHA256).number("size", e.Chunks->Size).str());
    else
      line.raw("chunks", "null");
    line.print("entry");
  }
  auto objects = qm::publish::releaseObjects(*value);
  Line o;
  if (objects) {
    std::string list = "[";
    for (const qm::publish::ObjectRef& ref : *objects) {
      if (list.size() > 1) list += ',';
      list += "[" + jsonString(ref.path) + "," + std::to_string(ref.size) + "]";
    }
    o.raw("refs", list + "]");
  } else {
    o.text("error", objects.error().message());
  }
  o.print("objects");
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "manifest_dump: cannot read %s\n", argv[i]);
      return 1;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string name = argv[i];
    if (std::size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    Line().text("name", name).number("bytes", static_cast<std::int64_t>(bytes.size())).print("file");
    dumpLauncherReading(bytes);
    dumpPublisherReading(bytes);
  }
  return 0;
}
