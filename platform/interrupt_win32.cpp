#include <windows.h>

#include <atomic>

#include "platform/files_win32.h"
#include "platform/interrupt.h"

namespace qm::interrupt {
namespace {

std::atomic<bool> flag{false};
// Set once the Watch has gone, that is once the program has unwound: the console's close waits for it.
HANDLE unwound = nullptr;

// Runs on a thread the system starts for the event. Ctrl+C and Ctrl+Break only ask; the console's
// close (or the session's end) ends the process once the handler returns, so it waits a little for
// the program to unwind first (the system allows about five seconds).
BOOL WINAPI onConsoleEvent(DWORD event) {
  flag.store(true);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  if (unwound != nullptr) WaitForSingleObject(unwound, 4500);
  return TRUE;
}

}  // namespace

Watch::Watch() {
  if (unwound == nullptr) unwound = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (unwound != nullptr) ResetEvent(unwound);
  // Asked before the temporary files' own handler, which would end the process: the program removes
  // its files itself as it unwinds.
  fs::installTemporaryFilesHandler();
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

Watch::~Watch() {
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  if (unwound != nullptr) SetEvent(unwound);
}

bool requested() { return flag.load(); }
void setRequested(bool requested) { flag.store(requested); }

}  // namespace qm::interrupt
