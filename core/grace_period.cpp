#include "grace_period.h"

#include <chrono>
#include <thread>

#include "profiler.h"

grace_period dispatch_grace;

namespace {
// Dispatches that the current thread has entered and not left, per epoch. At most one in practice:
// the JVM posts no nested allocation event from inside an event callback.
thread_local long own_in_flight[2];
}  // namespace

unsigned grace_period::enter() {
  unsigned epoch = current_.load(std::memory_order_relaxed);
  in_flight_[epoch].fetch_add(1, std::memory_order_relaxed);
  ++own_in_flight[epoch];
  return epoch;
}

void grace_period::leave(unsigned epoch) {
  --own_in_flight[epoch];
  // Release: everything the dispatch read happens before the waiter frees it.
  in_flight_[epoch].fetch_sub(1, std::memory_order_release);
}

void grace_period::synchronize() {
  std::lock_guard<std::mutex> one_at_a_time(synchronizing_);
  unsigned draining;
  {
    // The switch is ordered against enter() by profiler_mutex: a dispatch that entered before it
    // is counted in `draining`, one after it in the other epoch.
    std::lock_guard<std::mutex> lock(profiler_mutex);
    draining = current_.load(std::memory_order_relaxed);
    current_.store(1 - draining, std::memory_order_relaxed);
  }
  // The previous synchronize() drained the other epoch, so only `draining` can hold older
  // dispatches. Dispatches are short (one sample), so a yield-then-sleep loop is enough.
  for (int spins = 0; in_flight_[draining].load(std::memory_order_acquire) != own_in_flight[draining];
       ++spins) {
    if (spins < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}
