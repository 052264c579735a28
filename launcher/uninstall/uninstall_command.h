#pragma once
// The -uninstall command: list the footprint with sizes, ask for "yes", remove, report.

#include <string_view>

#include "base/environment.h"
#include "base/error.h"

namespace qm {

// `assumeYes` (-y) answers the confirmation in advance. A cancelled uninstall and one that finds
// nothing to remove are successes.
Status removeEverything(std::string_view installDir, bool assumeYes, const Environment& environment);

}  // namespace qm
