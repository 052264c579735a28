// What a site remembers about signing: the record of the values it wrote, its signing policy, and
// the expiry a new signature gets from them.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include "base/rfc3339.h"
#include "publisher/rules/signing_state.h"

namespace qm::publish {
namespace {

// Pins down how a site's signing state is read, written and acted on, with no files or real clock:
// every input is a literal. The first two tests cover the text forms, the signed-value record and
// the one-line policy, including that encoded text decodes to what went in. The next two cover the
// decision built on them: which expiry a new signature takes, how it is worded, and whether an
// existing value already matches it. The last compares the publisher's clock with the served
// signing time. Most cases sit in tables, whose results are flattened to short strings or compared
// directly.
const std::string kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Flattens a decode result into one comparable string, so a table row can expect either records or
// a failure. Records are joined by "|" and show only the first four digest digits, so two lines
// give "0123 1797289200 1.0|0123 1797289200 2 beta". An empty record gives "", which stays
// distinct from a failure because failures start with "error: ".
std::string describe(const Result<std::vector<SignedValueRecord>>& records) {
  if (!records) return "error: " + records.error().message();
  std::string out;
  for (const SignedValueRecord& r : *records)
    out += (out.empty() ? "" : "|") + r.sha256.substr(0, 4) + " " + std::to_string(r.time) + " " + r.version;
  return out;
}

TEST(PublishSigningState, RecordLines) {
  const std::string t = "2026-12-14T23:00:00Z";  // 1797289200
  struct Case {
    std::string text;
    std::string expected;
    const char* why;
  } cases[] = {
      {"", "", "no file yet reads as an empty record"},
      {kDigest + " " + t + " 1.0\n", "0123 1797289200 1.0", "one line"},
      {kDigest + " " + t + " 1.0\n" + kDigest + " " + t + " 2 beta\n", "0123 1797289200 1.0|0123 1797289200 2 beta",
       "a version may hold spaces: it is the rest of the line"},
      {kDigest + " " + t + " 1.0", "0123 1797289200 1.0", "the last line feed may be missing"},
      {kDigest + " " + t + " 1.0\n\n", "error: line 2 is not \"<sha256> <time> <version>\"", "an empty line"},
      {"0123 " + t + " 1.0\n", "error: line 1 is not \"<sha256> <time> <version>\"", "a short digest"},
      {"0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef " + t + " 1.0\n",
       "error: line 1 is not \"<sha256> <time> <version>\"", "upper-case hex: not the form written"},
      {kDigest + " 2026-12-14 1.0\n", "error: line 1 is not \"<sha256> <time> <version>\"", "not an RFC 3339 time"},
      {kDigest + " " + t + "\n", "error: line 1 is not \"<sha256> <time> <version>\"", "no version"},
      {kDigest + " " + t + " \n", "error: line 1 is not \"<sha256> <time> <version>\"", "an empty version"},
      {kDigest + " " + t + " 1\t0\n", "error: line 1 is not \"<sha256> <time> <version>\"", "a control character"},
      {kDigest + "  " + t + " 1.0\n", "error: line 1 is not \"<sha256> <time> <version>\"", "two blanks"},
      {kDigest + " " + t + " 1.0\r\n", "error: line 1 is not \"<sha256> <time> <version>\"",
       "a carriage return is no part of a version"},
  };
  // The decoder gets the raw text directly, so line feeds, blanks and carriage returns in the
  // table reach it unchanged.
  for (const Case& c : cases) EXPECT_EQ(describe(decodeSignedValueRecords(c.text)), c.expected) << c.why;

  // What is written reads back as it was.
  SignedValueRecord record{kDigest, 1797289200, "2 beta"};
  // The encoder ends its line with a line feed, which is what lets encoded records be appended to
  // one another without a separator.
  EXPECT_EQ(encodeSignedValueRecord(record), kDigest + " " + t + " 2 beta\n");
  // Two identical records are joined on purpose: duplicates are kept as two entries, not merged.
  auto back = decodeSignedValueRecords(encodeSignedValueRecord(record) + encodeSignedValueRecord(record));
  // The assertions stop the test here on failure, since the lines below dereference the result and
  // index its second entry.
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  // Checks the full digest, which the table above cannot do because describe cuts it to four
  // digits.
  EXPECT_EQ((*back)[1].sha256, kDigest);
  EXPECT_EQ((*back)[1].time, 1797289200);
  EXPECT_EQ((*back)[1].version, "2 beta");
}

// The policy text is matched strictly: one line, lower case, a plain number from 1 to 3650, and at
// most one closing line feed. An empty text is an error here, unlike the record, where it means no
// entries.
TEST(PublishSigningState, PolicyFile) {
  struct Case {
    std::string text;
    std::string expected;  // "days N", "none" or the error
  } cases[] = {
      {"expires-days 30\n", "days 30"},
      {"expires-days 1\n", "days 1"},
      {"expires-days 3650", "days 3650"},
      {"no-expiry\n", "none"},
      {"no-expiry", "none"},
      {"", "error"},
      {"expires-days 0\n", "error"},
      {"expires-days 3651\n", "error"},
      {"expires-days -1\n", "error"},
      {"expires-days +7\n", "error"},
      {"expires-days 7 \n", "error"},
      {"expires-days\n", "error"},
      {"no-expiry\n\n", "error"},
      {"No-Expiry\n", "error"},
  };
  for (const Case& c : cases) {
    auto policy = decodeSigningPolicy(c.text);
    // Three outcomes must stay apart: a failed decode, a policy with a number of days, and a valid
    // policy whose expiresDays is empty, meaning no expiry.
    std::string got = !policy ? "error" : policy->expiresDays ? "days " + std::to_string(*policy->expiresDays) : "none";
    // PrintToString escapes the line feeds, so a failing row shows exactly which text was decoded.
    EXPECT_EQ(got, c.expected) << ::testing::PrintToString(c.text);
    if (!policy) {
      EXPECT_EQ(policy.error().message(), "not \"expires-days N\" (1 to 3650) or \"no-expiry\"");
    }
  }
  EXPECT_EQ(encodeSigningPolicy({30}), "expires-days 30\n");
  EXPECT_EQ(encodeSigningPolicy({}), "no-expiry\n");
  // Covers both shapes of a policy, with days and without, through encode and decode.
  for (const SigningPolicy& p : {SigningPolicy{7}, SigningPolicy{}})
    EXPECT_EQ(decodeSigningPolicy(encodeSigningPolicy(p)), p);
}

// The order of precedence is what was asked, then the recorded policy, then nothing. The last step
// succeeds only if the current value carries no expiry; otherwise the choice is refused with an
// error.
TEST(PublishSigningState, TheExpiryOfANewSignature) {
  using From = ExpiryChoice::From;
  // An absent policy is not the same as SigningPolicy{}: the first means nothing was said, the
  // second is an explicit "no expiry". Swapping them would change which rows expect an error.
  const std::optional<SigningPolicy> none;
  const std::optional<std::string> expiring = "2027-01-01T00:00:00Z";
  struct Case {
    std::optional<SigningPolicy> asked, recorded;
    std::optional<std::string> valueExpires;
    std::string expected;  // "days N from", "none from" or the error
    const char* why;
  } cases[] = {
      {SigningPolicy{7}, SigningPolicy{30}, expiring, "days 7 asked", "what was asked wins over the policy"},
      {SigningPolicy{}, SigningPolicy{30}, expiring, "none asked", "--no-expiry drops an expiry: it was asked"},
      {none, SigningPolicy{30}, std::nullopt, "days 30 policy", "the policy adds an expiry, and the report says so"},
      {none, SigningPolicy{30}, expiring, "days 30 policy", "the policy keeps an expiry"},
      {none, SigningPolicy{}, expiring, "none policy", "a policy of no expiry"},
      {none, none, std::nullopt, "none nothing", "nothing asked, nothing recorded, nothing to drop"},
      {none, none, expiring,
       "error: release 1.0 expires on 2027-01-01T00:00:00Z and this site has no signing policy recorded yet: say "
       "--expires-days N or --no-expiry",
       "an expiry is neither dropped nor guessed"},
      {SigningPolicy{3}, none, expiring, "days 3 asked", "a legacy site says what it wants"},
  };
  for (const Case& c : cases) {
    // "1.0" is the release name that the refusal message quotes.
    auto choice = chooseExpiry(c.asked, c.recorded, "1.0", c.valueExpires);
    std::string got = "error: ";
    if (!choice) {
      got += choice.error().message();
    } else {
      got = choice->days ? "days " + std::to_string(*choice->days) : "none";
      // The source is part of the expected string, so "none asked", "none policy" and "none
      // nothing" are told apart although none of them has days.
      got += choice->from == From::asked ? " asked" : choice->from == From::policy ? " policy" : " nothing";
    }
    EXPECT_EQ(got, c.expected) << c.why;
  }
}

TEST(PublishSigningState, ExpiryTextAndWhetherAValueWasSignedSo) {
  using From = ExpiryChoice::From;
  // Seven days after the signedAt value below, which is why 7 matches in the table and 8 does not.
  const std::string at = "2027-01-08T00:00:00Z";
  EXPECT_EQ(expiryText({7, From::asked}, at), "expires on 2027-01-08T00:00:00Z (7 days)");
  EXPECT_EQ(expiryText({7, From::policy}, at), "expires on 2027-01-08T00:00:00Z (7 days, the site's policy)");
  EXPECT_EQ(expiryText({std::nullopt, From::asked}, std::nullopt), "no expiry");
  EXPECT_EQ(expiryText({std::nullopt, From::policy}, std::nullopt), "no expiry (the site's policy)");
  // A default choice reads the same as an asked "no expiry"; only a choice from the policy adds a
  // remark.
  EXPECT_EQ(expiryText({}, std::nullopt), "no expiry");

  const std::optional<std::string> signedAt = "2027-01-01T00:00:00Z";
  struct Case {
    std::optional<std::int64_t> days;
    std::optional<std::string> expires, signedAt;
    bool expected;
    const char* why;
  } cases[] = {
      {std::nullopt, std::nullopt, signedAt, true, "no expiry asked, none carried"},
      {std::nullopt, at, signedAt, false, "an expiry carried where none is asked"},
      {7, at, signedAt, true, "exactly 7 days after its signing"},
      {8, at, signedAt, false, "another length"},
      {7, std::nullopt, signedAt, false, "no expiry carried"},
      {7, at, std::nullopt, false, "no signing time: the length is unknown"},
      {7, "2027-01-08", signedAt, false, "not a time"},
  };
  // signedUnder compares the length between signing and expiry, not the expiry alone: 2027-01-01
  // to 2027-01-08 is 7 days. When days are wanted, a missing or unreadable time yields false
  // rather than an error.
  for (const Case& c : cases) EXPECT_EQ(signedUnder(c.days, c.expires, c.signedAt), c.expected) << c.why;
}

// With the clock at 2027-01-03T12:00:00Z, a served time up to and including that second is past,
// one later by at most 86400 seconds is refused, and one beyond that is farAhead and does not
// block signing. A missing or unreadable time counts as none.
TEST(PublishSigningState, APublisherWhoseClockIsBehindTheSiteDoesNotSign) {
  // The refusal text below spells out this same time, so the two must change together.
  const std::int64_t now = *parseRfc3339("2027-01-03T12:00:00Z");
  auto refusal = [](const char* served) {
    return std::string("this computer's clock reads 2027-01-03T12:00:00Z, earlier than ") + served +
           ", when the release this site serves was signed: launchers with release keys that installed it would "
           "refuse a release signed now. Set the clock right (timedatectl set-ntp true, or date -u -s "
           "'YYYY-MM-DD hh:mm:ss' with the time in UTC), or wait until it is past " +
           served + ", and run again";
  };
  using T = SiteSigningTime;
  struct Case {
    std::optional<std::string> served;
    // Holds either the expected judgement or the full text of the expected refusal.
    std::variant<T, std::string> expected;
    const char* why;
  } cases[] = {
      {std::nullopt, T::none, "an unsigned site, or a first release"},
      {"2026-12-14T23:05:00Z", T::past, "the site signed weeks ago"},
      {"2027-01-03T12:00:00Z", T::past, "the same second: a launcher takes the same time again"},
      {"2027-01-03T12:00:01Z", refusal("2027-01-03T12:00:01Z"), "a second behind the site"},
      {"2027-01-04T12:00:00Z", refusal("2027-01-04T12:00:00Z"), "exactly a day behind: launchers recorded it"},
      {"2027-01-04T12:00:01Z", T::farAhead, "more than a day ahead: no launcher recorded it"},
      {"2099-12-31T23:59:59Z", T::farAhead, "signed in 2099"},
      {"soon", T::none, "a signing time that is none: every launcher with keys refused it"},
  };
  for (const Case& c : cases) {
    auto judged = judgeSigningClock(now, c.served);
    if (const auto* error = std::get_if<std::string>(&c.expected)) {
      // Must stop the test on failure, because error() is read on the next line.
      ASSERT_FALSE(judged) << c.why;
      EXPECT_EQ(judged.error().message(), *error) << c.why;
    } else {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a successful result.
      ASSERT_TRUE(judged) << c.why << ": " << judged.error().message();
      EXPECT_EQ(*judged, std::get<T>(c.expected)) << c.why;
    }
  }
  // A clock anywhere, even past any time a site can hold, is compared without overflow.
  EXPECT_EQ(judgeSigningClock(std::numeric_limits<std::int64_t>::max(), "9999-12-31T23:59:59Z"), T::past);
  // At the lowest clock value even year 0 lies more than a day ahead, while at the highest, above,
  // adding a day to the clock would overflow and year 9999 is still past.
  EXPECT_EQ(judgeSigningClock(std::numeric_limits<std::int64_t>::min(), "0000-01-01T00:00:00Z"), T::farAhead);
  // The note quotes both the served time and the clock, the latter formatted back from the seconds
  // in now.
  EXPECT_EQ(farAheadNote(now, "2099-12-31T23:59:59Z"),
            "Note: the release this site served was signed 2099-12-31T23:59:59Z, more than a day past this computer's "
            "clock (2027-01-03T12:00:00Z), so this one is signed at its own time. Launchers that installed that "
            "release before they held signing times to their own clock refuse every release signed earlier: "
            "docs/signing.md, \"A signing time from the future\", says how their players recover. If it is this "
            "computer's clock that is wrong, set it and sign again");
}

}  // namespace
}  // namespace qm::publish
