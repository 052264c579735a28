#include "publisher/signer.h"

#include <algorithm>
#include <spanstream>

#include "base/base64.h"
#include "base/rfc3339.h"
#include "core/signed_manifest.h"
#include "platform/signature.h"
#include "publisher/site.h"

namespace qm::publish {

Result<std::optional<Signer>> Signer::load(const Invocation::Signing& request) {
  if (request.keyFiles.empty()) return std::optional<Signer>();
  Signer signer;
  std::vector<std::string> problems;
  for (const std::string& path : request.keyFiles) {
    auto key = signing::PrivateKey::load(path);
    if (!key) {
      problems.push_back(key.error().message());
      continue;
    }
    // The same key twice (two copies of one file) would only sign twice.
    bool seen = std::any_of(signer.keys_.begin(), signer.keys_.end(),
                            [&](const signing::PrivateKey& k) { return k.publicKey() == key->publicKey(); });
    if (!seen) signer.keys_.push_back(std::move(*key));
  }
  if (!problems.empty()) return fail(problemList(problems));
  if (request.expiresDays) signer.expires_ = rfc3339(nowSeconds() + *request.expiresDays * 86400);
  return std::optional<Signer>(std::move(signer));
}

std::string Signer::value(std::string_view version, const std::vector<ReleaseFile>& files) const {
  return encodeManifest(version, files, expires_);
}

Result<std::string> Signer::sign(std::string_view value) const {
  std::vector<SignatureEntry> signatures;
  for (const signing::PrivateKey& key : keys_) {
    auto raw = key.sign(value);
    if (!raw) return failWrapped("signing the manifest: ", raw.error());
    signatures.push_back({publicKeyText(key.publicKey()), base64Encode(*raw)});
  }
  return manifestFileBytes(value, signatures);
}

bool Signer::alreadySigned(std::string_view file, std::string_view plainValue) const {
  if (expires_) return false;
  auto extent = firstValueExtent(file);
  if (!extent || file.substr(extent->begin, extent->end - extent->begin) != plainValue) return false;
  for (const signing::PrivateKey& key : keys_) {
    PublicKey trusted = key.publicKey();
    auto valid = trustedManifestValue(
        file, std::span(&trusted, 1),
        [](const PublicKey& k, std::string_view m, const RawSignature& s) { return signature::verifyP256(k, m, s); });
    if (!valid) return false;
  }
  return true;
}

std::string Signer::summary() const {
  std::string text = "signed with ";
  for (std::size_t i = 0; i < keys_.size(); ++i)
    text += (i > 0 ? ", " : "") + shortKeyText(publicKeyText(keys_[i].publicKey()));
  if (expires_) text += ", expires on " + *expires_;
  return text;
}

Result<std::string> signedAsAsked(const std::optional<Signer>& signer, const manifest& release, std::string_view file) {
  if (!signer) return std::string(file);
  std::vector<ReleaseFile> files = releaseFilesOf(release);
  std::string plain = encodeManifest(release.Version, files);
  // The value is written again from the decoded release: it must come out as the same release.
  auto again = decodeManifestFile(plain);
  if (!again || !sameRelease(*again, release))
    return fail("release " + release.Version +
                " names files that are not objects of this site: its manifest cannot be signed again");
  if (signer->alreadySigned(file, plain)) return std::string(file);
  return signer->sign(signer->value(release.Version, files));
}

std::string expiryNote(std::string_view file, std::int64_t now) {
  auto extent = firstValueExtent(file);
  if (!extent) return {};
  std::string_view value = file.substr(extent->begin, extent->end - extent->begin);
  std::ispanstream stream(std::span<const char>(value.data(), value.size()));
  std::optional<std::string> expires;
  if (!decodeManifest(stream, expires) || !expires) return {};
  std::optional<std::int64_t> until = parseRfc3339(*expires);
  if (!until || now < *until) return {};
  return "Note: this manifest expired on " + *expires +
         "; launchers with release keys refuse it. Sign it anew: resign SITE --sign-key KEYFILE [--expires-days N].\n";
}

}  // namespace qm::publish
