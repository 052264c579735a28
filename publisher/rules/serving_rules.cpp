#include "publisher/rules/serving_rules.h"

#include <cstdint>

#include "base/text.h"

namespace qm::publish {
namespace {

// What the directives of a Cache-Control header (RFC 9111) ask of a shared cache: a CDN or a proxy,
// the only caches between a launcher (which keeps no HTTP cache) and the server.
struct Directives {
  bool noCache = false;                  // reuse only after asking the server again
  bool noStore = false;                  // never keep it
  bool isPrivate = false;                // no shared cache may keep it
  std::optional<std::int64_t> lifetime;  // s-maxage when given (it overrides max-age for shared caches)
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// A delta-seconds value. One that is not a number makes the response stale at once (RFC 9111,
// 4.2.1), as 0 does; a huge one is as good as a century.
std::int64_t seconds(std::string_view value) {
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (value.empty()) return 0;
  std::int64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
    n = n > 100'000'000'000 ? n : n * 10 + (c - '0');
  }
  return n;
}

Directives parse(std::string_view header) {
  Directives d;
  std::optional<std::int64_t> maxAge;
  std::optional<std::int64_t> sharedMaxAge;
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view piece = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    std::size_t equals = piece.find('=');
    std::string name = lower(trim(piece.substr(0, equals)));
    bool hasValue = equals != std::string_view::npos;
    std::string_view value = hasValue ? trim(piece.substr(equals + 1)) : std::string_view();
    // With a list of header names, no-cache and private concern those headers only, not the body.
    if (name == "no-cache" && !hasValue) d.noCache = true;
    if (name == "private" && !hasValue) d.isPrivate = true;
    if (name == "no-store") d.noStore = true;
    if (name == "max-age") maxAge = seconds(value);
    if (name == "s-maxage") sharedMaxAge = seconds(value);
  }
  d.lifetime = sharedMaxAge ? sharedMaxAge : maxAge;
  return d;
}

constexpr std::int64_t kManifestLongest = 60;
constexpr std::int64_t kObjectShortest = std::int64_t{24} * 60 * 60;

}  // namespace

std::optional<std::string> cachingProblem(Served what, const std::optional<std::string>& cacheControl) {
  if (what == Served::manifest) {
    if (!cacheControl)
      return std::string(
          "no Cache-Control: a cache may keep the manifest as long as its own rules say, and players "
          "see a new release that late");
    Directives d = parse(*cacheControl);
    if (d.noCache || d.noStore || d.isPrivate) return std::nullopt;
    if (!d.lifetime)
      return std::string(
          "nothing in it makes a cache ask again: it may keep the manifest as long as its own rules "
          "say, and players see a new release that late");
    if (*d.lifetime > kManifestLongest)
      return format(
          "a cache may keep the manifest for %lld s without asking again: players see a new release that late",
          static_cast<long long>(*d.lifetime));
    return std::nullopt;
  }
  if (!cacheControl) return std::string("no Cache-Control: caches may drop objects early and fetch them again");
  Directives d = parse(*cacheControl);
  if (d.noStore || d.isPrivate)
    return std::string("shared caches may not keep objects: every download reaches the server");
  if (d.noCache) return std::string("caches must ask the server before every download, though an object never changes");
  if (!d.lifetime || *d.lifetime < kObjectShortest)
    return format("caches keep objects %lld s only, though an object never changes",
                  static_cast<long long>(d.lifetime.value_or(0)));
  return std::nullopt;
}

}  // namespace qm::publish
