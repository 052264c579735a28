/*
 * Turns libcrypto's queued failures into Error values and builds a P-256 key from raw point bytes,
 * reporting a failed step through that same error text.
 */
#include "platform/openssl_util.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>

namespace qm::openssl {

void freeBytes(unsigned char* p) { OPENSSL_free(p); }

Error lastError(std::string_view call) {
  unsigned long code = ERR_get_error();
  std::string text = std::string(call) + ": ";
  // Zero means nothing was queued, so a call named "x" gives "x: failed".
  if (code == 0) {
    text += "failed";
  } else {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += buffer;
  }
  ERR_clear_error();
  return Error(text);
}

void clearErrors() { ERR_clear_error(); }

Result<Owned<EVP_PKEY, EVP_PKEY_free>> p256PublicKey(std::span<const unsigned char, 65> point) {
  // The parameters' arrays take non-const pointers; EVP_PKEY_fromdata only reads them.
  char group[] = "prime256v1";
  unsigned char copy[65];
  std::copy(point.begin(), point.end(), copy);
  // The parameters only point at `group` and `copy`, so both must live until EVP_PKEY_fromdata
  // returns; the length 0 has the name measured with strlen.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy, sizeof copy),
      OSSL_PARAM_construct_end(),
  };
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return fail(lastError("the key is not a point of P-256 (EVP_PKEY_fromdata)"));
  // The raw key gets its owner here; the caller's copy frees it with EVP_PKEY_free.
  return Owned<EVP_PKEY, EVP_PKEY_free>(key);
}

}  // namespace qm::openssl
