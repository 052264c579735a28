// A request to stop (platform/interrupt.h) while a Watch lives: the process goes on and the flag is
// set, whichever request it was; once the Watch is gone the system's own handling is back.

#include <chrono>
#include <thread>

#include "contract/contract_support.h"
#include "platform/interrupt.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace qm::contract {
namespace {

// Windows delivers console events on a thread of their own: the flag may come a moment later.
bool flagWithin(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  while (!interrupt::requested() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return interrupt::requested();
}

TEST(InterruptContract, AStopRequestSetsTheFlagAndTheProcessGoesOn) {
  struct Row {
    StopRequest request;
    const char* why;
  } rows[] = {
      {StopRequest::interrupt, "Ctrl+C (SIGINT)"},
      {StopRequest::terminate, "SIGTERM from a service manager; Ctrl+Break on Windows"},
  };
  for (const Row& row : rows) {
    interrupt::setRequested(false);
    {
      interrupt::Watch watch;
      EXPECT_FALSE(interrupt::requested()) << row.why;
      if (!sendStopRequest(row.request)) {
        interrupt::setRequested(false);
        GTEST_SKIP() << "the system offers no way to deliver the event here";
      }
      EXPECT_TRUE(flagWithin(std::chrono::seconds(5))) << row.why;
    }
    // Still set once the Watch has gone: the program reads it as it unwinds.
    EXPECT_TRUE(interrupt::requested()) << row.why;
  }
  interrupt::setRequested(false);
}

#ifndef _WIN32
TEST(InterruptContract, TheSystemsHandlingComesBackWhenTheWatchGoes) {
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction before = {};
    struct sigaction during = {};
    struct sigaction after = {};
    sigaction(sig, nullptr, &before);
    {
      interrupt::Watch watch;
      sigaction(sig, nullptr, &during);
      EXPECT_NE(during.sa_handler, before.sa_handler) << sig;
    }
    sigaction(sig, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << sig;
  }
}
#endif

}  // namespace
}  // namespace qm::contract
