/*
 * Signs manifests and keeps the site's account of what it wrote. A Signer is loaded with its keys
 * and one fixed time, meet checks that time against the served manifest, settle fixes the expiry,
 * and only then can alreadySigned, sign, summary and report give meaningful answers, as they read
 * what those steps stored. signedAsAsked runs settle, the checks and sign in that order for an
 * existing file. Before signing, it has vouchedFor look the value up in the record that keepRecord
 * extends, so a value must be recorded when written to be signed again later.
 */
#include "publisher/signer.h"

#include <algorithm>

#include "base/base64.h"
#include "base/rfc3339.h"
#include "core/json.h"
#include "platform/console.h"
#include "platform/sha256.h"
#include "platform/signature.h"
#include "publisher/site.h"

namespace qm::publish {
namespace {

constexpr std::int64_t kDay = 86400;

// Adapts the platform's check to the callback that trustedManifestValue takes.
Result<bool> verify(const PublicKey& key, std::string_view message, const RawSignature& signature) {
  return signature::verifyP256(key, message, signature);
}

// The bytes of the first value of a manifest file.
std::optional<std::string_view> valueOf(std::string_view file) {
  // The extent leaves out the line feed and the signature block after the value, so a digest of it
  // stays the same when only signatures are added or removed.
  auto extent = firstValueExtent(file);
  if (!extent) return std::nullopt;
  return file.substr(extent->begin, extent->end - extent->begin);
}

std::string digestOf(std::string_view bytes) {
  Sha256 hash;
  hash.update(std::span<const char>(bytes.data(), bytes.size()));
  return hash.hexDigest();
}

}  // namespace

// A file that read reports as absent leaves its part empty, but one that cannot be read or decoded
// stops the run: taking it for empty would lose the record or the policy unnoticed.
Result<SigningState> readSigningState(const Site& site) {
  SigningState record;
  auto values = site.read(kSignedValuesPath);
  if (!values) return std::unexpected(values.error());
  if (*values) {
    auto decoded = decodeSignedValueRecords(**values);
    if (!decoded) return failWrapped(site.path(kSignedValuesPath) + ": ", decoded.error());
    record.values = std::move(*decoded);
  }
  auto policy = site.read(kSigningPolicyPath);
  if (!policy) return std::unexpected(policy.error());
  if (*policy) {
    auto decoded = decodeSigningPolicy(**policy);
    if (!decoded) return failWrapped(site.path(kSigningPolicyPath) + ": ", decoded.error());
    record.policy = *decoded;
  }
  return record;
}

namespace {

// The key a CI job pipes in from its secrets, so that it is never written to a disk. A key file is
// about 240 bytes: far more is some other input given by mistake.
Result<signing::PrivateKey> keyFromStandardInput() {
  constexpr std::string_view kSource = "signing key on standard input (--sign-key -)";
  // The limit is 64 × 1024 = 65,536 bytes, over 200 times the size of a usual key file.
  auto pem = console::readAll(std::size_t{64} << 10);
  if (!pem) return failWrapped(std::string(kSource) + ": ", pem.error());
  if (pem->empty()) return fail(std::string(kSource) + ": the input is empty; pipe the key file's contents in");
  return signing::PrivateKey::fromPem(std::move(*pem), kSource);
}

}  // namespace

// Without key files the result is an empty optional, not an error: the run does not sign, and
// trusted keys are not even parsed. Otherwise problems with all keys are gathered first, so one
// run reports them together, and a single bad key prevents any Signer from being made.
Result<std::optional<Signer>> Signer::load(const Invocation::Signing& request) {
  if (request.keyFiles.empty()) return std::optional<Signer>();
  Signer signer;
  std::vector<std::string> problems;
  for (const std::string& path : request.keyFiles) {
    auto key = path == kKeyFromStandardInput ? keyFromStandardInput() : signing::PrivateKey::load(path);
    if (!key) {
      problems.push_back(key.error().message());
      continue;
    }
    // The same key twice (two copies of one file) would only sign twice.
    bool seen = std::any_of(signer.keys_.begin(), signer.keys_.end(),
                            [&](const signing::PrivateKey& k) { return k.publicKey() == key->publicKey(); });
    if (!seen) signer.keys_.push_back(std::move(*key));
  }
  for (const std::string& text : request.trustedKeys) {
    auto key = parsePublicKey(text);
    if (!key) {
      problems.push_back("--key " + text + ": " + key.error().message());
      continue;
    }
    signer.trusted_.push_back(*key);
  }
  if (!problems.empty()) return fail(problemList(problems));
  if (request.expiresDays) signer.asked_ = SigningPolicy{request.expiresDays};
  // Coming second, this wins if both options are set.
  if (request.noExpiry) signer.asked_ = SigningPolicy{};
  // The clock is read once here, so the signing time, the expiry and the report agree however long
  // the run takes.
  signer.now_ = nowSeconds();
  return std::optional<Signer>(std::move(signer));
}

// Takes the newest signing time from the served file, but only if it carries signatures. An
// unsigned or unreadable manifest sets no lower bound for the clock.
Status Signer::meet(const std::optional<std::string>& servedFile) {
  siteSigned_.reset();
  if (servedFile && carriesSignatures(*servedFile))
    if (auto value = readRelease(*servedFile)) siteSigned_ = timeText(value->Signed);
  auto judged = judgeSigningClock(now_, siteSigned_);
  if (!judged) return std::unexpected(judged.error());
  if (*judged == SiteSigningTime::none) siteSigned_.reset();  // no time that a launcher recorded
  // siteFarAhead_ implies that siteSigned_ holds a time, because the judgement is `none` without
  // one; summary relies on this when it dereferences siteSigned_.
  siteFarAhead_ = *judged == SiteSigningTime::farAhead;
  return {};
}

// `again` is the value being signed anew, or null for a new one; a null value has no expiry to
// lose, so chooseExpiry cannot refuse it.
Status Signer::settle(const SigningState& record, const manifest* again) {
  std::optional<std::string> expires = again ? timeText(again->Expires) : std::nullopt;
  auto choice = chooseExpiry(asked_, record.policy, again ? again->Version : std::string_view(), expires);
  if (!choice) return std::unexpected(choice.error());
  choice_ = *choice;
  // Cleared first, so that an expiry settled for an earlier value does not carry over when this
  // choice has none.
  expires_.reset();
  // Seconds are added to the fixed time: 30 days is now_ + 2,592,000. alreadySigned compares
  // against the same length.
  if (choice_.days) expires_ = rfc3339(now_ + *choice_.days * kDay);
  return {};
}

Result<Signer::Signed> Signer::sign(manifest value) const {
  // Both taken out first, so that a signed value always reads "expires", "signed", "files".
  setTime(value, "signed", std::nullopt);
  setTime(value, "expires", expires_ ? std::optional<ManifestTime>(manifestTime(*expires_)) : std::nullopt);
  setTime(value, "signed", manifestTime(now_));
  Signed out;
  // The encoded text is made once, and these exact bytes are both signed and written; encoding
  // again after signing could break every signature.
  out.value = encodeRelease(value);
  std::vector<SignatureEntry> signatures;
  for (const signing::PrivateKey& key : keys_) {
    auto raw = key.sign(out.value);
    // One failing key gives up the whole file, so no manifest comes out with only some of the
    // signatures.
    if (!raw) return failWrapped("signing the manifest: ", raw.error());
    signatures.push_back({publicKeyText(key.publicKey()), base64Encode(*raw)});
  }
  out.file = manifestFileBytes(out.value, signatures);
  return out;
}

bool Signer::alreadySigned(std::string_view file, const manifest& value) const {
  if (!signedUnder(choice_.days, timeText(value.Expires), timeText(value.Signed))) return false;
  // A value of the right length may have run out since, and must then be signed again. Reading
  // value.Expires relies on expires_ being set exactly when choice_.days is, in which case
  // signedUnder has already refused a value without an expiry.
  if (expires_) {
    std::optional<std::int64_t> until = value.Expires->Seconds;
    if (!until || *until <= now_) return false;
  }
  // Each key is tried alone: with two keys, a file signed by just the first is signed anew with
  // both.
  for (const signing::PrivateKey& key : keys_) {
    PublicKey mine = key.publicKey();
    if (!trustedManifestValue(file, std::span(&mine, 1), verify)) return false;
  }
  return true;
}

std::string Signer::summary() const {
  std::string text = "signed with ";
  for (std::size_t i = 0; i < keys_.size(); ++i)
    text += (i > 0 ? ", " : "") + shortKeyText(publicKeyText(keys_[i].publicKey()));
  text += " on " + rfc3339(now_);
  if (siteSigned_) text += " (the site's newest: " + *siteSigned_ + ")";
  text += "; " + expiryText(choice_, expires_);
  if (siteFarAhead_) text += "\n" + farAheadNote(now_, *siteSigned_);
  return text;
}

std::vector<PublicKey> Signer::signingKeys() const {
  std::vector<PublicKey> out;
  out.reserve(keys_.size());
  for (const signing::PrivateKey& key : keys_) out.push_back(key.publicKey());
  return out;
}

SignatureReport Signer::report() const {
  SignatureReport out{{}, rfc3339(now_), siteSigned_, expires_};
  for (const PublicKey& key : signingKeys()) out.keys.push_back(publicKeyText(key));
  return out;
}

Status vouchedFor(std::string_view file, std::string_view version, const std::vector<PublicKey>& trusted,
                  const SigningState& record, std::string_view remedy) {
  // A signature by a trusted key is enough without any record, which serves sites older than the
  // record. With no trusted keys, the record alone decides.
  if (!trusted.empty() && trustedManifestValue(file, trusted, verify)) return {};
  std::optional<std::string_view> value = valueOf(file);
  if (value) {
    std::string digest = digestOf(*value);
    if (std::any_of(record.values.begin(), record.values.end(),
                    [&](const SignedValueRecord& r) { return r.sha256 == digest; }))
      return {};
  }
  std::string why = trusted.empty() ? "this site has no record of writing its manifest"
                                    : "no key given with --key signed its manifest, and this site has no record of "
                                      "writing it";
  return fail("release " + std::string(version) + ": " + why + " (it may have been restored from a copy, or changed " +
              "there), so it is not signed again; " + std::string(remedy));
}

Status keepRecord(Site& site, std::string_view file, std::string_view version, std::int64_t time,
                  const std::optional<Signer>& signer) {
  std::optional<std::string_view> value = valueOf(file);
  if (!value) return fail("release " + std::string(version) + ": no manifest value to record");
  auto before = site.read(kSignedValuesPath);
  if (!before) return std::unexpected(before.error());
  std::string text = before->value_or("");
  // Without this, the new digest would run into the version of an unfinished last line and both
  // records would be lost.
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += encodeSignedValueRecord({digestOf(*value), time, std::string(version)});
  // The value is recorded before the policy, so a failure here leaves the old policy in place. The
  // text is appended without looking for duplicates; a value recorded twice does no harm to the
  // lookup.
  if (Status written = writeAtomically(site.path(kSignedValuesPath), text); !written) return written;
  // A run that merely followed the recorded policy does not write it again; only an explicit
  // request changes it.
  if (!signer || !signer->asked()) return {};
  std::string policy = encodeSigningPolicy(*signer->asked());
  auto now = site.read(kSigningPolicyPath);
  if (!now) return std::unexpected(now.error());
  if (*now && **now == policy) return {};
  return writeAtomically(site.path(kSigningPolicyPath), policy);
}

Result<std::string> signedAsAsked(std::optional<Signer>& signer, const SigningState& record, std::string_view version,
                                  std::string_view file) {
  if (!signer) return std::string(file);
  auto value = readRelease(file);
  if (!value) return failWrapped("release " + std::string(version) + ": ", value.error());
  // settle has to come before alreadySigned, which compares the file with the expiry chosen here.
  if (Status settled = signer->settle(record, &*value); !settled) return std::unexpected(settled.error());
  // Checked before the record, so a file these keys already signed as asked is returned byte for
  // byte, keeping its old signing time, even if the site has no record of it.
  if (signer->alreadySigned(file, *value)) return std::string(file);
  if (Status vouched =
          vouchedFor(file, version, {}, record,
                     "publish this export under a new version, or, for a site made before that record existed, sign "
                     "it with promote SITE " +
                         std::string(version) + " --sign-key KEYFILE --key P256:... (the key that signed it)");
      !vouched)
    return std::unexpected(vouched.error());
  // Only the value goes in, so earlier signatures are dropped; they would not fit the new times
  // anyway.
  auto made = signer->sign(std::move(*value));
  if (!made) return std::unexpected(made.error());
  return std::move(made->file);
}

// Tells whether a readable, non-empty block is present, not whether any signature in it holds; a
// malformed block counts as none.
bool carriesSignatures(std::string_view file) {
  auto extent = firstValueExtent(file);
  if (!extent) return false;
  auto signatures = decodeSignatureBlock(file.substr(extent->end));
  return signatures && !signatures->empty();
}

std::vector<CarriedSignature> signaturesOf(std::string_view file) {
  auto extent = firstValueExtent(file);
  if (!extent) return {};
  auto entries = decodeSignatureBlock(file.substr(extent->end));
  if (!entries) return {};
  std::vector<CarriedSignature> out;
  for (const SignatureEntry& entry : *entries) {
    auto key = parsePublicKey(entry.key);
    // An entry whose key cannot be parsed stays in the list, marked as not verified. Passing one
    // key at a time ties the result to that key.
    out.push_back({entry.key, key && trustedManifestValue(file, std::span(&*key, 1), verify).has_value()});
  }
  return out;
}

std::string signedSiteRollbackMessage(std::string_view version) {
  return "this site serves a signed manifest: release " + std::string(version) +
         " must be signed anew to be made current (promote SITE " + std::string(version) +
         " --sign-key KEYFILE), as launchers with release keys refuse a manifest signed earlier than the one they "
         "installed";
}

std::optional<std::string> expiredOn(std::string_view file, std::int64_t now) {
  auto value = readRelease(file);
  if (!value) return std::nullopt;
  std::optional<ManifestTime> expires = value->Expires;
  // The expiry second itself already counts as expired. An unreadable manifest, or an expiry text
  // without a parsed time, gives nullopt, so nullopt does not prove the manifest is still valid.
  if (!expires || !expires->Seconds || now < *expires->Seconds) return std::nullopt;
  return expires->Text;
}

// The note ends in a line feed, unlike farAheadNote, and is empty when there is nothing to say, so
// it can be appended as it is.
std::string expiryNote(std::string_view file, std::int64_t now) {
  std::optional<std::string> expires = expiredOn(file, now);
  if (!expires) return {};
  return "Note: this manifest expired on " + *expires +
         "; launchers with release keys refuse it. Sign it anew: resign SITE --sign-key KEYFILE [--expires-days N].\n";
}

}  // namespace qm::publish
