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

  std::int64_t total;
  std::int64_t done = 0;
  std::string label;
  TimePoint start;
  std::optional<TimePoint> lastPrint;  // unset: longer ago than any interval

 private:
  Sink sink_;
  Now now_;
};

// The meter's line for these figures, carriage return first and no line break.
std::string progressLine(std::string_view label, std::int64_t done, std::int64_t total,
                         std::chrono::nanoseconds elapsed);

}  // namespace qm
