#pragma once
// The launcher's update of itself: a newer launcher that a release publishes is downloaded beside
// the running one, verified, swapped into its place and started in its stead with the same
// arguments; every doubt keeps the running launcher, and the run carries on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/manifest.h"
#include "core/progress.h"

namespace qm {

// The running launcher's own version record (its file version); nullopt when it has none.
std::optional<LauncherVersion> runningLauncherVersion();

// Replaces the running launcher (version `running`) by `release` and runs the new one with
// `arguments` (ours, without the program's name), our working directory and our standard input,
// output and error, and kHandoverVariable set; its lines and the progress line go to `out`.
// Returns the new launcher's exit code; nullopt when the running launcher stays (one line to
// `out` says why, and nothing beside the executable is left changed); an error only when the
// launcher's own path could not be restored, which the message names.
Result<std::optional<std::uint32_t>> replaceLauncher(std::string_view apiBase, const LauncherRelease& release,
                                                     const LauncherVersion& running,
                                                     const std::vector<std::string>& arguments,
                                                     const progress::Sink& out);

// Deletes the copies that earlier updates put aside beside the running launcher (rules/self_update.h,
// isAsideName): plain files only, and only those no program holds.
void removeAsideCopies();

}  // namespace qm
