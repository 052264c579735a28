/*
 * Turns command results into JSON and gathers them into the one document of a run. nlohmann::json
 * finds the to_json overloads by the argument's type, so a report, or a vector of nested ones,
 * converts wherever json is expected, as in a call of put(). put() merges such an object into a
 * shared one, and document() copies that at the end and adds the outcome. useJson() has to come
 * before the first say(), or the early words land on standard output, where the document goes.
 */
#include "publisher/report.h"

#include "platform/console.h"

namespace qm::publish {
namespace {

// An optional as its value or null.
template <typename T>
nlohmann::json orNull(const std::optional<T>& value) {
  // Both arms are made json so that the conditional has a single type.
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

void to_json(nlohmann::json& out, const SignatureReport& r) {
  out = {
      {"keys", r.keys}, {"signed", r.signedAt}, {"siteSigned", orNull(r.siteSigned)}, {"expires", orNull(r.expires)}};
}

void to_json(nlohmann::json& out, const FileReport& r) {
  // Starts as null so that "chunks" is present for a file without an index too; indexSize is then
  // not written at all.
  nlohmann::json chunks = nullptr;
  if (r.indexSha256) chunks = {{"sha256", *r.indexSha256}, {"size", r.indexSize}};
  out = {{"name", r.name}, {"size", r.size}, {"sha256", r.sha256}, {"chunks", chunks}};
}

void to_json(nlohmann::json& out, const CostReport& r) {
  out = {{"from", orNull(r.from)},
         {"files", r.files},
         {"bytes", r.bytes},
         {"rangedBytes", r.rangedBytes},
         {"rangedFiles", r.rangedFiles},
         {"reusedBytes", r.reusedBytes}};
}

void to_json(nlohmann::json& out, const LauncherReport& r) {
  out = {{"version", r.version}, {"size", r.size}, {"sha256", r.sha256}, {"from", r.from}};
}

void to_json(nlohmann::json& out, const ReleaseReport& r) {
  out = {{"version", r.version},
         {"dryRun", r.dryRun},
         {"current", true},
         {"alreadyPublished", r.alreadyPublished},
         {"changed", r.changed},
         {"was", orNull(r.was)},
         {"files", r.files},
         {"objectsWritten", r.objectsWritten},
         {"objectBytes", r.objectBytes},
         {"costs", r.costs},
         {"signature", orNull(r.signature)},
         {"leftOut", r.leftOut},
         {"warnings", r.warnings},
         {"launcher", orNull(r.launcher)}};
}

void to_json(nlohmann::json& out, const PromoteReport& r) {
  out = {{"version", r.version},
         {"changed", r.changed},
         {"was", orNull(r.was)},
         {"signature", orNull(r.signature)},
         {"expired", orNull(r.expired)}};
}

void to_json(nlohmann::json& out, const PruneReport& r) {
  // Made an array from the start: a default json is null, so a run that kept nothing would report
  // null instead of [].
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& [version, why] : r.kept) kept.push_back({{"version", version}, {"why", why}});
  out = {{"dryRun", r.dryRun}, {"kept", kept}, {"manifests", r.manifests}, {"objects", r.objects}, {"bytes", r.bytes}};
}

void to_json(nlohmann::json& out, const ResignReport& r) { out = {{"version", r.version}, {"signature", r.signature}}; }

void to_json(nlohmann::json& out, const VerifyReport& r) {
  nlohmann::json problems = nlohmann::json::array();
  for (const VerifyProblem& p : r.problems) problems.push_back({{"file", p.file}, {"problem", p.problem}});
  out = {{"baseUrl", r.baseUrl}, {"version", r.version},  {"files", r.files},
         {"bytes", r.bytes},     {"objects", r.objects},  {"signatureChecked", r.signatureChecked},
         {"problems", problems}, {"warnings", r.warnings}};
}

namespace report {
namespace {

bool jsonAsked = false;
// Filled by put() over the whole run and never cleared; as an empty object it gives a valid
// document even when no command put anything.
nlohmann::json fields = nlohmann::json::object();

}  // namespace

void useJson(bool json) { jsonAsked = json; }
bool json() { return jsonAsked; }

void say(std::string_view text) {
  if (jsonAsked)
    console::err(text);
  else
    console::out(text);
}

// The merge is shallow: a key put twice keeps its later value whole, nested objects included.
// nlohmann throws when `more` is not an object.
void put(const nlohmann::json& more) { fields.update(more); }

std::string document(std::string_view command, int exitStatus, const std::vector<std::string>& problemLines) {
  // Works on a copy, so the gathered fields stay as they are. "ok" and "command" are set
  // afterwards and win over fields of the same name.
  nlohmann::json out = fields;
  out["ok"] = exitStatus == 0;
  out["command"] = command;
  if (exitStatus != 0) {
    out["exitStatus"] = exitStatus;
    // A command's own problems (verify's, by file) say more than the lines; they are the same ones.
    if (!out.contains("problems") || !out["problems"].is_array() || out["problems"].empty()) {
      // Also reached when the command put an empty list. Without any lines, "problems" is still
      // written, as an empty array.
      nlohmann::json problems = nlohmann::json::array();
      for (const std::string& line : problemLines) problems.push_back({{"problem", line}});
      out["problems"] = problems;
    }
  }
  // A path from the command line need not be UTF-8: such bytes become U+FFFD rather than a throw.
  return out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace report
}  // namespace qm::publish
