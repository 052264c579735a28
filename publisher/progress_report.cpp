/*
 * Builds a progress report by pairing a drawing style with the function that receives its lines,
 * chosen at each call from a process-wide quiet flag, the terminal and the JSON mode.
 */
#include "publisher/progress_report.h"

#include <atomic>

#include "platform/console.h"
#include "publisher/report.h"

namespace qm::publish {
namespace {
std::atomic<bool> quiet{false};
}

void setQuietProgress(bool value) { quiet = value; }

bool quietProgress() { return quiet; }

ProgressReport consoleProgress(std::string label, std::int64_t totalBytes, std::size_t totalFiles) {
  // Tested first, so quiet wins even on a terminal; callers still get a usable report, whose lines
  // are discarded.
  if (quiet)
    return ProgressReport(std::move(label), totalBytes, totalFiles, ProgressStyle::none, [](std::string_view) {});
  // Under --json standard output holds the document alone, terminal or not.
  if (console::outIsTerminal() && !report::json())
    return ProgressReport(std::move(label), totalBytes, totalFiles, ProgressStyle::live,
                          [](std::string_view line) { console::out(line); });
  // Also reached on a terminal when JSON is asked for.
  return ProgressReport(std::move(label), totalBytes, totalFiles, ProgressStyle::plain,
                        [](std::string_view line) { console::err(line); });
}

}  // namespace qm::publish
