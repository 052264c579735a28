// `promote`: make an archived release current again (a rollback), once the site is known to hold
// every object it names. With keys it is always signed anew, so that it carries a newer signing time
// than the release it replaces (launchers with keys refuse an older one); without, it is served as
// archived, which a site serving a signed manifest refuses.

#include "publisher/commands.h"
#include "publisher/report.h"
#include "publisher/rules/export_rules.h"
#include "publisher/rules/release_value.h"
#include "publisher/rules/site_layout.h"
#include "publisher/signer.h"
#include "publisher/site.h"

namespace qm::publish {
namespace {

Status promoteWatched(const std::string& siteRoot, const std::string& version, const Invocation::Signing& signing,
                      ServedNote& servedThen) {
  if (std::vector<std::string> problems = versionProblems(version); !problems.empty())
    return fail(problemList(problems));
  auto signer = Signer::load(signing);
  if (!signer) return std::unexpected(signer.error());
  auto site = Site::open(siteRoot, Site::IfMissing::refuse);
  if (!site) return std::unexpected(site.error());
  servedThen = site->servedNote();
  if (Status going = stopIfAsked(); !going) return going;
  std::string archivePath = archivedManifestPath(version);
  auto archived = site->read(archivePath);
  if (!archived) return std::unexpected(archived.error());
  if (!*archived) return fail("no release " + version + " in this site (" + archivePath + " is missing)");
  auto value = readRelease(**archived);
  if (!value) return failWrapped(site->path(archivePath) + ": not a manifest: ", value.error());
  if (auto missing = site->missingObjects(*value); !missing.empty()) {
    missing.insert(missing.begin(),
                   "release " + version + " cannot be made current: the site lacks some of its objects");
    return fail(problemList(missing));
  }
  auto history = site->history();
  if (!history) return std::unexpected(history.error());
  auto serving = site->serves(**archived);
  if (!serving) return std::unexpected(serving.error());
  if (*serving) {
    if (Status removed = site->removeLeftovers(); !removed) return removed;
    const std::int64_t now = nowSeconds();
    report::put(PromoteReport{.version = version,
                              .changed = false,
                              .was = std::nullopt,
                              .signature = std::nullopt,
                              .expired = expiredOn(**archived, now)});
    report::say("Release " + version + " is already current: nothing changed.\n" + expiryNote(**archived, now));
    return {};
  }

  std::string bytes = **archived;
  if (*signer) {
    auto record = readSigningState(*site);
    if (!record) return std::unexpected(record.error());
    if (Status met = (*signer)->meet(site->currentFile()); !met) return met;
    if (Status vouched = vouchedFor(**archived, version, (*signer)->trusted(), *record, kUnvouchedRemedy); !vouched)
      return vouched;
    if (Status settled = (*signer)->settle(*record, &*value); !settled) return settled;
    // Signed anew even when every key has signed it already: the new signing time is what lets
    // launchers that installed a later release take this one.
    auto made = (*signer)->sign(std::move(*value));
    if (!made) return std::unexpected(made.error());
    bytes = std::move(made->file);
  } else if (site->currentFile() && carriesSignatures(*site->currentFile())) {
    return fail(signedSiteRollbackMessage(version));
  }
  // The last point a request to stop is heeded at: from the first write on, the run finishes.
  if (Status going = stopIfAsked(); !going) return going;
  if (Status removed = site->removeLeftovers(); !removed) return removed;
  site->commit();

  // A site whose manifest.json is unreadable may still be rolled back: only the note goes.
  PromoteReport gathered{
      .version = version, .changed = true, .was = std::nullopt, .signature = std::nullopt, .expired = std::nullopt};
  if (const auto& before = site->current(); before && *before) gathered.was = (*before)->Version;
  if (*signer) {
    gathered.signature = (*signer)->report();
    // The archive holds the new file too, so that both keep carrying the same bytes.
    if (Status kept = keepRecord(*site, bytes, version, (*signer)->time(), *signer); !kept) return kept;
    if (Status archivedAgain = writeAtomically(site->path(archivePath), bytes); !archivedAgain) return archivedAgain;
  }
  if (auto served = site->serve(bytes); !served) return std::unexpected(served.error());
  if (Status recorded = site->record({{HistoryEvent::Kind::current, version, nowSeconds()}}); !recorded)
    return recorded;
  const std::int64_t now = nowSeconds();
  gathered.expired = expiredOn(bytes, now);
  report::put(gathered);
  report::say("Release " + version + " is current now" + (gathered.was ? " (it was " + *gathered.was + ")" : "") +
              ".\n" + (*signer ? "  " + (*signer)->summary() + "\n" : "") + expiryNote(bytes, now));
  return {};
}

}  // namespace

Status promote(const PromoteRequest& request) {
  return watchingStops(request.site, [&](StopNote& note) {
    return promoteWatched(request.site, request.version, request.signing, note.served);
  });
}

}  // namespace qm::publish
