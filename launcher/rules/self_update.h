#pragma once
// The rules of the launcher's update of itself: when a published launcher replaces the running
// one, and which files beside it are copies of an earlier launcher that an update put aside.

#include <string>
#include <string_view>

#include "core/manifest.h"

namespace qm {

// Set (to "1") in the environment of the newer launcher that the running one starts after
// replacing itself: that run never hands over again, and removes it before anything else.
inline constexpr std::string_view kHandoverVariable = "QUILLMOTH_LAUNCHER_HANDOVER";

// Whether the release's launcher replaces the running one: only a newer version does.
bool replacesRunningLauncher(const LauncherRelease& offered, const LauncherVersion& running);

// "<launcher name>.old-<number>": the name the running executable is renamed to before its
// replacement takes its place.
std::string asideName(std::string_view launcherName, std::uint32_t number);

// Whether `name` is one asideName gives for the launcher called `launcherName`: that name (letter
// case aside, as Windows compares names, since a player may start it as "QUILLMOTH-LAUNCHER.EXE"),
// ".old-" exactly as it is written here, then one or more ASCII digits and nothing else.
bool isAsideName(std::string_view name, std::string_view launcherName);

}  // namespace qm
