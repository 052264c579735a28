#include "publisher/rules/site_layout.h"

#include <algorithm>

#include "base/text.h"

namespace qm::publish {

std::string archivedManifestPath(std::string_view version) {
  return std::string(kReleasesFolder) + "/" + std::string(version) + ".json";
}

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

std::string encodeManifest(std::string_view version, std::vector<ReleaseFile> files,
                           const std::optional<std::string>& expires) {
  auto byName = [](const ReleaseFile& a, const ReleaseFile& b) { return a.name < b.name; };
  if (!std::is_sorted(files.begin(), files.end(), byName)) std::sort(files.begin(), files.end(), byName);
  std::string out;
  std::size_t estimate = 64;
  for (const ReleaseFile& f : files) estimate += f.name.size() + 2 * f.sha256.size() + 80;
  out.reserve(estimate);
  out += "{\"version\":";
  appendJsonString(out, version);
  if (expires) {
    out += ",\"expires\":";
    appendJsonString(out, *expires);
  }
  out += ",\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const ReleaseFile& f = files[i];
    out += i == 0 ? "\n{\"name\":" : ",\n{\"name\":";
    appendJsonString(out, f.name);
    out += ",\"size\":";
    out += std::to_string(f.size);
    out += ",\"sha256\":";
    appendJsonString(out, f.sha256);
    out += ",\"url\":";
    appendJsonString(out, objectUrl(f.sha256));
    out += '}';
  }
  out += files.empty() ? "]}" : "\n]}";
  return out;
}

std::string manifestFileBytes(std::string_view value, const std::vector<SignatureEntry>& signatures) {
  std::string out(value);
  out += '\n';
  if (!signatures.empty()) out += encodeSignatureBlock(signatures) + "\n";
  return out;
}

std::vector<ReleaseFile> releaseFilesOf(const manifest& m) {
  std::vector<ReleaseFile> files;
  files.reserve(m.Files.size());
  for (const manifestFile& f : m.Files) files.push_back({f.Name, f.Size, f.SHA256});
  return files;
}

bool sameRelease(const manifest& a, const manifest& b) {
  return a.Version == b.Version && std::equal(a.Files.begin(), a.Files.end(), b.Files.begin(), b.Files.end(),
                                              [](const manifestFile& x, const manifestFile& y) {
                                                return x.Name == y.Name && x.Size == y.Size && x.SHA256 == y.SHA256 &&
                                                       x.URL == y.URL;
                                              });
}

}  // namespace qm::publish
