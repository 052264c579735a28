#pragma once
// The install footprint: the directories an uninstall removes (the install directory, then the
// game's save directory), each checked against the removal safety rules, and their measurement.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
#include "base/error.h"
#include "launcher/rules/spot.h"
#include "platform/files_win32.h"

namespace qm {

// {"game client", installDir as given} and, when AppData is known, {"saves and settings", the save
// directory}; or the refusal of the whole list when either fails the safety rules (by its text, or
// by the folder it really is on disk: launcher/uninstall/safety.h) or the install directory holds
// entries but no marker file.
Result<std::vector<spot>> footprint(std::string_view installDir, const Environment& environment);

// The footprint, and beside each spot the identity of what it named when it was judged (nullopt
// when nothing was there), so that a later step can tell that it still names the same folder.
struct listedFootprint {
  std::vector<spot> spots;
  std::vector<std::optional<fs::Identity>> identities;
};
Result<listedFootprint> listFootprint(std::string_view installDir, const Environment& environment);

// <AppData>\Godot\app_userdata\Quillmoth, cleaned; empty when AppData is unset or empty.
std::string gameDataDir(const Environment& environment);

// None when `dir` holds a marker file, holds nothing but download temporary files, or cannot be
// listed at all; otherwise the refusal naming what it holds.
Status looksLikeInstall(std::string_view dir);

struct measurement {
  std::int64_t bytes = 0;
  std::int64_t files = 0;
  bool present = false;
};
// Files and bytes under `path` without entering links or junctions (each counts as one file of
// its own size); unreadable parts are passed over. Never fails: a missing path is not present.
measurement measure(std::string_view path);

}  // namespace qm
