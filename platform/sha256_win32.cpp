#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <array>
#include <climits>

namespace qm {

namespace {

// One provider for the whole process: opening it loads the algorithm, which costs far more than
// creating a hash object from it.
BCRYPT_ALG_HANDLE provider() {
  static const BCRYPT_ALG_HANDLE handle = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      h = nullptr;
    }
    return h;
  }();
  return handle;
}

}  // namespace

// A BCrypt failure cannot be reported through this interface. The object then yields the empty
// digest, which equals no real digest: a comparison fails and the file counts as different.
struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool failed = false;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  BCRYPT_ALG_HANDLE alg = provider();
  if (alg == nullptr ||
      !BCRYPT_SUCCESS(BCryptCreateHash(alg, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
    state_->hash = nullptr;
    state_->failed = true;
  }
}

Sha256::~Sha256() {
  if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
}

void Sha256::update(std::span<const char> data) {
  while (!state_->failed && !data.empty()) {
    ULONG n = data.size() > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(data.size());
    // BCryptHashData does not write through the pointer; its parameter is merely not const.
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
    if (!BCRYPT_SUCCESS(BCryptHashData(state_->hash, bytes, n, 0))) state_->failed = true;
    data = data.subspan(n);
  }
}

std::string Sha256::hexDigest() {
  if (state_->failed) return {};
  std::array<unsigned char, 32> digest{};
  if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    state_->failed = true;
    return {};
  }
  state_->failed = true;  // spent: a finished hash object takes no more data
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace qm
