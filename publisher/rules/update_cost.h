#pragma once
// What a release costs the players: the files and bytes a launcher downloads to go from one
// release to the next, by the launcher's own selection and comparison by digest, whole and with the
// byte ranges that chunk indexes allow (core/delta_plan.h, by the launcher's own choice of sources).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/chunk_index.h"
#include "core/manifest.h"

namespace qm::publish {

// A release file's chunk index, as the cost reads it.
struct KnownIndex {
  const chunking::ChunkIndex* index = nullptr;
  std::int64_t size = 0;  // the index object's bytes, which a launcher fetches first
};

// The index a release names for one of its entries; nullopt when it names none, or one that cannot
// be read. An index whose file size or digest is not the entry's counts as none.
using IndexLookup = std::function<std::optional<KnownIndex>(const manifestFile&)>;

// A file whose update costs far more than what changed in it.
struct ScatterWarning {
  enum class Kind {
    scattered,  // the ranges fetched (gaps merged, or the whole file) are more than twice the changed chunks
    reshuffled  // most chunks differ while the size barely changed: an export that is not deterministic
  };
  Kind kind = Kind::scattered;
  std::string name;
  std::int64_t changedBytes = 0;  // the bytes of the chunks no source holds
  std::int64_t fetchedBytes = 0;  // what is fetched for the file (ranges or the whole file), index left out
  std::size_t chunks = 0;
  std::size_t changedChunks = 0;
  std::int64_t oldSize = 0;  // the size of the old file of the same name (reshuffled)
  std::int64_t newSize = 0;
};

struct UpdateCost {
  std::size_t files = 0;
  std::int64_t bytes = 0;        // whole files, as launchers without ranges fetch them
  std::int64_t rangedBytes = 0;  // with ranges: their bytes and the indexes, whole files for the rest
  std::size_t rangedFiles = 0;   // files built from ranges and the install
  std::int64_t reusedBytes = 0;  // copied from the install by those
  std::vector<ScatterWarning> warnings;
};

// What a player whose install holds `from` (none: an empty install) downloads to reach `to`. A
// release the launcher cannot select from counts as nothing installed, or nothing to fetch. With
// lookups, each changed file with an index of `toIndexes` is planned as a launcher plans it: its
// sources are the old files (their chunks from `fromIndexes`) of the changes from it to the end of
// the change list, the old file of its own name first; a source without an index gives nothing.
// Its figures are kept in the site's memo of costs (publisher/rules/cost_memo.h): a change to what
// it counts (here, or in the launcher's selection and plan it follows) raises that memo's revision,
// or sites would go on showing the figures of the old rules.
UpdateCost updateCost(const manifest* from, const manifest& to, const IndexLookup& fromIndexes = {},
                      const IndexLookup& toIndexes = {});

// Below these a file is not warned about: the share of its chunks that differ for a reshuffle
// (percent), the change of size that counts as barely changed (percent of the old size).
inline constexpr std::int64_t kReshuffledChunksPercent = 50;
inline constexpr std::int64_t kBarelyChangedSizePercent = 5;

}  // namespace qm::publish
