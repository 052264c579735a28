#pragma once
// One resource of a Windows x86-64 executable, found in its bytes alone, and the one the publisher
// reads of a launcher it ships: the release keys the launcher trusts. Every offset the file gives
// is checked against its size before it is followed, as in core/pe_version.h: the file is whatever
// the studio's build left where the launcher should be.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/signed_manifest.h"

namespace qm {

// RT_RCDATA: a resource of raw bytes.
inline constexpr std::uint16_t kRawDataResource = 10;

// The bytes of the resource of type `type` named `name` (a name, not a number; compared as Windows
// compares them, ASCII letters in either case) in `image`, its first language: nullopt when the
// image holds no such resource. Refused, one line saying what is wrong, unless `image` is a PE32+
// image for AMD64 whose resource tree, as far as the search follows it, lies within the file.
Result<std::optional<std::string_view>> findPeResource(std::string_view image, std::uint16_t type,
                                                       std::u16string_view name);

// The resource a launcher's build writes its release keys into (QUILLMOTH_RELEASE_KEYS, raw data):
// the keys as the build setting lists them, ";" between them, then a line feed; the line feed
// alone for a launcher that checks no signature (GNU ld cannot merge an empty resource). The
// launcher reads its own keys from it, and the publisher those of a launcher it ships.
inline constexpr std::u16string_view kReleaseKeysResource = u"QUILLMOTH_RELEASE_KEYS";

// The release keys `image` carries: none for a launcher that checks no signature; nullopt when it
// carries no list (a launcher built before launchers carried theirs, or another program). Refused
// as findPeResource refuses, and when the list holds something other than keys (which names it).
Result<std::optional<std::vector<PublicKey>>> readPeReleaseKeys(std::string_view image);

}  // namespace qm
