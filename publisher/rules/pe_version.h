#pragma once
// The file version a Windows x86-64 executable states in its version record (VS_FIXEDFILEINFO),
// read from its bytes alone: the publisher ships the launcher from a machine that need not run it.
// Every offset the file gives is checked against its size before it is followed, since the file is
// whatever the studio's build left where the launcher should be.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::publish {

// A four-part file version, compared part by part as numbers.
struct FileVersion {
  std::array<std::uint16_t, 4> parts{};
  auto operator<=>(const FileVersion&) const = default;
  // "a.b.c.d", each part in decimal.
  std::string text() const;
};

// The version record of `image` (the whole file): refused, one line saying what is wrong, unless it
// is a PE32+ image for AMD64 whose resources hold a version record (RT_VERSION, its first name and
// language) with a fixed file info of the right signature.
Result<FileVersion> readPeFileVersion(std::string_view image);

// A version text as the manifest's "launcher" key writes it: four decimal parts from 0 to 65535, no
// leading zeros (but "0"); nullopt for anything else.
std::optional<FileVersion> parseFileVersion(std::string_view text);

}  // namespace qm::publish
