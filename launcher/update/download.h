#pragma once
// Downloading one release file: streamed into a temporary file in the install directory, hashed on
// the way, and renamed over the installed file only when its digest matches.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/manifest.h"
#include "core/progress.h"
#include "launcher/rules/body_limit.h"
#include "platform/files.h"
#include "platform/http.h"

namespace qm {

// Downloads `file` into `installDir` under its local name, its body held to its size as `sizes`
// says (launcher/rules/body_limit.h): a body that runs past the limit is stopped one byte past it,
// and under SizeRule::exact an answer whose uncoded length announces another size is refused
// before the temporary file is made. The progress line, and the line end that closes it, go to
// `report`.
Status download(std::string_view apiBase, const manifestFile& file, std::string_view installDir, SizeRule sizes,
                const progress::Sink& report);

// The same from a response already open and judged to carry the whole file: its body is streamed
// into the temporary file, verified and renamed into place.
Status installBody(http::Response& body, const manifestFile& file, std::string_view installDir, SizeRule sizes,
                   const progress::Sink& report);

// Downloads `url` into a new temporary file in `folder` (created as `options` say), with the
// progress line labelled `label`, and keeps it under its temporary name only when it is exactly
// `size` bytes long (a longer body is cut off as soon as it passes) with the digest `sha256`: for a
// file the caller puts in place by steps of its own (the launcher's executable).
Result<fs::NewFile> downloadExact(std::string_view url, std::string_view folder, const fs::NewFile::Options& options,
                                  std::string_view label, std::int64_t size, std::string_view sha256,
                                  const progress::Sink& report);

// The response's content coding: nullopt for none, or for the one that changes nothing ("identity").
std::optional<std::string> contentCoding(const http::Response& response);

// How a download creates its temporary file for `file` in the install directory.
fs::NewFile::Options downloadTempOptions(const manifestFile& file);

// "checksum mismatch (got <16 hex>, want <16 characters>)".
std::string checksumMismatch(std::string_view got, std::string_view want);

}  // namespace qm
