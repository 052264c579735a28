/*
 * Counts bytes and files as work goes on and hands lines of text about it to a sink. Plain style
 * writes a start line, progress lines spaced by an interval and a closing line; live style redraws
 * one line and ends it with a line break; none stays silent. Updates and the end share the counts
 * and the time of the last line under one mutex, held while the sink runs, so a slow sink holds up
 * the other callers.
 */
#include "publisher/rules/progress_report.h"

#include "base/text.h"
#include "core/progress.h"

namespace qm::publish {
namespace {

// The launcher's pace for a line rewritten in place.
constexpr std::chrono::nanoseconds kLiveInterval = std::chrono::milliseconds(200);

// A double holds every nanosecond exactly for over a hundred days: far beyond any run.
double seconds(std::chrono::nanoseconds elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// The average since the start, not the present speed: 50 MB after 20 s gives 2.5 MB/s. No elapsed
// time gives 0.0 instead of a division by zero.
double rate(std::int64_t bytes, std::chrono::nanoseconds elapsed) {
  double s = seconds(elapsed);
  return s > 0 ? megabytes(bytes) / s : 0.0;
}

}  // namespace

// The label is joined on outside the format string, here and in the lines below, so a percent sign
// in it is printed as it stands.
std::string progressStartLine(std::string_view label, std::int64_t totalBytes, std::size_t totalFiles) {
  return std::string(label) + format(": started, %zu file(s), %.1f MB\n", totalFiles, megabytes(totalBytes));
}

std::string progressPlainLine(std::string_view label, std::int64_t bytes, std::int64_t totalBytes, std::size_t files,
                              std::size_t totalFiles, std::chrono::nanoseconds elapsed) {
  return std::string(label) + format(": %zu/%zu file(s), %.1f/%.1f MB, %.1f MB/s\n", files, totalFiles,
                                     megabytes(bytes), megabytes(totalBytes), rate(bytes, elapsed));
}

std::string progressEndLine(std::string_view label, std::int64_t bytes, std::size_t files,
                            std::chrono::nanoseconds elapsed) {
  return std::string(label) + format(": done, %zu file(s), %.1f MB in %.1f s, %.1f MB/s\n", files, megabytes(bytes),
                                     seconds(elapsed), rate(bytes, elapsed));
}

std::string progressStoppedLine(std::string_view label, std::int64_t bytes, std::int64_t totalBytes, std::size_t files,
                                std::size_t totalFiles) {
  return std::string(label) + format(": stopped at %zu/%zu file(s), %.1f/%.1f MB\n", files, totalFiles,
                                     megabytes(bytes), megabytes(totalBytes));
}

ProgressReport::ProgressReport(std::string label, std::int64_t totalBytes, std::size_t totalFiles, ProgressStyle style,
                               Sink sink, Now now, std::chrono::nanoseconds interval)
    : label_(std::move(label)),
      totalBytes_(totalBytes),
      totalFiles_(totalFiles),
      style_(style),
      sink_(std::move(sink)),
      now_(std::move(now)),
      interval_(interval) {
  start_ = now_();
  if (style_ == ProgressStyle::plain) {
    sink_(progressStartLine(label_, totalBytes_, totalFiles_));
    // Plain updates read lastLine_ without checking that it is set, and the first interval runs
    // from the start. Live style leaves it unset, which lets the first update through at once.
    lastLine_ = start_;
  }
}

ProgressReport::~ProgressReport() { end(false); }

void ProgressReport::addBytes(std::int64_t bytes) { update(bytes, 0); }

void ProgressReport::addFiles(std::size_t files) { update(0, files); }

void ProgressReport::update(std::int64_t bytes, std::size_t files) {
  std::lock_guard lock(mutex_);
  if (finished_ || style_ == ProgressStyle::none) return;
  bytes_ += bytes;
  files_ += files;
  Clock::time_point now = now_();
  if (style_ == ProgressStyle::live) {
    // As the launcher's meter: the first chunk, then at its pace, and whenever the end is reached.
    if (lastLine_ && now - *lastLine_ < kLiveInterval && bytes_ < totalBytes_) return;
    lastLine_ = now;
    sink_(progressLine(label_, bytes_, totalBytes_, now - start_));
    return;
  }
  // Plain: the end has its own line, so reaching the totals is no reason for one.
  if (now - *lastLine_ < interval_) return;
  // Counted from the line just written: with an interval of 10 s, updates at 4, 9 and 12 s write
  // one line, at 12 s, and the next comes at 22 s or later.
  lastLine_ = now;
  sink_(progressPlainLine(label_, bytes_, totalBytes_, files_, totalFiles_, now - start_));
}

void ProgressReport::finish() { end(true); }

void ProgressReport::end(bool whole) {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  // Set before the sink is called, so the destructor adds no second ending after finish(), even
  // when the sink throws there.
  finished_ = true;
  if (style_ == ProgressStyle::plain)
    sink_(whole ? progressEndLine(label_, bytes_, files_, now_() - start_)
                : progressStoppedLine(label_, bytes_, totalBytes_, files_, totalFiles_));
  // Without a drawn line there is nothing to end, and a line break would leave an empty line.
  if (style_ == ProgressStyle::live && lastLine_) sink_("\n");
}

}  // namespace qm::publish
