#pragma once
// What a command reports, as data, and where its words go. Each command gathers its report into
// one of these types and prints it; with --json the same data is also written as one JSON document
// on standard output, and the human report goes to standard error, so that a pipeline reads the
// document while its log still shows the words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::publish {

// The signature a run made: the public keys (P256:... texts), its signing time, the site's newest
// signing time it was judged against (that of the manifest the site served; nullopt: none) and its
// expiry (RFC 3339; nullopt: none).
struct SignatureReport {
  std::vector<std::string> keys;
  std::string signedAt;
  std::optional<std::string> siteSigned;
  std::optional<std::string> expires;
};

struct FileReport {
  std::string name;
  std::int64_t size = 0;
  std::string sha256;
  std::optional<std::string> indexSha256;  // its chunk index, when it has one
  std::int64_t indexSize = 0;
};

// What a player downloads to reach a release: from `from` (nullopt: a new player, nothing installed).
struct CostReport {
  std::optional<std::string> from;
  std::size_t files = 0;
  std::int64_t bytes = 0;        // whole files
  std::int64_t rangedBytes = 0;  // with byte ranges where chunk indexes allow them (indexes included)
  std::size_t rangedFiles = 0;   // files built from ranges and the install
  std::int64_t reusedBytes = 0;  // copied from the install by those
};

// The launcher a release names: its version, size and digest, and where this run took it from
// ("--launcher", "export": this run's file; "current": kept from the release current before).
struct LauncherReport {
  std::string version;
  std::int64_t size = 0;
  std::string sha256;
  std::string from;
};

struct ReleaseReport {
  std::string version;
  bool dryRun = false;
  bool alreadyPublished = false;   // this version was published before, with the same content
  bool changed = true;             // false: the site stays as it was (or would, for a dry run)
  std::optional<std::string> was;  // the release current before, when it was another
  std::vector<FileReport> files;
  std::size_t objectsWritten = 0;  // or that would be written
  std::int64_t objectBytes = 0;
  std::vector<CostReport> costs;             // from each archived release, then for a new player
  std::optional<SignatureReport> signature;  // nullopt: served unsigned, or as it was signed
  std::vector<std::string> leftOut;
  std::vector<std::string> warnings;       // files whose update costs far more than what changed in them
  std::optional<LauncherReport> launcher;  // nullopt: the release names no launcher
};

struct PromoteReport {
  std::string version;
  bool changed = true;  // false: it was current already
  std::optional<std::string> was;
  std::optional<SignatureReport> signature;
  std::optional<std::string> expired;  // the served manifest's "expires", when it has passed
};

struct PruneReport {
  bool dryRun = false;
  std::vector<std::pair<std::string, std::string>> kept;  // version, why
  std::vector<std::string> manifests;                     // the versions whose archived manifest goes
  std::size_t objects = 0;
  std::int64_t bytes = 0;
};

struct ResignReport {
  std::string version;
  SignatureReport signature;
};

// One problem verify found: the file (or "manifest") and what is wrong with it.
struct VerifyProblem {
  std::string file;
  std::string problem;
};

struct VerifyReport {
  std::string baseUrl;
  std::string version;
  std::size_t files = 0;
  std::int64_t bytes = 0;
  std::size_t objects = 0;  // fetched: each distinct object once
  bool signatureChecked = false;
  std::vector<VerifyProblem> problems;
  std::vector<std::string> warnings;
};

void to_json(nlohmann::json& out, const SignatureReport& r);
void to_json(nlohmann::json& out, const FileReport& r);
void to_json(nlohmann::json& out, const CostReport& r);
void to_json(nlohmann::json& out, const LauncherReport& r);
void to_json(nlohmann::json& out, const ReleaseReport& r);
void to_json(nlohmann::json& out, const PromoteReport& r);
void to_json(nlohmann::json& out, const PruneReport& r);
void to_json(nlohmann::json& out, const ResignReport& r);
void to_json(nlohmann::json& out, const VerifyReport& r);

namespace report {

// Asks for the JSON document (--json): from then on say() writes to standard error.
void useJson(bool json);
bool json();

// Writes the human report: to standard output, or to standard error under --json.
void say(std::string_view text);

// Adds `fields` to the document (a command's report, as an object).
void put(const nlohmann::json& fields);

// The document, once the run is over: {"ok": true, "command": ..., fields...} after
// `exitStatus` 0; else {"ok": false, "command": ..., "exitStatus": N, "problems": [...], fields...},
// the problems being `problemLines` as {"problem": line}, unless the command put its own.
std::string document(std::string_view command, int exitStatus, const std::vector<std::string>& problemLines);

}  // namespace report
}  // namespace qm::publish
