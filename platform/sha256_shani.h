#pragma once
// SHA-256 on x86-64's SHA extensions (sha256rnds2, sha256msg1, sha256msg2): the fast path behind
// qm::Sha256. Plain C++ with compiler intrinsics and no system library, so it builds for Windows
// and natively alike and is tested against NIST's vectors and OpenSSL on the build machine.
//
// Only the block function uses the extensions (through a per-function target attribute); the rest
// of the program stays baseline x86-64. Ask cpuHasShaExtensions() before using ShaNiHash.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace qm {

using Sha256Digest = std::array<unsigned char, 32>;

// True when this CPU executes the SHA extensions and the SSSE3 and SSE4.1 shuffles they need
// (CPUID, read once per process).
bool cpuHasShaExtensions();

// An incremental SHA-256 computed with the SHA extensions. Valid only where cpuHasShaExtensions()
// is true: elsewhere the first full block raises an illegal-instruction fault.
class ShaNiHash {
 public:
  ShaNiHash();

  // Appends `data` to the message; any split of a message into calls gives the same digest.
  void update(std::span<const char> data);
  // The digest of everything appended; the object is spent afterwards.
  Sha256Digest finish();

 private:
  std::uint32_t state_[8];
  unsigned char buffer_[64];  // the partial block not compressed yet
  std::size_t buffered_ = 0;  // bytes in buffer_, always below 64 between calls
  std::uint64_t length_ = 0;  // message length in bytes so far
};

// The digest as 64 lower-case hexadecimal characters.
std::string sha256Hex(const Sha256Digest& digest);

}  // namespace qm
