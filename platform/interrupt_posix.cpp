#include <signal.h>

#include <atomic>

#include "platform/interrupt.h"

namespace qm::interrupt {
namespace {

// Lock-free, so that the handler may store to it: a store is all a handler may safely do here.
std::atomic<bool> flag{false};
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr int kSignals[] = {SIGINT, SIGTERM};
struct sigaction previous[2];

extern "C" void onSignal(int) { flag.store(true); }

}  // namespace

Watch::Watch() {
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  // Restarted: a read or write in progress goes on, and the flag is seen at the next chunk.
  action.sa_flags = SA_RESTART;
  for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &action, &previous[i]);
}

Watch::~Watch() {
  for (int i = 0; i < 2; ++i) sigaction(kSignals[i], &previous[i], nullptr);
}

bool requested() { return flag.load(); }
void setRequested(bool requested) { flag.store(requested); }

}  // namespace qm::interrupt
