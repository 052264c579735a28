#pragma once
// The one-line progress meter of a download: name, percentage, megabytes received and rate,
// rewritten in place at most every 200 ms, and on every chunk once the expected size is reached.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm {

struct progress {
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  // Where the lines go, and what "now" is; injected so that the meter can be driven by a test.
  using Sink = std::function<void(std::string_view)>;
  using Now = std::function<TimePoint()>;

  progress(std::int64_t totalBytes, std::string fileLabel, Sink sink, Now now = Clock::now);

  // Takes one chunk that the file and the digest have already taken; prints a line when due.
  // Always reports the whole chunk as taken.
  std::size_t Write(std::span<const char> chunk);
  // For a file built partly from bytes the install already holds: `written` more bytes of the new
  // file, `fetchedBytes` of them from the server. The line counts every byte written, so it reaches
  // 100%; from the first call on, its rate is that of the fetched bytes alone.
  void Built(std::int64_t written, std::int64_t fetchedBytes);

  std::int64_t total;
  std::int64_t done = 0;
  std::optional<std::int64_t> fetched;  // set by Built: the bytes the rate is taken from
  std::string label;
  TimePoint start;
  std::optional<TimePoint> lastPrint;  // unset: longer ago than any interval

 private:
  void advance(std::int64_t written);

  Sink sink_;
  Now now_;
};

// The meter's line for these figures, carriage return first and no line break.
std::string progressLine(std::string_view label, std::int64_t done, std::int64_t total,
                         std::chrono::nanoseconds elapsed);
// The same with the rate taken from `rateBytes` instead of `done`.
std::string progressLine(std::string_view label, std::int64_t done, std::int64_t total,
                         std::chrono::nanoseconds elapsed, std::int64_t rateBytes);

// The line after a file built from the install: "  R MB of NAME reused from the install, F MB
// fetched\n" (F counts the chunk index too).
std::string reuseLine(std::string_view label, std::int64_t reusedBytes, std::int64_t fetchedBytes);

}  // namespace qm
