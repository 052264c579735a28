#pragma once
// The launcher's update of itself: a newer launcher that a release publishes is downloaded beside
// the running one, verified (its size, digest and version record), swapped into its place and
// started in its stead with the same arguments. The swap holds only once the new launcher confirms
// that it runs; every doubt keeps the running launcher, and the run carries on.

#include <chrono>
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
// output and error, and kHandoverVariable naming its channel; its lines and the progress line go to
// `out`. The new launcher has `confirmationWait` to confirm; one that does not (it ends first,
// confirms another version, gives up or runs out of time, and is then ended) is removed and the
// running launcher takes its name back, and the record beside it names its digest (takenBackBefore).
// Returns the new launcher's exit code once it has confirmed and ended; nullopt when the running
// launcher stays (one line to `out` says why, and nothing beside the executable is left changed but
// that record); an error when the launcher's own path could not be restored, which the message
// names, or when the player interrupted the hand-over.
Result<std::optional<std::uint32_t>> replaceLauncher(std::string_view apiBase, const LauncherRelease& release,
                                                     const LauncherVersion& running,
                                                     const std::vector<std::string>& arguments,
                                                     std::chrono::milliseconds confirmationWait,
                                                     const progress::Sink& out);

// Why `release` is not tried, when the record beside the running launcher (takenBackName) names its
// digest: a launcher that failed here before. Nullopt when it names another, or there is none.
std::optional<std::string> takenBackBefore(const LauncherRelease& release);

// Deletes the copies that earlier updates put aside beside the running launcher, and the new
// launchers taken back that could not be deleted then (rules/self_update.h, isAsideName and
// isBadName): plain files only, and only those no program holds.
void removeAsideCopies();

}  // namespace qm
