#pragma once
// Updating one changed file from what the install already holds: its chunk index is fetched, the
// local files that are about to change are cut into chunks, and the new file is written in order
// from copies of local chunks and byte ranges of its object. The whole-file SHA-256 of the manifest
// stays the judge; any doubt on the way (an index or a range that is not what was asked for, a
// chunk that differs from its index, a wrong final digest) ends in the whole-file download, once.

#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"
#include "core/manifest.h"
#include "core/progress.h"
#include "launcher/rules/body_limit.h"
#include "platform/http.h"

namespace qm {

// The update's one HTTP session for indexes and ranges, opened when first needed: an update whose
// entries name no chunk index never opens one.
class RangeSession {
 public:
  Result<http::Session*> get();

 private:
  std::unique_ptr<http::Session> session_;
};

// Updates `changes.front()` in `installDir`: from its chunk index when the entry names one, else
// (and on every doubt) by download(). The sources of local chunks are the regular files directly in
// the install directory under the local names of `changes` (the entries that differ and are not
// yet replaced in this run), the file's own old copy first: never a link, the signing record or a
// download's temporary file. Every body is held to the file's size as `sizes` says (download()).
Status updateFile(RangeSession& session, std::string_view apiBase, std::span<const manifestFile> changes,
                  std::string_view installDir, SizeRule sizes, const progress::Sink& report);

}  // namespace qm
