#pragma once
// The install footprint: the directories an uninstall removes (the install directory, then the
// game's save directory), each checked against the removal safety rules, and their measurement.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/base/error.h"
#include "launcher/uninstall/safety.h"

namespace qm {

// One location that an uninstall removes.
struct spot {
  std::string label;  // what the location is, as shown to the player
  std::string path;
};

// File names whose presence marks a directory as a game install, in this order. Compared byte
// for byte; the uninstall script tests for the same names.
inline constexpr std::array<std::string_view, 4> kMarkerFiles = {"quillmoth.exe", "quillmoth.x86_64",
                                                                 "quillmoth.pck", "assets.pck"};
// Names that a running download gives its temporary files in the install directory.
inline constexpr std::string_view kDownloadTempPrefix = ".dl-";

// {"game client", installDir as given} and, when AppData is known, {"saves and settings", the save
// directory}; or the refusal of the whole list when either fails the safety rules or the install
// directory holds entries but no marker file.
Result<std::vector<spot>> footprint(std::string_view installDir, const SystemLookups& lookups = systemLookups());

// <AppData>\Godot\app_userdata\Quillmoth, cleaned; empty when AppData is unset or empty.
std::string gameDataDir(const SystemLookups& lookups = systemLookups());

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
