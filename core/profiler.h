#pragma once

#include <jvmti.h>

#include <atomic>
#include <functional>
#include <mutex>

#include "collector.h"
#include "filter.h"

// The hub between the event handler and the installed filter and collector. Control natives
// write its state under profiler_mutex; dispatches read it without a lock, hence the atomics.
// Neither the collector nor the filter is owned: Java owns them through native handles.
class profiler {
 public:
  explicit profiler(jvmtiEnv* jvmti);
  profiler(const profiler&) = delete;
  profiler& operator=(const profiler&) = delete;
  ~profiler();

  void setCollector(collector* installed);
  void setFilter(filter* installed);
  collector* getCollector() const;
  filter* getFilter() const;
  jvmtiError enable();
  jvmtiError disable();
  bool isEnabled() const;
  jvmtiError setSampleRate(int rate);

  // Asks the filter, if any, then hands an accepted sample to the collector, if any.
  void sampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object,
                          jclass klass, jlong size) const;

 private:
  int sample_rate = 0;
  std::atomic<bool> enabled{false};
  std::atomic<collector*> current_collector{nullptr};
  std::atomic<filter*> current_filter{nullptr};
  jvmtiEnv* jvmti;
};

// The global instance. Read and written only with profiler_mutex held.
extern profiler* global_profiler;
extern std::mutex profiler_mutex;

void setGlobalProfiler(profiler* instance);
profiler* getGlobalProfiler();
// Detaches the global instance, waits (at most release_wait_limit) until no dispatch can still
// use it, then destroys it; leaves it allocated when the wait gives up.
void releaseGlobalProfiler();

// Whether a global profiler is installed and enabled: the event handler's first test, so that a
// sample while profiling is off costs one load rather than a round trip through profiler_mutex,
// whose cache line would otherwise travel between every allocating core. Written only with
// profiler_mutex held, by refreshProfilingActive(); the handler re-checks under the lock.
extern std::atomic<bool> profiling_active;
void refreshProfilingActive();

// Runs `action` on the global instance (null when no agent has started) with profiler_mutex held
// for exactly the duration of the action.
template <typename T>
T setGlobalProfilerElement(const std::function<T(profiler*)>& action) {
  std::lock_guard<std::mutex> lock(profiler_mutex);
  struct refresh_when_done {
    ~refresh_when_done() { refreshProfilingActive(); }
  } refresh;
  return action(global_profiler);
}

// Pins the global profiler for one dispatch of one sample. get() is null when there is no
// profiler or it is disabled (found without the lock when profiling_active says so); otherwise releaseGlobalProfiler() and the cleanup natives wait for
// this pin to go before they free the profiler, its filter or its collector.
class dispatch_pin {
 public:
  dispatch_pin();
  dispatch_pin(const dispatch_pin&) = delete;
  dispatch_pin& operator=(const dispatch_pin&) = delete;
  ~dispatch_pin();

  const profiler* get() const { return pinned_; }

 private:
  const profiler* pinned_ = nullptr;
  unsigned epoch_ = 0;
};

// Makes a collector or filter that Java is about to delete unreachable for new dispatches:
// uninstalls it from the global profiler if it is installed there. Dispatches that read it before
// may still use it; free it through the grace period (deleteAfterDispatches).
void uninstallCollector(const collector* retired);
void uninstallFilter(const filter* retired);
