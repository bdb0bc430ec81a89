#pragma once

#include <atomic>
#include <mutex>

// Lets a thread that has made an object unreachable from new dispatches wait until every
// dispatch that could still be using it has left, without holding profiler_mutex while it waits.
//
// Dispatches enter one of two epochs, always under profiler_mutex (which the event handler holds
// anyway to read the global profiler); synchronize() switches new entries to the other epoch under
// the same lock and then waits for the old one to drain. New dispatches never join the epoch that
// is being drained, so the wait cannot starve while other threads keep allocating.
class grace_period {
 public:
  constexpr grace_period() = default;
  grace_period(const grace_period&) = delete;
  grace_period& operator=(const grace_period&) = delete;

  // Call with profiler_mutex held. Returns the epoch to hand back to leave().
  unsigned enter();
  void leave(unsigned epoch);

  // Call without profiler_mutex held. Returns once every enter() that preceded this call has had
  // its leave(), except those of the calling thread itself: a thread never waits for its own
  // dispatch (one that called back into Java, and from there into a cleanup native).
  void synchronize();

 private:
  std::atomic<unsigned> current_{0};
  std::atomic<long> in_flight_[2]{};
  std::mutex synchronizing_;  // one drain at a time, so each drain needs a single switch
};

// The grace period over all dispatches of allocation samples.
extern grace_period dispatch_grace;
