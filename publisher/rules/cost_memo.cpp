/*
 * Turns summaries of archived releases and their update costs into one JSON text and back, and
 * builds the texts whose digests serve as keys of those costs. summarize reduces a manifest to
 * what pricing needs and calls probesOf for its index lookups; whether each lookup succeeds then
 * goes into targetKeyText or costKeyText, so a changed answer gives another key and the old price
 * is not found. The only thing the functions share is kRevision, which stands both in the stored
 * text and in the target's key text. Reading is all or nothing: the helpers throw, and
 * decodeCostMemo answers with an empty memo.
 */
#include "publisher/rules/cost_memo.h"

#include <set>
#include <utility>

#include <nlohmann/json.hpp>

namespace qm::publish {
namespace {

using json = nlohmann::json;

// Raised with any change to what the memo holds or to what an update cost counts: a memo of
// another revision is read as an empty one, so that no price of older rules is ever shown.
constexpr int kRevision = 1;

json probeJson(const IndexProbe& p) { return json::array({p.ref.SHA256, p.ref.Size, p.fileSize, p.fileSha256}); }

// Written as a bare array, so costOf finds each value by position alone: the warnings are element
// 5, and the name is element 1 of a warning. Reordering here needs the same change there and a new
// kRevision.
json costJson(const UpdateCost& c) {
  json warnings = json::array();
  for (const ScatterWarning& w : c.warnings)
    warnings.push_back(json::array({w.kind == ScatterWarning::Kind::reshuffled ? "reshuffled" : "scattered", w.name,
                                    w.changedBytes, w.fetchedBytes, w.chunks, w.changedChunks, w.oldSize, w.newSize}));
  return json::array({c.files, c.bytes, c.rangedBytes, c.rangedFiles, c.reusedBytes, std::move(warnings)});
}

// Any deviation from the format throws: the whole memo is then read as empty.
std::int64_t integer(const json& j) {
  if (!j.is_number_integer()) throw std::invalid_argument("not an integer");
  return j.get<std::int64_t>();
}

std::size_t count(const json& j) {
  // The parser stores a non-negative integer as unsigned, so 0 and 7 pass while -1 and 2.0 throw.
  if (!j.is_number_unsigned()) throw std::invalid_argument("not a count");
  return j.get<std::size_t>();
}

// The reference of the index object of this digest and size.
chunksRef indexRef(std::string sha256, std::int64_t size) {
  // Derived before the digest is moved away below.
  std::string url = objectUrl(sha256);
  return {.URL = std::move(url), .SHA256 = std::move(sha256), .Size = size};
}

// What the memo keeps of a file that names a chunk index: its name, size, digest and index.
manifestFile chunkedFile(std::string name, std::int64_t size, std::string sha256, chunksRef index) {
  std::string url = objectUrl(sha256);
  return {.Name = std::move(name),
          .Size = size,
          .SHA256 = std::move(sha256),
          .URL = std::move(url),
          .Chunks = std::move(index)};
}

IndexProbe probeOf(const json& j) {
  return {indexRef(j.at(0).get<std::string>(), integer(j.at(1))), integer(j.at(2)), j.at(3).get<std::string>()};
}

UpdateCost costOf(const json& j) {
  UpdateCost c;
  c.files = count(j.at(0));
  c.bytes = integer(j.at(1));
  c.rangedBytes = integer(j.at(2));
  c.rangedFiles = count(j.at(3));
  c.reusedBytes = integer(j.at(4));
  for (const json& w : j.at(5)) {
    std::string kind = w.at(0).get<std::string>();
    // The choice below takes whatever is not "reshuffled" as scattered, so an unknown kind has to
    // be stopped here.
    if (kind != "reshuffled" && kind != "scattered") throw std::invalid_argument("kind");
    c.warnings.push_back({kind == "reshuffled" ? ScatterWarning::Kind::reshuffled : ScatterWarning::Kind::scattered,
                          w.at(1).get<std::string>(), integer(w.at(2)), integer(w.at(3)), count(w.at(4)),
                          count(w.at(5)), integer(w.at(6)), integer(w.at(7))});
  }
  return c;
}

void addField(std::string& out, std::string_view text) {
  // The length marks where a field ends: "ab" then "c" gives 2:ab1:c, while "a" then "bc" gives
  // 1:a2:bc.
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

}  // namespace

ArchiveSummary summarize(const manifest* decoded, const Result<manifest>* model) {
  ArchiveSummary out;
  if (model != nullptr) {
    // Set even when the model failed to read the manifest, which tells "failed" from "not asked";
    // modelReads holds the outcome.
    out.modelRead = true;
    if (*model) {
      out.modelReads = true;
      if ((*model)->Launcher) out.launcher = (*model)->Launcher->Version;
      for (const manifestFile& f : (*model)->Files)
        if (f.Chunks) out.chunked.push_back(chunkedFile(f.Name, f.Size, f.SHA256, *f.Chunks));
      // Only a failure is kept; the list of objects itself is dropped.
      if (auto objects = releaseObjects(*(*model)); !objects) out.objectsProblem = objects.error().message();
    } else {
      out.objectsProblem = model->error().message();
    }
  }
  if (decoded != nullptr) {
    out.decodes = true;
    out.version = decoded->Version;
    for (const manifestFile& f : decoded->Files) out.indexed = out.indexed || f.Chunks.has_value();
    // Needs out.chunked, so the model's part has to come first; without a model that list is empty
    // and there are no probes.
    out.probes = probesOf(out.chunked, *decoded);
  }
  return out;
}

std::vector<IndexProbe> probesOf(const std::vector<manifestFile>& files, const manifest& release) {
  // As ChunkIndexes::lookup finds them: the first index named for a digest.
  std::map<std::string_view, const chunksRef*> refs;
  // try_emplace keeps the first index for a digest and ignores later ones. The map holds views and
  // pointers into `files`, which stays unchanged while they are in use.
  for (const manifestFile& f : files)
    if (f.Chunks) refs.try_emplace(f.SHA256, &*f.Chunks);
  std::vector<IndexProbe> out;
  if (refs.empty()) return out;
  std::set<std::pair<std::string_view, std::int64_t>> seen;
  for (const manifestFile& f : release.Files) {
    auto at = refs.find(f.SHA256);
    // Digest and size together make a lookup: entries (D, 10), (D, 10) and (D, 12) give two
    // probes, not one or three.
    if (at == refs.end() || !seen.emplace(f.SHA256, f.Size).second) continue;
    out.push_back({*at->second, f.Size, f.SHA256});
  }
  return out;
}

std::string targetKeyText(const manifest& to, const std::vector<IndexProbe>& probes, const std::vector<bool>& found) {
  // Every field with its length before it, so that no two inputs write the same text.
  std::string out = "update-costs " + std::to_string(kRevision) + "\n";
  out.reserve(to.Files.size() * 96);
  // The entries count in their given order, and the target's version is left out: two releases
  // with equal entries and equal lookups share one text.
  for (const manifestFile& f : to.Files) {
    addField(out, f.Name);
    addField(out, std::to_string(f.Size));
    addField(out, f.SHA256);
  }
  // A field starts with a digit, so this line feed cannot be taken for one more entry.
  out += "\nindexes\n";
  for (std::size_t i = 0; i < probes.size(); ++i) {
    const IndexProbe& p = probes[i];
    addField(out, p.ref.SHA256);
    addField(out, std::to_string(p.ref.Size));
    addField(out, std::to_string(p.fileSize));
    addField(out, p.fileSha256);
    // A probe beyond the end of `found` counts as not found.
    out += i < found.size() && found[i] ? '1' : '0';
  }
  return out;
}

std::string costKeyText(std::string_view targetDigest, bool fromIndexes, const std::vector<bool>& fromFound) {
  std::string out = "to ";
  out += targetDigest;
  out += fromIndexes ? "\nfrom indexes " : "\nno indexes from";
  // Flags {true, false} end the text in "from indexes 10". Without indexes the flags are ignored,
  // so such a price keeps its key whatever the lookups find.
  if (fromIndexes)
    for (bool found : fromFound) out += found ? '1' : '0';
  return out;
}

std::string encodeCostMemo(const CostMemo& memo) {
  json releases = json::object();
  for (const auto& [digest, s] : memo) {
    json chunked = json::array();
    // Dereferences Chunks unchecked: each file in `chunked` must carry an index, as chunkedFile
    // ensures.
    for (const manifestFile& f : s.chunked)
      chunked.push_back(json::array({f.Name, f.Size, f.SHA256, f.Chunks->SHA256, f.Chunks->Size}));
    json probes = json::array();
    for (const IndexProbe& p : s.probes) probes.push_back(probeJson(p));
    json costs = json::object();
    for (const auto& [key, cost] : s.costs) costs[key] = costJson(cost);
    releases[digest] = {
        {"decodes", s.decodes},          {"version", s.version},
        {"indexed", s.indexed},          {"modelRead", s.modelRead},
        {"modelReads", s.modelReads},    {"launcher", s.launcher ? json(*s.launcher) : json(nullptr)},
        {"chunked", std::move(chunked)}, {"objectsProblem", s.objectsProblem ? json(*s.objectsProblem) : json(nullptr)},
        {"probes", std::move(probes)},   {"costs", std::move(costs)}};
  }
  return json({{"format", "quillmoth-publish update costs"}, {"revision", kRevision}, {"releases", releases}}).dump() +
         "\n";
}

CostMemo decodeCostMemo(std::string_view text) {
  // With exceptions off, malformed text comes back as a discarded value instead of a throw.
  json document = json::parse(text, nullptr, false);
  if (document.is_discarded()) return {};
  try {
    // A missing member makes at() throw, which the handler below turns into the same empty memo.
    if (document.at("format") != "quillmoth-publish update costs" || document.at("revision") != kRevision) return {};
    CostMemo memo;
    for (const auto& [digest, s] : document.at("releases").items()) {
      ArchiveSummary summary;
      summary.decodes = s.at("decodes").get<bool>();
      summary.version = s.at("version").get<std::string>();
      summary.indexed = s.at("indexed").get<bool>();
      summary.modelRead = s.at("modelRead").get<bool>();
      summary.modelReads = s.at("modelReads").get<bool>();
      if (!s.at("launcher").is_null()) summary.launcher = s.at("launcher").get<std::string>();
      if (!s.at("objectsProblem").is_null()) summary.objectsProblem = s.at("objectsProblem").get<std::string>();
      for (const json& f : s.at("chunked"))
        summary.chunked.push_back(chunkedFile(f.at(0).get<std::string>(), integer(f.at(1)), f.at(2).get<std::string>(),
                                              indexRef(f.at(3).get<std::string>(), integer(f.at(4)))));
      for (const json& p : s.at("probes")) summary.probes.push_back(probeOf(p));
      for (const auto& [key, cost] : s.at("costs").items()) summary.costs.emplace(key, costOf(cost));
      memo.emplace(digest, std::move(summary));
    }
    return memo;
  } catch (const std::exception&) {
    // Catches the library's errors and those of integer, count and costOf alike; releases already
    // read are dropped with the local memo, so no partial memo gets out.
    return {};
  }
}

}  // namespace qm::publish
