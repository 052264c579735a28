// SHA-256 over OpenSSL's libcrypto. libcrypto picks the fastest code for the CPU at run time
// (the SHA extensions where the CPU has them), so it is the automatic choice here; the project's own
// engine on the SHA extensions (sha256_shani.h) can be asked for by name, as the tests do.

#include "platform/sha256.h"

#include <openssl/evp.h>

#include <array>

#include "platform/sha256_shani.h"

namespace qm {

namespace {

// Fetched once for the whole process: OpenSSL 3 looks an algorithm up in its provider tables on
// every implicit use (EVP_sha256() with EVP_DigestInit_ex), which costs more than hashing a small
// file. The object is never freed; it lives as long as the library does.
const EVP_MD* sha256Method() {
  static EVP_MD* const method = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return method;
}

}  // namespace

// A libcrypto failure cannot be reported through this interface. The object then yields the empty
// digest, which equals no real digest: a comparison fails and the file counts as different.
struct Sha256::State {
  Engine engine = Engine::system;
  EVP_MD_CTX* context = nullptr;  // used when engine == system
  ShaNiHash shaNi;                // used when engine == shaExtensions
  bool failed = false;
};

Sha256::Sha256() : Sha256(Engine::automatic) {}

Sha256::Sha256(Engine engine) : state_(std::make_unique<State>()) {
  if (engine == Engine::shaExtensions) {
    state_->engine = engine;
    state_->failed = !cpuHasShaExtensions();
    return;
  }
  const EVP_MD* method = sha256Method();
  state_->context = EVP_MD_CTX_new();
  if (method == nullptr || state_->context == nullptr || EVP_DigestInit_ex2(state_->context, method, nullptr) != 1) {
    state_->failed = true;
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

bool Sha256::available(Engine engine) { return engine != Engine::shaExtensions || cpuHasShaExtensions(); }

Sha256::Engine Sha256::engine() const { return state_->engine; }

void Sha256::update(std::span<const char> data) {
  if (state_->failed || data.empty()) return;
  if (state_->engine == Engine::shaExtensions) {
    state_->shaNi.update(data);
    return;
  }
  if (EVP_DigestUpdate(state_->context, data.data(), data.size()) != 1) state_->failed = true;
}

std::string Sha256::hexDigest() {
  if (state_->failed) return {};
  if (state_->engine == Engine::shaExtensions) {
    state_->failed = true;  // spent
    return sha256Hex(state_->shaNi.finish());
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  bool finished = EVP_DigestFinal_ex(state_->context, digest.data(), &length) == 1 && length == 32;
  state_->failed = true;  // spent: a finished context takes no more data
  if (!finished) return {};
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace qm
