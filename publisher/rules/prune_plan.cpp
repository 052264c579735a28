/*
 * Marks what the kept releases need, then sweeps the remaining objects into the plan. The keep map
 * must hold both served releases before the archived ones are split, and the needed paths must be
 * complete before an object is judged. A failure on the way returns an error in place of the plan,
 * so a half-built list of deletions does not reach the caller.
 */
#include "publisher/rules/prune_plan.h"

#include <algorithm>

namespace qm::publish {

Result<PrunePlan> planPrune(const History& history, const std::vector<manifest>& served,
                            const std::vector<ArchivedRelease>& archived, const std::vector<SiteObject>& objects,
                            const KeepRules& rules, std::int64_t now) {
  std::vector<std::string> versions;
  versions.reserve(archived.size());
  for (const ArchivedRelease& a : archived) versions.push_back(a.version);
  const std::string current = served.empty() ? std::string() : served.front().Version;
  std::map<std::string, std::string> keep = releasesToKeep(history, current, versions, rules, now);
  if (served.size() > 1 && served.front().Version != served.back().Version)
    keep.try_emplace(served.back().Version, "served as manifest.json.gz");

  PrunePlan plan;
  for (const auto& [version, why] : keep)
    if (version == current || std::find(versions.begin(), versions.end(), version) != versions.end())
      plan.kept.emplace(version, why);

  // The paths of every object a kept release names.
  std::set<std::string, std::less<>> needed;
  auto need = [&](const std::vector<ObjectRef>& refs) {
    for (const ObjectRef& ref : refs) needed.insert(ref.path);
  };
  for (const manifest& v : served) {
    auto refs = releaseObjects(v);
    if (!refs) return failWrapped("cannot tell what the served release " + v.Version + " needs: ", refs.error());
    need(*refs);
  }
  for (const ArchivedRelease& a : archived) {
    // Tested before `objects` is looked at, so an unreadable archive stops the plan only when its
    // release is kept.
    if (!keep.contains(a.version)) {
      plan.dropped.push_back(a.version);
      continue;
    }
    if (!a.objects) return std::unexpected(a.objects.error());
    if (!*a.objects) continue;  // gone since the listing: nothing to keep
    need(**a.objects);
  }

  // Folders are settled after the whole pass: one may list an object that goes before an object
  // that stays, and must then not be reported as empty.
  std::set<std::string, std::less<>> holdingKept;
  for (const SiteObject& object : objects) {
    if (needed.contains(object.folder + "/" + object.digest)) {
      holdingKept.insert(object.folder);
      continue;
    }
    plan.objects.push_back(object);
    plan.bytes += object.size;
  }
  for (const SiteObject& object : plan.objects)
    if (!holdingKept.contains(object.folder)) plan.folders.insert(object.folder);
  return plan;
}

}  // namespace qm::publish
