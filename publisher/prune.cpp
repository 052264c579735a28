// `prune`: delete what no player can still need. What is kept and what goes is planPrune's
// (publisher/rules/prune_plan.h), on what site_reading.h reads; this carries the plan out.

#include <set>

#include "base/text.h"
#include "publisher/commands.h"
#include "publisher/report.h"
#include "publisher/rules/prune_plan.h"
#include "publisher/rules/release_value.h"
#include "publisher/rules/site_layout.h"
#include "publisher/site.h"
#include "publisher/site_reading.h"

namespace qm::publish {
namespace {

Status pruneWatched(const std::string& siteRoot, const KeepRules& rules, bool dryRun, StopNote& note) {
  auto site = Site::open(siteRoot, Site::IfMissing::refuse);
  if (!site) return std::unexpected(site.error());
  note.served = site->servedNote();
  if (Status going = stopIfAsked(); !going) return going;
  auto served = servedReleases(*site);
  if (!served) return std::unexpected(served.error());
  auto history = site->history();
  if (!history) return std::unexpected(history.error());
  auto archived = archivedReleases(*site);
  if (!archived) return std::unexpected(archived.error());
  auto objects = siteObjects(*site);
  if (!objects) return std::unexpected(objects.error());
  auto plan = planPrune(*history, *served, *archived, *objects, rules, nowSeconds());
  if (!plan) return std::unexpected(plan.error());

  PruneReport gathered{
      dryRun, {plan->kept.begin(), plan->kept.end()}, plan->dropped, plan->objects.size(), plan->bytes};
  std::string report = "Kept:\n";
  for (const auto& [version, why] : plan->kept)
    report.append("  ").append(version).append("  (").append(why).append(")\n");
  report += plan->dropped.empty() ? "Dropped: none\n" : dryRun ? "Would drop:\n" : "Dropped:\n";
  for (const std::string& version : plan->dropped) report += "  " + version + "\n";
  std::string summary = format("%zu archived manifest(s) and %zu object(s), %.1f MB", plan->dropped.size(),
                               plan->objects.size(), megabytes(plan->bytes));
  report::put(gathered);
  if (dryRun) {
    report::say(report + "Would delete " + summary + "; nothing deleted (--dry-run).\n");
    return {};
  }
  if (Status going = stopIfAsked(); !going) return going;
  if (Status removed = site->removeLeftovers(); !removed) return removed;
  if (plan->dropped.empty() && plan->objects.empty()) {
    report::say(report + "Nothing to delete.\n");
    return {};
  }
  site->commit();

  // Archived manifests first: a release is either whole or gone, never an archive that promote
  // would find without its objects. A request to stop is heeded between two deletions: what is gone
  // by then is no kept release's, and a later prune deletes the rest.
  std::size_t manifestsGone = 0, objectsGone = 0;
  std::int64_t bytesGone = 0;
  auto stopped = [&]() -> Status {
    if (Status going = stopIfAsked(); going) return going;
    // The document tells what went, as the line does.
    report::put(PruneReport{dryRun,
                            gathered.kept,
                            {plan->dropped.begin(), plan->dropped.begin() + static_cast<std::ptrdiff_t>(manifestsGone)},
                            objectsGone,
                            bytesGone});
    note.more = format("%zu of %zu archived manifest(s) and %zu of %zu object(s) deleted; prune again for the rest",
                       manifestsGone, plan->dropped.size(), objectsGone, plan->objects.size());
    return fail(interruptedError());
  };
  Status kept;
  for (const std::string& version : plan->dropped) {
    if (kept = stopped(); !kept) break;
    if (Status gone = fs::removeFile(site->path(archivedManifestPath(version))); !gone) return gone;
    ++manifestsGone;
  }
  if (manifestsGone > 0) {
    if (Status flushed = fs::flushDirectory(site->path(kReleasesFolder)); !flushed) return flushed;
  }
  std::set<std::string> touched;
  for (const SiteObject& object : plan->objects) {
    if (!kept) break;
    if (kept = stopped(); !kept) break;
    if (Status gone = fs::removeFile(site->path(object.folder + "/" + object.digest)); !gone) return gone;
    ++objectsGone;
    bytesGone += object.size;
    touched.insert(object.folder);
  }
  // A folder left empty goes too (a stopped run's as well: a later prune would find no object there
  // to plan it by); one that still holds something stays, and is flushed instead.
  std::vector<std::string> flush = {site->path(kObjectsFolder)};
  for (const std::string& folder : touched)
    if (!plan->folders.contains(folder) || !fs::removeEmptyDirectory(site->path(folder)))
      flush.push_back(site->path(folder));
  if (Status flushed = fs::flushAll(flush); !flushed) return flushed;
  if (!kept) return kept;
  report::say(report + "Deleted " + summary + ".\n");
  return {};
}

}  // namespace

Status prune(const PruneRequest& request) {
  return watchingStops(request.site,
                       [&](StopNote& note) { return pruneWatched(request.site, request.keep, request.dryRun, note); });
}

}  // namespace qm::publish
