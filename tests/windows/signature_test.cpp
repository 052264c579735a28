// ECDSA P-256 on BCrypt: RFC 6979's signatures check out and any change to them does not, with the
// same vectors as the libcrypto tests; the Windows publisher refuses to sign.

#include <gtest/gtest.h>

#include "platform/signature.h"
#include "platform/signing.h"
#include "support/p256_vectors.h"

namespace qm {
namespace {

TEST(VerifyP256, Rfc6979VectorsAndEveryChangeToThem) {
  for (const auto& v : vectors::kRfc6979Vectors) {
    auto valid = signature::verifyP256(vectors::kRfc6979Key, v.message, v.signature);
    ASSERT_TRUE(valid) << valid.error().message();
    EXPECT_TRUE(*valid) << v.message;

    EXPECT_EQ(signature::verifyP256(vectors::kRfc6979Key, std::string(v.message) + " ", v.signature), false);
    for (std::size_t at : {0u, 31u, 32u, 63u}) {  // first and last bytes of r and s
      auto changed = v.signature;
      changed[at] ^= 1;
      EXPECT_EQ(signature::verifyP256(vectors::kRfc6979Key, v.message, changed), false) << at;
    }
    // Zero r and s: no valid signature at all. Windows and Wine may refuse it as a parameter rather
    // than as a signature; either way it must not pass.
    std::array<unsigned char, 64> zero{};
    auto none = signature::verifyP256(vectors::kRfc6979Key, v.message, zero);
    EXPECT_FALSE(none && *none);
  }
  // A point off the curve: Windows refuses it on import, Wine fails every signature under it.
  auto offCurve = vectors::kRfc6979Key;
  offCurve[64] ^= 1;
  auto refused = signature::verifyP256(offCurve, "sample", vectors::kRfc6979Vectors[0].signature);
  EXPECT_FALSE(refused && *refused);
}

TEST(SigningKey, TheWindowsBuildRefusesToSign) {
  auto key = signing::PrivateKey::load("Z:\\nonexistent.pem");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(), "signing needs the Linux build of quillmoth-publish");
}

}  // namespace
}  // namespace qm
