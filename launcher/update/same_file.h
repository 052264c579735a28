#pragma once
// Comparing an installed file with its manifest entry by digest.

#include <string_view>

namespace qm {

// True only when the file exists, reads to its end and its digest equals `wantSha256` exactly.
bool sameFile(std::string_view path, std::string_view wantSha256);

}  // namespace qm
