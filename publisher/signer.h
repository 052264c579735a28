#pragma once
// Signing a release's manifest with the studio's keys (--sign-key): the keys read once, before the
// site is touched; one signing time for the run, which every value it signs carries ("signed");
// the expiry from what was asked, the site's policy or the value signed again; and the site's
// record of the values it wrote, which decides what may be signed again without a key to check it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/signed_manifest.h"
#include "platform/signing.h"
#include "publisher/report.h"
#include "publisher/rules/command_line.h"
#include "publisher/rules/release_value.h"
#include "publisher/rules/signing_state.h"

namespace qm::publish {

class Site;

// What a site remembers about signing (publisher/rules/signing_state.h).
struct SigningState {
  std::vector<SignedValueRecord> values;
  std::optional<SigningPolicy> policy;  // nullopt: none recorded yet
};

// The site's signing state, read under its lock: a missing file is an empty record or no policy, a
// malformed one an error naming the file.
Result<SigningState> readSigningState(const Site& site);

class Signer {
 public:
  // The keys that `request` names, read and checked, and the release keys it trusts (--key);
  // nullopt when it names no key to sign with (an unsigned release). The signing time is now.
  static Result<std::optional<Signer>> load(const Invocation::Signing& request);

  // Judges this run's clock against the site's newest signing time, the "signed" of `servedFile`
  // (manifest.json as the site serves it; nullopt: none) when it carries signatures
  // (judgeSigningClock): refused while the clock is earlier. Called once the site is read, before
  // anything is written; the report names that time beside this run's.
  Status meet(const std::optional<std::string>& servedFile);
  // Decides the expiry this run's signatures carry (chooseExpiry): what was asked, else the site's
  // policy, else none, unless `again` (a value about to be signed anew) carries one.
  Status settle(const SigningState& record, const manifest* again);
  // The manifest file of `value` with "expires" as settled and "signed" the time of this run,
  // signed by every key; and the bytes of the value as signed.
  struct Signed {
    std::string file;
    std::string value;
  };
  Result<Signed> sign(manifest value) const;
  // Whether `file` already is what this signer would make of its value: a valid signature by every
  // key, the expiry as settled (judged by its length from the value's signing time) and not passed.
  // Such a file is served as it is rather than signed again.
  bool alreadySigned(std::string_view file, const manifest& value) const;

  // The release keys that vouch for a value to be signed again (--key).
  const std::vector<PublicKey>& trusted() const { return trusted_; }
  // The public keys of the keys it signs with, in the order given.
  std::vector<PublicKey> signingKeys() const;
  // The policy to keep for the site: what the command line asked, when it asked anything.
  const std::optional<SigningPolicy>& asked() const { return asked_; }
  std::int64_t time() const { return now_; }
  // For the report: "signed with P256:…[, P256:…] on <time>[ (the site's newest: <time>)]; expires
  // on <time> (N days[, the site's policy])" or "…; no expiry[ (the site's policy)]". Once settled.
  // Followed by farAheadNote's line when the site's newest time lay far ahead of this clock.
  std::string summary() const;
  // The same, as data.
  SignatureReport report() const;

 private:
  std::vector<signing::PrivateKey> keys_;
  std::vector<PublicKey> trusted_;
  std::optional<SigningPolicy> asked_;
  std::int64_t now_ = 0;
  ExpiryChoice choice_;
  std::optional<std::string> expires_;     // as settled
  std::optional<std::string> siteSigned_;  // the site's newest signing time, as met
  bool siteFarAhead_ = false;
};

// What resign and promote tell a studio whose manifest no record or key vouches for.
inline constexpr std::string_view kUnvouchedRemedy =
    "publish the release from its export with release (under a new version), or, for a site made before that "
    "record existed, give the key that signed it: --key P256:...";

// Whether the value of `file`, release `version`, may be signed again: a signature by one of
// `trusted` verifies over it, or its digest is in the site's record. Otherwise an error that says
// so and what to do (`remedy`, a sentence).
Status vouchedFor(std::string_view file, std::string_view version, const std::vector<PublicKey>& trusted,
                  const SigningState& record, std::string_view remedy);

// Keeps the value of `file` (release `version`, written at `time`) in the site's record, and the
// signer's policy when it was asked one. Called before the value is written anywhere in the site:
// a run killed in between leaves a record of a value the site never served, which vouches for
// nothing else.
Status keepRecord(Site& site, std::string_view file, std::string_view version, std::int64_t time,
                  const std::optional<Signer>& signer);

// A republication's manifest file: `file` (the archive of `version`) as it is when there is no
// signer or it has signed it so already (see Signer::alreadySigned), else signed anew, which the
// site's record must vouch for (its files are proven by the export, its other keys are not).
Result<std::string> signedAsAsked(std::optional<Signer>& signer, const SigningState& record, std::string_view version,
                                  std::string_view file);

// Whether `file` carries a signature block with at least one signature. Launchers with release
// keys remember the newest signing time they installed, so on a site serving such a file a
// rollback must be signed anew.
bool carriesSignatures(std::string_view file);

// One signature a manifest file carries: its key's text as written, and whether it verifies over
// the file's value (a key that does not parse, or a signature that does not verify, is false).
struct CarriedSignature {
  std::string key;
  bool valid = false;
};
std::vector<CarriedSignature> signaturesOf(std::string_view file);

// The refusal of a rollback to `version`, unsigned, on a site that serves a signed manifest.
std::string signedSiteRollbackMessage(std::string_view version);

// The note for a manifest file whose "expires" has passed: what launchers with release keys do
// with it and how to sign it anew. Empty when it has none or has not expired.
std::string expiryNote(std::string_view file, std::int64_t now);
// The manifest file's "expires" when it has passed at `now`; nullopt when it has none or it is to come.
std::optional<std::string> expiredOn(std::string_view file, std::int64_t now);

}  // namespace qm::publish
