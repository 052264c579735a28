/*
 * Turns byte counts into the text of a download's meter. Write and Built both feed advance, which
 * adds to the running count, reads the injected clock and hands a formatted line to the sink when
 * one is due. The progressLine overloads and reuseLine only format and keep no state.
 */
#include "core/progress.h"

#include "base/text.h"

namespace qm {

namespace {
constexpr std::chrono::nanoseconds kPrintInterval = std::chrono::milliseconds(200);
}

progress::progress(std::int64_t totalBytes, std::string fileLabel, Sink sink, Now now)
    : total(totalBytes), label(std::move(fileLabel)), sink_(std::move(sink)), now_(std::move(now)) {
  start = now_();
}

std::size_t progress::Write(std::span<const char> chunk) {
  advance(static_cast<std::int64_t>(chunk.size()));
  return chunk.size();
}

void progress::Built(std::int64_t written, std::int64_t fetchedBytes) {
  // Even a first call with 0 fetched bytes sets the value, so the rate stops following done from
  // then on.
  fetched = fetched.value_or(0) + fetchedBytes;
  advance(written);
}

void progress::advance(std::int64_t written) {
  done += written;
  TimePoint now = now_();
  // A chunk 50 ms after the last printed line is counted but not shown, unless it brings done to
  // total, so the closing 100% line is never held back.
  if (lastPrint && now - *lastPrint < kPrintInterval && done < total) return;
  lastPrint = now;
  sink_(progressLine(label, done, total, now - start, fetched.value_or(done)));
}

std::string progressLine(std::string_view label, std::int64_t done, std::int64_t total,
                         std::chrono::nanoseconds elapsed) {
  return progressLine(label, done, total, elapsed, done);
}

std::string progressLine(std::string_view label, std::int64_t done, std::int64_t total,
                         std::chrono::nanoseconds elapsed, std::int64_t rateBytes) {
  double percent = total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 0.0;
  long long ns = elapsed.count();
  // Whole seconds and the rest apart, so that no nanosecond is lost to a double's precision.
  long long wholeSeconds = ns / 1000000000;
  double seconds = static_cast<double>(wholeSeconds) + static_cast<double>(ns % 1000000000) / 1e9;
  // When no time has passed since the start, the rate shows as 0.0 instead of dividing by zero.
  double rate = seconds > 0 ? megabytes(rateBytes) / seconds : 0.0;
  // The label is padded by characters, not bytes, so names outside ASCII line up too.
  return "\r  " + padRight(label, 28) +
         format(" %5.1f%%  %6.1f/%.1f MB  %5.1f MB/s", percent, megabytes(done), megabytes(total), rate);
}

std::string reuseLine(std::string_view label, std::int64_t reusedBytes, std::int64_t fetchedBytes) {
  return format("  %.1f MB of ", megabytes(reusedBytes)) + std::string(label) +
         format(" reused from the install, %.1f MB fetched\n", megabytes(fetchedBytes));
}

}  // namespace qm
