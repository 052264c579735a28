// The publisher's progress report driven by a fake clock: the lines each style writes, and how
// often the plain style writes one.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "publisher/rules/progress_report.h"

namespace qm::publish {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressReport::Clock;

constexpr std::int64_t kMiB = 1 << 20;

struct Recorder {
  Clock::time_point now{};
  std::vector<std::string> lines;
  ProgressReport::Sink sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
  ProgressReport::Now clock() {
    return [this] { return now; };
  }
};

TEST(PublishProgress, PlainLinesTellTheTotalsAndTheRate) {
  EXPECT_EQ(progressStartLine("hashing", 10 * kMiB, 3), "hashing: started, 3 file(s), 10.0 MB\n");
  EXPECT_EQ(progressPlainLine("hashing", 5 * kMiB, 10 * kMiB, 1, 3, 2s),
            "hashing: 1/3 file(s), 5.0/10.0 MB, 2.5 MB/s\n");
  EXPECT_EQ(progressEndLine("hashing", 10 * kMiB, 3, 4s), "hashing: done, 3 file(s), 10.0 MB in 4.0 s, 2.5 MB/s\n");
  // No time passed: no rate rather than a division by zero.
  EXPECT_EQ(progressEndLine("copying", 0, 0, 0s), "copying: done, 0 file(s), 0.0 MB in 0.0 s, 0.0 MB/s\n");
}

TEST(PublishProgress, PlainStyleWritesAtMostOneLineAnInterval) {
  Recorder r;
  {
    ProgressReport report("copying", 8 * kMiB, 4, ProgressStyle::plain, r.sink(), r.clock(), 5s);
    ASSERT_EQ(r.lines.size(), 1u);  // the start, at once
    EXPECT_EQ(r.lines[0], "copying: started, 4 file(s), 8.0 MB\n");
    r.now += 1s;
    report.addBytes(2 * kMiB);
    report.addFiles();
    r.now += 3s;  // 4 s since the start: not yet
    report.addBytes(2 * kMiB);
    EXPECT_EQ(r.lines.size(), 1u);
    r.now += 1s;  // 5 s: due
    report.addFiles();
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[1], "copying: 2/4 file(s), 4.0/8.0 MB, 0.8 MB/s\n");
    r.now += 4s;  // 4 s since that line: not yet, though every byte is done
    report.addBytes(4 * kMiB);
    report.addFiles(2);
    EXPECT_EQ(r.lines.size(), 2u);
    r.now += 1s;
    report.finish();
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[2], "copying: done, 4 file(s), 8.0 MB in 10.0 s, 0.8 MB/s\n");
    // After the end (a second read of a few files): nothing counted, nothing written.
    r.now += 60s;
    report.addBytes(kMiB);
    report.finish();
  }  // finished: the destructor adds nothing
  EXPECT_EQ(r.lines.size(), 3u);
}

TEST(PublishProgress, WorkThatFailsStopsWithoutSayingDone) {
  Recorder r;
  {
    ProgressReport report("copying", 8 * kMiB, 4, ProgressStyle::plain, r.sink(), r.clock(), 5s);
    report.addBytes(3 * kMiB);
    report.addFiles();
  }  // gone unfinished, as when a read fails
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1], "copying: stopped at 1/4 file(s), 3.0/8.0 MB\n");
}

TEST(PublishProgress, LiveStyleIsTheLaunchersLineEndedOnce) {
  Recorder r;
  {
    ProgressReport report("hashing", 4 * kMiB, 2, ProgressStyle::live, r.sink(), r.clock());
    EXPECT_TRUE(r.lines.empty());  // no start line: the first chunk shows
    r.now += 1s;
    report.addBytes(kMiB);
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_TRUE(r.lines[0].starts_with("\r  hashing"));
    EXPECT_NE(r.lines[0].find(" 25.0%"), std::string::npos) << r.lines[0];
    EXPECT_EQ(r.lines[0].find('\n'), std::string::npos);
    r.now += 100ms;  // within the launcher's 200 ms
    report.addBytes(kMiB);
    EXPECT_EQ(r.lines.size(), 1u);
    r.now += 10ms;
    report.addBytes(2 * kMiB);  // the end: shown at once
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_NE(r.lines[1].find("100.0%"), std::string::npos) << r.lines[1];
  }
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[2], "\n");

  // Nothing shown: no line to end.
  Recorder idle;
  { ProgressReport report("hashing", 0, 0, ProgressStyle::live, idle.sink(), idle.clock()); }
  EXPECT_TRUE(idle.lines.empty());
}

TEST(PublishProgress, NoneWritesNothing) {
  Recorder r;
  {
    ProgressReport report("hashing", kMiB, 1, ProgressStyle::none, r.sink(), r.clock(), 0s);
    r.now += 10s;
    report.addBytes(kMiB);
    report.addFiles();
    report.finish();
  }
  EXPECT_TRUE(r.lines.empty());
}

}  // namespace
}  // namespace qm::publish
