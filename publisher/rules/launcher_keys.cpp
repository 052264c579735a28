/*
 * Settles the unknown cases first: a launcher that states no keys, or has none, passes with at
 * most a warning, and one with keys passes when it shares a key with the signers. Each case
 * returns at once, so the later ones can dereference `carried` and count on a non-empty list.
 * Refusals come back in the Status, while warnings are appended to whatever the caller's vector
 * already holds.
 */
#include "publisher/rules/launcher_keys.h"

#include <algorithm>

namespace qm::publish {
namespace {

std::string keyList(const std::vector<PublicKey>& keys) {
  std::string out;
  for (const PublicKey& key : keys) out += (out.empty() ? "" : ", ") + shortKeyText(publicKeyText(key));
  return out;
}

}  // namespace

Status judgeShippedLauncher(std::string_view shown, const std::optional<std::vector<PublicKey>>& carried,
                            const std::vector<PublicKey>& signing, std::vector<std::string>& warnings) {
  const std::string launcher = "launcher " + std::string(shown);
  if (!carried) {
    warnings.push_back(launcher +
                       " carries no list of the release keys it trusts (built before launchers carried one): whether "
                       "it accepts this release is not checked");
    return {};
  }
  if (carried->empty()) {
    // An unsigned release with a keyless launcher passes without a word, since neither side deals
    // in signatures.
    if (!signing.empty())
      warnings.push_back(launcher +
                         " is built without release keys: it checks no signature, so players who take it install "
                         "whatever the server sends, signed or not (build it with QUILLMOTH_RELEASE_KEYS)");
    return {};
  }
  const std::string refuses = ": players who take it would refuse every release from then on";
  if (signing.empty())
    return fail(launcher + " trusts only releases signed by its release keys (" + keyList(*carried) +
                "), and this release is not signed" + refuses +
                ". Sign it (--sign-key KEYFILE), or ship a launcher built without release keys");
  // One shared key is enough: signers A and B satisfy a launcher that carries B and C.
  bool trusted = std::any_of(signing.begin(), signing.end(), [&](const PublicKey& key) {
    return std::find(carried->begin(), carried->end(), key) != carried->end();
  });
  if (!trusted)
    return fail(
        launcher + " trusts none of the keys this release is signed with (" + keyList(signing) + "; it trusts " +
        keyList(*carried) + ")" + refuses +
        ". Sign it with one of its keys as well (--sign-key), or ship a launcher built with this release's key");
  return {};
}

}  // namespace qm::publish
