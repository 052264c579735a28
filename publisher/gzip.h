#pragma once
// The gzip coding of the manifest, for a web server that serves a precompressed copy beside it.

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::publish {

// `data` gzip-coded, the same bytes for the same input on every machine and every run: the header
// holds no time (0), no name and "unknown" as the system, and the compression level is fixed.
Result<std::string> gzipDeterministic(std::string_view data);

// The bytes that a gzip stream (one member) codes; an error when it is not one, or is cut short.
Result<std::string> gunzip(std::string_view data);

}  // namespace qm::publish
