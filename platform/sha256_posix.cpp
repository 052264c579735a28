// SHA-256 over OpenSSL's libcrypto. libcrypto picks the fastest code for the CPU at run time
// (the SHA extensions where the CPU has them), so nothing here is tuned by hand.

#include "platform/sha256.h"

#include <openssl/evp.h>

#include <array>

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
  EVP_MD_CTX* context = nullptr;
  bool failed = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  const EVP_MD* method = sha256Method();
  state_->context = EVP_MD_CTX_new();
  if (method == nullptr || state_->context == nullptr || EVP_DigestInit_ex2(state_->context, method, nullptr) != 1) {
    state_->failed = true;
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::update(std::span<const char> data) {
  if (state_->failed || data.empty()) return;
  if (EVP_DigestUpdate(state_->context, data.data(), data.size()) != 1) state_->failed = true;
}

std::string Sha256::hexDigest() {
  if (state_->failed) return {};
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
