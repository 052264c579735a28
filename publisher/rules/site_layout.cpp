/*
 * Gives the site-relative path and URL of each stored thing and writes the small pieces of JSON
 * the publisher composes by hand. The path functions only join text: neither a version nor a
 * digest is checked here.
 */
#include "publisher/rules/site_layout.h"

#include <algorithm>

#include "base/text.h"

namespace qm::publish {

std::string archivedManifestPath(std::string_view version) {
  return std::string(kReleasesFolder) + "/" + std::string(version) + ".json";
}

// The first two digits become the folder, so digest "ab12…" gives "updates/objects/ab/ab12…".
std::string objectPath(std::string_view sha256) {
  return std::string(kObjectsFolder) + "/" + std::string(sha256.substr(0, 2)) + "/" + std::string(sha256);
}

std::string objectUrl(std::string_view sha256) { return "/" + objectPath(sha256); }

namespace {

// Appends `text` as a JSON string to `out`: a manifest of 10,000 files is 10,000 of these, so no
// temporary string is made on the way.
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += format("\\u%04x", static_cast<unsigned>(c));
        else
          out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string jsonString(std::string_view text) {
  std::string out;
  appendJsonString(out, text);
  return out;
}

std::string chunksJson(const IndexRef& index) {
  return "{\"url\":" + jsonString(objectUrl(index.sha256)) + ",\"sha256\":" + jsonString(index.sha256) +
         ",\"size\":" + std::to_string(index.size) + "}";
}

std::string manifestFileBytes(std::string_view value, const std::vector<SignatureEntry>& signatures) {
  std::string out(value);
  out += '\n';
  if (!signatures.empty()) out += encodeSignatureBlock(signatures) + "\n";
  return out;
}

}  // namespace qm::publish
