#pragma once
// What a site remembers about signing, in its state folder (never served, never deployed):
//
//   .quillmoth-publish/signed-values    every manifest value the publisher wrote into the site, one
//                                       line each: "<sha256 of the value> <time> <version>"
//   .quillmoth-publish/signing-policy   how long the last explicitly asked signature lasts:
//                                       "expires-days N" or "no-expiry", one line
//
// The record is what lets resign and promote sign a value again without a key to check it by: a
// value restored from a target (or tampered with there) is not in it. The policy keeps an expiry
// from being dropped or added by a run that does not mention one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::publish {

inline constexpr std::string_view kSignedValuesPath = ".quillmoth-publish/signed-values";
inline constexpr std::string_view kSigningPolicyPath = ".quillmoth-publish/signing-policy";

// One value the publisher wrote: the SHA-256 of its bytes (the manifest file's first value, as
// signed), when, and the release it holds.
struct SignedValueRecord {
  std::string sha256;     // 64 lower-case hexadecimal characters
  std::int64_t time = 0;  // seconds since 1970-01-01T00:00:00Z
  std::string version;
};

// "<sha256> <time as RFC 3339> <version>\n": the version last, as it may hold spaces.
std::string encodeSignedValueRecord(const SignedValueRecord& record);
// Every line of the record file; empty text is an empty record. A line in another form is an
// error naming its number: the record decides what may be signed, so nothing in it is guessed.
Result<std::vector<SignedValueRecord>> decodeSignedValueRecords(std::string_view text);

// How long a signature lasts: a number of days, or (nullopt) for ever.
struct SigningPolicy {
  std::optional<std::int64_t> expiresDays;
  bool operator==(const SigningPolicy&) const = default;
};

// "expires-days N\n" or "no-expiry\n".
std::string encodeSigningPolicy(const SigningPolicy& policy);
Result<SigningPolicy> decodeSigningPolicy(std::string_view text);

// The expiry a new signature carries, and where that choice came from (for the report).
struct ExpiryChoice {
  enum class From { asked, policy, nothing };
  std::optional<std::int64_t> days;
  From from = From::nothing;
};

// The expiry of a signature made now. What the command line asked for wins; else the site's
// policy; else none, unless the value being signed again (`version`, its `expires` when it has one)
// carries an expiry: dropping it, or guessing its length, would change how long a replay works
// without anyone having said so, so that is refused.
Result<ExpiryChoice> chooseExpiry(const std::optional<SigningPolicy>& asked,
                                  const std::optional<SigningPolicy>& recorded, std::string_view version,
                                  const std::optional<std::string>& expires);

// For the report: "expires on <expires> (N days[, the site's policy])", "no expiry[ (the site's
// policy)]". `expires` is the time the signed value carries when it has one.
std::string expiryText(const ExpiryChoice& choice, const std::optional<std::string>& expires);

// A run about to sign at `now` (this computer's clock) on a site whose newest signing time is
// `served` (the "signed" of the signed manifest it serves; nullopt: none). Launchers with release
// keys refuse a release signed earlier than the one they installed, so a clock earlier than
// `served` is refused, naming both times and how to set the clock. When `served` lies more than
// kSigningTimeSlack ahead of `now`, no launcher that holds signing times to its own clock recorded
// it: the run signs at `now` (farAhead), and says so (farAheadNote).
enum class SiteSigningTime { none, past, farAhead };
Result<SiteSigningTime> judgeSigningClock(std::int64_t now, const std::optional<std::string>& served);
// The report's note for farAhead: one line, without its line feed.
std::string farAheadNote(std::int64_t now, std::string_view served);

// Whether a value with these "expires" and "signed" texts was signed under `days`: no expiry for
// none, else an expiry exactly that many days after its signing time.
bool signedUnder(const std::optional<std::int64_t>& days, const std::optional<std::string>& expires,
                 const std::optional<std::string>& signedAt);

}  // namespace qm::publish
