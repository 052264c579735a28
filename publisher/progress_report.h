#pragma once
// Where a command's progress goes: on a terminal, the live line on standard output (where the
// report is read); off one, or under --json, plain lines on standard error, so that standard
// output holds only the report (a --json document included) and a CI log shows the run working.
// --quiet: nowhere.

#include <cstdint>
#include <string>

#include "publisher/rules/progress_report.h"

namespace qm::publish {

// Set once, before any command runs.
void setQuietProgress(bool quiet);

bool quietProgress();

// A report for work of `totalBytes` in `totalFiles` files, started now.
ProgressReport consoleProgress(std::string label, std::int64_t totalBytes, std::size_t totalFiles);

}  // namespace qm::publish
