// qm::Sha256 on both of its engines, the SHA extensions and BCrypt, in one run: NIST's vectors
// through each, and the two against each other on the same random data fed in odd pieces.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "platform/sha256.h"
#include "support/sha256_vectors.h"

namespace qm {
namespace {

using Engine = Sha256::Engine;

// The vectors folder as Wine sees it: Linux paths appear under the Z: drive.
std::string vectorsDir() {
  std::string dir = std::string(TEST_DATA_DIR) + "/sha256/";
  if (dir.starts_with("/")) dir = "Z:" + dir;
  std::replace(dir.begin(), dir.end(), '/', '\\');
  return dir;
}

// Feeds `message` in pieces whose sizes cycle through `sizes` (empty: one call).
std::string digestOf(Engine engine, std::string_view message, const std::vector<std::size_t>& sizes = {}) {
  Sha256 h(engine);
  for (std::size_t i = 0; !message.empty(); ++i) {
    std::size_t n = sizes.empty() ? message.size() : std::min(sizes[i % sizes.size()], message.size());
    h.update(std::span<const char>(message.data(), n));
    message.remove_prefix(n);
  }
  return h.hexDigest();
}

std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(random());
  return s;
}

class Sha256Engines : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (!Sha256::available(GetParam())) GTEST_SKIP() << "this CPU has no SHA extensions";
  }
};

TEST_P(Sha256Engines, NistShortAndLongMessages) {
  for (const char* file : {"SHA256ShortMsg.rsp", "SHA256LongMsg.rsp"}) {
    auto records = vectors::readMessages(vectorsDir() + file);
    ASSERT_GE(records.size(), 11u) << file;
    for (const auto& v : records) {
      EXPECT_EQ(digestOf(GetParam(), v.message), v.digest) << file << " Len = " << v.bits;
      EXPECT_EQ(digestOf(GetParam(), v.message, {1}), v.digest) << file << " Len = " << v.bits << ", byte by byte";
    }
  }
}

TEST_P(Sha256Engines, NistMonteCarlo) {
  auto monte = vectors::readMonte(vectorsDir() + "SHA256Monte.rsp");
  ASSERT_EQ(monte.checkpoints.size(), 100u);
  auto hash = [engine = GetParam()](std::string_view message) { return digestOf(engine, message); };
  EXPECT_EQ(vectors::monteCarlo(monte.seed, 100, hash), monte.checkpoints);
}

TEST_P(Sha256Engines, ASpentObjectTakesNoMoreData) {
  Sha256 h(GetParam());
  EXPECT_EQ(h.engine(), GetParam());
  h.update(std::span<const char>("hello", 5));
  EXPECT_EQ(h.hexDigest(), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  h.update(std::span<const char>("x", 1));
  EXPECT_EQ(h.hexDigest(), "");
}

INSTANTIATE_TEST_SUITE_P(Engine, Sha256Engines, ::testing::Values(Engine::shaExtensions, Engine::system),
                         [](const auto& test) { return test.param == Engine::system ? "BCrypt" : "ShaExtensions"; });

class Sha256BothEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Sha256::available(Engine::shaExtensions)) GTEST_SKIP() << "this CPU has no SHA extensions";
  }
};

TEST_F(Sha256BothEngines, TheDefaultIsTheShaExtensions) { EXPECT_EQ(Sha256().engine(), Engine::shaExtensions); }

TEST_F(Sha256BothEngines, AgreeOnEveryShortLength) {
  // Every tail length and both ways the padding can fall (one block or two), in one call each.
  const std::string data = randomBytes(300, 1);
  for (std::size_t length = 0; length <= data.size(); ++length) {
    std::string_view message(data.data(), length);
    ASSERT_EQ(digestOf(Engine::shaExtensions, message), digestOf(Engine::system, message)) << "length " << length;
  }
}

TEST_F(Sha256BothEngines, AgreeOnMebibytesOfRandomDataInOddPieces) {
  const std::string data = randomBytes(5 * 1048576 + 4321, 2);
  const std::string want = digestOf(Engine::system, data);
  ASSERT_EQ(want.size(), 64u);
  std::mt19937 random(3);
  std::vector<std::size_t> randomSizes;
  for (int i = 0; i < 100; ++i) randomSizes.push_back(std::uniform_int_distribution<std::size_t>(0, 70000)(random));
  randomSizes.push_back(1);
  const std::vector<std::vector<std::size_t>> splits = {
      {},                     // one call
      {32768},                // the launcher's reads
      {32767},                // 32 KiB less one: every chunk ends mid-block
      {32769, 1, 3},          // past 32 KiB, then crumbs
      {1, 63, 64, 65, 4093},  // around a block
      randomSizes,
  };
  for (const auto& sizes : splits) {
    std::string got = digestOf(Engine::shaExtensions, data, sizes);
    EXPECT_EQ(got, want) << "SHA extensions, split pattern of " << sizes.size() << " sizes";
    if (!sizes.empty()) {
      EXPECT_EQ(digestOf(Engine::system, data, sizes), want) << "BCrypt, split pattern of " << sizes.size() << " sizes";
    }
  }
}

}  // namespace
}  // namespace qm
