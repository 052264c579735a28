// ECDSA P-256 verification on BCrypt: the key imported as a BCRYPT_ECCPUBLIC_BLOB (the magic, the
// coordinate size, X and Y: the point without its 0x04), the message hashed with SHA-256, and
// BCryptVerifySignature over that digest with r||s exactly as the signature holds them.
//
// Wine 8 does this through GnuTLS and agrees with Windows on every outcome that matters here: a valid
// signature passes, a changed digest or signature gives STATUS_INVALID_SIGNATURE. One difference:
// Windows refuses a point that is not on the curve when it is imported, Wine only fails every
// signature under it. The build checks its keys for that at configure time, so neither happens.

#include "platform/signature.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "base/text.h"
#include "platform/sha256_shani.h"

namespace qm::signature {
namespace {

struct AlgorithmTraits {
  using type = BCRYPT_ALG_HANDLE;
  static bool valid(type h) { return h != nullptr; }
  static void close(type h) { BCryptCloseAlgorithmProvider(h, 0); }
};
struct KeyTraits {
  using type = BCRYPT_KEY_HANDLE;
  static bool valid(type h) { return h != nullptr; }
  static void close(type h) { BCryptDestroyKey(h); }
};
struct HashTraits {
  using type = BCRYPT_HASH_HANDLE;
  static bool valid(type h) { return h != nullptr; }
  static void close(type h) { BCryptDestroyHash(h); }
};

// The same shape as the Win32 owners (win32_util.h), for BCrypt's handle kinds.
template <class Traits>
class Owned {
 public:
  Owned() = default;
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (Traits::valid(h_)) Traits::close(h_);
  }
  typename Traits::type* out() { return &h_; }
  typename Traits::type get() const { return h_; }

 private:
  typename Traits::type h_{};
};

Error bcryptError(const char* call, NTSTATUS status) {
  return Error(format("%s: NTSTATUS 0x%08lx", call, static_cast<unsigned long>(status)));
}

// SHA-256 of the message: on the CPU's SHA extensions where it has them (a manifest can be tens of
// megabytes, and Wine's BCrypt hashes at a fraction of their speed), else BCrypt's own.
Result<Sha256Digest> digestOf(std::string_view message) {
  Sha256Digest digest{};
  if (cpuHasShaExtensions()) {
    ShaNiHash hash;
    hash.update(std::span<const char>(message.data(), message.size()));
    return hash.finish();
  }
  Owned<AlgorithmTraits> algorithm;
  NTSTATUS status = BCryptOpenAlgorithmProvider(algorithm.out(), BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(bcryptError("BCryptOpenAlgorithmProvider(SHA256)", status));
  Owned<HashTraits> hash;
  status = BCryptCreateHash(algorithm.get(), hash.out(), nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(bcryptError("BCryptCreateHash", status));
  while (!message.empty()) {
    ULONG n = message.size() > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(message.size());
    // BCryptHashData does not write through the pointer; its parameter is merely not const.
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(message.data()));
    status = BCryptHashData(hash.get(), bytes, n, 0);
    if (!BCRYPT_SUCCESS(status)) return fail(bcryptError("BCryptHashData", status));
    message.remove_prefix(n);
  }
  status = BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return fail(bcryptError("BCryptFinishHash", status));
  return digest;
}

}  // namespace

Result<bool> verifyP256(std::span<const unsigned char, 65> publicKey, std::string_view message,
                        std::span<const unsigned char, 64> signature) {
  if (publicKey[0] != 0x04) return fail("the key is not an uncompressed point");
  Owned<AlgorithmTraits> algorithm;
  NTSTATUS status = BCryptOpenAlgorithmProvider(algorithm.out(), BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(bcryptError("BCryptOpenAlgorithmProvider(ECDSA_P256)", status));

  std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
  BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
  std::copy_n(reinterpret_cast<const unsigned char*>(&header), sizeof(header), blob.begin());
  std::copy(publicKey.begin() + 1, publicKey.end(), blob.begin() + sizeof(header));
  Owned<KeyTraits> key;
  status = BCryptImportKeyPair(algorithm.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, key.out(), blob.data(),
                               static_cast<ULONG>(blob.size()), 0);
  if (!BCRYPT_SUCCESS(status)) return fail(bcryptError("BCryptImportKeyPair", status));

  auto digest = digestOf(message);
  if (!digest) return std::unexpected(digest.error());
  // Neither buffer is written; the parameters are merely not const.
  status = BCryptVerifySignature(key.get(), nullptr, digest->data(), static_cast<ULONG>(digest->size()),
                                 const_cast<PUCHAR>(signature.data()), static_cast<ULONG>(signature.size()), 0);
  // STATUS_INVALID_SIGNATURE, written out: ntstatus.h and windows.h define the same names.
  if (status == static_cast<NTSTATUS>(0xC000A000L)) return false;
  if (!BCRYPT_SUCCESS(status)) return fail(bcryptError("BCryptVerifySignature", status));
  return true;
}

}  // namespace qm::signature
