#pragma once
// The update-and-launch run: fetch the manifest, bring the install directory up to date, start
// the game and wait for it.

#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/base/error.h"

namespace qm {

// `check`: report what would be downloaded and change nothing. `updateOnly`: update, don't launch
// (`check` wins when both are on). Success of a plain run means the game ended with exit code 0.
Status run(std::string_view apiBase, std::string_view connectOverride, std::string_view installDir, bool check,
           bool updateOnly);

// The host of a URL by the generic URI syntax, without port or IPv6 brackets; "127.0.0.1" when
// the text is not a valid URL or names no host. Never fails.
std::string hostOf(std::string_view url);

// The error for a game's non-zero exit code: "exit status 3", or in hexadecimal from 65536 on.
std::string exitStatusMessage(std::uint32_t code);

}  // namespace qm
