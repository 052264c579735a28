#pragma once
// What a release costs the players: the files and bytes a launcher downloads to go from one
// release to the next, by the launcher's own selection and comparison by digest.

#include <cstddef>
#include <cstdint>

#include "core/manifest.h"

namespace qm::publish {

struct UpdateCost {
  std::size_t files = 0;
  std::int64_t bytes = 0;
};

// What a player whose install holds `from` (none: an empty install) downloads to reach `to`. A
// release the launcher cannot select from counts as nothing installed, or nothing to fetch.
UpdateCost updateCost(const manifest* from, const manifest& to);

}  // namespace qm::publish
