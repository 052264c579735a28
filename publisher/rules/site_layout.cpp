/*
 * Builds site paths and the bytes of manifest parts from its arguments alone, without touching
 * storage.
 */
#include "publisher/rules/site_layout.h"

#include <algorithm>

#include "core/json.h"

namespace qm::publish {

std::string archivedManifestPath(std::string_view version) {
  return std::string(kReleasesFolder) + "/" + std::string(version) + ".json";
}

std::string chunksJson(const chunksRef& index) {
  return JsonObject()
      .string("url", objectUrl(index.SHA256))
      .string("sha256", index.SHA256)
      .number("size", index.Size)
      .text();
}

std::string manifestFileBytes(std::string_view value, const std::vector<SignatureEntry>& signatures) {
  std::string out(value);
  out += '\n';
  // An empty list adds no block at all, so an unsigned file ends at the value's line feed.
  if (!signatures.empty()) out += encodeSignatureBlock(signatures) + "\n";
  return out;
}

}  // namespace qm::publish
