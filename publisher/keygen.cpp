// `keygen`: a new release-signing key, stored in a file of its own, and its public key on standard
// output as the one line that launchers are built with (QUILLMOTH_RELEASE_KEYS).

#include "core/signed_manifest.h"
#include "platform/console.h"
#include "platform/signing.h"
#include "publisher/commands.h"

namespace qm::publish {

Status keygen(const KeygenRequest& request) {
  auto key = signing::PrivateKey::generate(request.keyFile);
  if (!key) return std::unexpected(key.error());
  console::out(publicKeyText(key->publicKey()) + "\n");
  return {};
}

}  // namespace qm::publish
