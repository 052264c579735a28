#pragma once
// The update costs from a site's archived releases, priced through the memo in its state folder
// (publisher/rules/cost_memo.h): an archived manifest is decoded only when the memo lacks its
// summary or the price asked for. The memo is a cache: one that cannot be read is empty, and one
// that cannot be written is left as it was.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/manifest.h"
#include "publisher/chunk_indexes.h"
#include "publisher/rules/cost_memo.h"
#include "publisher/rules/prune_plan.h"
#include "publisher/rules/update_cost.h"
#include "publisher/site.h"

namespace qm::publish {

class UpdateCosts {
 public:
  // An archived release whose manifest the launcher's decoder reads.
  struct Source {
    std::string version;  // of its file's name (updates/releases/VERSION.json)
    std::string digest;   // of its file's bytes
  };

  // What a price is asked for: a release and the lookup of its indexes, with what the key of its
  // price holds of them.
  struct Target {
    const manifest* release = nullptr;
    IndexLookup lookup;
    std::vector<IndexProbe> probes;
    std::vector<bool> found;
    std::string digest;  // of targetKeyText
  };

  enum class Need {
    costs,      // what release prices with: the model's part only of archives that name indexes
    everything  // and the model's part of every archive, with listed(): what status shows
  };

  // The site's archived releases, by version, each summarised from the memo when it knows its
  // bytes (and what `need` asks of it); one that cannot be read or decoded is left out.
  static UpdateCosts read(const Site& site, Need need = Need::costs);

  const std::vector<Source>& archived() const { return archived_; }
  // With Need::everything: every archived release as prune's plan takes it (site_reading's
  // archivedReleases), except that a list of objects the model can tell is left empty: what status
  // asks of the plan (which releases prune would drop, and why it keeps the others) needs of it only
  // whether it can be told.
  const Result<std::vector<ArchivedRelease>>& listed() const { return listed_; }
  const ArchiveSummary& summary(const Source& source) const { return memo_.at(source.digest); }
  // The source of the release archived as `version`; null when it cannot be read or decoded.
  const Source* find(std::string_view version) const;

  // `release` (which must outlive the target) with the indexes its `files` name.
  Target target(const manifest& release, const std::vector<manifestFile>& files, ChunkIndexes& indexes) const;
  // What a player on `from` downloads to reach `to` (updateCost), with the indexes of the model's
  // files of `from` or none.
  UpdateCost cost(const Source& from, const Target& to, bool fromIndexes, ChunkIndexes& indexes);

  // Writes the memo (atomically) when it changed: the releases archived when it was read, with the
  // prices this run asked for. Never an error: a memo not written is only slower next time.
  void save(const Site& site);

 private:
  std::vector<Source> archived_;
  Result<std::vector<ArchivedRelease>> listed_;
  std::vector<std::string> summarized_;                   // the digest of each archive read
  std::set<std::pair<std::string, std::string>> priced_;  // (archive, key) of each price asked for
  CostMemo memo_;
  std::map<std::string, std::shared_ptr<const manifest>> decoded_;  // by digest: the archives this run summarised
  std::optional<std::string> memoBytes_;  // the memo as read, to write it back only when changed
  const Site* site_ = nullptr;
};

}  // namespace qm::publish
