/*
 * Turns the stored signing record and policy into values and back, and takes the decisions about
 * expiry and clock from its arguments alone, reading no file and no clock. The decoded policy and
 * the command line's request go into chooseExpiry, whose ExpiryChoice is later worded by
 * expiryText; its days can be held against a value's own times by signedUnder. judgeSigningClock
 * stands apart and must see the same `now` the signature will carry. Encoders and decoders have to
 * change together, since the decoders refuse each form they do not know.
 */
#include "publisher/rules/signing_state.h"

#include <algorithm>
#include <charconv>

#include "base/rfc3339.h"
#include "base/text.h"
#include "core/signed_manifest.h"

namespace qm::publish {
namespace {

constexpr std::int64_t kDay = 86400;
// The longest expiry the command line takes (--expires-days).
constexpr std::int64_t kMaxDays = 3650;

// Upper case is refused because records are looked up by comparing digest texts, where "AB" and
// "ab" would differ.
bool isLowerHexDigest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool hasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; });
}

// The lines of `text`, the last one without a line feed taken as one too.
std::vector<std::string_view> linesOf(std::string_view text) {
  // "a\nb\n" and "a\nb" both give two lines, while an empty line in between is kept as an empty
  // view, so line numbers stay true and the decoder refuses it.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(0, end));
    // Without the minimum, a last line lacking its line feed would remove one character more than
    // is left: for "ab", end + 1 is 3 but the size is 2.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

}  // namespace

// The version must be non-empty and free of control characters, or decodeSignedValueRecords will
// refuse the whole file over this one line.
std::string encodeSignedValueRecord(const SignedValueRecord& record) {
  return record.sha256 + " " + rfc3339(record.time) + " " + record.version + "\n";
}

Result<std::vector<SignedValueRecord>> decodeSignedValueRecords(std::string_view text) {
  std::vector<SignedValueRecord> records;
  std::vector<std::string_view> lines = linesOf(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t first = line.find(' ');
    // A missing first space is passed on as npos, so `second` alone tells whether both separators
    // were found.
    std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    std::optional<std::int64_t> time;
    if (second != std::string_view::npos) time = parseRfc3339(line.substr(first + 1, second - first - 1));
    std::string_view version = second == std::string_view::npos ? std::string_view() : line.substr(second + 1);
    // With no space at all, substr(0, npos) is the entire line; even if that is a good digest, the
    // unset time refuses it. A carriage return before the line feed ends up in the version and is
    // refused as a control character.
    if (!isLowerHexDigest(line.substr(0, first)) || !time || version.empty() || hasControl(version))
      return fail(format("line %zu is not \"<sha256> <time> <version>\"", i + 1));
    records.push_back({std::string(line.substr(0, first)), *time, std::string(version)});
  }
  return records;
}

std::string encodeSigningPolicy(const SigningPolicy& policy) {
  if (!policy.expiresDays) return "no-expiry\n";
  return format("expires-days %lld\n", static_cast<long long>(*policy.expiresDays));
}

Result<SigningPolicy> decodeSigningPolicy(std::string_view text) {
  // Just one line feed is dropped, so a second line, even an empty one, makes the text invalid.
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (text == "no-expiry") return SigningPolicy{};
  constexpr std::string_view kDays = "expires-days ";
  if (text.starts_with(kDays)) {
    std::string_view number = text.substr(kDays.size());
    std::int64_t days = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), days);
    // from_chars takes a minus sign and stops quietly at the first non-digit, so the end is
    // compared too: "30x" parses as 30 but is refused. A number too large for 64 bits comes back
    // as an error.
    if (!number.empty() && number.front() != '-' && number.front() != '+' && error == std::errc() &&
        end == number.data() + number.size() && days >= 1 && days <= kMaxDays)
      return SigningPolicy{days};
  }
  return fail(format("not \"expires-days N\" (1 to %lld) or \"no-expiry\"", static_cast<long long>(kMaxDays)));
}

Result<ExpiryChoice> chooseExpiry(const std::optional<SigningPolicy>& asked,
                                  const std::optional<SigningPolicy>& recorded, std::string_view version,
                                  const std::optional<std::string>& expires) {
  // The outer optional says whether anything was asked, the inner one for how long. A request for
  // no expiry is therefore present with empty days, and still overrides a recorded policy of, say,
  // 30 days.
  if (asked) return ExpiryChoice{asked->expiresDays, ExpiryChoice::From::asked};
  if (recorded) return ExpiryChoice{recorded->expiresDays, ExpiryChoice::From::policy};
  if (expires)
    return fail("release " + std::string(version) + " expires on " + *expires +
                " and this site has no signing policy recorded yet: say --expires-days N or --no-expiry");
  return ExpiryChoice{};
}

std::string expiryText(const ExpiryChoice& choice, const std::optional<std::string>& expires) {
  std::string policy = choice.from == ExpiryChoice::From::policy ? "the site's policy" : "";
  if (!choice.days || !expires) return "no expiry" + (policy.empty() ? "" : " (" + policy + ")");
  return "expires on " + *expires + format(" (%lld days", static_cast<long long>(*choice.days)) +
         (policy.empty() ? "" : ", " + policy) + ")";
}

Result<SiteSigningTime> judgeSigningClock(std::int64_t now, const std::optional<std::string>& served) {
  std::optional<std::int64_t> at = served ? parseRfc3339(*served) : std::nullopt;
  // A "signed" that is no time was refused by every launcher with keys: none recorded it.
  if (!at) return SiteSigningTime::none;
  // Equal times count as past, so signing twice within the same second is allowed.
  if (now >= *at) return SiteSigningTime::past;
  // `at` lies between the years 0 and 9999: no overflow, whatever this computer's clock says.
  if (now < *at - kSigningTimeSlack) return SiteSigningTime::farAhead;
  // What remains is a clock behind `served` by no more than the slack, where launchers may well
  // have recorded that time.
  return fail("this computer's clock reads " + rfc3339(now) + ", earlier than " + *served +
              ", when the release this site serves was signed: launchers with release keys that installed it would "
              "refuse a release signed now. Set the clock right (timedatectl set-ntp true, or date -u -s "
              "'YYYY-MM-DD hh:mm:ss' with the time in UTC), or wait until it is past " +
              *served + ", and run again");
}

std::string farAheadNote(std::int64_t now, std::string_view served) {
  return "Note: the release this site served was signed " + std::string(served) +
         ", more than a day past this computer's clock (" + rfc3339(now) +
         "), so this one is signed at its own time. Launchers that installed that release before they held signing "
         "times to their own clock refuse every release signed earlier: docs/signing.md, \"A signing time from the "
         "future\", says how their players recover. If it is this computer's clock that is wrong, set it and sign "
         "again";
}

bool signedUnder(const std::optional<std::int64_t>& days, const std::optional<std::string>& expires,
                 const std::optional<std::string>& signedAt) {
  // Without days the signing time is not looked at: the absence of an expiry decides.
  if (!days) return !expires;
  if (!expires || !signedAt) return false;
  std::optional<std::int64_t> until = parseRfc3339(*expires);
  std::optional<std::int64_t> at = parseRfc3339(*signedAt);
  // The match is exact to the second: for 30 days the difference must be 2,592,000. A time that
  // cannot be parsed counts as no match, which leads to a new signature rather than an error.
  return until && at && *until - *at == *days * kDay;
}

}  // namespace qm::publish
