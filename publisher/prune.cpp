// `prune`: delete what no player can still need. What is kept comes from releasesToKeep (the
// current release, the most recently published, the recently current); what goes is the archived
// manifest of every other release and every object that no kept release names.

#include <algorithm>
#include <map>
#include <set>

#include "base/text.h"
#include "platform/console.h"
#include "platform/gzip.h"
#include "publisher/commands.h"
#include "publisher/site.h"
#include "publisher/site_layout.h"

namespace qm::publish {
namespace {

constexpr std::string_view kArchiveSuffix = ".json";

struct Doomed {
  std::vector<std::string> objects;  // paths inside the site
  std::set<std::string> folders;     // their AA folders
  std::int64_t bytes = 0;
};

}  // namespace

Status prune(const std::string& siteRoot, const KeepRules& rules, bool dryRun) {
  auto site = Site::open(siteRoot, Site::IfMissing::refuse);
  if (!site) return std::unexpected(site.error());
  auto refuse = [&](Error e) {
    site->abandon();
    return fail(std::move(e));
  };

  // The release served: the version of the manifest's first value. While a switch was cut short,
  // manifest.json.gz may serve another release, which is kept as well.
  auto json = site->read(kManifestPath);
  if (!json) return refuse(json.error());
  if (!*json) return refuse(Error(site->path(kManifestPath) + " is missing: this is no site with a current release"));
  auto current = decodeManifestFile(**json);
  if (!current) return refuse(Error::wrap(site->path(kManifestPath) + ": not a manifest: ", current.error()));
  std::vector<manifest> served = {*current};
  auto gz = site->read(kCompressedManifestPath);
  if (!gz) return refuse(gz.error());
  if (*gz) {
    auto text = gunzip(**gz);
    auto decoded = text ? decodeManifestFile(*text) : Result<manifest>(std::unexpected(text.error()));
    if (!decoded)
      return refuse(Error::wrap(site->path(kCompressedManifestPath) + ": not a manifest: ", decoded.error()));
    served.push_back(std::move(*decoded));
  }
  auto history = site->history();
  if (!history) return refuse(history.error());

  std::vector<std::string> archived;
  fs::Listing releases = fs::listDirectory(site->path(kReleasesFolder));
  if (releases.error && fs::lstat(site->path(kReleasesFolder))) return refuse(*releases.error);
  for (const fs::DirEntry& e : releases.entries) {
    if (e.kind != fs::Kind::file || e.name.starts_with(kTempPrefix) || !e.name.ends_with(kArchiveSuffix)) continue;
    archived.push_back(e.name.substr(0, e.name.size() - kArchiveSuffix.size()));
  }

  std::map<std::string, std::string> keep = releasesToKeep(*history, current->Version, archived, rules, nowSeconds());
  if (served[0].Version != served.back().Version) keep.try_emplace(served.back().Version, "served as manifest.json.gz");

  // Every object a kept release names, or a served manifest does (it may have no archive).
  std::set<std::string, std::less<>> needed;
  for (const manifest& m : served)
    for (const manifestFile& f : m.Files) needed.insert(f.SHA256);
  std::vector<std::string> dropped;
  for (const std::string& version : archived) {
    if (!keep.contains(version)) {
      dropped.push_back(version);
      continue;
    }
    auto text = site->read(archivedManifestPath(version));
    if (!text) return refuse(text.error());
    if (!*text) continue;  // gone since the listing: nothing to keep
    auto release = decodeManifestFile(**text);
    if (!release)
      return refuse(Error::wrap(
          "cannot tell what release " + version + " needs: " + site->path(archivedManifestPath(version)) + ": ",
          release.error()));
    for (const manifestFile& f : release->Files) needed.insert(f.SHA256);
  }

  // Objects are the files named by a digest in the folder of their first two digits; anything else
  // in the objects folder is not the publisher's and stays.
  Doomed doomed;
  fs::Listing groups = fs::listDirectory(site->path(kObjectsFolder));
  if (groups.error && fs::lstat(site->path(kObjectsFolder))) return refuse(*groups.error);
  for (const fs::DirEntry& group : groups.entries) {
    if (group.kind != fs::Kind::directory || group.name.size() != 2) continue;
    std::string folder = std::string(kObjectsFolder) + "/" + group.name;
    fs::Listing objects = fs::listDirectory(site->path(folder));
    if (objects.error) return refuse(*objects.error);
    for (const fs::DirEntry& object : objects.entries) {
      if (object.kind != fs::Kind::file || !isDigest(object.name) || !object.name.starts_with(group.name)) continue;
      if (needed.contains(object.name)) continue;
      doomed.objects.push_back(folder + "/" + object.name);
      doomed.folders.insert(folder);
      doomed.bytes += object.size;
    }
  }

  std::string report = "Kept:\n";
  for (const auto& [version, why] : keep)
    if (std::find(archived.begin(), archived.end(), version) != archived.end() || version == current->Version)
      report.append("  ").append(version).append("  (").append(why).append(")\n");
  report += dropped.empty() ? "Dropped: none\n" : dryRun ? "Would drop:\n" : "Dropped:\n";
  for (const std::string& version : dropped) report += "  " + version + "\n";
  std::string objects = format("%zu object(s), %.1f MB", doomed.objects.size(), megabytes(doomed.bytes));
  if (dryRun) {
    console::out(report + "Would delete " + format("%zu archived manifest(s) and ", dropped.size()) + objects +
                 "; nothing deleted (--dry-run).\n");
    site->abandon();
    return {};
  }
  if (Status removed = site->removeLeftovers(); !removed) return removed;
  if (dropped.empty() && doomed.objects.empty()) {
    console::out(report + "Nothing to delete.\n");
    site->abandon();
    return {};
  }

  // Archived manifests first: a release is either whole or gone, never an archive that promote
  // would find without its objects.
  for (const std::string& version : dropped)
    if (Status gone = fs::removeFile(site->path(archivedManifestPath(version))); !gone) return gone;
  if (!dropped.empty()) {
    if (Status flushed = fs::flushDirectory(site->path(kReleasesFolder)); !flushed) return flushed;
  }
  for (const std::string& object : doomed.objects)
    if (Status gone = fs::removeFile(site->path(object)); !gone) return gone;
  std::vector<std::string> touched = {site->path(kObjectsFolder)};
  for (const std::string& folder : doomed.folders) {
    // A folder left empty goes too; one that still holds objects stays (the removal then fails).
    if (!fs::removeEmptyDirectory(site->path(folder))) touched.push_back(site->path(folder));
  }
  if (Status flushed = fs::flushAll(touched); !flushed) return flushed;
  console::out(report + "Deleted " + format("%zu archived manifest(s) and ", dropped.size()) + objects + ".\n");
  return {};
}

}  // namespace qm::publish
