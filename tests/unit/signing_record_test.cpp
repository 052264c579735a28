// The record of the newest signing time a keyed launcher installed: the order it enforces, what the
// record holds and how it is read back.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/error.h"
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

// An empty result means that there is nothing to write. The rows use pairs that checkReleaseOrder
// accepts: a first or later time is returned for writing, an equal one is not.
TEST(SigningRecord, OnlyANewTimeIsWritten) {
  const std::optional<std::string> none;
  struct Case {
    const char* why;
    std::optional<std::string> signedAt;
    std::optional<std::string> recorded;
    std::optional<std::string> next;
  } cases[] = {
      {"the first time recorded", "2026-12-14T23:05:00Z", none, "2026-12-14T23:05:00Z"},
      {"a later release", "2027-01-01T00:00:00Z", "2026-12-14T23:05:00Z", "2027-01-01T00:00:00Z"},
      {"the same release again: nothing to write", "2026-12-14T23:05:00Z", "2026-12-14T23:05:00Z", none},
      {"no time stated, nothing recorded", none, none, none},
  };
  // Two empty optionals compare equal and an empty one differs from any text, so this checks both
  // whether a time is written and which one.
  for (const Case& c : cases) EXPECT_EQ(nextSigningRecord(c.signedAt, c.recorded), c.next) << c.why;
}

}  // namespace
}  // namespace qm
