#pragma once
// What prune's plan (publisher/rules/prune_plan.h) is made from, read from a site: the releases it
// serves, its archived releases with their objects, and its objects. Shared by prune and status.

#include <vector>

#include "base/error.h"
#include "publisher/rules/prune_plan.h"
#include "publisher/rules/release_value.h"
#include "publisher/site.h"

namespace qm::publish {

// The releases the site serves: manifest.json's, then manifest.json.gz's when there is one.
Result<std::vector<manifest>> servedReleases(const Site& site);

// Every archived release, with the objects its manifest names.
Result<std::vector<ArchivedRelease>> archivedReleases(const Site& site);

// Objects are the files named by a digest in the folder of their first two digits; anything else
// in the objects folder is not the publisher's and stays.
Result<std::vector<SiteObject>> siteObjects(const Site& site);

}  // namespace qm::publish
