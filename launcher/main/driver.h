#pragma once
// The update-and-launch run: fetch the manifest, bring the install directory up to date, start
// the game and wait for it.

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

// `check`: report what would be downloaded and change nothing. `updateOnly`: update, don't launch
// (`check` wins when both are on). Success of a plain run means the game ended with exit code 0.
Status run(std::string_view apiBase, std::string_view connectOverride, std::string_view installDir, bool check,
           bool updateOnly);

}  // namespace qm
