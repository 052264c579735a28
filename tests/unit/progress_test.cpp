// The download's progress meter, driven by a hand-set clock and a recording sink.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/progress.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

struct Harness {
  progress::TimePoint now = progress::TimePoint(1000s);  // any start; only differences matter
  std::vector<std::string> lines;
  progress meter;

  Harness(std::int64_t total, std::string label)
      : meter(
            total, std::move(label), [this](std::string_view line) { lines.emplace_back(line); },
            [this] { return now; }) {}

  // Advances the clock, then writes `bytes` bytes.
  std::size_t write(std::chrono::nanoseconds after, std::size_t bytes) {
    now += after;
    std::string chunk(bytes, 'x');
    return meter.Write(chunk);
  }
};

TEST(Progress, LineFormat) {
  struct Case {
    const char* why;
    std::string label;
    std::int64_t done;
    std::int64_t total;
    std::chrono::nanoseconds elapsed;
    std::string line;
  };
  const Case cases[] = {
      {"half of 2 MB in one second", "quillmoth.pck", 1048576, 2097152, 1s,
       "\r  quillmoth.pck                 50.0%     1.0/2.0 MB    1.0 MB/s"},
      {"done past total reads above 100", "a", 3145728, 1048576, 2s,
       "\r  a                            300.0%     3.0/1.0 MB    1.5 MB/s"},
      {"total 0: percentage 0.0", "a", 10, 0, 1s, "\r  a                              0.0%     0.0/0.0 MB    0.0 MB/s"},
      {"negative total: percentage 0.0", "a", 1048576, -5, 1s,
       "\r  a                              0.0%     1.0/-0.0 MB    1.0 MB/s"},
      {"no time elapsed: rate 0.0", "a", 1048576, 1048576, 0ns,
       "\r  a                            100.0%     1.0/1.0 MB    0.0 MB/s"},
      {"label of exactly 28 characters", std::string(28, 'n'), 0, 1, 1s,
       "\r  " + std::string(28, 'n') + "   0.0%     0.0/0.0 MB    0.0 MB/s"},
      {"longer label printed whole, pushing the rest right", std::string(30, 'n'), 0, 1, 1s,
       "\r  " + std::string(30, 'n') + "   0.0%     0.0/0.0 MB    0.0 MB/s"},
      // Padding counts characters: "é" is two bytes but one character.
      {"label outside ASCII", "\xC3\xA9.pck", 0, 1, 1s,
       "\r  \xC3\xA9.pck" + std::string(23, ' ') + "   0.0%     0.0/0.0 MB    0.0 MB/s"},
      {"wide fields grow instead of cutting", "a", 1048576LL * 123456, 1048576, 1ns,
       "\r  a                            12345600.0%  123456.0/1.0 MB  123456000000000.0 MB/s"},
      {"rate from whole seconds plus the nanosecond rest", "a", 1048576, 1048576 * 4, 2500ms,
       "\r  a                             25.0%     1.0/4.0 MB    0.4 MB/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(progressLine(c.label, c.done, c.total, c.elapsed), c.line) << c.why;
}

TEST(Progress, FirstChunkPrintsThenAtMostEvery200ms) {
  Harness h(100, "f");
  EXPECT_EQ(h.write(0ms, 10), 10u);  // first chunk: lastPrint is unset
  EXPECT_EQ(h.lines.size(), 1u);
  h.write(199ms, 10);  // too soon
  h.write(0ms, 10);
  EXPECT_EQ(h.lines.size(), 1u);
  h.write(1ms, 10);  // 200 ms since the last line: due
  EXPECT_EQ(h.lines.size(), 2u);
  h.write(199'999'999ns, 10);  // one nanosecond short
  EXPECT_EQ(h.lines.size(), 2u);
  h.write(1ns, 10);
  EXPECT_EQ(h.lines.size(), 3u);
  EXPECT_EQ(h.meter.done, 60);
  // The count keeps growing while nothing is printed; the next line shows the sum.
  h.write(10ms, 10);
  h.write(300ms, 5);
  EXPECT_EQ(h.lines.size(), 4u);
  EXPECT_NE(h.lines.back().find(" 75.0%"), std::string::npos) << h.lines.back();
}

TEST(Progress, EveryChunkPrintsOnceDoneReachesTotal) {
  Harness h(20, "f");
  h.write(0ms, 10);
  h.write(1ms, 5);  // below total and too soon
  EXPECT_EQ(h.lines.size(), 1u);
  h.write(1ms, 5);  // reaches total: printed at once
  h.write(1ms, 5);  // past total: every chunk prints
  h.write(0ms, 5);
  EXPECT_EQ(h.lines.size(), 4u);
  EXPECT_NE(h.lines.back().find("150.0%"), std::string::npos) << h.lines.back();
}

TEST(Progress, ZeroOrNegativeTotalPrintsEveryChunk) {
  for (std::int64_t total : {0LL, -1LL}) {
    Harness h(total, "f");
    for (int i = 0; i < 5; ++i) h.write(1ms, 100);
    EXPECT_EQ(h.lines.size(), 5u) << total;
    EXPECT_NE(h.lines.back().find("   0.0%"), std::string::npos) << h.lines.back();
  }
}

TEST(Progress, RateIsMeasuredFromTheStart) {
  Harness h(1048576 * 10, "f");
  h.now += 5s;  // time before the first chunk counts: copying began when the meter was made
  h.write(0ms, 1048576);
  ASSERT_EQ(h.lines.size(), 1u);
  EXPECT_NE(h.lines[0].find("    0.2 MB/s"), std::string::npos) << h.lines[0];
}

TEST(Progress, EmptyChunkCountsAsAChunk) {
  Harness h(10, "f");
  EXPECT_EQ(h.write(0ms, 0), 0u);
  EXPECT_EQ(h.lines.size(), 1u);
}

TEST(Progress, ABuiltFileCountsEveryByteWrittenAndRatesOnlyTheFetchedOnes) {
  Harness h(1048576 * 4, "data.pck");
  h.now += 1s;
  h.meter.Built(1048576 * 3, 0);  // copied from the install: counted, but no rate
  ASSERT_EQ(h.lines.size(), 1u);
  EXPECT_EQ(h.lines[0], "\r  data.pck                      75.0%     3.0/4.0 MB    0.0 MB/s");
  h.now += 1s;
  h.meter.Built(1048576, 1048576);  // fetched: reaches the total, so printed at once
  ASSERT_EQ(h.lines.size(), 2u);
  EXPECT_EQ(h.lines[1], "\r  data.pck                     100.0%     4.0/4.0 MB    0.5 MB/s");
  EXPECT_EQ(h.meter.done, 1048576 * 4);
  EXPECT_EQ(h.meter.fetched, 1048576);
  // Later plain writes keep the fetched rate: a meter is one kind or the other.
  h.now += 2s;
  h.write(0ms, 0);
  EXPECT_EQ(h.lines.back(), "\r  data.pck                     100.0%     4.0/4.0 MB    0.2 MB/s");
}

TEST(Progress, ABuiltFileKeepsTheIntervalBetweenLines) {
  Harness h(100, "f");
  h.meter.Built(10, 0);
  h.now += 199ms;
  h.meter.Built(10, 10);  // too soon
  EXPECT_EQ(h.lines.size(), 1u);
  h.now += 1ms;
  h.meter.Built(10, 0);
  EXPECT_EQ(h.lines.size(), 2u);
  EXPECT_NE(h.lines.back().find(" 30.0%"), std::string::npos) << h.lines.back();
}

TEST(Progress, ReuseLine) {
  struct Case {
    const char* why;
    std::int64_t reused;
    std::int64_t fetched;
    std::string line;
  };
  const Case cases[] = {
      {"most reused", 1048576 * 63, 1048576 + 104858,
       "  63.0 MB of data.pck reused from the install, 1.1 MB fetched\n"},
      {"nothing reused", 0, 5, "  0.0 MB of data.pck reused from the install, 0.0 MB fetched\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(reuseLine("data.pck", c.reused, c.fetched), c.line) << c.why;
}

}  // namespace
}  // namespace qm
