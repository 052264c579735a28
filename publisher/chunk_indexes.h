#pragma once
// The chunk indexes a site's releases name, read from its objects (or built by the run that is
// writing them), each read once however many releases name it, for the costs that release and
// status report.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chunk_index.h"
#include "publisher/objects.h"
#include "publisher/rules/site_layout.h"
#include "publisher/rules/update_cost.h"
#include "publisher/site.h"

namespace qm::publish {

// Each index checked against the file it describes: one the site lacks whole, or one that fails its
// digest, its parse or its header, counts as none.
class ChunkIndexes {
 public:
  // `writer`, when given, holds indexes this run built and has not put in place yet.
  ChunkIndexes(const Site& site, const ObjectWriter* writer) : site_(site), writer_(writer) {}

  // The index `ref` names for a file of `fileSize` bytes and digest `fileSha256`; null when none.
  const chunking::ChunkIndex* get(const chunksRef& ref, std::int64_t fileSize, std::string_view fileSha256);

  // The index an entry of `files` names, looked up by the file's digest. Lives no longer than this.
  IndexLookup lookup(const std::vector<manifestFile>& files);

 private:
  std::optional<chunking::ChunkIndex> load(const chunksRef& ref, std::int64_t fileSize, std::string_view fileSha256);

  const Site& site_;
  const ObjectWriter* writer_;
  std::map<std::string, std::optional<chunking::ChunkIndex>, std::less<>> cache_;
};

}  // namespace qm::publish
