#pragma once
// The toolkit of the OpenSSL implementations (never included by portable code): one owner for
// libcrypto's objects, its error queue as text, and a P-256 public key from its point.

#include <openssl/evp.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::openssl {

// Owns one libcrypto object and frees it with `Free` when it goes out of scope.
template <class T, auto Free>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <class T, auto Free>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

// Memory that libcrypto allocated for us (i2d_* with a null output).
void freeBytes(unsigned char* p);

// "<call>: <libcrypto's oldest queued error>", and the queue emptied.
Error lastError(std::string_view call);
// Empties libcrypto's error queue, so that a failure expected and handled leaves nothing behind.
void clearErrors();

// The P-256 public key at the uncompressed point `point`; an error when libcrypto refuses it (a
// point that is not on the curve).
Result<Owned<EVP_PKEY, EVP_PKEY_free>> p256PublicKey(std::span<const unsigned char, 65> point);

}  // namespace qm::openssl
