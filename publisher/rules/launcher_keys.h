#pragma once
// Whether a launcher a release ships accepts that release: a launcher built with release keys
// installs only releases one of them signed, and once players have it, a release it refuses can
// no longer reach them (it refuses the next ones too, until a release it accepts comes). Judged
// from the keys the launcher carries (core/pe_resources.h) and the keys this run signs with.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/signed_manifest.h"

namespace qm::publish {

// Launcher `shown` (as the report names it) trusts `carried` (nullopt: it carries no list) and
// comes with a release signed by `signing` (none: unsigned). Refused when it has keys and the
// release is unsigned, or is signed by none of them: a signature verifies only under the key that
// made it. A warning in `warnings` when it checks no signature while the release is signed, or
// when its keys cannot be told.
Status judgeShippedLauncher(std::string_view shown, const std::optional<std::vector<PublicKey>>& carried,
                            const std::vector<PublicKey>& signing, std::vector<std::string>& warnings);

}  // namespace qm::publish
