/*
 * Builds site-relative paths from versions and digests, and writes a manifest's JSON text by hand.
 * encodeManifest takes each file's url from objectUrl, which is objectPath behind a slash, and
 * quotes strings through jsonString.
 */
#include "publisher/site_layout.h"

#include <algorithm>

#include "base/text.h"

namespace qm::publish {

std::string archivedManifestPath(std::string_view version) {
  return std::string(kReleasesFolder) + "/" + std::string(version) + ".json";
}

// A digest starting with ab12 goes into subfolder ab under its full name, the grouping siteObjects
// checks for.
std::string objectPath(std::string_view sha256) {
  return std::string(kObjectsFolder) + "/" + std::string(sha256.substr(0, 2)) + "/" + std::string(sha256);
}

std::string objectUrl(std::string_view sha256) { return "/" + objectPath(sha256); }

std::string jsonString(std::string_view text) {
  std::string out = "\"";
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
  return out + "\"";
}

std::string encodeManifest(std::string_view version, std::vector<ReleaseFile> files,
                           const std::optional<std::string>& expires) {
  // While names are distinct, the order the caller lists files in cannot change the text.
  std::sort(files.begin(), files.end(), [](const ReleaseFile& a, const ReleaseFile& b) { return a.name < b.name; });
  std::string out = "{\"version\":" + jsonString(version);
  if (expires) out += ",\"expires\":" + jsonString(*expires);
  out += ",\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ReleaseFile& f = files[i];
    out += i == 0 ? "\n" : ",\n";
    out += "{\"name\":" + jsonString(f.name) + ",\"size\":" + std::to_string(f.size) +
           ",\"sha256\":" + jsonString(f.sha256) + ",\"url\":" + jsonString(objectUrl(f.sha256)) + "}";
  }
  out += files.empty() ? "]}" : "\n]}";
  return out;
}

}  // namespace qm::publish
