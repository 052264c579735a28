/*
 * Joins base and path after dropping the base's trailing slashes: "b//" and "/v1" give "b/v1".
 */
#include "launcher/product.h"

namespace qm {

std::string apiUrl(std::string_view apiBase, std::string_view path) {
  while (!apiBase.empty() && apiBase.back() == '/') apiBase.remove_suffix(1);
  return std::string(apiBase) + std::string(path);
}

}  // namespace qm
