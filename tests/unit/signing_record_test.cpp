// The record of the newest signing time a keyed launcher installed: the order it enforces, what the
// record holds and how it is read back.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"
#include "launcher/rules/signing_record.h"

namespace qm {
namespace {

// Turns either outcome into one string, so a table row can state an acceptance or a full refusal
// text and one EXPECT_EQ checks both. The word "accepted" comes from this helper, not from the
// rule under test.
std::string statusText(const Status& s) { return s ? "accepted" : s.error().message(); }

// Spells out the refusal text apart from the tested code, so a changed wording fails the rows.
// signedAt goes in unchanged after "signed ", which is why the row without a time passes "at no
// stated time".
std::string older(const char* version, const char* signedAt, const char* recorded) {
  return std::string("the server offers release ") + version + ", signed " + signedAt +
         ", which is older than the release installed here (signed " + recorded + "); not installing it";
}

// A stated time is checked for its form first: "tomorrow" gets the manifest error whether or not a
// time is recorded. With a well-formed or missing time, an empty record accepts anything.
// Otherwise the release must not be older than the record: 23:04:59Z against 23:05:00Z is refused,
// while an equal time passes so that the same release can be installed again.
TEST(SigningRecord, AReleaseSignedBeforeTheRecordIsRefused) {
  const std::optional<std::string> none;
  struct Case {
    const char* why;
    std::optional<std::string> signedAt;
    // Empty means that nothing is recorded, which is not the same as a record holding bad text:
    // the first accepts, the second ("soon") refuses.
    std::optional<std::string> recorded;
    std::string want;
  } cases[] = {
      {"signed a second earlier", "2026-12-14T23:04:59Z", "2026-12-14T23:05:00Z",
       older("1.4.1", "2026-12-14T23:04:59Z", "2026-12-14T23:05:00Z")},
      {"signed years earlier", "2019-01-01T00:00:00Z", "2026-12-14T23:05:00Z",
       older("1.4.1", "2019-01-01T00:00:00Z", "2026-12-14T23:05:00Z")},
      {"the same time: the same release again", "2026-12-14T23:05:00Z", "2026-12-14T23:05:00Z", "accepted"},
      {"signed a second later", "2026-12-14T23:05:01Z", "2026-12-14T23:05:00Z", "accepted"},
      {"later by the calendar, not only the text (a new year)", "2027-01-01T00:00:00Z", "2026-12-31T23:59:59Z",
       "accepted"},
      {"no \"signed\" while a time is recorded: older than any", none, "2026-12-14T23:05:00Z",
       older("1.4.1", "at no stated time", "2026-12-14T23:05:00Z")},
      {"nothing recorded (a new install, or one an older launcher made)", "2001-01-01T00:00:00Z", none, "accepted"},
      {"nothing recorded and no \"signed\"", none, none, "accepted"},
      {"a \"signed\" that is no time, nothing recorded", "2026-12-14 23:05:00", none,
       "manifest: \"signed\" is not a UTC time like 2026-12-14T11:00:00Z: \"2026-12-14 23:05:00\""},
      {"a \"signed\" that is no time, a time recorded", "tomorrow", "2026-12-14T23:05:00Z",
       "manifest: \"signed\" is not a UTC time like 2026-12-14T11:00:00Z: \"tomorrow\""},
      {"a record that is no time lets nothing through", "2099-01-01T00:00:00Z", "soon",
       older("1.4.1", "2099-01-01T00:00:00Z", "soon")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(statusText(checkReleaseOrder("1.4.1", c.signedAt, c.recorded)), c.want) << c.why;
  // The version and the times are shown as they are, whatever they hold.
  EXPECT_EQ(statusText(checkReleaseOrder("2.0 %s \xc3\xa9", "2020-01-01T00:00:00Z", "2026-12-14T23:05:00Z")),
            older("2.0 %s \xc3\xa9", "2020-01-01T00:00:00Z", "2026-12-14T23:05:00Z"));
}

// The reader takes a bare time with at most one line end, LF or CR LF. With "\n\n" one newline
// would still be left after the time, so the content is refused, and the message shows its line
// ends escaped.
TEST(SigningRecord, TheRecordHoldsOneLineAndIsReadBack) {
  EXPECT_EQ(signingRecordContent("2026-12-14T23:05:00Z"), "2026-12-14T23:05:00Z\n");
  auto back = parseSigningRecord(signingRecordContent("2026-12-14T23:05:00Z"));
  // Stops the test here on a failed parse, because the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "2026-12-14T23:05:00Z");

  struct Case {
    const char* why;
    // The oversized row is one character longer than kSigningRecordLimit. It gets the size message
    // instead of having its content quoted.
    std::string content;
    const char* time;  // nullptr: refused with `error`
    std::string error;
  } cases[] = {
      {"without its line end", "2026-12-14T23:05:00Z", "2026-12-14T23:05:00Z", ""},
      {"a line end from an editor on Windows", "2026-12-14T23:05:00Z\r\n", "2026-12-14T23:05:00Z", ""},
      {"empty", "", nullptr, "it holds \"\", not a UTC time like 2026-12-14T11:00:00Z"},
      {"two line ends", "2026-12-14T23:05:00Z\n\n", nullptr,
       "it holds \"2026-12-14T23:05:00Z\\n\\n\", not a UTC time like 2026-12-14T11:00:00Z"},
      {"a blank before it", " 2026-12-14T23:05:00Z\n", nullptr,
       "it holds \" 2026-12-14T23:05:00Z\\n\", not a UTC time like 2026-12-14T11:00:00Z"},
      {"cut short", "2026-12-14T23:0", nullptr,
       "it holds \"2026-12-14T23:0\", not a UTC time like 2026-12-14T11:00:00Z"},
      {"a second line", "2026-12-14T23:05:00Z\n2027-01-01T00:00:00Z\n", nullptr,
       "it holds \"2026-12-14T23:05:00Z\\n2027-01-01T00:00:00Z\\n\", not a UTC time like 2026-12-14T11:00:00Z"},
      {"larger than any record", std::string(kSigningRecordLimit + 1, 'x'), nullptr, "it holds more than 256 bytes"},
  };
  for (const Case& c : cases) {
    auto got = parseSigningRecord(c.content);
    // The pointer picks the branch: a row with a time must parse to exactly that text, without its
    // line end, and a row with nullptr must fail with the stated error.
    if (c.time) {
      ASSERT_TRUE(got) << c.why << ": " << got.error().message();
      EXPECT_EQ(*got, c.time) << c.why;
    } else {
      ASSERT_FALSE(got) << c.why;
      EXPECT_EQ(got.error().message(), c.error) << c.why;
    }
  }
  // The reason is placed after "but", so it has to read as a clause, as the "it holds ..." texts
  // of parseSigningRecord do.
  EXPECT_EQ(
      unreadableSigningRecord("C:\\Games\\Quillmoth\\.quillmoth-signed", "it holds \"\", not a UTC time").message(),
      "cannot tell how recent the installed release is: C:\\Games\\Quillmoth\\.quillmoth-signed records when it "
      "was signed, but it holds \"\", not a UTC time; not installing anything. Delete that file to accept "
      "whichever release the server offers");
}

std::int64_t at(const char* text) { return *parseRfc3339(text); }

std::string ahead(const char* signedAt, const char* clock, const char* recorded) {
  return std::string("the release is signed ") + signedAt + ", later than this computer's clock (" + clock +
         "); recorded " + recorded;
}

TEST(SigningRecord, OnlyANewTimeIsWrittenAndNeverOneFromTheFuture) {
  const std::optional<std::string> none;
  const char* const clock = "2027-01-03T12:00:00Z";
  struct Case {
    const char* why;
    std::optional<std::string> signedAt;
    std::optional<std::string> recorded;
    const char* now;
    std::optional<std::string> write;
    std::optional<std::string> notice;
  } cases[] = {
      {"the first time recorded", "2026-12-14T23:05:00Z", none, clock, "2026-12-14T23:05:00Z", none},
      {"a later release", "2027-01-01T00:00:00Z", "2026-12-14T23:05:00Z", clock, "2027-01-01T00:00:00Z", none},
      {"the same release again: nothing to write", "2026-12-14T23:05:00Z", "2026-12-14T23:05:00Z", clock, none, none},
      {"no time stated, nothing recorded", none, none, clock, none, none},
      {"no time stated, a time recorded (an install over which the order check let it through)", none,
       "2026-12-14T23:05:00Z", clock, none, none},
      {"a time that is none: never written", "tomorrow", none, clock, none, none},
      {"signed an hour ahead of this clock: its own time", "2027-01-03T13:00:00Z", none, clock, "2027-01-03T13:00:00Z",
       none},
      {"exactly a day ahead: still its own time", "2027-01-04T12:00:00Z", "2026-12-14T23:05:00Z", clock,
       "2027-01-04T12:00:00Z", none},
      {"a day and a second ahead, nothing recorded: this clock, never the release's time", "2027-01-04T12:00:01Z", none,
       clock, clock, ahead("2027-01-04T12:00:01Z", clock, clock)},
      {"signed in 2099 over a record: the record keeps its time", "2099-12-31T23:59:59Z", "2026-12-14T23:05:00Z", clock,
       none, ahead("2099-12-31T23:59:59Z", clock, "2026-12-14T23:05:00Z")},
      {"2099 again where an older launcher recorded 2099: left, and said", "2099-12-31T23:59:59Z",
       "2099-12-31T23:59:59Z", clock, none, ahead("2099-12-31T23:59:59Z", clock, "2099-12-31T23:59:59Z")},
      {"a clock years behind takes a real release, recording itself", "2026-12-14T23:05:00Z", none,
       "2019-05-01T08:00:00Z", "2019-05-01T08:00:00Z",
       ahead("2026-12-14T23:05:00Z", "2019-05-01T08:00:00Z", "2019-05-01T08:00:00Z")},
      {"a clock years ahead records the release's own time", "2026-12-14T23:05:00Z", "2026-11-30T09:00:00Z",
       "2041-01-01T00:00:00Z", "2026-12-14T23:05:00Z", none},
      {"a clock before 1970 (as far back as Windows goes)", "2026-12-14T23:05:00Z", none, "1601-01-01T00:00:00Z",
       "1601-01-01T00:00:00Z", ahead("2026-12-14T23:05:00Z", "1601-01-01T00:00:00Z", "1601-01-01T00:00:00Z")},
  };
  for (const Case& c : cases) {
    SigningRecordStep step = nextSigningRecord(c.signedAt, c.recorded, at(c.now));
    EXPECT_EQ(step.write, c.write) << c.why;
    EXPECT_EQ(step.notice, c.notice) << c.why;
  }
  // A clock past any time a release can state never overflows: the release's own time is kept.
  EXPECT_EQ(nextSigningRecord("2026-12-14T23:05:00Z", none, std::numeric_limits<std::int64_t>::max()).write,
            "2026-12-14T23:05:00Z");
}

// Runs of one install, each installing what it accepts and keeping what nextSigningRecord says, as
// the driver does: the releases in order, each with the clock of the computer at its run.
struct Step {
  std::string signedAt;
  std::string now;
  bool accepted = true;
};

std::optional<std::string> install(const std::vector<Step>& runs, const std::string& why) {
  std::optional<std::string> recorded;
  for (const Step& run : runs) {
    Status order = checkReleaseOrder("1.0", run.signedAt, recorded);
    EXPECT_EQ(order.has_value(), run.accepted) << why << ": " << run.signedAt << " at " << run.now;
    if (!order) continue;
    if (auto write = nextSigningRecord(run.signedAt, recorded, at(run.now.c_str())).write) recorded = write;
  }
  return recorded;
}

TEST(SigningRecord, NoSigningTimeFreezesAnInstallAndAWrongClockTakesEveryRealRelease) {
  // The studio's releases, signed by a machine whose clock is right; the player's clock right (ten
  // minutes after each signing), years behind, or years ahead. Every release is taken.
  const char* const real[] = {"2026-11-30T09:00:00Z", "2026-12-14T23:05:00Z", "2027-01-03T12:00:00Z",
                              "2027-02-01T10:00:00Z"};
  const std::function<std::string(const char*)> clocks[] = {
      [](const char* signedAt) { return rfc3339(at(signedAt) + 600); },
      [](const char*) { return std::string("2019-05-01T08:00:00Z"); },
      [](const char*) { return std::string("2041-01-01T00:00:00Z"); },
  };
  const char* const names[] = {"right", "years behind", "years ahead"};
  // What stays recorded: the newest release, or the clock years behind (every real release is later).
  const char* const last[] = {"2027-02-01T10:00:00Z", "2019-05-01T08:00:00Z", "2027-02-01T10:00:00Z"};
  for (std::size_t i = 0; i < std::size(clocks); ++i) {
    std::vector<Step> runs;
    for (const char* signedAt : real) runs.push_back({signedAt, clocks[i](signedAt)});
    EXPECT_EQ(install(runs, names[i]), last[i]) << names[i];
  }
  // The case: a release signed in 2099, then one signed now. Both are installed.
  EXPECT_EQ(install({{"2099-12-31T23:59:59Z", "2027-01-03T12:00:00Z", true},
                     {"2027-01-03T12:30:00Z", "2027-01-03T12:31:00Z", true}},
                    "2099, then now"),
            "2027-01-03T12:30:00Z");
  // Over an install that had recorded a release: its record stays, so a release signed before that
  // one (a replay by a server in other hands) is still refused after the 2099 one.
  EXPECT_EQ(install({{"2026-12-14T23:05:00Z", "2026-12-14T23:10:00Z", true},
                     {"2099-12-31T23:59:59Z", "2027-01-03T12:00:00Z", true},
                     {"2026-11-30T09:00:00Z", "2027-01-03T12:05:00Z", false},
                     {"2027-01-03T12:30:00Z", "2027-01-03T12:31:00Z", true}},
                    "a record, 2099, a replay, then now"),
            "2027-01-03T12:30:00Z");
  // A new install that took the 2099 release recorded its own clock: releases signed before that
  // moment stay refused, the ones the studio signs afterwards come in.
  EXPECT_EQ(install({{"2099-12-31T23:59:59Z", "2027-01-03T12:00:00Z", true},
                     {"2026-12-14T23:05:00Z", "2027-01-03T12:05:00Z", false},
                     {"2027-01-03T12:00:00Z", "2027-01-03T12:06:00Z", true}},
                    "2099 on a new install, then a replay, then the studio's"),
            "2027-01-03T12:00:00Z");
}

}  // namespace
}  // namespace qm
