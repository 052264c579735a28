#include "platform/sha256.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>

#include "platform/sha256_shani.h"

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

// A failure cannot be reported through this interface. The object then yields the empty digest,
// which equals no real digest: a comparison fails and the file counts as different.
//
// The SHA extensions come first because every launch hashes the whole install, and BCrypt is slow
// exactly where players feel it: Wine's BCrypt (Linux desktops, handheld PCs) is portable C, about
// 160 MB/s against well over 1 GB/s on the same CPU, and a Windows whose BCrypt predates the
// extensions is no better off.
struct Sha256::State {
  Engine engine = Engine::system;
  ShaNiHash shaNi;                    // used when engine == shaExtensions
  BCRYPT_HASH_HANDLE hash = nullptr;  // used when engine == system
  bool failed = false;
};

Sha256::Sha256() : Sha256(Engine::automatic) {}

Sha256::Sha256(Engine engine) : state_(std::make_unique<State>()) {
  if (engine == Engine::automatic) engine = cpuHasShaExtensions() ? Engine::shaExtensions : Engine::system;
  state_->engine = engine;
  if (!available(engine)) {
    state_->failed = true;
    return;
  }
  if (engine == Engine::system) {
    BCRYPT_ALG_HANDLE alg = provider();
    if (alg == nullptr || !BCRYPT_SUCCESS(BCryptCreateHash(alg, &state_->hash, nullptr, 0, nullptr, 0, 0))) {
      state_->hash = nullptr;
      state_->failed = true;
    }
  }
}

Sha256::~Sha256() {
  if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
}

bool Sha256::available(Engine engine) { return engine != Engine::shaExtensions || cpuHasShaExtensions(); }

Sha256::Engine Sha256::engine() const { return state_->engine; }

void Sha256::update(std::span<const char> data) {
  if (state_->failed) return;
  if (state_->engine == Engine::shaExtensions) {
    state_->shaNi.update(data);
    return;
  }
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
  Sha256Digest digest{};
  if (state_->engine == Engine::shaExtensions) {
    digest = state_->shaNi.finish();
  } else if (!BCRYPT_SUCCESS(BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    state_->failed = true;
    return {};
  }
  state_->failed = true;  // spent: a finished hash takes no more data
  return sha256Hex(digest);
}

}  // namespace qm
