#pragma once
// SHA-256 fed incrementally (BCrypt on Windows, OpenSSL's libcrypto elsewhere).

#include <memory>
#include <span>
#include <string>

namespace qm {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const char> data);
  // The digest as 64 lower-case hexadecimal characters; the object is spent afterwards.
  std::string hexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qm
