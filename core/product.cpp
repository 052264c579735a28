/*
 * Tests file names against the product's fixed names and joins the update server's base URL to a
 * path, keeping no state.
 */
#include "core/product.h"

#include <algorithm>

#include "base/unicode.h"

namespace qm {

bool isDownloadTempName(std::string_view name) {
  if (!name.starts_with(kDownloadTempPrefix)) return false;
  std::string_view number = name.substr(kDownloadTempPrefix.size());
  // all_of holds for an empty range, so without the empty check the bare prefix would pass.
  return !number.empty() && std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

bool isSigningRecordName(std::string_view name) { return equalFold(name, kSigningRecordFile); }

std::string apiUrl(std::string_view apiBase, std::string_view path) {
  while (!apiBase.empty() && apiBase.back() == '/') apiBase.remove_suffix(1);
  return std::string(apiBase) + std::string(path);
}

}  // namespace qm
