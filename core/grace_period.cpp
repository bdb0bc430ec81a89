#include "grace_period.h"

#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "profiler.h"

grace_period dispatch_grace;

namespace {

// Dispatches that the current thread has entered and not left. At most one in practice: the JVM
// posts no nested allocation event from inside an event callback.
thread_local int own_depth = 0;

struct deferred_free {
  void* object;
  void (*destroy)(void*);
};
// What the current thread retired from inside its dispatch, freed when the dispatch has left.
thread_local std::vector<deferred_free> own_deferred;

}  // namespace

unsigned grace_period::enter() {
  unsigned epoch = current_.load(std::memory_order_relaxed);
  in_flight_[epoch].fetch_add(1, std::memory_order_relaxed);
  ++own_depth;
  return epoch;
}

void grace_period::leave(unsigned epoch) {
  // Release: everything the dispatch read happens before the waiter frees it.
  in_flight_[epoch].fetch_sub(1, std::memory_order_release);
  if (--own_depth == 0 && !own_deferred.empty()) freeDeferred();
}

bool grace_period::insideDispatch() { return own_depth > 0; }

void grace_period::freeDeferred() {
  std::vector<deferred_free> retired;
  retired.swap(own_deferred);
  // This thread's own dispatch has left, so the wait covers it like any other.
  if (!synchronize()) return;  // abandoned: leave them allocated
  for (const deferred_free& each : retired) each.destroy(each.object);
}

void grace_period::retire(void* object, void (*destroy)(void*)) {
  if (insideDispatch()) {
    try {
      own_deferred.push_back({object, destroy});
    } catch (const std::bad_alloc&) {
      // No memory to note it: leaving the object allocated is the safe choice.
    }
    return;
  }
  if (synchronize()) destroy(object);
}

bool grace_period::synchronize(clock::duration limit) {
  if (insideDispatch()) return false;
  bool bounded = limit != clock::duration::max();
  clock::time_point deadline = bounded ? clock::now() + limit : clock::time_point::max();

  // A waiter that will never finish (behind a dispatch that never leaves) may hold this lock: a
  // bounded caller must not queue behind it forever. (Polled rather than a timed mutex, whose
  // clock-based lock ThreadSanitizer does not follow.)
  std::unique_lock<std::mutex> one_at_a_time(synchronizing_, std::defer_lock);
  if (!bounded) {
    one_at_a_time.lock();
  } else {
    while (!one_at_a_time.try_lock()) {
      if (clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  if (abandoned_.load()) return false;

  unsigned draining;
  {
    // The switch is ordered against enter() by profiler_mutex: a dispatch that entered before it
    // is counted in `draining`, one after it in the other epoch.
    std::lock_guard<std::mutex> lock(profiler_mutex);
    draining = current_.load(std::memory_order_relaxed);
    current_.store(1 - draining, std::memory_order_relaxed);
  }
  // Every earlier synchronize() drained the other epoch (or abandoned the grace period), so only
  // `draining` can hold older dispatches. Dispatches are short (one sample), so a yield-then-sleep
  // loop is enough.
  for (int spins = 0; in_flight_[draining].load(std::memory_order_acquire) != 0; ++spins) {
    if (spins < 64) {
      std::this_thread::yield();
    } else {
      if (clock::now() >= deadline) {
        abandoned_.store(true);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  return true;
}
