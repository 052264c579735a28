#pragma once
// Downloading one release file: streamed into a temporary file in the install directory, hashed on
// the way, and renamed over the installed file only when its digest matches.

#include <string_view>

#include "base/error.h"
#include "core/manifest.h"
#include "core/progress.h"

namespace qm {

// Downloads `file` into `installDir` under its local name. The progress line, and the line end
// that closes it, go to `report`.
Status download(std::string_view apiBase, const manifestFile& file, std::string_view installDir,
                const progress::Sink& report);

}  // namespace qm
