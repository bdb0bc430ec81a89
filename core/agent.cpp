#include <jvmti.h>

#include <cstdio>

#include "agent_options.h"
#include "profiler.h"

static_assert(sizeof(jvmtiEventCallbacks) == 296, "JDK 17 callbacks table expected");

namespace {

void JNICALL vmDeath(jvmtiEnv*, JNIEnv*) { releaseGlobalProfiler(); }

void JNICALL sampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object,
                                jclass klass, jlong size) {
  dispatch_pin pin;
  if (const profiler* p = pin.get(); p != nullptr) {
    p->sampledObjectAlloc(jvmti, jni, thread, object, klass, size);
  }
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  // Options ask for a profile of the whole run; bad ones stop the JVM before anything starts.
  if (!acceptStartupOptions(options)) return -1;
  jvmtiEnv* jvmti = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION) != JNI_OK || jvmti == nullptr) {
    std::fprintf(stderr, "Unable to get JVMTI interface for version %d\n", JVMTI_VERSION);
    return -1;
  }

  jvmtiCapabilities capabilities{};
  capabilities.can_generate_sampled_object_alloc_events = 1;
  jvmtiError err = jvmti->AddCapabilities(&capabilities);
  if (err != JVMTI_ERROR_NONE) {
    std::fprintf(stderr, "Unable to add capabilities to JVMTI: %d\n", err);
    return -1;
  }

  jvmtiEventCallbacks callbacks{};
  callbacks.VMDeath = vmDeath;
  callbacks.SampledObjectAlloc = sampledObjectAlloc;
  if (wholeRunRequested()) callbacks.VMInit = wholeRunVmInit;
  err = jvmti->SetEventCallbacks(&callbacks, sizeof(callbacks));
  if (err != JVMTI_ERROR_NONE) {
    std::fprintf(stderr, "Unable to set callbacks to JVMTI: %d\n", err);
    return err;
  }

  err = jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_SAMPLED_OBJECT_ALLOC, nullptr);
  if (err != JVMTI_ERROR_NONE) {
    std::fprintf(stderr, "Unable to enable sampled object allocation: %d\n", err);
    return -1;
  }

  err = jvmti->SetHeapSamplingInterval(0);
  if (err != JVMTI_ERROR_NONE) {
    std::fprintf(stderr, "Unable to set heap sampling interval: %d\n", err);
    return -1;
  }

  // VMDeath releases the profiler while the VM's threads still run normally, so the release can
  // wait out their dispatches; by the time Agent_OnUnload runs, threads may be parked mid-dispatch
  // at the final safepoint. A refusal here leaves release to Agent_OnUnload alone.
  jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_DEATH, nullptr);

  setGlobalProfiler(new profiler(jvmti));
  return wholeRunRequested() ? prepareWholeRun(jvmti) : 0;
}

JNIEXPORT jint JNICALL Agent_OnAttach(JavaVM* vm, char* options, void*) {
  if (options != nullptr && options[0] != '\0') {
    return attachWithOptions(vm, options, [](JavaVM* started) { return Agent_OnLoad(started, nullptr, nullptr); });
  }
  return Agent_OnLoad(vm, options, nullptr);
}

JNIEXPORT void JNICALL Agent_OnUnload(JavaVM*) { releaseGlobalProfiler(); }

}  // extern "C"
