// The Windows build of the publisher does not sign. CNG could make and use the key, but it has no
// PEM and no PKCS#8 of its own (that export is NCrypt's, which Wine lacks), so the key file would
// be DER written and read by hand, and none of it could be tested here against Windows' own
// behaviour. A key also belongs on one machine, the one that publishes; the Linux build signs there.

#include "platform/signing.h"

namespace qm::signing {

struct PrivateKey::State {
  std::array<unsigned char, 65> point{};
};

namespace {
constexpr const char* kRefusal = "signing needs the Linux build of quillmoth-publish";
}  // namespace

PrivateKey::PrivateKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

Result<PrivateKey> PrivateKey::generate(std::string_view) { return fail(kRefusal); }
Result<PrivateKey> PrivateKey::load(std::string_view) { return fail(kRefusal); }
Result<PrivateKey> PrivateKey::fromPem(std::string, std::string_view) { return fail(kRefusal); }
const std::array<unsigned char, 65>& PrivateKey::publicKey() const { return state_->point; }
Result<std::array<unsigned char, 64>> PrivateKey::sign(std::string_view) const { return fail(kRefusal); }

}  // namespace qm::signing
