#pragma once
// The release keys a launcher trusts: the build setting QUILLMOTH_RELEASE_KEYS, carried as a
// resource of the executable (core/pe_resources.h) that the object library linked with this file
// brings (see launcher/CMakeLists.txt), so that the rest of the launcher is the same code whichever
// keys it trusts, and the publisher reads the same list from the file it ships.

#include <string_view>

#include "base/error.h"

namespace qm {

// "P256:" keys separated by ";" and a line feed after them (parseKeyList reads them); the line feed
// alone for a launcher that checks no signature. Checked when the build was configured. An error
// when the executable carries no such resource: a build made some other way, which must check
// every signature it cannot tell it was told to skip.
Result<std::string_view> releaseKeyList();

}  // namespace qm
