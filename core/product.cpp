#include "core/product.h"

#include <algorithm>

namespace qm {

bool isDownloadTempName(std::string_view name) {
  if (!name.starts_with(kDownloadTempPrefix)) return false;
  std::string_view number = name.substr(kDownloadTempPrefix.size());
  return !number.empty() && std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

std::string apiUrl(std::string_view apiBase, std::string_view path) {
  while (!apiBase.empty() && apiBase.back() == '/') apiBase.remove_suffix(1);
  return std::string(apiBase) + std::string(path);
}

}  // namespace qm
