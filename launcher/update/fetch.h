#pragma once
// Fetching the release manifest from the update server.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/manifest.h"

namespace qm {

// The manifest as fetched. `keyed`: this launcher has release keys, so the manifest was signed by
// one of them, and its Signed is its "signed" (nullopt when it states none; always nullopt for a
// launcher without keys, which reads no such key). `now`: this computer's clock when a keyed
// launcher opened the manifest (seconds since 1970, UTC), which its expiry was judged by.
struct FetchedManifest {
  manifest release;
  bool keyed = false;
  std::int64_t now = 0;
};

// GET <base without trailing "/">/updates/manifest.json within 30 seconds, then decode it.
Result<FetchedManifest> fetchManifest(std::string_view apiBase);

}  // namespace qm
