// What prune's plan is made from, read from a site: shared by prune and status.

#include "publisher/site_reading.h"

#include "platform/gzip.h"
#include "publisher/rules/site_layout.h"

namespace qm::publish {

// The releases the site serves: manifest.json's, then manifest.json.gz's when there is one.
Result<std::vector<manifest>> servedReleases(const Site& site) {
  auto current = site.currentValue();
  if (!current) return std::unexpected(current.error());
  if (!*current) return fail(site.path(kManifestPath) + " is missing: this is no site with a current release");
  std::vector<manifest> served = {std::move(**current)};
  auto gz = site.read(kCompressedManifestPath);
  if (!gz) return std::unexpected(gz.error());
  if (*gz) {
    auto text = gunzip(**gz);
    auto decoded = text ? readRelease(*text) : Result<manifest>(std::unexpected(text.error()));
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
      auto decoded = readRelease(**text);
      auto objects =
          decoded ? releaseObjects(*decoded) : Result<std::vector<ObjectRef>>(std::unexpected(decoded.error()));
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

}  // namespace qm::publish
