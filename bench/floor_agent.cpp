// Benchmark-only agent: the same start-up as the real agent (capability, callbacks, the event on
// for all threads, sampling interval 0) with a handler that does nothing. What remains is the
// JVM's own cost of posting every allocation, the floor under which the real agent cannot go.
//
// The options string picks a handler, so that a gap between the real agent and the floor can be
// taken apart step by step:
//   (none)  return at once
//   mutex   lock and unlock one std::mutex, as reading the global profiler does
//   pin     mutex, then enter and leave a two-epoch counter, as pinning an enabled profiler does
//   count   pin, then one sequentially consistent add into a shared total, as counting does
#include <jvmti.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

std::mutex handler_mutex;
std::atomic<unsigned> epoch{0};
std::atomic<long> in_flight[2]{};
thread_local long own_in_flight[2];
std::atomic<long> total{0};

void JNICALL vmDeath(jvmtiEnv*, JNIEnv*) {}

void JNICALL emptyHandler(jvmtiEnv*, JNIEnv*, jthread, jobject, jclass, jlong) {}

void JNICALL mutexHandler(jvmtiEnv*, JNIEnv*, jthread, jobject, jclass, jlong) {
  std::lock_guard<std::mutex> lock(handler_mutex);
}

unsigned enterPinned() {
  std::lock_guard<std::mutex> lock(handler_mutex);
  unsigned e = epoch.load(std::memory_order_relaxed);
  in_flight[e].fetch_add(1, std::memory_order_relaxed);
  ++own_in_flight[e];
  return e;
}

void leavePinned(unsigned e) {
  --own_in_flight[e];
  in_flight[e].fetch_sub(1, std::memory_order_release);
}

void JNICALL pinHandler(jvmtiEnv*, JNIEnv*, jthread, jobject, jclass, jlong) {
  leavePinned(enterPinned());
}

void JNICALL countHandler(jvmtiEnv*, JNIEnv*, jthread, jobject, jclass, jlong size) {
  unsigned e = enterPinned();
  total.fetch_add(size);
  leavePinned(e);
}

jvmtiEventSampledObjectAlloc handlerFor(const char* options) {
  if (options == nullptr || options[0] == '\0') return emptyHandler;
  if (std::strcmp(options, "mutex") == 0) return mutexHandler;
  if (std::strcmp(options, "pin") == 0) return pinHandler;
  if (std::strcmp(options, "count") == 0) return countHandler;
  return nullptr;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  jvmtiEventSampledObjectAlloc handler = handlerFor(options);
  if (handler == nullptr) {
    std::fprintf(stderr, "floor agent: unknown handler '%s' (use mutex, pin, count or nothing)\n", options);
    return -1;
  }
  jvmtiEnv* jvmti = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION) != JNI_OK || jvmti == nullptr) {
    std::fprintf(stderr, "floor agent: no JVMTI environment\n");
    return -1;
  }

  jvmtiCapabilities capabilities{};
  capabilities.can_generate_sampled_object_alloc_events = 1;
  jvmtiError err = jvmti->AddCapabilities(&capabilities);
  if (err != JVMTI_ERROR_NONE) {
    std::fprintf(stderr, "floor agent: AddCapabilities failed: %d\n", err);
    return -1;
  }

  jvmtiEventCallbacks callbacks{};
  callbacks.VMDeath = vmDeath;
  callbacks.SampledObjectAlloc = handler;
  err = jvmti->SetEventCallbacks(&callbacks, sizeof(callbacks));
  if (err != JVMTI_ERROR_NONE) {
    std::fprintf(stderr, "floor agent: SetEventCallbacks failed: %d\n", err);
    return -1;
  }

  err = jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_SAMPLED_OBJECT_ALLOC, nullptr);
  if (err != JVMTI_ERROR_NONE) {
    std::fprintf(stderr, "floor agent: enabling SampledObjectAlloc failed: %d\n", err);
    return -1;
  }

  err = jvmti->SetHeapSamplingInterval(0);
  if (err != JVMTI_ERROR_NONE) {
    std::fprintf(stderr, "floor agent: SetHeapSamplingInterval failed: %d\n", err);
    return -1;
  }

  // The real agent enables VMDeath too; without it the start-up would differ in one event.
  jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, nullptr);
  return 0;
}

JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void*) {
  return Agent_OnLoad(vm, options, nullptr);
}

JNIEXPORT void JNICALL Agent_OnUnload(JavaVM*) {}

}  // extern "C"
