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
  done += static_cast<std::int64_t>(chunk.size());
  TimePoint now = now_();
  if (lastPrint && now - *lastPrint < kPrintInterval && done < total) return chunk.size();
  lastPrint = now;
  sink_(progressLine(label, done, total, now - start));
  return chunk.size();
}

std::string progressLine(std::string_view label, std::int64_t done, std::int64_t total,
                         std::chrono::nanoseconds elapsed) {
  double percent = total > 0 ? static_cast<double>(done) / static_cast<double>(total) * 100.0 : 0.0;
  long long ns = elapsed.count();
  // Whole seconds and the rest apart, so that no nanosecond is lost to a double's precision.
  long long wholeSeconds = ns / 1000000000;
  double seconds = static_cast<double>(wholeSeconds) + static_cast<double>(ns % 1000000000) / 1e9;
  double rate = seconds > 0 ? megabytes(done) / seconds : 0.0;
  // The label is padded by characters, not bytes, so names outside ASCII line up too.
  return "\r  " + padRight(label, 28) +
         format(" %5.1f%%  %6.1f/%.1f MB  %5.1f MB/s", percent, megabytes(done), megabytes(total), rate);
}

}  // namespace qm
