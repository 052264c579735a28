// ECDSA P-256 verification on OpenSSL's libcrypto: the point becomes a key through EVP_PKEY_fromdata
// (which refuses a point off the curve), r||s becomes the DER form that EVP_DigestVerify takes.

#include "platform/signature.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "platform/openssl_util.h"

namespace qm::signature {

Result<bool> verifyP256(std::span<const unsigned char, 65> publicKey, std::string_view message,
                        std::span<const unsigned char, 64> signature) {
  auto key = openssl::p256PublicKey(publicKey);
  if (!key) return std::unexpected(key.error());

  // r and s as ECDSA_SIG, then in DER: EVP_DigestVerify takes no other form.
  openssl::Owned<ECDSA_SIG, ECDSA_SIG_free> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(signature.data() + 32, 32, nullptr);
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return fail(openssl::lastError("ECDSA_SIG_set0"));
  }
  unsigned char* der = nullptr;
  int derSize = i2d_ECDSA_SIG(sig.get(), &der);
  if (derSize <= 0) return fail(openssl::lastError("i2d_ECDSA_SIG"));
  openssl::Owned<unsigned char, openssl::freeBytes> derOwner(der);

  openssl::Owned<EVP_MD_CTX, EVP_MD_CTX_free> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestVerifyInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, key->get(), nullptr) != 1)
    return fail(openssl::lastError("EVP_DigestVerifyInit_ex"));
  int verdict = EVP_DigestVerify(context.get(), der, static_cast<std::size_t>(derSize),
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // 1 valid, 0 not, below 0 a failure inside the check. The key was accepted above and the DER is
  // our own, so what is left to fail is the signature itself (r or s out of range): not valid.
  openssl::clearErrors();
  return verdict == 1;
}

}  // namespace qm::signature
