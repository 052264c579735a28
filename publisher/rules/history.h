#pragma once
// The site's history: when each release was published and when each became current. `prune` reads
// it to know what a player or a cache may still be fetching; nothing else depends on it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"  // the history's times

namespace qm::publish {

struct HistoryEvent {
  enum class Kind { published, current };
  Kind kind = Kind::published;
  std::string version;
  std::int64_t time = 0;  // seconds since 1970-01-01T00:00:00Z
};

struct History {
  std::vector<HistoryEvent> events;  // in the order they happened
};

// {"events":[{"time":"2026-12-14T11:00:00Z","event":"published","version":"1.0"}, ...]}, one
// event a line.
std::string encodeHistory(const History& history);
Result<History> decodeHistory(std::string_view text);

// What prune keeps: the current release, the `keep` most recently published, and every release
// that was current at any moment of the last `minAgeDays` days (a slow player may still be
// downloading it, a cache may still hold its manifest). A release stops being current when the next
// one becomes current; with `minAgeDays` 0 only the release current now is kept for its currency.
struct KeepRules {
  std::int64_t keep = 3;
  std::int64_t minAgeDays = 7;
};

// The archived releases to keep, each with the reason shown to the studio. A release that the
// history does not know is kept: without its dates nothing proves that no player needs it.
std::map<std::string, std::string> releasesToKeep(const History& history, std::string_view current,
                                                  const std::vector<std::string>& archived, const KeepRules& rules,
                                                  std::int64_t now);

}  // namespace qm::publish
