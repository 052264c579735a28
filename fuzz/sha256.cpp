// Fuzzes the SHA-256 on the SHA extensions against OpenSSL's SHA-256 (libcrypto, linked into this
// target only).
//
// The input is read as: one byte whose low four bits give k, then k piece sizes of two bytes each
// (little-endian, 0 to 65535), then one byte r, then the message body (missing bytes read as
// zero). The message is the body repeated 1 + r % 64 times, so that a small input still reaches
// across 32 KiB chunks and thousands of blocks; it is fed in pieces whose sizes cycle through the
// k sizes (k = 0: in one call; a round of sizes that are all zero: the rest in one call).
//
// Property: the digest equals OpenSSL's SHA-256 of the whole message, and its hexadecimal form is
// OpenSSL's digest in lower case.

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sha256_shani.h"

#include "require.h"

namespace {

std::string lowerHex(const unsigned char* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!qm::cpuHasShaExtensions()) {
    static bool told = false;
    if (!told) std::fprintf(stderr, "fuzz_sha256: this CPU has no SHA extensions; nothing to check\n");
    told = true;
    return 0;
  }
  std::size_t at = 0;
  auto byte = [&]() -> unsigned { return at < size ? data[at++] : 0; };
  std::vector<std::size_t> sizes(byte() & 15);
  for (std::size_t& s : sizes) {
    s = byte();
    s |= byte() << 8;
  }
  const unsigned copies = 1 + byte() % 64;
  std::string message;
  const std::string_view body(reinterpret_cast<const char*>(data) + std::min(at, size), size - std::min(at, size));
  for (unsigned i = 0; i < copies; ++i) message += body;

  qm::ShaNiHash hash;
  std::string_view rest = message;
  while (!rest.empty()) {
    if (sizes.empty()) {
      hash.update(rest);
      break;
    }
    const std::size_t before = rest.size();
    for (std::size_t s : sizes) {
      const std::size_t n = std::min(s, rest.size());
      hash.update(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    if (rest.size() == before) sizes.clear();  // only empty pieces: they would never finish
  }
  const qm::Sha256Digest got = hash.finish();

  unsigned char want[EVP_MAX_MD_SIZE];
  unsigned int wantSize = 0;
  REQUIRE(EVP_Digest(message.data(), message.size(), want, &wantSize, EVP_sha256(), nullptr) == 1);
  REQUIRE(wantSize == got.size());
  REQUIRE(std::equal(got.begin(), got.end(), want));
  REQUIRE(qm::sha256Hex(got) == lowerHex(want, wantSize));
  return 0;
}
