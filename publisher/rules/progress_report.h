#pragma once
// The publisher's progress while a command works: on a terminal, the launcher's live line rewritten
// in place; off one (a CI log, a pipe, a file), plain lines: one when the work starts, one at most
// every kPlainInterval with the bytes and files done, the totals and the rate, and one when it
// ends. Pure: where the lines go and what "now" is are given, so that tests drive it with a fake
// clock. Safe to feed from several threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qm::publish {

enum class ProgressStyle {
  none,   // --quiet: nothing at all
  live,   // a terminal: one line rewritten in place, ended with a line break
  plain,  // anything else: whole lines, few enough for a log
};

// Often enough that a CI job is seen working, rarely enough that a long run keeps a short log.
inline constexpr std::chrono::seconds kPlainInterval{5};

class ProgressReport {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(std::string_view)>;
  using Now = std::function<Clock::time_point()>;

  // Starts the report (the plain style's first line goes now). `interval` is the plain style's;
  // the live line keeps the launcher's pace.
  ProgressReport(std::string label, std::int64_t totalBytes, std::size_t totalFiles, ProgressStyle style, Sink sink,
                 Now now = Clock::now, std::chrono::nanoseconds interval = kPlainInterval);
  ProgressReport(const ProgressReport&) = delete;
  ProgressReport& operator=(const ProgressReport&) = delete;

  // `bytes` more done; a line when one is due.
  void addBytes(std::int64_t bytes);
  // `files` more done; a line when one is due.
  void addFiles(std::size_t files = 1);
  // The last line: the plain style's totals, the live line's line break. Later additions (a second
  // read of a few files) are not counted; a second call does nothing.
  void finish();
  // A report not finished (the work failed) ends here with what was done, never with "done".
  ~ProgressReport();

 private:
  void update(std::int64_t bytes, std::size_t files);
  void end(bool whole);

  std::mutex mutex_;
  std::string label_;
  std::int64_t totalBytes_;
  std::size_t totalFiles_;
  ProgressStyle style_;
  Sink sink_;
  Now now_;
  std::chrono::nanoseconds interval_;
  Clock::time_point start_;
  std::optional<Clock::time_point> lastLine_;
  std::int64_t bytes_ = 0;
  std::size_t files_ = 0;
  bool finished_ = false;
};

// The plain style's lines, each ending in a line feed.
std::string progressStartLine(std::string_view label, std::int64_t totalBytes, std::size_t totalFiles);
std::string progressPlainLine(std::string_view label, std::int64_t bytes, std::int64_t totalBytes, std::size_t files,
                              std::size_t totalFiles, std::chrono::nanoseconds elapsed);
std::string progressEndLine(std::string_view label, std::int64_t bytes, std::size_t files,
                            std::chrono::nanoseconds elapsed);
std::string progressStoppedLine(std::string_view label, std::int64_t bytes, std::int64_t totalBytes, std::size_t files,
                                std::size_t totalFiles);

}  // namespace qm::publish
