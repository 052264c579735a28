#pragma once
// Signing a release's manifest with the studio's keys (--sign-key, --expires-days): the keys read
// once, before the site is touched, and one expiry for everything a run writes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/manifest.h"
#include "platform/signing.h"
#include "publisher/rules/command_line.h"
#include "publisher/rules/site_layout.h"

namespace qm::publish {

class Signer {
 public:
  // The keys that `request` names, read and checked; nullopt when it names none (an unsigned
  // release). The expiry, when asked for, is counted from now.
  static Result<std::optional<Signer>> load(const Invocation::Signing& request);

  // The manifest's value for `version` and `files`, with "expires" when this signer has one.
  std::string value(std::string_view version, const std::vector<ReleaseFile>& files) const;
  // The manifest file of `value` (as value() makes it) signed by every key.
  Result<std::string> sign(std::string_view value) const;
  // Whether `file` already is what this signer makes of a release whose value without expiry is
  // `plainValue`: that value exactly (so no expiry was asked for), with a valid signature by every
  // key. Such a file is served as it is rather than signed again.
  bool alreadySigned(std::string_view file, std::string_view plainValue) const;
  // For the report: "signed with P256:…[, P256:…][, expires on <time>]".
  std::string summary() const;

 private:
  std::vector<signing::PrivateKey> keys_;
  std::optional<std::string> expires_;
};

// Signs `file` anew with `signer` when it has keys (see Signer::alreadySigned), else returns it.
// `file` must hold the release `release`; an error when its files are not this site's objects (its
// value could not be written again the same).
Result<std::string> signedAsAsked(const std::optional<Signer>& signer, const manifest& release, std::string_view file);

// The note for a manifest file whose "expires" has passed: what launchers with release keys do
// with it and how to sign it anew. Empty when it has none or has not expired.
std::string expiryNote(std::string_view file, std::int64_t now);

}  // namespace qm::publish
