// SHA-256 over libcrypto: known digests, and the same digest however the input is split.

#include <gtest/gtest.h>

#include <string>

#include "platform/sha256.h"

namespace qm {
namespace {

std::string digestOf(std::string_view data) {
  Sha256 sha;
  sha.update(data);
  return sha.hexDigest();
}

TEST(Sha256, KnownDigests) {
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
  for (const Case& c : cases) EXPECT_EQ(digestOf(c.input), c.digest) << c.input.size() << " bytes";
}

TEST(Sha256, SplitsDoNotChangeTheDigest) {
  std::string data(300, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7) % 251);
  const std::string whole = digestOf(data);
  // Every cut into two pieces (block edges at 64 and 128 among them), and pieces of every length.
  for (std::size_t cut = 0; cut <= data.size(); ++cut) {
    Sha256 sha;
    sha.update(std::string_view(data).substr(0, cut));
    sha.update(std::string_view(data).substr(cut));
    ASSERT_EQ(sha.hexDigest(), whole) << "cut at " << cut;
  }
  for (std::size_t piece = 1; piece <= 130; ++piece) {
    Sha256 sha;
    for (std::size_t at = 0; at < data.size(); at += piece) sha.update(std::string_view(data).substr(at, piece));
    ASSERT_EQ(sha.hexDigest(), whole) << "pieces of " << piece;
  }
}

TEST(Sha256, SpentAfterTheDigest) {
  Sha256 sha;
  sha.update(std::string_view("abc"));
  EXPECT_EQ(sha.hexDigest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A second digest is the empty text, which equals no digest: it can never pass for a match.
  sha.update(std::string_view("more"));
  EXPECT_EQ(sha.hexDigest(), "");
}

}  // namespace
}  // namespace qm
