#pragma once
// Fetching the release manifest from the update server.

#include <string_view>

#include "base/error.h"
#include "core/manifest.h"

namespace qm {

// GET <base without trailing "/">/updates/manifest.json within 30 seconds, then decode it.
Result<manifest> fetchManifest(std::string_view apiBase);

}  // namespace qm
