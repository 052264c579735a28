/*
 * Picks the style and destination of a progress report from a process-wide flag, then from whether
 * output is a terminal. The flag is read when the report is made; setting it later leaves existing
 * reports as they are.
 */
#include "publisher/console_progress.h"

#include <atomic>

#include "platform/console.h"

namespace qm::publish {
namespace {
std::atomic<bool> quiet{false};
}

void setQuietProgress(bool value) { quiet = value; }

bool quietProgress() { return quiet; }

ProgressReport consoleProgress(std::string label, std::int64_t totalBytes, std::size_t totalFiles) {
  if (quiet)
    return ProgressReport(std::move(label), totalBytes, totalFiles, ProgressStyle::none, [](std::string_view) {});
  if (console::outIsTerminal())
    return ProgressReport(std::move(label), totalBytes, totalFiles, ProgressStyle::live,
                          [](std::string_view line) { console::out(line); });
  // Keeps progress out of redirected output.
  return ProgressReport(std::move(label), totalBytes, totalFiles, ProgressStyle::plain,
                        [](std::string_view line) { console::err(line); });
}

}  // namespace qm::publish
