// ECDSA P-256 on libcrypto: RFC 6979's signatures check out and any change to them does not; keys
// are made into files that only their owner reads, never over another file, read back whatever
// PEM form they come in, and refused with a message that says what the file is instead.

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/signature.h"
#include "platform/signing.h"
#include "posix/test_support.h"
#include "support/p256_vectors.h"

namespace qm {
namespace {

using testing::ScratchDir;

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
    std::array<unsigned char, 64> zero{};
    EXPECT_EQ(signature::verifyP256(vectors::kRfc6979Key, v.message, zero), false);
  }
  auto offCurve = vectors::kRfc6979Key;
  offCurve[64] ^= 1;
  auto refused = signature::verifyP256(offCurve, "sample", vectors::kRfc6979Vectors[0].signature);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("the key is not a point of P-256")) << refused.error().message();
}

TEST(SigningKey, MadeIntoANewFileOnlyItsOwnerReads) {
  ScratchDir dir;
  std::string path = dir / "release.pem";
  ::umask(0);  // the mode must not depend on the caller's umask
  auto key = signing::PrivateKey::generate(path);
  ::umask(022);
  ASSERT_TRUE(key) << key.error().message();
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  std::string pem = testing::readFile(path);
  EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pem;  // PKCS#8, no passphrase

  auto signature = key->sign("message");
  ASSERT_TRUE(signature) << signature.error().message();
  auto loaded = signing::PrivateKey::load(path);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->publicKey(), key->publicKey());
  EXPECT_EQ(signature::verifyP256(loaded->publicKey(), "message", *signature), true);

  // Never over anything: another key, or a link (even one that points nowhere).
  auto again = signing::PrivateKey::generate(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "key file " + path + " exists already: a key is never overwritten");
  EXPECT_EQ(testing::readFile(path), pem);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "link.pem").c_str()), 0);
  EXPECT_FALSE(signing::PrivateKey::generate(dir / "link.pem"));
  EXPECT_FALSE(testing::exists(dir / "elsewhere"));
  EXPECT_FALSE(signing::PrivateKey::generate(dir / "no-such-folder/k.pem"));
}

// `key` written as PEM in the traditional EC form ("BEGIN EC PRIVATE KEY"), or with a passphrase.
std::string pemOf(EVP_PKEY* key, bool traditional, const char* passphrase = nullptr) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PKCS8PrivateKey(bio, key, passphrase ? EVP_aes_256_cbc() : nullptr, nullptr, 0, nullptr,
                                  const_cast<char*>(passphrase));
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(size));
  BIO_free(bio);
  return out;
}

TEST(SigningKey, ReadsP256KeysAndSaysWhatAnyOtherFileIs) {
  ScratchDir dir;
  EVP_PKEY* p256 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  EVP_PKEY* ed25519 = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_TRUE(p256 && p384 && ed25519);
  testing::writeFile(dir / "traditional.pem", pemOf(p256, true));
  EXPECT_TRUE(signing::PrivateKey::load(dir / "traditional.pem"));

  struct Case {
    const char* name;
    std::string content;
    std::string problem;
  } cases[] = {
      {"p384.pem", pemOf(p384, false), "an EC key on secp384r1, not ECDSA P-256"},
      {"ed25519.pem", pemOf(ed25519, false), "a key of type ED25519, not ECDSA P-256"},
      {"locked.pem", pemOf(p256, false, "secret"),
       "the key is protected by a passphrase, which the publisher cannot ask for"},
      {"public.pem", "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n",
       "not a private key in PEM (keygen makes one)"},
      {"empty.pem", "", "not a private key in PEM (keygen makes one)"},
  };
  for (const Case& c : cases) {
    testing::writeFile(dir / c.name, c.content);
    auto key = signing::PrivateKey::load(dir / c.name);
    ASSERT_FALSE(key) << c.name;
    EXPECT_EQ(key.error().message(), "signing key " + (dir / c.name) + ": " + c.problem);
  }
  auto missing = signing::PrivateKey::load(dir / "missing.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "signing key " + (dir / "missing.pem") + ": no such file");
  EVP_PKEY_free(p256);
  EVP_PKEY_free(p384);
  EVP_PKEY_free(ed25519);
}

}  // namespace
}  // namespace qm
