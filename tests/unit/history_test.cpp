// A site's history of releases (its events and their times, written and read back) and the
// releases prune's keep rules keep from it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publisher/rules/history.h"

namespace qm::publish {
namespace {

using Strings = std::vector<std::string>;

TEST(History, TimesAndEventsRoundTrip) {
  History h{{{HistoryEvent::Kind::published, "1.0", 100}, {HistoryEvent::Kind::current, "1.0 \"x\"", 200}}};
  Result<History> back = decodeHistory(encodeHistory(h));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->events.size(), 2u);
  EXPECT_EQ(back->events[1].version, "1.0 \"x\"");
  EXPECT_EQ(back->events[1].time, 200);
  EXPECT_EQ(back->events[1].kind, HistoryEvent::Kind::current);
  EXPECT_FALSE(decodeHistory("{\"events\":[{\"time\":\"yesterday\",\"event\":\"current\",\"version\":\"1\"}]}"));
}

TEST(ReleasesToKeep, CurrentNewestAndRecentlyCurrent) {
  constexpr std::int64_t day = 86400;
  const std::int64_t now = 100 * day;
  using K = HistoryEvent::Kind;
  // 1..6 published a day apart from day 60 on, each made current when published; then a rollback
  // to 2 on day 95.
  History h;
  for (int v = 1; v <= 6; ++v) {
    h.events.push_back({K::published, std::to_string(v), (59 + v) * day});
    h.events.push_back({K::current, std::to_string(v), (59 + v) * day});
  }
  h.events.push_back({K::current, "2", 95 * day});
  Strings archived = {"1", "2", "3", "4", "5", "6", "7"};  // 7 is in no history

  auto kept = [&](KeepRules rules) {
    Strings out;
    for (const auto& [version, why] : releasesToKeep(h, "2", archived, rules, now)) out.push_back(version);
    return out;
  };
  // Defaults: current (2), the three newest (4, 5, 6), current in the last 7 days (2), unknown (7).
  EXPECT_EQ(kept({}), (Strings{"2", "4", "5", "6", "7"}));
  // 6 was current until day 95: within 40 days, and so were all before it.
  EXPECT_EQ(kept({.keep = 1, .minAgeDays = 40}), (Strings{"1", "2", "3", "4", "5", "6", "7"}));
  EXPECT_EQ(kept({.keep = 1, .minAgeDays = 0}), (Strings{"2", "6", "7"}));
  EXPECT_EQ(releasesToKeep(h, "2", archived, {.keep = 0, .minAgeDays = 0}, now).at("2"), "current");
}

}  // namespace
}  // namespace qm::publish
