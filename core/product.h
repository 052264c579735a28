#pragma once
// The facts of the product that more than one part of the system relies on, stated once: what the
// game's files are called, what marks an install, how downloads name their temporary files, and
// how a path on the update server becomes a URL.

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace qm {

// The game's executable in the install directory: what the launcher starts, and what every
// release must hold for Windows.
inline constexpr std::string_view kGameExecutable = "quillmoth.exe";

// File names whose presence marks a directory as a game install, in this order. Compared byte for
// byte; the uninstall script tests for the same names.
inline constexpr std::array<std::string_view, 4> kMarkerFiles = {"quillmoth.exe", "quillmoth.x86_64", "quillmoth.pck",
                                                                 "assets.pck"};

// The start of the names that a running download gives its temporary files in the install directory.
inline constexpr std::string_view kDownloadTempPrefix = ".dl-";

// Whether `name` is one a download gives its temporary file: the prefix and then one or more ASCII
// digits, nothing else, letter case included. A player's ".dl-notes.txt" is not one.
bool isDownloadTempName(std::string_view name);

// The file directly in the install directory where a launcher with release keys keeps the newest
// signing time it installed, so that an older signed release is never installed over a newer one.
// No release file may carry this name, in any letter case: it would overwrite the record.
inline constexpr std::string_view kSigningRecordFile = ".quillmoth-signed";

// Whether `name` is kSigningRecordFile, letter case aside (Windows disks ignore it).
bool isSigningRecordName(std::string_view name);

// The time the manifest's request may take in all, from connecting to its last byte: the launcher's
// limit, and so that of the publisher's live check.
inline constexpr std::chrono::seconds kManifestTimeLimit{30};

// Files are read, hashed and written in chunks of this size.
inline constexpr std::size_t kChunkSize = std::size_t{32} * 1024;

// The URL of `path` (which starts with "/") on the update server: the API base URL without its
// trailing "/" characters (no other character is removed), then the path.
std::string apiUrl(std::string_view apiBase, std::string_view path);

}  // namespace qm
