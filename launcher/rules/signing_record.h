#pragma once
// The record a launcher with release keys keeps of the newest signing time it installed
// (kSigningRecordFile in the install directory), and the rule it guards: a release signed earlier
// than that is never installed, so a server in other hands cannot bring back an old, still valid
// signed release from before a fix. Pure rules; the file itself is read and written by
// launcher/update/signing_record.h.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm {

// What the record holds for `signedAt`: the text as the manifest gave it, and a line feed.
std::string signingRecordContent(std::string_view signedAt);

// The largest record read; a time is 20 bytes.
inline constexpr std::size_t kSigningRecordLimit = 256;

// The recorded time from the record's bytes: one line (its line feed, or a carriage return and a
// line feed, may end it) holding a time in the form rfc3339 writes. An error says what it holds
// instead.
Result<std::string> parseSigningRecord(std::string_view content);

// The refusal of a record that is there but cannot be read as a time (`why`): the launcher then
// installs nothing, since either choice it could make alone is wrong (keep refusing every release,
// or take an older one), and tells the player how to go on.
Error unreadableSigningRecord(std::string_view path, std::string_view why);

// The release `version`, signed at `signedAt` (nullopt: the manifest states no time), against the
// install's record `recorded` (nullopt: none, as in a new install or one an older launcher made).
// Refused when it was signed earlier than the record, or states no time while one is recorded; the
// same time again is the same release, and is accepted. A `signedAt` that is not a time is refused
// as the manifest's error.
Status checkReleaseOrder(std::string_view version, const std::optional<std::string>& signedAt,
                         const std::optional<std::string>& recorded);

// What an install keeps once a release signed at `signedAt` is installed over `recorded`, this
// computer's clock reading `now` (seconds since 1970, UTC).
struct SigningRecordStep {
  std::optional<std::string> write;   // the record to write; nullopt: it stays as it is
  std::optional<std::string> notice;  // a line for the player (without indent or line end)
};
// The release's time, unless it is the same text already recorded or none is stated. A time later
// than `now` plus kSigningTimeSlack (core/signed_manifest.h) is never recorded: one signature dated years ahead (a
// signing machine's clock, or a thief's minute with the key) would otherwise refuse every real release after it. The
// record then keeps its earlier time, or takes `now` when there is none, and the notice says so.
SigningRecordStep nextSigningRecord(const std::optional<std::string>& signedAt,
                                    const std::optional<std::string>& recorded, std::int64_t now);

}  // namespace qm
