#pragma once
// The update-and-launch run: fetch the manifest, bring the install directory up to date, start
// the game and wait for it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "launcher/rules/options.h"
#include "launcher/rules/self_update.h"
#include "platform/process.h"

namespace qm {

// The running launcher as the run sees it: its arguments (without the program's name), to start a
// newer launcher with; whether it is that newer launcher already (kHandoverVariable was set), and
// then the channel on which it confirms to the older one (none from a launcher before the
// confirmation); and how long it gives a newer launcher it starts to confirm.
struct LauncherSelf {
  std::vector<std::string> arguments;
  bool handedOver = false;
  std::optional<process::ChannelToParent> channel = std::nullopt;
  std::chrono::milliseconds confirmationWait = kConfirmationWait;
};

// How a run that did not fail ended: by itself (nullopt), or by the newer launcher it handed the
// run to, whose exit code is the run's outcome.
using RunEnd = std::optional<std::uint32_t>;

// The run `options` ask for (their `server`, `connect` and `dir`; `uninstall` and `y` are not its
// own). `check`: report what would be downloaded and change nothing. `updateOnly`: update, don't
// launch (`check` wins when both are on). Success of a plain run means the game ended with exit
// code 0. A launcher started with a channel confirms on it once it has accepted the manifest, and
// closes it before it starts anything.
Result<RunEnd> run(const Options& options, LauncherSelf& self);

}  // namespace qm
