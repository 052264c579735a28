#include "publisher/cost_memo.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "platform/sha256.h"

namespace qm::publish {
namespace {

constexpr std::size_t kReaders = 4;

std::string digestOf(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hexDigest();
}

std::vector<bool> foundBy(const std::vector<IndexProbe>& probes, ChunkIndexes& indexes) {
  std::vector<bool> found;
  found.reserve(probes.size());
  for (const IndexProbe& p : probes) found.push_back(indexes.get(p.ref, p.fileSize, p.fileSha256) != nullptr);
  return found;
}

// The memo's file: its JSON, then a line of the digest of that JSON, so that a memo damaged on the
// disk, even into other valid JSON, reads as none.
std::string sealed(const std::string& body) { return body + digestOf(body) + "\n"; }

std::string_view unsealed(std::string_view file) {
  constexpr std::size_t kLine = 64 + 1;
  if (file.size() < kLine || file.back() != '\n') return {};
  std::string_view body = file.substr(0, file.size() - kLine);
  return digestOf(body) == file.substr(body.size(), 64) ? body : std::string_view();
}

}  // namespace

UpdateCosts UpdateCosts::read(const Site& site, Need need) {
  UpdateCosts out;
  out.site_ = &site;
  if (auto text = site.read(kCostMemoPath); text && *text) {
    out.memo_ = decodeCostMemo(unsealed(**text));
    out.memoBytes_ = std::move(**text);
  }
  auto versions = site.versions();
  if (!versions) {
    out.listed_ = std::unexpected(versions.error());
    return out;
  }
  // Read and hashed on a few threads: with many releases kept, this is most of what is left.
  struct Read {
    Result<std::optional<std::string>> text = std::optional<std::string>();
    std::string digest;
  };
  std::vector<Read> reads(versions->size());
  std::atomic<std::size_t> next = 0;
  auto work = [&] {
    for (std::size_t i = next++; i < reads.size(); i = next++) {
      reads[i].text = site.read(archivedManifestPath((*versions)[i]));
      if (reads[i].text && *reads[i].text) reads[i].digest = digestOf(**reads[i].text);
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < std::min<std::size_t>(kReaders, reads.size()); ++t) helpers.emplace_back(work);
    work();
  }
  std::vector<ArchivedRelease> listed;
  for (std::size_t i = 0; i < reads.size(); ++i) {
    const std::string& v = (*versions)[i];
    const std::string relative = archivedManifestPath(v);
    auto& text = reads[i].text;
    if (!text) {
      listed.push_back({v, std::unexpected(text.error())});
      continue;
    }
    if (!*text) {
      listed.push_back({v});  // gone since the listing
      continue;
    }
    std::string& digest = reads[i].digest;
    auto known = out.memo_.find(digest);
    auto needsModel = [&](const ArchiveSummary& s) { return need == Need::everything || (s.decodes && s.indexed); };
    if (known == out.memo_.end() || (needsModel(known->second) && !known->second.modelRead)) {
      // One reading of the archive: the publisher's, of which the launcher's records are a part; the
      // launcher's own reader only where the publisher's refuses it (a value the publisher never wrote).
      // The archive of the current release holds the bytes the site read when it was opened.
      auto currentValue = site.currentFile() == **text ? site.currentValue() : Result<std::optional<manifest>>();
      Result<manifest> model =
          currentValue && *currentValue ? Result<manifest>(std::move(**currentValue)) : readRelease(**text);
      Result<manifest> decoded =
          model ? Result<manifest>(launcherReading(*model, ManifestTimes::unknown)) : decodeManifestFile(**text);
      std::shared_ptr<const manifest> shared =
          decoded ? std::make_shared<const manifest>(std::move(*decoded)) : std::shared_ptr<const manifest>();
      ArchiveSummary summary = summarize(shared.get(), &model);
      if (known != out.memo_.end()) {
        summary.costs = std::move(known->second.costs);
        known->second = std::move(summary);
      } else {
        out.memo_.emplace(digest, std::move(summary));
      }
      if (shared) out.decoded_.emplace(digest, std::move(shared));
    }
    const ArchiveSummary& summary = out.memo_.at(digest);
    // As site_reading's archivedReleases has it, but for the list itself (see listed()).
    if (need == Need::everything) {
      if (summary.objectsProblem)
        listed.push_back({v, fail("cannot tell what release " + v + " needs: " + site.path(relative) + ": " +
                                  *summary.objectsProblem)});
      else
        listed.push_back({v, std::optional(std::vector<ObjectRef>())});
    }
    out.summarized_.push_back(digest);
    if (summary.decodes) out.archived_.push_back({v, std::move(digest)});
  }
  out.listed_ = std::move(listed);
  return out;
}

const UpdateCosts::Source* UpdateCosts::find(std::string_view version) const {
  auto at = std::find_if(archived_.begin(), archived_.end(), [&](const Source& s) { return s.version == version; });
  return at == archived_.end() ? nullptr : &*at;
}

UpdateCosts::Target UpdateCosts::target(const manifest& release, const std::vector<manifestFile>& files,
                                        ChunkIndexes& indexes) const {
  Target out;
  out.release = &release;
  out.lookup = indexes.lookup(files);
  out.probes = probesOf(files, release);
  out.found = foundBy(out.probes, indexes);
  out.digest = digestOf(targetKeyText(release, out.probes, out.found));
  return out;
}

UpdateCost UpdateCosts::cost(const Source& from, const Target& to, bool fromIndexes, ChunkIndexes& indexes) {
  ArchiveSummary& summary = memo_.at(from.digest);
  std::vector<bool> fromFound = fromIndexes ? foundBy(summary.probes, indexes) : std::vector<bool>();
  std::string key = digestOf(costKeyText(to.digest, fromIndexes, fromFound));
  if (auto known = summary.costs.find(key); known != summary.costs.end()) {
    priced_.emplace(from.digest, key);
    return known->second;
  }
  // Decoded again unless this run read it first: the file changed since it was read is priced as it
  // is now, and not kept.
  const manifest* decoded = nullptr;
  std::optional<manifest> again;
  bool same = true;
  if (auto known = decoded_.find(from.digest); known != decoded_.end()) {
    decoded = known->second.get();
  } else if (auto text = site_->read(archivedManifestPath(from.version)); text && *text) {
    same = digestOf(**text) == from.digest;
    if (auto read = decodeManifestFile(**text)) again = std::move(*read);
    if (again) decoded = &*again;
  }
  if (decoded == nullptr) return updateCost(nullptr, *to.release);
  std::vector<manifestFile> fromFiles;
  if (fromIndexes) fromFiles = summary.chunked;
  UpdateCost cost = updateCost(decoded, *to.release, indexes.lookup(fromFiles), to.lookup);
  if (same) {
    priced_.emplace(from.digest, key);
    summary.costs.emplace(std::move(key), cost);
  }
  return cost;
}

void UpdateCosts::save(const Site& site) {
  CostMemo kept;
  // Of the prices, those of this run: the next one asks for the same when it publishes the same
  // files again, and status for those to the release this run made current. Older ones would only
  // pile up, a price per release and archive.
  for (const std::string& digest : summarized_) {
    ArchiveSummary summary = memo_.at(digest);
    std::erase_if(summary.costs, [&](const auto& c) { return !priced_.contains({digest, c.first}); });
    kept.emplace(digest, std::move(summary));
  }
  if (kept.empty() && !memoBytes_) return;  // a site's first release: nothing to remember yet
  std::string bytes = sealed(encodeCostMemo(kept));
  if (memoBytes_ == bytes) return;
  (void)writeAtomically(site.path(kCostMemoPath), bytes);
}

}  // namespace qm::publish
