#pragma once
// The record of the newest signing time an install took (kSigningRecordFile in the install
// directory), on disk. Its rules are in launcher/rules/signing_record.h.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

// The recorded time: nullopt when nothing of that name is there (a new install, or one an older
// launcher made); the refusal of unreadableSigningRecord when something is there but cannot be
// read as a time.
Result<std::optional<std::string>> readSigningRecord(std::string_view installDir);

// Records `signedAt` (under a temporary name, flushed and renamed over the old record).
Status writeSigningRecord(std::string_view installDir, std::string_view signedAt);

}  // namespace qm
