// The one form of time this system writes and reads: "YYYY-MM-DDTHH:MM:SSZ", in UTC.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "base/rfc3339.h"

namespace qm {
namespace {

// Checks both directions of the conversion between seconds since 1970 and text, then the text the
// parser must refuse by returning an empty optional instead of a nearby time.
TEST(Rfc3339, TimesRoundTrip) {
  struct Case {
    std::int64_t time;
    const char* text;
  } cases[] = {{0, "1970-01-01T00:00:00Z"},
               {951782400, "2000-02-29T00:00:00Z"},
               {1797246000, "2026-12-14T11:00:00Z"},
               {4102444799, "2099-12-31T23:59:59Z"}};
  for (const Case& c : cases) {
    EXPECT_EQ(rfc3339(c.time), c.text);
    // An empty optional never equals a number, so a refused parse fails here without being
    // dereferenced.
    EXPECT_EQ(parseRfc3339(c.text), c.time) << c.text;
  }
  for (const char* bad : {"", "2026-12-14 11:00:00Z", "2026-13-01T00:00:00Z", "2026-12-14T11:00:00+01:00"})
    EXPECT_EQ(parseRfc3339(bad), std::nullopt) << bad;
}

// The accepted leap day bounds the refusals: 2028 has a 29 February, 2027 has none.
TEST(Rfc3339, OnlyTheFormWrittenAndOnlyRealDays) {
  EXPECT_EQ(parseRfc3339("2028-02-29T23:59:59Z"), 1835481599);  // a leap day
  for (const char* bad : {"2027-02-29T00:00:00Z", "2026-04-31T00:00:00Z", "2026-12-14T11:00:00.5Z",
                          "2026-12-14t11:00:00z", "2026-12-14T24:00:00Z"})
    EXPECT_EQ(parseRfc3339(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace qm
