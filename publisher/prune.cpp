// `prune`: delete what no player can still need. What is kept and what goes is planPrune's
// (publisher/rules/prune_plan.h); this reads the site for it and carries the plan out.

#include <set>

#include "base/text.h"
#include "platform/console.h"
#include "platform/gzip.h"
#include "publisher/commands.h"
#include "publisher/rules/prune_plan.h"
#include "publisher/rules/release_value.h"
#include "publisher/rules/site_layout.h"
#include "publisher/site.h"

namespace qm::publish {
namespace {

// The releases the site serves: manifest.json's, then manifest.json.gz's when there is one.
Result<std::vector<ReleaseValue>> servedReleases(const Site& site) {
  auto current = site.currentValue();
  if (!current) return std::unexpected(current.error());
  if (!*current) return fail(site.path(kManifestPath) + " is missing: this is no site with a current release");
  std::vector<ReleaseValue> served = {std::move(**current)};
  auto gz = site.read(kCompressedManifestPath);
  if (!gz) return std::unexpected(gz.error());
  if (*gz) {
    auto text = gunzip(**gz);
    auto decoded = text ? ReleaseValue::parse(*text) : Result<ReleaseValue>(std::unexpected(text.error()));
    if (!decoded) return failWrapped(site.path(kCompressedManifestPath) + ": not a manifest: ", decoded.error());
    served.push_back(std::move(*decoded));
  }
  return served;
}

// Every archived release, with the objects its manifest names.
Result<std::vector<ArchivedRelease>> archivedReleases(const Site& site) {
  std::vector<ArchivedRelease> archived;
  auto versions = site.versions();
  if (!versions) return std::unexpected(versions.error());
  for (std::string& version : *versions) {
    ArchivedRelease release{std::move(version)};
    const std::string relative = archivedManifestPath(release.version);
    if (auto text = site.read(relative); !text) {
      release.objects = std::unexpected(text.error());
    } else if (*text) {
      auto decoded = ReleaseValue::parse(**text);
      auto objects = decoded ? decoded->objects() : Result<std::vector<ObjectRef>>(std::unexpected(decoded.error()));
      if (objects)
        release.objects = std::optional(std::move(*objects));
      else
        release.objects = failWrapped(
            "cannot tell what release " + release.version + " needs: " + site.path(relative) + ": ", objects.error());
    }
    archived.push_back(std::move(release));
  }
  return archived;
}

// Objects are the files named by a digest in the folder of their first two digits; anything else
// in the objects folder is not the publisher's and stays.
Result<std::vector<SiteObject>> siteObjects(const Site& site) {
  std::vector<SiteObject> found;
  fs::Listing groups = fs::listDirectory(site.path(kObjectsFolder));
  if (groups.error && fs::lstat(site.path(kObjectsFolder))) return std::unexpected(*groups.error);
  for (const fs::DirEntry& group : groups.entries) {
    if (group.kind != fs::Kind::directory || group.name.size() != 2) continue;
    std::string folder = std::string(kObjectsFolder) + "/" + group.name;
    fs::Listing objects = fs::listDirectory(site.path(folder));
    if (objects.error) return std::unexpected(*objects.error);
    for (const fs::DirEntry& object : objects.entries) {
      if (object.kind != fs::Kind::file || !isDigest(object.name) || !object.name.starts_with(group.name)) continue;
      found.push_back({folder, object.name, object.size});
    }
  }
  return found;
}

}  // namespace

Status prune(const std::string& siteRoot, const KeepRules& rules, bool dryRun) {
  auto site = Site::open(siteRoot, Site::IfMissing::refuse);
  if (!site) return std::unexpected(site.error());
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

  std::string report = "Kept:\n";
  for (const auto& [version, why] : plan->kept)
    report.append("  ").append(version).append("  (").append(why).append(")\n");
  report += plan->dropped.empty() ? "Dropped: none\n" : dryRun ? "Would drop:\n" : "Dropped:\n";
  for (const std::string& version : plan->dropped) report += "  " + version + "\n";
  std::string summary = format("%zu archived manifest(s) and %zu object(s), %.1f MB", plan->dropped.size(),
                               plan->objects.size(), megabytes(plan->bytes));
  if (dryRun) {
    console::out(report + "Would delete " + summary + "; nothing deleted (--dry-run).\n");
    return {};
  }
  if (Status removed = site->removeLeftovers(); !removed) return removed;
  if (plan->dropped.empty() && plan->objects.empty()) {
    console::out(report + "Nothing to delete.\n");
    return {};
  }
  site->commit();

  // Archived manifests first: a release is either whole or gone, never an archive that promote
  // would find without its objects.
  for (const std::string& version : plan->dropped)
    if (Status gone = fs::removeFile(site->path(archivedManifestPath(version))); !gone) return gone;
  if (!plan->dropped.empty()) {
    if (Status flushed = fs::flushDirectory(site->path(kReleasesFolder)); !flushed) return flushed;
  }
  std::set<std::string> touched;
  for (const SiteObject& object : plan->objects) {
    if (Status gone = fs::removeFile(site->path(object.folder + "/" + object.digest)); !gone) return gone;
    touched.insert(object.folder);
  }
  // A folder left empty goes too; one that still holds something stays, and is flushed instead.
  std::vector<std::string> flush = {site->path(kObjectsFolder)};
  for (const std::string& folder : touched)
    if (!plan->folders.contains(folder) || !fs::removeEmptyDirectory(site->path(folder)))
      flush.push_back(site->path(folder));
  if (Status flushed = fs::flushAll(flush); !flushed) return flushed;
  console::out(report + "Deleted " + summary + ".\n");
  return {};
}

}  // namespace qm::publish
