// prune's plan: which releases stay and why, which archived manifests and objects go, and which
// object folders are then empty. Every row names a reason a release or an object stays.

#include <gtest/gtest.h>

#include "publisher/rules/prune_plan.h"
#include "publisher/rules/site_layout.h"

namespace qm::publish {
namespace {

using Strings = std::vector<std::string>;
using K = HistoryEvent::Kind;
// Times in this test are in seconds.
constexpr std::int64_t kDay = 86400;
// Day 100 lies well after the days from 60 on that publishedInTurn uses, so those releases fall
// outside a window of a few days unless a row adds later events.
constexpr std::int64_t kNow = 100 * kDay;
// One size for all objects, so the plan's byte total is simply the number deleted times 10.
constexpr std::int64_t kObjectSize = 10;

// Objects by the folder of their first two digits: A and A2 share "aa".
const std::string kA = std::string(2, 'a') + std::string(62, '1');
const std::string kA2 = std::string(2, 'a') + std::string(62, '2');
// B, C and D each have a folder of their own, so deleting one of them empties its folder, whereas
// aa is emptied only when both A and A2 go.
const std::string kB = std::string(64, 'b');
const std::string kC = std::string(64, 'c');
const std::string kD = std::string(64, 'd');

// For kA this gives updates/objects/aa.
std::string folderOf(const std::string& digest) { return "updates/objects/" + digest.substr(0, 2); }

// A release as served. Three digits go into the file name because A and A2 agree in the first two:
// they become file-aa1 and file-aa2. The url comes from objectUrl, which ties the file to an
// object of this site.
manifest release(std::string version, const Strings& digests) {
  std::vector<manifestFile> files;
  for (const std::string& d : digests) files.push_back({"file-" + d.substr(0, 3), kObjectSize, d, objectUrl(d)});
  return newRelease(version, std::move(files));
}

// A release as archived, with its list of objects known. The same member can also hold an empty
// optional, for an archive that has gone, or a failure, for one that cannot be read; rows below
// build those by hand.
ArchivedRelease archive(std::string version, const Strings& digests) {
  std::vector<ObjectRef> refs;
  for (const std::string& d : digests) refs.push_back({objectPath(d), kObjectSize, d});
  return {std::move(version), std::optional(std::move(refs))};
}

// Each version published and made current at `time`, all in the same second, in order.
std::vector<HistoryEvent> publishedAt(std::int64_t time, const Strings& versions) {
  // All times are equal, so only the position in the vector tells which version came last; the
  // last one given ends up current.
  std::vector<HistoryEvent> events;
  for (const std::string& v : versions) {
    events.push_back({K::published, v, time});
    events.push_back({K::current, v, time});
  }
  return events;
}

// Each version published, and made current, a day after the one before it, from day 60 on.
std::vector<HistoryEvent> publishedInTurn(const Strings& versions) {
  std::vector<HistoryEvent> events;
  // Versions 1, 2 and 3 get days 60, 61 and 62, and each stops being current when the next one
  // takes over.
  std::int64_t day = 60;
  for (const std::string& v : versions) {
    events.push_back({K::published, v, day * kDay});
    events.push_back({K::current, v, day * kDay});
    ++day;
  }
  return events;
}

TEST(PlanPrune, WhatStaysAndWhatGoes) {
  // One site state with the plan expected from it. The releases vary from row to row while the
  // objects on the site stay the same five, so an object that no release of a row names is
  // expected among the deleted.
  struct Row {
    const char* why;
    std::vector<HistoryEvent> history;
    std::vector<manifest> served;  // manifest.json's release, then manifest.json.gz's
    std::vector<ArchivedRelease> archived;
    KeepRules rules;
    // A release can qualify for several reasons but is listed with one. The current release reads
    // "current" even where it is also among the newest.
    Strings kept;     // "version (why)"
    Strings dropped;  // archived manifests deleted
    Strings deleted;  // objects deleted
    // Only folders left with no object. In the first row A2 goes but A stays, so aa is not listed.
    Strings folders;  // object folders emptied
  } rows[] = {
      {"the current release stays though it is not among the newest: a rollback to 1 on day 62",
       [] {
         // Release 2 is the newest published, yet 1 is current again from day 62. With keep and
         // minAgeDays at 0, being current is all that can save a release here, so 2 goes.
         auto events = publishedInTurn({"1", "2"});
         events.push_back({K::current, "1", 62 * kDay});
         return events;
       }(),
       {release("1", {kA})},
       {archive("1", {kA}), archive("2", {kB})},
       {.keep = 0, .minAgeDays = 0},
       {"1 (current)"},
       {"2"},
       {kA2, kB, kC, kD},
       {folderOf(kB), folderOf(kC), folderOf(kD)}},
      {"the N most recently published stay",
       publishedInTurn({"1", "2", "3"}),
       {release("3", {kC})},
       {archive("1", {kA}), archive("2", {kB}), archive("3", {kC})},
       {.keep = 2, .minAgeDays = 0},
       {"2 (among the 2 most recently published)", "3 (current)"},
       {"1"},
       {kA, kA2, kD},
       {folderOf(kA), folderOf(kD)}},
      {"a release current within the last DAYS stays: 1 was current until day 95",
       [] {
         // Seven days before day 100 is day 93, and 1 was current until day 95. It stays for those
         // two days, although it was published 40 days ago; what counts is when a release was last
         // current, not when it was published.
         auto events = publishedInTurn({"1"});
         events.push_back({K::published, "2", 95 * kDay});
         events.push_back({K::current, "2", 95 * kDay});
         return events;
       }(),
       {release("2", {kB})},
       {archive("1", {kA}), archive("2", {kB})},
       {.keep = 0, .minAgeDays = 7},
       {"1 (current within the last 7 days)", "2 (current)"},
       {},
       {kA2, kC, kD},
       {folderOf(kC), folderOf(kD)}},
      {"two releases published within one second: the history's order says which came last",
       [] {
         // Both releases carry the same time, so time alone cannot pick the newest. The later
         // event wins, which leaves 2 as the one release kept; falling back on the archive
         // listing, oldest first, could pick 1 instead.
         std::vector<HistoryEvent> events;
         for (const char* v : {"1", "2"}) {
           events.push_back({K::published, v, 60 * kDay});
           events.push_back({K::current, v, 60 * kDay});
         }
         return events;
       }(),
       {release("2", {kB})},
       {archive("1", {kA}), archive("2", {kB})},  // listed oldest first
       {.keep = 1, .minAgeDays = 0},
       {"2 (current)"},
       {"1"},
       {kA, kA2, kC, kD},
       {folderOf(kA), folderOf(kC), folderOf(kD)}},
      {"five published and made current within the second of the prune: --min-age 0 keeps the current alone",
       publishedAt(kNow, {"1", "2", "3", "4", "5"}),
       {release("5", {kD})},
       {archive("1", {kA}), archive("2", {kA2}), archive("3", {kB}), archive("4", {kC}), archive("5", {kD})},
       {.keep = 1, .minAgeDays = 0},
       {"5 (current)"},
       {"1", "2", "3", "4"},
       {kA, kA2, kB, kC},
       {folderOf(kA), folderOf(kB), folderOf(kC)}},
      {"the same second with --min-age 1: each of them was current within the last day",
       publishedAt(kNow, {"1", "2", "3", "4", "5"}),
       {release("5", {kD})},
       {archive("1", {kA}), archive("2", {kA2}), archive("3", {kB}), archive("4", {kC}), archive("5", {kD})},
       {.keep = 1, .minAgeDays = 1},
       {"1 (current within the last 1 days)", "2 (current within the last 1 days)",
        "3 (current within the last 1 days)", "4 (current within the last 1 days)", "5 (current)"},
       {},
       {},
       {}},
      {"a rollback within that second: the current one and the newest stay, no other",
       [] {
         // Here 2 is current through the rollback and 3 was published last, so two releases stay
         // under keep = 1. Release 1 was current within the same second too, but a window of 0
         // days saves nothing.
         auto events = publishedAt(kNow, {"1", "2", "3"});
         events.push_back({K::current, "2", kNow});
         return events;
       }(),
       {release("2", {kB})},
       {archive("1", {kA}), archive("2", {kB}), archive("3", {kC})},
       {.keep = 1, .minAgeDays = 0},
       {"2 (current)", "3 (among the 1 most recently published)"},
       {"1"},
       {kA, kA2, kD},
       {folderOf(kA), folderOf(kD)}},
      {"current until exactly DAYS ago: current only before the window, dropped",
       [] {
         // Release 1 stops being current at day 99 sharp, which is where the one-day window
         // begins. A span that ends at the window's start does not reach into it.
         auto events = publishedInTurn({"1"});
         events.push_back({K::published, "2", kNow - kDay});
         events.push_back({K::current, "2", kNow - kDay});
         return events;
       }(),
       {release("2", {kB})},
       {archive("1", {kA}), archive("2", {kB})},
       {.keep = 0, .minAgeDays = 1},
       {"2 (current)"},
       {"1"},
       {kA, kA2, kC, kD},
       {folderOf(kA), folderOf(kC), folderOf(kD)}},
      {"current until one second inside the window: kept",
       [] {
         // The counterpart of the row above: the switch comes one second later, so 1 was still
         // current during the window's first second, and that is enough to keep it.
         auto events = publishedInTurn({"1"});
         events.push_back({K::published, "2", kNow - kDay + 1});
         events.push_back({K::current, "2", kNow - kDay + 1});
         return events;
       }(),
       {release("2", {kB})},
       {archive("1", {kA}), archive("2", {kB})},
       {.keep = 0, .minAgeDays = 1},
       {"1 (current within the last 1 days)", "2 (current)"},
       {},
       {kA2, kC, kD},
       {folderOf(kC), folderOf(kD)}},
      {"a release the history does not know stays: nothing dates it",
       publishedInTurn({"2"}),
       {release("2", {kB})},
       {archive("1", {kA}), archive("2", {kB})},
       {.keep = 0, .minAgeDays = 0},
       {"1 (not in the history)", "2 (current)"},
       {},
       {kA2, kC, kD},
       {folderOf(kC), folderOf(kD)}},
      {"an object named by a kept and a dropped release stays",
       publishedInTurn({"1", "2"}),
       {release("2", {kB})},
       {archive("1", {kA, kB, kC}), archive("2", {kB})},
       {.keep = 0, .minAgeDays = 0},
       {"2 (current)"},
       {"1"},
       {kA, kA2, kC, kD},
       {folderOf(kA), folderOf(kC), folderOf(kD)}},
      {"an object goes while another in its folder stays: the folder is not emptied",
       publishedInTurn({"1", "2"}),
       {release("2", {kA2, kB, kC, kD})},
       {archive("1", {kA}), archive("2", {kA2, kB, kC, kD})},
       {.keep = 0, .minAgeDays = 0},
       {"2 (current)"},
       {"1"},
       {kA},
       {}},
      {"manifest.json.gz serving another release (a cut switch) keeps that one and its objects",
       publishedInTurn({"1", "2", "3"}),
       {release("3", {kC}), release("2", {kB})},
       {archive("1", {kA}), archive("2", {kB}), archive("3", {kC})},
       {.keep = 0, .minAgeDays = 0},
       {"2 (served as manifest.json.gz)", "3 (current)"},
       {"1"},
       {kA, kA2, kD},
       {folderOf(kA), folderOf(kD)}},
      {"the objects of a served release stay without its archive",
       publishedInTurn({"1", "2"}),
       {release("2", {kB, kD})},
       {archive("1", {kA})},
       {.keep = 0, .minAgeDays = 0},
       {"2 (current)"},
       {"1"},
       {kA, kA2, kC},
       {folderOf(kA), folderOf(kC)}},
      {"a kept archive gone since the listing names nothing",
       publishedInTurn({"1", "2"}),
       {release("2", {kB})},
       {archive("1", {kA}), {"2", std::optional<std::vector<ObjectRef>>()}},
       {.keep = 1, .minAgeDays = 0},
       {"2 (current)"},
       {"1"},
       {kA, kA2, kC, kD},
       {folderOf(kA), folderOf(kC), folderOf(kD)}},
      {"a dropped archive that cannot be read is dropped all the same",
       publishedInTurn({"1", "2"}),
       {release("2", {kA, kA2, kB, kC, kD})},
       {{"1", fail("cannot tell what release 1 needs: bad")}, archive("2", {kA, kA2, kB, kC, kD})},
       {.keep = 0, .minAgeDays = 0},
       {"2 (current)"},
       {"1"},
       {},
       {}},
  };
  // What the site holds in each row, whatever its releases name. The order matters, since the
  // expected deletions are compared as lists in this same order.
  const std::vector<SiteObject> objects = {
      {folderOf(kA), kA, kObjectSize}, {folderOf(kA2), kA2, kObjectSize}, {folderOf(kB), kB, kObjectSize},
      {folderOf(kC), kC, kObjectSize}, {folderOf(kD), kD, kObjectSize},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.why);
    // The time is passed in rather than read from a clock, so rows at the very edge of the window
    // give the same result on each run.
    auto plan = planPrune(History{row.history}, row.served, row.archived, objects, row.rules, kNow);
    // A refused plan has no value, so the test must stop here before the checks below dereference
    // it.
    ASSERT_TRUE(plan) << plan.error().message();
    Strings kept;
    // Joined into one string, so that a release kept for the wrong reason fails as clearly as one
    // wrongly dropped.
    for (const auto& [version, why] : plan->kept) kept.push_back(version + " (" + why + ")");
    EXPECT_EQ(kept, row.kept);
    EXPECT_EQ(plan->dropped, row.dropped);
    Strings deleted;
    for (const SiteObject& o : plan->objects) {
      // The folder has to travel with its digest; a mismatch would point a deletion at the wrong
      // place.
      EXPECT_EQ(o.folder, folderOf(o.digest));
      deleted.push_back(o.digest);
    }
    EXPECT_EQ(deleted, row.deleted);
    // Four deleted objects must give 40 bytes.
    EXPECT_EQ(plan->bytes, static_cast<std::int64_t>(row.deleted.size()) * kObjectSize);
    // Copied into a vector so that it compares with the row's list, order included.
    EXPECT_EQ(Strings(plan->folders.begin(), plan->folders.end()), row.folders);
  }
}

// One kept release with an unknown list of files makes the whole plan fail, rather than yield a
// partial one. The table above has the opposite case: an unreadable archive does no harm when its
// release is dropped anyway.
TEST(PlanPrune, AKeptReleaseWhoseFilesAreUnknownRefusesThePlan) {
  // Without its list of files nothing proves which objects it needs: nothing may go.
  auto plan = planPrune(
      History{publishedInTurn({"1", "2"})}, {release("2", {kB})},
      {{"1", fail("cannot tell what release 1 needs: updates/releases/1.json: not JSON")}, archive("2", {kB})},
      {{folderOf(kA), kA, kObjectSize}}, {.keep = 2, .minAgeDays = 0}, kNow);
  // With keep = 2 the unreadable release 1 is among those kept, and its error comes back word for
  // word.
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "cannot tell what release 1 needs: updates/releases/1.json: not JSON");

  // A served release that names no object of this site proves nothing either.
  auto foreign = readRelease("{\"version\":\"2\",\"files\":[{\"name\":\"a\",\"size\":10,\"sha256\":\"" + kB +
                             "\",\"url\":\"https://elsewhere.example/a\"}]}");
  // The manifest itself must read without error, so that the refusal below comes from planPrune
  // and not from the parser.
  ASSERT_TRUE(foreign) << foreign.error().message();
  // Release 2 also has a readable archive that names B, but that does not make up for the served
  // copy, whose url leads off the site. With keep = 0 it is kept because it is the current one.
  auto servedPlan =
      planPrune(History{publishedInTurn({"1", "2"})}, {*foreign}, {archive("1", {kA}), archive("2", {kB})},
                {{folderOf(kA), kA, kObjectSize}}, {.keep = 0, .minAgeDays = 0}, kNow);
  ASSERT_FALSE(servedPlan);
  // Checks only the part that names the release and says it was the served one; the detail after
  // the colon is left open.
  EXPECT_NE(servedPlan.error().message().find("cannot tell what the served release 2 needs: "), std::string::npos)
      << servedPlan.error().message();
}

}  // namespace
}  // namespace qm::publish
