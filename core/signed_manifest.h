#pragma once
// Signed manifests. A signed manifest file is the manifest's JSON value exactly as an unsigned one,
// a line feed, then a second value {"signatures":[{"key":"P256:…","sig":"…"}]} and a line feed.
// Each signature is ECDSA P-256 with SHA-256 over the bytes of the first value, from its first to
// its last byte, written as base64 of r||s. A launcher built without release keys reads the first
// value and never looks further; one built with keys accepts the manifest only when one of its
// keys signed it, and only then decodes the signed bytes.
//
// Pure rules: the cryptography comes in as a function (platform/signature.h), the time as a number.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/json.h"
#include "core/manifest.h"

namespace qm {

// The largest manifest body a launcher with release keys reads: it holds the body whole, since it
// may decode nothing before the signature is checked.
inline constexpr std::size_t kSignedManifestLimit = std::size_t{64} << 20;
// The largest signature block read; a real one is about 150 bytes a signature.
inline constexpr std::size_t kSignatureBlockLimit = std::size_t{64} << 10;

// An uncompressed P-256 point: 0x04, then X and Y, 32 bytes each, big-endian.
using PublicKey = std::array<unsigned char, 65>;
// An ECDSA signature as r||s, 32 bytes each, big-endian.
using RawSignature = std::array<unsigned char, 64>;

// "P256:" followed by the canonical base64 of an uncompressed point (88 characters). The error
// says what is wrong, for the caller to prefix with which key it was. Whether the point lies on
// the curve is the cryptography's to check.
Result<PublicKey> parsePublicKey(std::string_view text);
// The text form of `key`, as parsePublicKey reads it.
std::string publicKeyText(const PublicKey& key);
// A key's text cut short for messages ("P256:BHnR0v3kT1Yq…").
std::string shortKeyText(std::string_view text);

// A build's list of release keys: keys separated by ";", blanks and line breaks around each one
// ignored, empty items skipped. Empty when the list is: such a launcher checks no signature.
Result<std::vector<PublicKey>> parseKeyList(std::string_view list);

// One signature as written: the key's text and the signature's base64.
struct SignatureEntry {
  std::string key;
  std::string sig;
};
// {"signatures":[{"key":"…","sig":"…"},…]}, without a line end.
std::string encodeSignatureBlock(const std::vector<SignatureEntry>& entries);
// The signatures of the block that follows the first value (`rest` starts right after it). Keys
// other than "signatures", "key" and "sig", entries that are not objects of two strings, and
// whatever follows the block are ignored. An error says why there is no block to read.
Result<std::vector<SignatureEntry>> decodeSignatureBlock(std::string_view rest);

// Checks one signature: true when `signature` is valid for `message` under `key`, false when it is
// not; an error when the check itself could not be made.
using SignatureCheck =
    std::function<Result<bool>(const PublicKey& key, std::string_view message, const RawSignature& signature)>;

// The bytes of the first value of `body` when a signature by one of `trusted` verifies over them.
// Otherwise "manifest signature: not signed by a trusted key (<why>)". Each trusted key is tried
// once, with the first signature that names it.
Result<std::string_view> trustedManifestValue(std::string_view body, std::span<const PublicKey> trusted,
                                              const SignatureCheck& check);

// An "expires" (nullopt: none) against the time `now` (seconds since 1970, UTC): "manifest
// expired on <expires>" once `now` has reached it, an error when it is not a time in the form
// rfc3339 writes.
Status checkExpiry(const std::optional<ManifestTime>& expires, std::int64_t now);

// A "signed" (the time the release was signed; nullopt: none stated): an error when it is not a
// time in the form rfc3339 writes.
Status checkSigningTime(const std::optional<ManifestTime>& signedAt);

// How far past a launcher's clock a release's "signed" may lie and still be recorded as the newest
// it installed (clocks that differ by minutes, or a time zone set wrong, still record it). A site
// whose newest signing time lies further ahead of the publisher's clock holds one that launchers
// with release keys never recorded, so the publisher may sign after it at its own time.
inline constexpr std::int64_t kSigningTimeSlack = std::int64_t{24} * 60 * 60;

// What a launcher with release keys does with the manifest body: the signature first, then the
// signed bytes decoded by the manifest's rules with its times, then the expiry and the form of
// "signed" (the manifest's Signed, for the caller to record).
Result<manifest> openSignedManifest(std::string_view body, std::span<const PublicKey> trusted,
                                    const SignatureCheck& check, std::int64_t now);

}  // namespace qm
