#pragma once
// The publisher's commands. Each takes what its command line asked as one request (the entry point
// builds it from the parsed Invocation), writes its report to standard output (release, deploy and
// verify their progress too: publisher/progress_report.h) and returns what refused it or made it
// fail: one problem a line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "publisher/rules/command_line.h"
#include "publisher/rules/history.h"

namespace qm::publish {

// What `release` publishes, and how. `site` here and below: the site's root folder.
struct ReleaseRequest {
  std::string exportDir;
  std::string site;
  std::string version;
  Invocation::Signing signing;
  bool dryRun = false;
  std::optional<std::int64_t> indexMinSize = kDefaultIndexMinSize;  // nullopt: no chunk index at all
  LauncherChoice launcher;
};

// Publishes the export folder `exportDir` as release `version` of `site` and makes it current,
// its manifest signed as `signing` asks. Everything is judged (the keys read too) before the site is
// changed; a refusal leaves it byte for byte as it was. With `dryRun`, the same judging and hashing,
// then the report and the costs, and nothing written anywhere (a missing site is not made). Each
// file of at least `indexMinSize` bytes gets a chunk index (none: no file does). The release names
// the launcher `launcher` chooses (else the export's launcher/quillmoth-launcher.exe), stored as an
// object like a file; one older than the current release's is refused unless allowed, one of the
// same version leaves the current release's as it is, and none keeps the current release's.
Status release(const ReleaseRequest& request);

// What `promote` makes current again.
struct PromoteRequest {
  std::string site;
  std::string version;
  Invocation::Signing signing;
};

// Makes the archived release `version` of `site` current again, once every object it names is
// there with its size; signed anew when `signing` names keys.
Status promote(const PromoteRequest& request);

// What `resign` signs anew.
struct ResignRequest {
  std::string site;
  Invocation::Signing signing;
};

// Signs the manifest that `site` serves anew (a new expiry, other keys), archive included; the
// release it names stays the same, byte for byte in its value but for "expires".
Status resign(const ResignRequest& request);

// Where `keygen` puts the new key.
struct KeygenRequest {
  std::string keyFile;
};

// Makes a new signing key in the new file `keyFile` and prints its public key as one line.
Status keygen(const KeygenRequest& request);

// What `prune` keeps.
struct PruneRequest {
  std::string site;
  KeepRules keep;
  bool dryRun = false;
};

// Deletes the archived manifests of the releases that `keep` drops and every object that no kept
// release names; with `dryRun`, only says what would go.
Status prune(const PruneRequest& request);

// What `deploy` copies where.
struct DeployRequest {
  std::string site;
  std::string target;  // an rclone target ("remote:path" or a local path)
  bool dryRun = false;
};

// Copies `site` to the rclone target `target` in the order that keeps what the target serves whole
// at every moment: the objects it lacks (never rewriting one it has), then the archived manifests,
// then manifest.json.gz, then manifest.json, each step finished before the next. A failed step
// leaves the target's manifest as it was. With `dryRun`, lists what each step would copy, from the
// target's listing, and changes nothing there.
Status deploy(const DeployRequest& request);

// What `status` reports on.
struct StatusRequest {
  std::string site;
};

// Reports on `site` without changing it or taking its lock: the current release and its
// signature, each archived release with its age and prune's default verdict, the objects, and what
// players download to reach the current release. Refuses a folder that is no site.
Status status(const StatusRequest& request);

// What `verify` checks.
struct VerifyRequest {
  std::string baseUrl;  // the API base URL, as a launcher is given it
  // Release keys (P256:... texts): when there are any, the manifest must be signed by one of them
  // and not expired, as a launcher built with them requires.
  std::vector<std::string> keys;
  // Every file with a chunk index cut into chunks as it is fetched, and held against its index.
  bool deep = false;
};

// Fetches the manifest served at `request.baseUrl` as a launcher does, then every file of the
// release; fails naming each file that is not served with status 200, its size and its digest, or
// that comes content-coded, one a line; with keys, first refuses a manifest that a launcher built
// with them would refuse. The cache headers seen are reported against the
// recommended ones, as warnings.
Status verify(const VerifyRequest& request);

}  // namespace qm::publish
