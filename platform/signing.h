#pragma once
// Release-signing keys: an ECDSA P-256 private key made, stored, read back and used to sign a
// manifest. The publisher's alone; the launcher only ever checks (platform/signature.h). On Linux
// through OpenSSL's libcrypto; the Windows build refuses every call (signing_win32.cpp says why).

#include <array>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace qm::signing {

class PrivateKey {
 public:
  // Makes a new key and stores it at `path` as PEM (PKCS#8, no passphrase) in a file created only
  // if nothing of that name exists (a link there included), with permission 0600 and flushed to
  // disk. A failure leaves no file behind.
  static Result<PrivateKey> generate(std::string_view path);
  // Reads the key stored at `path`: PEM, an ECDSA private key on P-256 without a passphrase. The
  // error names the path and says what the file is instead.
  static Result<PrivateKey> load(std::string_view path);
  // Reads a key from `pem`, the bytes a key file holds (passed on by a pipe, say), as load() does;
  // `source` says where they came from, as errors begin ("signing key on standard input"). The
  // bytes are wiped once read.
  static Result<PrivateKey> fromPem(std::string pem, std::string_view source);

  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();

  // The public half as an uncompressed point: 0x04, X, Y.
  const std::array<unsigned char, 65>& publicKey() const;
  // An ECDSA signature of SHA-256(`message`) as r||s, 32 bytes each; checked against the public
  // half before it is returned.
  Result<std::array<unsigned char, 64>> sign(std::string_view message) const;

 private:
  struct State;
  explicit PrivateKey(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace qm::signing
