#include "publisher/rules/history.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/json.h"

namespace qm::publish {
namespace {

// Any kind but published is written as "current", and decodeHistory accepts just these two words:
// a new kind has to be added in both.
const char* kindName(HistoryEvent::Kind kind) {
  return kind == HistoryEvent::Kind::published ? "published" : "current";
}

}  // namespace

std::string encodeHistory(const History& history) {
  std::string out = "{\"events\":[";
  for (std::size_t i = 0; i < history.events.size(); ++i) {
    const HistoryEvent& e = history.events[i];
    out += i == 0 ? "\n" : ",\n";
    out += JsonObject()
               .string("time", rfc3339(e.time))
               .string("event", kindName(e.kind))
               .string("version", e.version)
               .text();
  }
  out += history.events.empty() ? "]}\n" : "\n]}\n";
  return out;
}

Result<History> decodeHistory(std::string_view text) {
  // With exceptions turned off, text that is not JSON comes back as a discarded value, which the
  // next check refuses along with a wrong shape.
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

std::map<std::string, std::string> releasesToKeep(const History& history, std::string_view current,
                                                  const std::vector<std::string>& archived, const KeepRules& rules,
                                                  std::int64_t now) {
  std::map<std::string, std::string> keep;
  if (!current.empty()) keep[std::string(current)] = "current";

  // Published: the latest publication of each archived release, newest first. Times are whole
  // seconds, and two releases published within one have the same; the history's own order, that
  // of the events as they happened, then says which came last.
  std::map<std::string, std::pair<std::int64_t, std::size_t>> publishedAt;
  for (std::size_t i = 0; i < history.events.size(); ++i) {
    const HistoryEvent& e = history.events[i];
    if (e.kind == HistoryEvent::Kind::published) publishedAt[e.version] = std::max(publishedAt[e.version], {e.time, i});
  }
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
  for (std::size_t i = 0; i < byAge.size() && static_cast<std::int64_t>(i) < rules.keep; ++i)
    keep.try_emplace(byAge[i], "among the " + std::to_string(rules.keep) + " most recently published");

  // Current at some moment after `since`: a release stops being current when the next "current"
  // event makes another one current, and the last one still is. One that stopped at `since` itself
  // was current only before it: with --min-age 0 (`since` is now) only the release still current
  // stays for its currency, however many were made current in the same second.
  const std::int64_t since = now - rules.minAgeDays * 86400;
  const std::string recent = "current within the last " + std::to_string(rules.minAgeDays) + " days";
  for (std::size_t i = 0; i < history.events.size(); ++i) {
    const HistoryEvent& e = history.events[i];
    if (e.kind != HistoryEvent::Kind::current) continue;
    std::optional<std::int64_t> until;
    for (std::size_t j = i + 1; j < history.events.size() && !until; ++j)
      if (history.events[j].kind == HistoryEvent::Kind::current) until = history.events[j].time;
    if (!until || *until > since) keep.try_emplace(e.version, recent);
  }
  return keep;
}

}  // namespace qm::publish
