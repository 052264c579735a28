#pragma once
// The release keys a launcher trusts: the build setting QUILLMOTH_RELEASE_KEYS, compiled into a file
// of its own (release_keys.cpp), so that the rest of the launcher is the same code whichever keys
// it trusts, and a launcher with other keys is one small file and a link away.

#include <string_view>

namespace qm {

// "P256:" keys separated by ";" (parseKeyList reads them); empty for a launcher that checks no
// signature. Checked when the build was configured.
std::string_view releaseKeyList();

}  // namespace qm
