/*
 * Turns a list of timed release events into JSON and back, and works out from such a list which
 * releases to keep and why. Times are seconds since 1970 in UTC in memory and fixed-width text in
 * the JSON, so encoding goes through rfc3339 and decoding through parseRfc3339. Decoding preserves
 * the order of the events, and releasesToKeep depends on it: a current period ends at the next
 * such event in the list. Nothing here reads a clock or a file; the caller passes in both the time
 * and the text.
 */
#include "publisher/history.h"

#include <algorithm>
#include <ctime>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "publisher/site_layout.h"

namespace qm::publish {
namespace {

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Howard Hinnant's days_from_civil: the proleptic Gregorian calendar without the C library's
  // time zone (timegm is not everywhere).
  y -= m <= 2;
  // Rounds down for negative years too, so that yoe stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Counting from 1 March puts the leap day last in the year. 1970-01-01 becomes year 1969, doy
  // 306 and doe 135080; with era 4 that is 584388 + 135080 - 719468 = 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

const char* kindName(HistoryEvent::Kind kind) {
  return kind == HistoryEvent::Kind::published ? "published" : "current";
}

}  // namespace

std::string rfc3339(std::int64_t time) {
  // Division rounded down, so seconds is never negative: time -1 gives day -1 and second 86399,
  // which is 1969-12-31T23:59:59Z.
  std::int64_t days = time >= 0 ? time / 86400 : (time - 86399) / 86400;
  std::int64_t seconds = time - days * 86400;
  // civil_from_days, the inverse of daysFromCivil.
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the last day of an era, doe 146096, this is
  // (146096 - 100 + 4 - 1) / 365 = 399, where a plain division would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return format("%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60),
                static_cast<long long>(seconds % 60));
}

std::optional<std::int64_t> parseRfc3339(std::string_view text) {
  // Exactly the form rfc3339 writes.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z')
    return std::nullopt;
  // Accepts digits only, so a sign or a space inside a field makes the whole text invalid.
  auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto y = number(0, 4), mo = number(5, 2), d = number(8, 2), h = number(11, 2), mi = number(14, 2),
       s = number(17, 2);
  if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 59)
    return std::nullopt;
  return daysFromCivil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400 + *h * 3600 + *mi * 60 + *s;
}

std::string encodeHistory(const History& history) {
  std::string out = "{\"events\":[";
  for (std::size_t i = 0; i < history.events.size(); ++i) {
    const HistoryEvent& e = history.events[i];
    out += i == 0 ? "\n" : ",\n";
    out += "{\"time\":" + jsonString(rfc3339(e.time)) + ",\"event\":" + jsonString(kindName(e.kind)) +
           ",\"version\":" + jsonString(e.version) + "}";
  }
  // An empty history becomes {"events":[]} on a single line; otherwise each event has its own
  // line.
  out += history.events.empty() ? "]}\n" : "\n]}\n";
  return out;
}

Result<History> decodeHistory(std::string_view text) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // check turns into an error. One bad event fails the whole decoding, so no partial history is
  // returned.
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded() || !document.is_object() || !document.contains("events") ||
      !document["events"].is_array())
    return fail("the history is not in the publisher's format");
  History history;
  for (const nlohmann::json& item : document["events"]) {
    if (!item.is_object() || !item.contains("time") || !item["time"].is_string() || !item.contains("event") ||
        !item["event"].is_string() || !item.contains("version") || !item["version"].is_string())
      return fail("the history holds an event not in the publisher's format");
    HistoryEvent event;
    std::optional<std::int64_t> time = parseRfc3339(item["time"].get<std::string>());
    std::string kind = item["event"].get<std::string>();
    if (!time || (kind != "published" && kind != "current"))
      return fail("the history holds an event not in the publisher's format");
    event.time = *time;
    event.kind = kind == "published" ? HistoryEvent::Kind::published : HistoryEvent::Kind::current;
    event.version = item["version"].get<std::string>();
    history.events.push_back(std::move(event));
  }
  return history;
}

// Maps each version to keep to its reason. try_emplace leaves an existing entry alone, so the
// first rule that matches supplies the reason.
std::map<std::string, std::string> releasesToKeep(const History& history, std::string_view current,
                                                  const std::vector<std::string>& archived, const KeepRules& rules,
                                                  std::int64_t now) {
  std::map<std::string, std::string> keep;
  if (!current.empty()) keep[std::string(current)] = "current";

  // Published: the latest publication of each archived release, newest first.
  std::map<std::string, std::int64_t> publishedAt;
  for (const HistoryEvent& e : history.events)
    if (e.kind == HistoryEvent::Kind::published) publishedAt[e.version] = std::max(publishedAt[e.version], e.time);
  std::vector<std::string> byAge;
  for (const std::string& version : archived) {
    if (!publishedAt.contains(version)) {
      keep.try_emplace(version, "not in the history");
      continue;
    }
    byAge.push_back(version);
  }
  std::stable_sort(byAge.begin(), byAge.end(),
                   [&](const std::string& a, const std::string& b) { return publishedAt[a] > publishedAt[b]; });
  // The current release uses up a place when it is among the newest: with keep 2, newest first C,
  // B, A and C current, only C and B pass this rule. Zero or less keeps none here.
  for (std::size_t i = 0; i < byAge.size() && static_cast<std::int64_t>(i) < rules.keep; ++i)
    keep.try_emplace(byAge[i], "among the " + std::to_string(rules.keep) + " most recently published");

  // Current at some moment since `since`: each "current" event lasts until the next one.
  const std::int64_t since = now - rules.minAgeDays * 86400;
  const std::string recent = "current within the last " + std::to_string(rules.minAgeDays) + " days";
  for (std::size_t i = 0; i < history.events.size(); ++i) {
    const HistoryEvent& e = history.events[i];
    if (e.kind != HistoryEvent::Kind::current) continue;
    std::int64_t until = now;
    for (std::size_t j = i + 1; j < history.events.size(); ++j) {
      if (history.events[j].kind == HistoryEvent::Kind::current) {
        until = history.events[j].time;
        break;
      }
    }
    // The end of the period counts, not its start. With 30 days and now at day 100, a release
    // current from day 0 to day 80 is kept, since 80 >= 70; had it ended at day 60, it would not
    // be.
    if (until >= since) keep.try_emplace(e.version, recent);
  }
  return keep;
}

}  // namespace qm::publish
