// How a served Cache-Control header compares with the recommended one.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "publisher/rules/serving_rules.h"

namespace qm::publish {
namespace {

TEST(CachingProblem, WhatCachesMayDoWithTheManifestAndTheObjects) {
  struct Case {
    Served what;
    std::optional<std::string> header;
    bool fine;
  } cases[] = {
      {Served::manifest, "no-cache", true},
      {Served::manifest, "No-Cache, max-age=3600", true},  // revalidated whatever the lifetime
      {Served::manifest, "no-store", true},
      {Served::manifest, "private, max-age=600", true},  // no shared cache keeps it; the launcher keeps none
      {Served::manifest, "max-age=60", true},            // a minute: the longest delay accepted
      {Served::manifest, "public, max-age=0, must-revalidate", true},
      {Served::manifest, "max-age=61", false},
      {Served::manifest, "max-age=30, s-maxage=3600", false},              // s-maxage is what a CDN obeys
      {Served::manifest, "no-cache=\"Set-Cookie\", max-age=3600", false},  // that no-cache is about one header
      {Served::manifest, "public", false},                                 // no lifetime: a cache guesses one
      {Served::manifest, std::nullopt, false},
      {Served::object, "public, max-age=31536000, immutable", true},
      {Served::object, "max-age=86400", true},
      {Served::object, "max-age=31536000,s-maxage=\"600\"", false},  // quoted, and what a CDN obeys
      {Served::object, "max-age=3600", false},
      {Served::object, "max-age=soon", false},  // not a number: stale at once
      {Served::object, "no-cache", false},
      {Served::object, "private, max-age=31536000", false},
      {Served::object, "public", false},
      {Served::object, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto problem = cachingProblem(c.what, c.header);
    EXPECT_EQ(!problem.has_value(), c.fine) << c.header.value_or("(none)") << ": " << problem.value_or("");
  }
  // The recommended values are fine by their own rule.
  EXPECT_EQ(cachingProblem(Served::manifest, std::string(kManifestCacheControl)), std::nullopt);
  EXPECT_EQ(cachingProblem(Served::object, std::string(kObjectCacheControl)), std::nullopt);
  EXPECT_EQ(cachingProblem(Served::manifest, "max-age=3600"),
            "a cache may keep the manifest for 3600 s without asking again: players see a new release that late");
}

}  // namespace
}  // namespace qm::publish
