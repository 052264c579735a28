#pragma once
// The file version a Windows x86-64 executable states in its version record (VS_FIXEDFILEINFO),
// read from its bytes alone: the publisher ships the launcher from a machine that need not run it,
// and the launcher reads the one it downloaded before it runs it. Every offset the file gives is
// checked against its size before it is followed, since the file is whatever the studio's build left
// where the launcher should be, or whatever a server sent.

#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "core/manifest.h"

namespace qm {

// The version record of `image` (the whole file): refused, one line saying what is wrong, unless it
// is a PE32+ image for AMD64 whose resources hold a version record (RT_VERSION, its first name and
// language) with a fixed file info of the right signature.
Result<LauncherVersion> readPeFileVersion(std::string_view image);

// The optional header's Subsystem of a console program (IMAGE_SUBSYSTEM_WINDOWS_CUI).
inline constexpr std::uint16_t kConsoleSubsystem = 3;

// What the launcher checks of a launcher it downloaded before it runs it: the file version, as
// readPeFileVersion reads it (refused the same way), and the subsystem it is built for.
struct PeImage {
  LauncherVersion fileVersion{};
  std::uint16_t subsystem = 0;
};
Result<PeImage> readPeImage(std::string_view image);

// A launcher is a few megabytes; a file past this is not one, and is not read into memory whole.
inline constexpr std::int64_t kLauncherMostBytes = std::int64_t{256} << 20;

}  // namespace qm
