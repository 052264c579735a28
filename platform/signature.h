#pragma once
// Checking an ECDSA P-256 signature with SHA-256 (BCrypt on Windows, OpenSSL's libcrypto
// elsewhere): what a launcher with release keys asks of a signed manifest.

#include <span>
#include <string_view>

#include "base/error.h"

namespace qm::signature {

// True when `signature` (r||s, 32 bytes each, big-endian) is a valid ECDSA signature of
// SHA-256(`message`) under `publicKey` (an uncompressed P-256 point: 0x04, X, Y); false when it is
// not. An error when the check cannot be made at all (the system refuses the key as no point of
// the curve, or lacks the algorithm).
Result<bool> verifyP256(std::span<const unsigned char, 65> publicKey, std::string_view message,
                        std::span<const unsigned char, 64> signature);

}  // namespace qm::signature
