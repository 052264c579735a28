#pragma once
// Fetching the release manifest from the update server.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/manifest.h"

namespace qm {

// The manifest as fetched. `keyed`: this launcher has release keys, so the manifest was signed by
// one of them, and `signedAt` is its "signed" (nullopt when it states none; always nullopt for a
// launcher without keys, which reads no such key).
struct FetchedManifest {
  manifest release;
  bool keyed = false;
  std::optional<std::string> signedAt;
};

// GET <base without trailing "/">/updates/manifest.json within 30 seconds, then decode it.
Result<FetchedManifest> fetchManifest(std::string_view apiBase);

}  // namespace qm
