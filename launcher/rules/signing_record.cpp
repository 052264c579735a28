#include "launcher/rules/signing_record.h"

#include "base/rfc3339.h"
#include "base/text.h"
#include "core/signed_manifest.h"

namespace qm {

std::string signingRecordContent(std::string_view signedAt) { return std::string(signedAt) + "\n"; }

Result<std::string> parseSigningRecord(std::string_view content) {
  if (content.size() > kSigningRecordLimit) return fail(format("it holds more than %zu bytes", kSigningRecordLimit));
  std::string_view line = content;
  // Line feed first, then carriage return, so "\r\n" loses both; at most one of each goes, and a
  // second line end is left for the parse to refuse.
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (!parseRfc3339(line)) return fail("it holds " + quote(content) + ", not a UTC time like 2026-12-14T11:00:00Z");
  return std::string(line);
}

Error unreadableSigningRecord(std::string_view path, std::string_view why) {
  return Error("cannot tell how recent the installed release is: " + std::string(path) + " records when it was " +
               "signed, but " + std::string(why) + "; not installing anything. Delete that file to accept " +
               "whichever release the server offers");
}

Status checkReleaseOrder(std::string_view version, const std::optional<std::string>& signedAt,
                         const std::optional<std::string>& recorded) {
  std::optional<ManifestTime> stated = signedAt ? std::optional(manifestTime(*signedAt)) : std::nullopt;
  if (Status ok = checkSigningTime(stated); !ok) return ok;
  if (!recorded) return {};
  std::optional<std::int64_t> floor = parseRfc3339(*recorded);
  std::optional<std::int64_t> at = stated ? stated->Seconds : std::nullopt;
  // A record that names no time never lets a release through (the reader refuses such a record
  // before this is asked).
  if (floor && at && *at >= *floor) return {};
  return fail("the server offers release " + std::string(version) + ", signed " +
              (signedAt ? *signedAt : std::string("at no stated time")) +
              ", which is older than the release installed here (signed " + *recorded + "); not installing it");
}

SigningRecordStep nextSigningRecord(const std::optional<std::string>& signedAt,
                                    const std::optional<std::string>& recorded, std::int64_t now) {
  std::optional<std::int64_t> at = signedAt ? parseRfc3339(*signedAt) : std::nullopt;
  // No time, or one that is none: checkReleaseOrder refuses the latter before anything is installed.
  if (!at) return {};
  // `at` lies between the years 0 and 9999, so this never overflows, whatever the clock says.
  if (now >= *at - kSigningTimeSlack) return {signedAt == recorded ? std::nullopt : signedAt, std::nullopt};
  std::string clock = rfc3339(now);
  const std::string& kept = recorded ? *recorded : clock;
  return {
      recorded ? std::nullopt : std::optional<std::string>(clock),
      "the release is signed " + *signedAt + ", later than this computer's clock (" + clock + "); recorded " + kept};
}

}  // namespace qm
