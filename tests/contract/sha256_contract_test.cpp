// qm::Sha256 (platform/sha256.h) on each of its engines: the automatic choice, the SHA extensions,
// and the system's library (libcrypto natively, BCrypt on Windows). NIST's vectors and known digests
// through each, the same digest however the input is split, a spent object, and the two named
// engines against each other.

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "contract/contract_support.h"
#include "platform/sha256.h"
#include "support/sha256_vectors.h"

namespace qm::contract {
namespace {

using Engine = Sha256::Engine;

// NIST's response files (tests/data/sha256), as the system names the folder.
std::string vectorsDir() { return join(join(testDataDir(), "sha256"), ""); }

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

class Sha256Contract : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (!Sha256::available(GetParam())) GTEST_SKIP() << "this CPU has no SHA extensions";
  }
};

TEST_P(Sha256Contract, KnownDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  const Case cases[] = {
      // FIPS 180-2's examples: empty, one block, a message that needs a second padding block.
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // 55 and 56 bytes: the last length that fits one block with its padding, and the first not.
      {std::string(55, 'x'), "d5e285683cd4efc02d021a5c62014694958901005d6f71e89e0989fac77e4072"},
      {std::string(56, 'x'), "04c26261370ee7541549d16dee320c723e3fd14671e66a099afe0a377c16888e"},
  };
  for (const Case& c : cases) EXPECT_EQ(digestOf(GetParam(), c.input), c.digest) << c.input.size() << " bytes";
}

TEST_P(Sha256Contract, NistShortAndLongMessages) {
  for (const char* file : {"SHA256ShortMsg.rsp", "SHA256LongMsg.rsp"}) {
    auto records = vectors::readMessages(vectorsDir() + file);
    ASSERT_GE(records.size(), 11u) << file;
    for (const auto& v : records) {
      EXPECT_EQ(digestOf(GetParam(), v.message), v.digest) << file << " Len = " << v.bits;
      EXPECT_EQ(digestOf(GetParam(), v.message, {1}), v.digest) << file << " Len = " << v.bits << ", byte by byte";
    }
  }
}

TEST_P(Sha256Contract, NistMonteCarlo) {
  auto monte = vectors::readMonte(vectorsDir() + "SHA256Monte.rsp");
  ASSERT_EQ(monte.checkpoints.size(), 100u);
  auto hash = [engine = GetParam()](std::string_view message) { return digestOf(engine, message); };
  EXPECT_EQ(vectors::monteCarlo(monte.seed, 100, hash), monte.checkpoints);
}

TEST_P(Sha256Contract, SplitsDoNotChangeTheDigest) {
  std::string data(300, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7) % 251);
  const std::string whole = digestOf(GetParam(), data);
  // Every cut into two pieces (block edges at 64 and 128 among them), and pieces of every length.
  for (std::size_t cut = 0; cut <= data.size(); ++cut) {
    Sha256 sha(GetParam());
    sha.update(std::string_view(data).substr(0, cut));
    sha.update(std::string_view(data).substr(cut));
    ASSERT_EQ(sha.hexDigest(), whole) << "cut at " << cut;
  }
  for (std::size_t piece = 1; piece <= 130; ++piece) {
    Sha256 sha(GetParam());
    for (std::size_t at = 0; at < data.size(); at += piece) sha.update(std::string_view(data).substr(at, piece));
    ASSERT_EQ(sha.hexDigest(), whole) << "pieces of " << piece;
  }
}

TEST_P(Sha256Contract, SpentAfterTheDigest) {
  Sha256 sha(GetParam());
  if (GetParam() == Engine::automatic) {
    EXPECT_NE(sha.engine(), Engine::automatic);
  } else {
    EXPECT_EQ(sha.engine(), GetParam());
  }
  sha.update(std::string_view("abc"));
  EXPECT_EQ(sha.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A second digest is the empty text, which equals no digest: it can never pass for a match.
  sha.update(std::string_view("more"));
  EXPECT_EQ(sha.hexDigest(), "");

  Sha256 hello(GetParam());
  hello.update(std::span<const char>("hello", 5));
  EXPECT_EQ(hello.hexDigest(), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  hello.update(std::span<const char>("x", 1));
  EXPECT_EQ(hello.hexDigest(), "");
}

INSTANTIATE_TEST_SUITE_P(Engine, Sha256Contract,
                         ::testing::Values(Engine::automatic, Engine::shaExtensions, Engine::system),
                         [](const auto& test) {
                           switch (test.param) {
                             case Engine::automatic: return "Automatic";
                             case Engine::shaExtensions: return "ShaExtensions";
                             case Engine::system: return "System";
                           }
                           return "Unknown";
                         });

class Sha256BothEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Sha256::available(Engine::shaExtensions)) GTEST_SKIP() << "this CPU has no SHA extensions";
  }
};

// On Windows the SHA extensions where the CPU has them (BCrypt is slower); natively libcrypto,
// which uses them itself.
TEST_F(Sha256BothEngines, TheDefaultEngine) {
  EXPECT_EQ(Sha256().engine(), kWindows ? Engine::shaExtensions : Engine::system);
}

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
      EXPECT_EQ(digestOf(Engine::system, data, sizes), want)
          << "the system's library, split pattern of " << sizes.size() << " sizes";
    }
  }
}

}  // namespace
}  // namespace qm::contract
