#pragma once
// What the game is started with and what its end means: the game server host taken from the API
// base URL, and the error for a game that exits with a non-zero code.

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// The host of a URL by the generic URI syntax, without port or IPv6 brackets; "127.0.0.1" when
// the text is not a valid URL or names no host. Never fails.
std::string hostOf(std::string_view url);

// The error for a game's non-zero exit code: "exit status 3", or in hexadecimal from 65536 on.
std::string exitStatusMessage(std::uint32_t code);

}  // namespace qm
