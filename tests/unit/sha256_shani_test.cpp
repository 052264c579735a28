// The SHA-256 engine on the SHA extensions: NIST's vectors, the Monte Carlo test, and every way of
// feeding a message in pieces. The build machine's CPU has the extensions; elsewhere these skip.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/sha256_shani.h"
#include "support/sha256_vectors.h"

namespace qm {
namespace {

const std::string kVectors = std::string(TEST_DATA_DIR) + "/sha256/";

std::string digestOf(std::string_view message) {
  ShaNiHash h;
  h.update(message);
  return sha256Hex(h.finish());
}

// Feeds `message` in pieces whose sizes cycle through `sizes` (the last piece is what is left).
std::string digestInPieces(std::string_view message, const std::vector<std::size_t>& sizes) {
  ShaNiHash h;
  for (std::size_t i = 0; !message.empty(); ++i) {
    std::size_t n = std::min(sizes[i % sizes.size()], message.size());
    h.update(message.substr(0, n));
    message.remove_prefix(n);
  }
  return sha256Hex(h.finish());
}

// 70,001 bytes of a fixed pattern: more than two 32 KiB chunks and not a whole number of blocks.
std::string longPattern() {
  std::string s(70001, '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 7 + i / 251) % 256);
  return s;
}
const char* kLongPatternDigest = "177ee863eae7334c07d783032aedb91f0daaf0967f5a18ffbbb5cf85691e993d";  // hashlib

class ShaNi : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cpuHasShaExtensions()) GTEST_SKIP() << "this CPU has no SHA extensions";
  }
};

TEST(ShaNiDetection, AgreesWithTheKernelsCpuFlags) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line) && !line.starts_with("flags")) {
  }
  if (line.empty()) GTEST_SKIP() << "no /proc/cpuinfo";
  line += ' ';
  auto has = [&](const char* flag) { return line.find(std::string(" ") + flag + " ") != std::string::npos; };
  EXPECT_EQ(cpuHasShaExtensions(), has("sha_ni") && has("sse4_1") && has("ssse3")) << line;
}

TEST_F(ShaNi, NistShortAndLongMessages) {
  struct File {
    const char* name;
    std::size_t count;
  };
  for (const File& file : {File{"SHA256ShortMsg.rsp", 65}, File{"SHA256LongMsg.rsp", 11}}) {
    auto records = vectors::readMessages(kVectors + file.name);
    ASSERT_EQ(records.size(), file.count) << file.name;
    for (const auto& v : records) {
      ASSERT_EQ(v.message.size() * 8, v.bits) << file.name;
      EXPECT_EQ(digestOf(v.message), v.digest) << file.name << " Len = " << v.bits;
      EXPECT_EQ(digestInPieces(v.message, {1}), v.digest) << file.name << " Len = " << v.bits << ", byte by byte";
    }
  }
}

TEST_F(ShaNi, NistMonteCarlo) {
  auto monte = vectors::readMonte(kVectors + "SHA256Monte.rsp");
  ASSERT_EQ(monte.seed.size(), 32u);
  ASSERT_EQ(monte.checkpoints.size(), 100u);
  EXPECT_EQ(vectors::monteCarlo(monte.seed, 100, digestOf), monte.checkpoints);
}

TEST_F(ShaNi, AnySplitGivesTheDigestOfTheWhole) {
  const std::string message = longPattern();
  ASSERT_EQ(digestOf(message), kLongPatternDigest);
  struct Case {
    const char* why;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {"single bytes", {1}},
      {"63 then 1: each block completed from the buffer", {63, 1}},
      {"whole blocks straight from the caller", {64}},
      {"65: a block and a byte carried each time", {65}},
      {"1 then 63: the buffer filled exactly", {1, 63}},
      {"around a block", {63, 64, 65}},
      {"empty pieces in between", {0, 7, 0, 57, 0}},
      {"32 KiB, as the launcher reads", {32768}},
      {"32 KiB less one", {32767}},
      {"32 KiB and one", {32769}},
      {"a 32 KiB chunk, then odd tails", {32768, 1, 3, 5}},
      {"primes", {4093, 7919}},
  };
  for (const Case& c : cases) EXPECT_EQ(digestInPieces(message, c.sizes), kLongPatternDigest) << c.why;

  std::mt19937 random(20240615);
  for (int round = 0; round < 20; ++round) {
    std::vector<std::size_t> sizes;
    std::uniform_int_distribution<std::size_t> size(0, round % 2 ? 200 : 40000);
    for (int i = 0; i < 64; ++i) sizes.push_back(size(random));
    sizes.push_back(1);  // never only empty pieces
    EXPECT_EQ(digestInPieces(message, sizes), kLongPatternDigest) << "random round " << round;
  }
}

TEST_F(ShaNi, EveryCutOfShortMessages) {
  // Every length up to four blocks, cut into two at every point: the buffered tail, the padding
  // that spills into a second block (tails of 56 to 63 bytes) and the whole-block path all meet.
  const std::string all = longPattern().substr(0, 256);
  for (std::size_t length = 0; length <= all.size(); ++length) {
    const std::string_view message(all.data(), length);
    const std::string whole = digestOf(message);
    for (std::size_t cut = 0; cut <= length; ++cut) {
      ShaNiHash h;
      h.update(message.substr(0, cut));
      h.update(message.substr(cut));
      ASSERT_EQ(sha256Hex(h.finish()), whole) << "length " << length << ", cut at " << cut;
    }
  }
}

TEST_F(ShaNi, AMillionAs) {
  // FIPS 180-2's long example, in 32 KiB pieces and in one call.
  const std::string a(1000000, 'a');
  EXPECT_EQ(digestOf(a), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(digestInPieces(a, {32768}), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace qm
