#pragma once
// SHA-256 fed incrementally: on x86-64's SHA extensions where the CPU has them (sha256_shani.h), else
// through the system's own library (BCrypt on Windows, OpenSSL's libcrypto elsewhere, which uses the
// SHA extensions itself).

#include <memory>
#include <span>
#include <string>

namespace qm {

class Sha256 {
 public:
  // Which code computes the digest. `automatic` takes the best this machine has: on Windows the SHA
  // extensions where the CPU has them, else BCrypt; elsewhere libcrypto. The other two name one path,
  // so that tests can run both on one machine.
  enum class Engine { automatic, shaExtensions, system };

  Sha256();
  // A digest on `engine`; an engine this machine cannot run yields the empty digest (see available).
  explicit Sha256(Engine engine);
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // True when `engine` can run on this machine; `automatic` always can.
  static bool available(Engine engine);
  // The engine this object computes with: never `automatic`.
  Engine engine() const;

  void update(std::span<const char> data);
  // The digest as 64 lower-case hexadecimal characters; the object is spent afterwards.
  std::string hexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qm
