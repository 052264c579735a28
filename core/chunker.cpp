// FastCDC over a gear table drawn once from splitmix64: the table is part of the index's version,
// so it is spelled out by its generator and never by a library's.

#include "core/chunker.h"

#include <algorithm>
#include <array>
#include <utility>

namespace qm::chunking {

namespace {

constexpr std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

constexpr std::array<std::uint64_t, 256> makeGear() {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x51554C4C4D4F5448ULL;  // "QUILLMOTH" in spirit: any fixed seed will do
  for (std::uint64_t& word : table) word = splitmix64(state);
  return table;
}

constexpr std::array<std::uint64_t, 256> kGear = makeGear();

// Normalised chunking: before the average a cut needs two more zero bits than the average asks
// for, after it two fewer, which pulls the lengths towards the average. The masks take the top
// bits of the hash, the ones that depend on the last 64 bytes read.
constexpr std::uint64_t topBits(int count) { return ~std::uint64_t{0} << (64 - count); }
constexpr std::uint64_t kMaskSmall = topBits(18);  // 64 KiB is 2^16
constexpr std::uint64_t kMaskLarge = topBits(14);

}  // namespace

std::size_t cutPoint(std::span<const std::uint8_t> data) {
  std::size_t n = data.size();
  if (n <= kMinChunk) return n;
  n = std::min(n, kMaxChunk);
  std::size_t normal = std::min(n, kAverageChunk);
  std::uint64_t hash = 0;
  std::size_t i = kMinChunk;
  for (; i < normal; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & kMaskSmall) == 0) return i + 1;
  }
  for (; i < n; ++i) {
    hash = (hash << 1) + kGear[data[i]];
    if ((hash & kMaskLarge) == 0) return i + 1;
  }
  return n;
}

Splitter::Splitter(OnChunk onChunk) : onChunk_(std::move(onChunk)) {}

void Splitter::cutWhile(std::size_t keep) {
  while (held_.size() - start_ >= keep && held_.size() > start_) {
    std::span<const char> rest(held_.data() + start_, held_.size() - start_);
    std::size_t length = cutPoint({reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()});
    onChunk_(rest.first(length));
    start_ += length;
  }
  // Moving the few bytes left to the front now and then keeps the buffer at two maxima at most.
  if (start_ >= kMaxChunk || start_ == held_.size()) {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
}

void Splitter::feed(std::span<const char> data) {
  while (!data.empty()) {
    std::size_t room = kMaxChunk - (held_.size() - start_);
    std::size_t take = std::min(room, data.size());
    held_.insert(held_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(take));
    data = data.subspan(take);
    cutWhile(kMaxChunk);
  }
}

void Splitter::finish() { cutWhile(1); }

}  // namespace qm::chunking
