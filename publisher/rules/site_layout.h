#pragma once
// The site: the folder a web server or a bucket serves, whose root the API base URL names. Where
// each thing lives in it, and the bytes of a manifest. The site alone is the publisher's whole
// state: its history and its lock live in a folder of its own that is never served.
//
//   updates/manifest.json           the current release (the pointer; written last)
//   updates/manifest.json.gz        the same bytes gzip-coded
//   updates/releases/VERSION.json   every published release's manifest, as it was when current
//   updates/objects/AA/SHA256       each distinct file content once, named by its digest
//   .quillmoth-publish/             history.json, the lock, and a memo of the update costs

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest.h"
#include "core/signed_manifest.h"

namespace qm::publish {

// Paths inside a site, relative to its root, with "/" between folders.
inline constexpr std::string_view kManifestPath = "updates/manifest.json";
inline constexpr std::string_view kCompressedManifestPath = "updates/manifest.json.gz";
inline constexpr std::string_view kReleasesFolder = "updates/releases";
inline constexpr std::string_view kStateFolder = ".quillmoth-publish";
inline constexpr std::string_view kHistoryPath = ".quillmoth-publish/history.json";
inline constexpr std::string_view kLockPath = ".quillmoth-publish/lock";

// updates/releases/<version>.json
std::string archivedManifestPath(std::string_view version);
// The objects folder (kObjectsFolder), objectPath and objectUrl are the manifest's (core/manifest.h).

// The entry's "chunks" value as the publisher writes it: {"url":…,"sha256":…,"size":N}.
std::string chunksJson(const chunksRef& index);

// A manifest file: the manifest's value and "\n"; when signed, then the signature block and "\n".
std::string manifestFileBytes(std::string_view value, const std::vector<SignatureEntry>& signatures = {});

}  // namespace qm::publish
