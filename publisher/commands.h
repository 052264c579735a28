#pragma once
// The publisher's commands. Each writes its report to standard output (release, deploy and verify
// their progress too: publisher/progress_report.h) and returns what refused it or made it fail: one problem
// a line.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "publisher/rules/command_line.h"
#include "publisher/rules/history.h"

namespace qm::publish {

// Publishes the export folder `exportDir` as release `version` of `site` and makes it current,
// its manifest signed as `signing` asks. Everything is judged (the keys read too) before the site is
// changed; a refusal leaves it byte for byte as it was. With `dryRun`, the same judging and hashing,
// then the report and the costs, and nothing written anywhere (a missing site is not made). Each
// file of at least `indexMinSize` bytes gets a chunk index (none: no file does). The release names
// the launcher `launcher` chooses (else the export's launcher/quillmoth-launcher.exe), stored as an
// object like a file; one older than the current release's is refused unless allowed, one of the
// same version leaves the current release's as it is, and none keeps the current release's.
Status release(const std::string& exportDir, const std::string& site, const std::string& version,
               const Invocation::Signing& signing = {}, bool dryRun = false,
               std::optional<std::int64_t> indexMinSize = kDefaultIndexMinSize, const LauncherChoice& launcher = {});

// Makes the archived release `version` of `site` current again, once every object it names is
// there with its size; signed anew when `signing` names keys.
Status promote(const std::string& site, const std::string& version, const Invocation::Signing& signing = {});

// Signs the manifest that `site` serves anew (a new expiry, other keys), archive included; the
// release it names stays the same, byte for byte in its value but for "expires".
Status resign(const std::string& site, const Invocation::Signing& signing);

// Makes a new signing key in the new file `keyFile` and prints its public key as one line.
Status keygen(const std::string& keyFile);

// Deletes the archived manifests of the releases that `rules` drop and every object that no kept
// release names; with `dryRun`, only says what would go.
Status prune(const std::string& site, const KeepRules& rules, bool dryRun);

// Copies `site` to the rclone target `target` in the order that keeps what the target serves whole
// at every moment: the objects it lacks (never rewriting one it has), then the archived manifests,
// then manifest.json.gz, then manifest.json, each step finished before the next. A failed step
// leaves the target's manifest as it was. With `dryRun`, lists what each step would copy, from the
// target's listing, and changes nothing there.
Status deploy(const std::string& site, const std::string& target, bool dryRun = false);

// Reports on `site` without changing it or taking its lock: the current release and its
// signature, each archived release with its age and prune's default verdict, the objects, and what
// players download to reach the current release. Refuses a folder that is no site.
Status status(const std::string& site);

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
