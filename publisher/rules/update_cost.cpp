#include "publisher/rules/update_cost.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "core/delta_plan.h"

namespace qm::publish {
namespace {

// The index `lookup` gives for `f`, when it describes that very file.
std::optional<KnownIndex> indexOf(const IndexLookup& lookup, const manifestFile& f) {
  if (!lookup) return std::nullopt;
  std::optional<KnownIndex> known = lookup(f);
  if (!known || known->index == nullptr) return std::nullopt;
  std::array<std::uint8_t, 32> digest{};
  if (!chunking::digestFromHex(f.SHA256, digest)) return std::nullopt;
  if (known->index->fileSize != static_cast<std::uint64_t>(f.Size) || known->index->fileSha256 != digest)
    return std::nullopt;
  return known;
}

}  // namespace

UpdateCost updateCost(const manifest* from, const manifest& to, const IndexLookup& fromIndexes,
                      const IndexLookup& toIndexes) {
  // The launcher's selection (forThisPlatform), applied in place: a release of 10,000 files is
  // priced without copying its entries twice. A release that selects nothing adds nothing here,
  // as forThisPlatform's refusal would.
  auto selected = [](const manifestFile& f) { return meantForWindows(f.Name) && isPlainFileName(localName(f.Name)); };
  // What the install holds: each local name with the entry that was installed last.
  std::unordered_map<std::string_view, const manifestFile*> installed;
  if (from != nullptr) {
    for (const manifestFile& f : from->Files)
      if (selected(f)) installed[localName(f.Name)] = &f;
  }
  // Like the launcher's change list: every entry is compared with the install as it was before the
  // update, so the sizes add up as its "Downloading" line does.
  std::vector<const manifestFile*> changes;
  for (const manifestFile& f : to.Files) {
    if (!selected(f)) continue;
    auto it = installed.find(localName(f.Name));
    if (it != installed.end() && it->second->SHA256 == f.SHA256) continue;
    changes.push_back(&f);
  }
  UpdateCost cost;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const manifestFile& f = *changes[i];
    cost.files += 1;
    cost.bytes += f.Size;
    std::optional<KnownIndex> target = installed.empty() ? std::nullopt : indexOf(toIndexes, f);
    if (!target) {
      cost.rangedBytes += f.Size;
      continue;
    }
    // The launcher's sources: the old files at the names of this change and the ones after it, its
    // own name first; each read until every chunk has a place.
    std::vector<const manifestFile*> sources;
    auto addSource = [&](std::string_view name) {
      auto it = installed.find(name);
      if (it != installed.end() && std::find(sources.begin(), sources.end(), it->second) == sources.end())
        sources.push_back(it->second);
    };
    addSource(localName(f.Name));
    for (std::size_t j = i + 1; j < changes.size(); ++j) addSource(localName(changes[j]->Name));
    chunking::ChunkFinder finder(*target->index);
    std::optional<KnownIndex> ownOld;
    for (std::size_t s = 0; s < sources.size() && !finder.complete(); ++s) {
      std::optional<KnownIndex> source = indexOf(fromIndexes, *sources[s]);
      if (!source) continue;
      if (s == 0 && localName(sources[0]->Name) == localName(f.Name)) ownOld = source;
      std::int64_t offset = 0;
      for (const chunking::Chunk& c : source->index->chunks) {
        finder.offer(c.id, c.length, {s, offset});
        offset += c.length;
        if (finder.complete()) break;
      }
    }
    const std::vector<chunking::Chunk>& chunks = target->index->chunks;
    std::int64_t changedBytes = 0;
    std::size_t changedChunks = 0;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      if (finder.found()[k]) continue;
      changedBytes += chunks[k].length;
      ++changedChunks;
    }
    chunking::Plan plan = chunking::planBuild(*target->index, finder.found());
    std::int64_t fetched = plan.wholeFile ? f.Size : plan.fetchBytes;
    if (plan.wholeFile) {
      cost.rangedBytes += f.Size;
    } else {
      cost.rangedFiles += 1;
      cost.reusedBytes += plan.reusedBytes;
      cost.rangedBytes += plan.fetchBytes + target->size;
    }
    // Only where the install had something to offer: a file no old index describes tells nothing.
    bool offered = std::any_of(sources.begin(), sources.end(),
                               [&](const manifestFile* s) { return indexOf(fromIndexes, *s).has_value(); });
    if (!offered) continue;
    ScatterWarning warning{
        ScatterWarning::Kind::scattered, f.Name, changedBytes, fetched, chunks.size(), changedChunks, 0, f.Size};
    if (ownOld) {
      std::int64_t oldSize = static_cast<std::int64_t>(ownOld->index->fileSize);
      std::int64_t grew = f.Size > oldSize ? f.Size - oldSize : oldSize - f.Size;
      bool barely = grew * 100 <= oldSize * kBarelyChangedSizePercent;
      bool most = changedChunks * 100 > chunks.size() * static_cast<std::size_t>(kReshuffledChunksPercent);
      if (barely && most) {
        warning.kind = ScatterWarning::Kind::reshuffled;
        warning.oldSize = oldSize;
        cost.warnings.push_back(std::move(warning));
        continue;
      }
    }
    if (fetched > 2 * changedBytes) cost.warnings.push_back(std::move(warning));
  }
  return cost;
}

}  // namespace qm::publish
