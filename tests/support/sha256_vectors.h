#pragma once
// NIST's SHA-256 test vectors (tests/data/sha256, CAVP response files) and the SHAVS Monte Carlo
// procedure, shared by the native engine tests and the Windows-side tests of both engines.

#include <cstddef>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::vectors {

inline std::string fromHex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  }
  return out;
}

inline std::string toHex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The "name = value" lines of a response file in order, as (name, value) pairs; comments, section
// headers and blank lines dropped, CR LF or LF accepted. Empty when the file cannot be read.
inline std::vector<std::pair<std::string, std::string>> readFields(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::pair<std::string, std::string>> fields;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::size_t eq = line.find(" = ");
    if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) continue;
    fields.emplace_back(line.substr(0, eq), line.substr(eq + 3));
  }
  return fields;
}

struct MessageVector {
  std::size_t bits;     // Len
  std::string message;  // Msg as bytes (Len = 0 is written "Msg = 00" and means the empty message)
  std::string digest;   // MD, lower-case hexadecimal
};

// The records of SHA256ShortMsg.rsp or SHA256LongMsg.rsp.
inline std::vector<MessageVector> readMessages(const std::string& path) {
  std::vector<MessageVector> out;
  for (const auto& [name, value] : readFields(path)) {
    if (name == "Len") out.push_back({std::stoul(value), {}, {}});
    if (name == "Msg" && !out.empty()) out.back().message = fromHex(value).substr(0, out.back().bits / 8);
    if (name == "MD" && !out.empty()) out.back().digest = value;
  }
  return out;
}

struct MonteVectors {
  std::string seed;                      // bytes
  std::vector<std::string> checkpoints;  // MD of COUNT = 0, 1, ..., lower-case hexadecimal
};

inline MonteVectors readMonte(const std::string& path) {
  MonteVectors out;
  for (const auto& [name, value] : readFields(path)) {
    if (name == "Seed") out.seed = fromHex(value);
    if (name == "MD") out.checkpoints.push_back(value);
  }
  return out;
}

// The SHAVS Monte Carlo test for SHA-256: each checkpoint j is MD[1002] of
//   MD[0] = MD[1] = MD[2] = Seed;  MD[i] = SHA-256(MD[i-3] || MD[i-2] || MD[i-1]) for i = 3..1002
// and becomes the Seed of checkpoint j+1. `hexDigest` hashes one message to lower-case hexadecimal.
// Returns the first `count` checkpoints in hexadecimal.
inline std::vector<std::string> monteCarlo(std::string seed, std::size_t count,
                                           const std::function<std::string(std::string_view)>& hexDigest) {
  std::vector<std::string> checkpoints;
  for (std::size_t j = 0; j < count; ++j) {
    std::string md[3] = {seed, seed, seed};  // the last three digests, oldest first
    for (int i = 3; i <= 1002; ++i) {
      std::string next = fromHex(hexDigest(md[0] + md[1] + md[2]));
      md[0] = std::move(md[1]);
      md[1] = std::move(md[2]);
      md[2] = std::move(next);
    }
    seed = md[2];
    checkpoints.push_back(toHex(seed));
  }
  return checkpoints;
}

}  // namespace qm::vectors
