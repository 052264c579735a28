#include "platform/sha256_shani.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace qm {

namespace {

// FIPS 180-4, 4.2.2 and 5.3.3: the round constants and the initial hash value.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};
constexpr std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#if defined(__x86_64__)

bool detectShaExtensions() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  const bool shuffles = (ecx & bit_SSSE3) && (ecx & bit_SSE4_1);
  // Leaf 7 exists only on CPUs that report it; __get_cpuid_count checks the highest leaf first.
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  return shuffles && (ebx & bit_SHA);
}

// The instructions are enabled per function, never per file: the compiler must not use them (or
// SSE4.1) anywhere a CPU without them might run, and every helper that the block function inlines
// needs the same target, or the compiler refuses to inline it. (A lambda would not inherit it.)
#define QM_SHA_EXTENSIONS gnu::target("sha,sse4.1,ssse3")

// The register layout that sha256rnds2 works on. Lanes are written low to high: the working
// variables travel in two registers, ABEF = (F, E, B, A) and CDGH = (H, G, D, C), where the
// state array (and a plain load of it) holds (A, B, C, D) and (E, F, G, H).
//
// Four rounds take a register of four schedule words W[t..t+3] (lane i = W[t+i]). sha256rnds2
// performs two rounds with W+K from the low two lanes of its third operand: its first operand is
// CDGH, its second ABEF, and it returns the new ABEF. After two rounds the old ABEF is exactly the
// new CDGH (C, D, G, H take the values of A, B, E, F), so the two registers swap roles.
[[QM_SHA_EXTENSIONS, gnu::always_inline]] inline void fourRounds(__m128i& abef, __m128i& cdgh, __m128i words,
                                                                 int group) {
  const __m128i wk = _mm_add_epi32(words, _mm_load_si128(reinterpret_cast<const __m128i*>(kRound) + group));
  cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);                           // now the new ABEF
  abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0E));  // lanes 2, 3 moved down
}

// The next four schedule words W[t..t+3] from the sixteen before them, held four to a register
// (w0 oldest: W[t-16..t-13], w3 newest: W[t-4..t-1]). sha256msg1(w0, w1) gives
// W[t-16+i] + sigma0(W[t-15+i]); adding W[t-7+i] (lanes 1-3 of w2 and lane 0 of w3, hence alignr)
// leaves sha256msg2 to add sigma1(W[t-2+i]), which it takes from w3 and from its own results.
[[QM_SHA_EXTENSIONS, gnu::always_inline]] inline __m128i nextWords(__m128i w0, __m128i w1, __m128i w2, __m128i w3) {
  const __m128i partial = _mm_add_epi32(_mm_sha256msg1_epu32(w0, w1), _mm_alignr_epi8(w3, w2, 4));
  return _mm_sha256msg2_epu32(partial, w3);
}

// Sixteen message bytes as four big-endian words.
[[QM_SHA_EXTENSIONS, gnu::always_inline]] inline __m128i loadWords(const unsigned char* p) {
  const __m128i bigEndian = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), bigEndian);
}

[[QM_SHA_EXTENSIONS]] void compressBlocks(std::uint32_t state[8], const unsigned char* data, std::size_t blocks) {
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));       // A B C D
  __m128i cdgh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));  // E F G H
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                                           // B A D C
  cdgh = _mm_shuffle_epi32(cdgh, 0x1B);                                         // H G F E
  __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);                                 // F E B A
  cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);                                      // H G D C

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abefBefore = abef;
    const __m128i cdghBefore = cdgh;
    __m128i w0 = loadWords(data);
    __m128i w1 = loadWords(data + 16);
    __m128i w2 = loadWords(data + 32);
    __m128i w3 = loadWords(data + 48);
    fourRounds(abef, cdgh, w0, 0);
    fourRounds(abef, cdgh, w1, 1);
    fourRounds(abef, cdgh, w2, 2);
    fourRounds(abef, cdgh, w3, 3);
    // Rounds 16-63, the schedule rotating through the four registers.
    for (int group = 4; group < 16; group += 4) {
      w0 = nextWords(w0, w1, w2, w3);
      fourRounds(abef, cdgh, w0, group);
      w1 = nextWords(w1, w2, w3, w0);
      fourRounds(abef, cdgh, w1, group + 1);
      w2 = nextWords(w2, w3, w0, w1);
      fourRounds(abef, cdgh, w2, group + 2);
      w3 = nextWords(w3, w0, w1, w2);
      fourRounds(abef, cdgh, w3, group + 3);
    }
    abef = _mm_add_epi32(abef, abefBefore);
    cdgh = _mm_add_epi32(cdgh, cdghBefore);
  }

  tmp = _mm_shuffle_epi32(abef, 0x1B);                    // A B E F
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);                   // G H C D
  const __m128i abcd = _mm_blend_epi16(tmp, cdgh, 0xF0);  // A B C D
  const __m128i efgh = _mm_alignr_epi8(cdgh, tmp, 8);     // E F G H
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), efgh);
}

#undef QM_SHA_EXTENSIONS

#else  // not x86-64: no SHA extensions, and nothing may call the engine

bool detectShaExtensions() { return false; }

void compressBlocks(std::uint32_t*, const unsigned char*, std::size_t) { std::abort(); }

#endif

}  // namespace

bool cpuHasShaExtensions() {
  static const bool has = detectShaExtensions();
  return has;
}

ShaNiHash::ShaNiHash() { std::copy(std::begin(kInitial), std::end(kInitial), state_); }

void ShaNiHash::update(std::span<const char> data) {
  if (data.empty()) return;  // an empty span may carry a null pointer, which memcpy must not see
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t size = data.size();
  length_ += size;

  if (buffered_ > 0) {
    const std::size_t take = std::min(size, sizeof buffer_ - buffered_);
    std::memcpy(buffer_ + buffered_, bytes, take);
    buffered_ += take;
    bytes += take;
    size -= take;
    if (buffered_ < sizeof buffer_) return;
    compressBlocks(state_, buffer_, 1);
    buffered_ = 0;
  }
  // Whole blocks straight from the caller's buffer: a 32 KiB read is compressed without a copy.
  if (const std::size_t blocks = size / 64; blocks > 0) {
    compressBlocks(state_, bytes, blocks);
    bytes += blocks * 64;
    size -= blocks * 64;
  }
  if (size > 0) {
    std::memcpy(buffer_, bytes, size);
    buffered_ = size;
  }
}

Sha256Digest ShaNiHash::finish() {
  // Padding (FIPS 180-4, 5.1.1): a 1 bit, zeros up to 56 bytes into a block, then the message
  // length in bits as a 64-bit big-endian number. A tail of more than 55 bytes leaves no room for
  // the length, so the padding spills into one more block.
  const std::uint64_t bits = length_ * 8;
  buffer_[buffered_++] = 0x80;
  if (buffered_ > 56) {
    std::memset(buffer_ + buffered_, 0, sizeof buffer_ - buffered_);
    compressBlocks(state_, buffer_, 1);
    buffered_ = 0;
  }
  std::memset(buffer_ + buffered_, 0, 56 - buffered_);
  for (int i = 0; i < 8; ++i) buffer_[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  compressBlocks(state_, buffer_, 1);
  buffered_ = 0;

  Sha256Digest digest;
  for (std::size_t i = 0; i < 8; ++i) {
    for (std::size_t j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
  }
  return digest;
}

std::string sha256Hex(const Sha256Digest& digest) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace qm
