#pragma once
// Base64 in the standard alphabet with "=" padding (RFC 4648, section 4): the text form of release
// keys and signatures.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// `bytes` as base64, padded to a multiple of four characters.
std::string base64Encode(std::span<const unsigned char> bytes);

// The bytes that `text` encodes; nullopt unless it is canonical base64: standard alphabet only, no
// blanks or line breaks, padded to a multiple of four, and the unused bits of the last character
// zero. Exactly one text therefore stands for each byte string.
std::optional<std::vector<unsigned char>> base64Decode(std::string_view text);

}  // namespace qm
