#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

// Lifetime of what a dispatch uses.
//
// A dispatch is one allocation sample on its way through the profiler, its filter and its
// collector, from the event handler's dispatch_pin to the pin's destructor. While it lasts it may
// read the global profiler and the filter and collector installed there, without a lock.
//
// Rules:
// 1. Only three things free what a dispatch may read: the cleanup natives (a collector or a
//    filter), releaseGlobalProfiler() (the profiler) and the grace period itself, which frees on
//    their behalf. Each first makes the object unreachable for new dispatches (uninstalls it, under
//    profiler_mutex) and then hands it to retire(), which frees it only once every dispatch that
//    entered before the uninstall has left.
// 2. A thread never waits for its own dispatch. A filter runs Java code inside the dispatch
//    (Thread.getId() may be overridden), and that code may call any native, a cleanup included.
//    retire() called from inside a dispatch therefore defers: the object is already uninstalled,
//    and it is freed when the thread's outermost dispatch has left, by that thread, after a wait
//    for the other threads' older dispatches. So every synchronize() covers every dispatch that
//    entered before it, the caller's included; there are no exclusions that a later wait could
//    miss.
// 3. No waiter holds a lock that a dispatch may need. synchronize() is called with no lock of the
//    library held (profiler_mutex is taken only to switch epochs), and the Java side releases its
//    own locks before it calls a cleanup native. Dispatches in turn take no lock that a waiter
//    holds: the filters call only methods looked up at construction, so no class loader runs
//    inside a sample.
// 4. Inside a dispatch a thread may call every native: control natives take profiler_mutex only
//    briefly and never wait; cleanups defer as above; exports lock only their own collector's data,
//    which a sample never holds across a JNI call.
// 5. At VM death the wait is bounded (release_wait_limit): a dispatch that never leaves (a Java
//    filter callback stuck forever) must not keep the JVM from exiting. What could not be waited
//    for is left allocated, never freed under a live dispatch, and every later retire() leaks too,
//    since the epoch that did not drain can no longer be told apart from a newer one.
class grace_period {
 public:
  using clock = std::chrono::steady_clock;

  grace_period() = default;
  grace_period(const grace_period&) = delete;
  grace_period& operator=(const grace_period&) = delete;

  // Call with profiler_mutex held. Returns the epoch to hand back to leave().
  unsigned enter();
  // Ends the dispatch; when it was the thread's outermost one, frees what the thread retired
  // meanwhile (rule 2).
  void leave(unsigned epoch);

  // Whether the calling thread is inside a dispatch.
  static bool insideDispatch();

  // Frees `object` with `destroy` once no dispatch can still use it: after a wait, or, from inside
  // a dispatch, when the thread's outermost dispatch has left. Call it after `object` has been made
  // unreachable for new dispatches, with no lock held. When the grace period was abandoned (rule 5)
  // or no memory is left to note a deferred free, the object is left allocated instead.
  void retire(void* object, void (*destroy)(void*));

  // Waits until every dispatch that entered before this call has left, or until `limit` has
  // passed. False when it gave up, or was called from inside a dispatch (it never waits for the
  // calling thread's own dispatch), or an earlier wait gave up; nothing may be freed then. Call
  // without profiler_mutex held.
  bool synchronize(clock::duration limit = clock::duration::max());

 private:
  void freeDeferred();

  std::atomic<unsigned> current_{0};
  std::atomic<long> in_flight_[2]{};
  std::atomic<bool> abandoned_{false};
  std::mutex synchronizing_;  // one drain at a time, so each drain needs a single switch
};

// The grace period over all dispatches of allocation samples.
extern grace_period dispatch_grace;

// How long the release at VM death waits for dispatches still running.
inline constexpr std::chrono::seconds release_wait_limit{2};

// Frees `object` with delete once no dispatch can use it; see grace_period::retire.
template <typename T>
void deleteAfterDispatches(T* object) {
  dispatch_grace.retire(object, [](void* retired) { delete static_cast<T*>(retired); });
}
