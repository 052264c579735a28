#pragma once
// What `prune` deletes, decided from what it read of the site and nothing else: the releases kept
// (releasesToKeep, and whatever the site serves), the archived manifests and the objects that go,
// and the object folders that may then be empty.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "publisher/rules/history.h"
#include "publisher/rules/release_value.h"

namespace qm::publish {

// An archived release as prune found it.
struct ArchivedRelease {
  std::string version;
  // The objects its manifest names (manifest::objects): nullopt when the archive was gone by the
  // time it was read; an error, with the reason shown to the studio, when it could not be read or
  // decoded, or names no object of this site. Only a kept release's list is ever needed.
  Result<std::optional<std::vector<ObjectRef>>> objects = std::optional<std::vector<ObjectRef>>();
};

// An object of the site: a file named by a digest in the folder of its first two digits.
struct SiteObject {
  std::string folder;  // its folder, a path inside the site
  std::string digest;
  std::int64_t size = 0;
};

struct PrunePlan {
  std::map<std::string, std::string> kept;  // each kept release that is archived or served, and why
  std::vector<std::string> dropped;         // versions whose archived manifest goes, in the order found
  std::vector<SiteObject> objects;          // objects that no kept release names
  std::set<std::string> folders;            // their folders that hold no kept object: empty afterwards,
                                            // unless something not the publisher's is there too
  std::int64_t bytes = 0;                   // of those objects
};

// `served` holds the release of manifest.json first, then that of manifest.json.gz when there is
// one (while a switch was cut short it may be another, which is kept as well). Objects a served
// manifest names stay even when it has no archive. An error when a kept release's list of objects
// is an error: without it, nothing proves which objects it needs.
Result<PrunePlan> planPrune(const History& history, const std::vector<manifest>& served,
                            const std::vector<ArchivedRelease>& archived, const std::vector<SiteObject>& objects,
                            const KeepRules& rules, std::int64_t now);

}  // namespace qm::publish
