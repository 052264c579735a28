#pragma once
// The update-and-launch run: fetch the manifest, bring the install directory up to date, start
// the game and wait for it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm {

// The running launcher as the run sees it: its arguments (without the program's name), to start a
// newer launcher with, and whether it is that newer launcher already (kHandoverVariable was set).
struct LauncherSelf {
  std::vector<std::string> arguments;
  bool handedOver = false;
};

// How a run that did not fail ended: by itself (nullopt), or by the newer launcher it handed the
// run to, whose exit code is the run's outcome.
using RunEnd = std::optional<std::uint32_t>;

// `check`: report what would be downloaded and change nothing. `updateOnly`: update, don't launch
// (`check` wins when both are on). Success of a plain run means the game ended with exit code 0.
Result<RunEnd> run(std::string_view apiBase, std::string_view connectOverride, std::string_view installDir, bool check,
                   bool updateOnly, const LauncherSelf& self);

}  // namespace qm
