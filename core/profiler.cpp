#include "profiler.h"

#include "grace_period.h"
#include "native_handle.h"

profiler* global_profiler = nullptr;
std::mutex profiler_mutex;
std::atomic<bool> profiling_active{false};

void refreshProfilingActive() {
  profiling_active.store(global_profiler != nullptr && global_profiler->isEnabled());
}

profiler::profiler(jvmtiEnv* jvmti) : jvmti(jvmti) {}

profiler::~profiler() {
  current_collector = nullptr;
  current_filter = nullptr;
}

void profiler::setCollector(collector* installed) { current_collector = installed; }

void profiler::setFilter(filter* installed) { current_filter = installed; }

collector* profiler::getCollector() const { return current_collector; }

filter* profiler::getFilter() const { return current_filter; }

jvmtiError profiler::enable() {
  enabled = true;
  return JVMTI_ERROR_NONE;
}

jvmtiError profiler::disable() {
  enabled = false;
  return JVMTI_ERROR_NONE;
}

bool profiler::isEnabled() const { return enabled; }

jvmtiError profiler::setSampleRate(int rate) {
  sample_rate = rate;
  return JVMTI_ERROR_NONE;
}

void profiler::sampledObjectAlloc(jvmtiEnv* jvmti_env, JNIEnv* jni, jthread thread, jobject object,
                                  jclass klass, jlong size) const {
  if (filter* installed = current_filter.load();
      installed != nullptr && !installed->sampledObjectAlloc(jvmti_env, jni, thread, object, klass, size)) {
    return;
  }
  // Read only now: the filter may have run Java code, during which the collector can change.
  if (collector* installed = current_collector.load(); installed != nullptr) {
    installed->sampledObjectAlloc(jvmti_env, jni, thread, object, klass, size);
  }
}

void setGlobalProfiler(profiler* instance) {
  std::lock_guard<std::mutex> lock(profiler_mutex);
  global_profiler = instance;
  refreshProfilingActive();
}

profiler* getGlobalProfiler() {
  std::lock_guard<std::mutex> lock(profiler_mutex);
  return global_profiler;
}

void releaseGlobalProfiler() {
  profiler* released;
  {
    std::lock_guard<std::mutex> lock(profiler_mutex);
    released = global_profiler;
    global_profiler = nullptr;
    refreshProfilingActive();
  }
  if (released == nullptr) return;
  // Bounded: this runs at VM death and unload, which a dispatch stuck in Java code must not keep
  // from finishing. A profiler that could not be waited for stays allocated.
  if (dispatch_grace.synchronize(release_wait_limit)) delete released;
}

dispatch_pin::dispatch_pin() {
  // Acquire pairs with the store under profiler_mutex: a thread told by Java that profiling has
  // started sees it here.
  if (!profiling_active.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(profiler_mutex);
  // A disabled profiler drops the sample at once, so only an enabled one needs pinning.
  if (global_profiler != nullptr && global_profiler->isEnabled()) {
    pinned_ = global_profiler;
    epoch_ = dispatch_grace.enter();
  }
}

dispatch_pin::~dispatch_pin() {
  if (pinned_ != nullptr) dispatch_grace.leave(epoch_);
}

void uninstallCollector(const collector* retired) {
  std::lock_guard<std::mutex> lock(profiler_mutex);
  if (global_profiler != nullptr && global_profiler->getCollector() == retired) {
    global_profiler->setCollector(nullptr);
  }
}

void uninstallFilter(const filter* retired) {
  std::lock_guard<std::mutex> lock(profiler_mutex);
  if (global_profiler != nullptr && global_profiler->getFilter() == retired) {
    global_profiler->setFilter(nullptr);
  }
}

// Control natives of orvelle.quillhaven.NativeProfiler. Without an agent (the library loaded by
// System.load only) there is no profiler: they change nothing, enable/disable/setSampleRate
// answer JVMTI_ERROR_NOT_AVAILABLE and isEnabled false, which the Java side reports.
extern "C" {

JNIEXPORT void JNICALL Java_orvelle_quillhaven_NativeProfiler_setCollector(JNIEnv*, jclass, jlong handle) {
  setGlobalProfilerElement<void>([handle](profiler* p) {
    if (p != nullptr) p->setCollector(fromHandle<collector>(handle));
  });
}

JNIEXPORT void JNICALL Java_orvelle_quillhaven_NativeProfiler_setFilter(JNIEnv*, jclass, jlong handle) {
  setGlobalProfilerElement<void>([handle](profiler* p) {
    if (p != nullptr) p->setFilter(fromHandle<filter>(handle));
  });
}

JNIEXPORT jint JNICALL Java_orvelle_quillhaven_NativeProfiler_enable(JNIEnv*, jclass) {
  return setGlobalProfilerElement<jvmtiError>([](profiler* p) {
    if (p == nullptr) return JVMTI_ERROR_NOT_AVAILABLE;
    if (p->getCollector() == nullptr) return JVMTI_ERROR_INVALID_OBJECT;
    return p->enable();
  });
}

JNIEXPORT jint JNICALL Java_orvelle_quillhaven_NativeProfiler_disable(JNIEnv*, jclass) {
  return setGlobalProfilerElement<jvmtiError>([](profiler* p) {
    return p == nullptr ? JVMTI_ERROR_NOT_AVAILABLE : p->disable();
  });
}

JNIEXPORT jboolean JNICALL Java_orvelle_quillhaven_NativeProfiler_isEnabled(JNIEnv*, jclass) {
  return setGlobalProfilerElement<jboolean>([](profiler* p) -> jboolean {
    return p != nullptr && p->isEnabled() ? JNI_TRUE : JNI_FALSE;
  });
}

JNIEXPORT jint JNICALL Java_orvelle_quillhaven_NativeProfiler_setSampleRate(JNIEnv*, jclass, jint rate) {
  return setGlobalProfilerElement<jvmtiError>([rate](profiler* p) {
    return p == nullptr ? JVMTI_ERROR_NOT_AVAILABLE : p->setSampleRate(rate);
  });
}

}  // extern "C"
