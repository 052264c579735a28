#pragma once
// Downloading one release file: streamed into a temporary file in the install directory, hashed on
// the way, and renamed over the installed file only when its digest matches.

#include <string_view>

#include "launcher/base/error.h"
#include "launcher/update/manifest.h"

namespace qm {

Status download(std::string_view apiBase, const manifestFile& file, std::string_view installDir);

}  // namespace qm
