#pragma once
// The memo of update costs, kept in the publisher's state folder (never served) so that a release
// does not decode every archived manifest again to price the updates from it. For each archived
// release, by the digest of its manifest file's bytes: what the costs need of it, and the cost of
// the update from it to each release it was priced against, under a key made of every input of that
// price. A memo that is missing, damaged or of another format reads as an empty one.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/manifest.h"
#include "publisher/rules/release_value.h"
#include "publisher/rules/site_layout.h"
#include "publisher/rules/update_cost.h"

namespace qm::publish {

inline constexpr std::string_view kCostMemoPath = ".quillmoth-publish/update-costs.json";

// A lookup of a chunk index as an update cost makes it: the index the lookup takes for a file of
// this size and digest.
struct IndexProbe {
  chunksRef ref;
  std::int64_t fileSize = 0;
  std::string fileSha256;
  bool operator==(const IndexProbe&) const = default;
};

// What the costs need of an archived release: a function of its manifest file's bytes alone. The
// model's part is read only when asked for: a release needs it only of an archive whose entries
// name chunk indexes, status of every archive.
struct ArchiveSummary {
  bool decodes = false;                       // the launcher's decoder reads it; if not, only the model's part holds
  std::string version;                        // as the launcher's decoder reads it
  bool indexed = false;                       // the decoder finds a chunk index in it
  bool modelRead = false;                     // the fields below hold what the model reads of it
  bool modelReads = false;                    // the publisher's model reads it
  std::optional<std::string> launcher;        // the launcher version the model finds
  std::vector<manifestFile> chunked;          // the model's files that name a chunk index
  std::optional<std::string> objectsProblem;  // why the model cannot tell the objects it names
  // The lookups of its indexes that a cost from it can make (by the decoder's entries): whether each
  // index is in the site whole is part of every price from it.
  std::vector<IndexProbe> probes;
  std::map<std::string, UpdateCost> costs;  // by the digest of costKeyText
};

// Each summary by the digest of its manifest file (64 lower-case hex digits).
using CostMemo = std::map<std::string, ArchiveSummary>;

// The summary of an archived release, from its decoding by the launcher's decoder (null: it does not
// read it) and by the model (null: not read). Its costs are empty.
ArchiveSummary summarize(const manifest* decoded, const Result<manifest>* model);

// The lookups of the indexes of `files` (entries with a chunk index, first by digest) that a cost
// makes for the entries of `release`, in their order, each once.
std::vector<IndexProbe> probesOf(const std::vector<manifestFile>& files, const manifest& release);

// What the digest of a target of prices is taken over: the memo's revision, the target's entries,
// and each lookup of its indexes (`probes`) with whether it finds the index whole (`found`).
std::string targetKeyText(const manifest& to, const std::vector<IndexProbe>& probes, const std::vector<bool>& found);

// What the key of a price is the digest of: the target's digest (of targetKeyText), and whether the
// source's indexes are used and which of its lookups find theirs (`fromFound`, in the order of its
// probes). The source itself is the summary the key is kept under.
std::string costKeyText(std::string_view targetDigest, bool fromIndexes, const std::vector<bool>& fromFound);

std::string encodeCostMemo(const CostMemo& memo);
// Whatever cannot be read as a memo of this format is an empty memo.
CostMemo decodeCostMemo(std::string_view text);

}  // namespace qm::publish
