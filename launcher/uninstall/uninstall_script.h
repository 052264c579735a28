#pragma once
// Leaving the uninstall script (or the notice) beside the install on every update run.

#include <string_view>

#include "base/environment.h"

namespace qm {

// Writes the script (or the notice, or nothing when the footprint is refused). Never prints and
// never reports a failure: the update run goes on whatever happens here.
void writeUninstallScript(std::string_view installDir, const Environment& environment);

}  // namespace qm
