#pragma once
// A request to stop (Ctrl+C, SIGTERM; on Windows Ctrl+C, Ctrl+Break and the console's close) turned
// into a flag that the program checks between files and chunks, so that it stops where it chooses
// and unwinds normally: its temporary files removed and its locks released on the way out.

namespace qm::interrupt {

// While one lives, a request to stop sets the flag instead of ending the process; the system's
// usual handling comes back when it goes. One at a time, on the main thread.
class Watch {
 public:
  Watch();
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
};

// Whether a request to stop arrived while a Watch lived. Safe from any thread.
bool requested();

// Tests: as if a request had arrived (or clears it).
void setRequested(bool requested);

}  // namespace qm::interrupt
