// Benchmark-only agent: the reference costs for the call-tree collector. With the option "walk"
// (the default) its SampledObjectAlloc handler makes only the JVMTI calls that naming a stack
// needs, GetStackTrace and, per frame, GetMethodName, GetMethodDeclaringClass and
// GetClassSignature, and releases everything; with "floor" it returns at once, which leaves the
// JVM's own cost of posting every allocation at sampling interval 0.

#include <jvmti.h>

#include <cstdio>
#include <cstring>

#include "../core/jni_guards.h"

namespace {

bool walk = true;

void JNICALL sampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject, jclass, jlong) {
  if (!walk) return;
  jvmtiFrameInfo frames[1000];
  jint count = 0;
  if (jvmti->GetStackTrace(thread, 0, 1000, frames, &count) != JVMTI_ERROR_NONE) return;
  for (jint i = 0; i < count; ++i) {
    jvmti_string name(jvmti), signature(jvmti), generic(jvmti);
    if (jvmti->GetMethodName(frames[i].method, name.out(), signature.out(), generic.out()) != JVMTI_ERROR_NONE) {
      continue;
    }
    jclass declaring = nullptr;
    if (jvmti->GetMethodDeclaringClass(frames[i].method, &declaring) != JVMTI_ERROR_NONE) continue;
    local_ref<jclass> declaring_ref(jni, declaring);
    jvmti_string class_signature(jvmti), class_generic(jvmti);
    jvmti->GetClassSignature(declaring, class_signature.out(), class_generic.out());
  }
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  walk = options == nullptr || std::strcmp(options, "floor") != 0;
  jvmtiEnv* jvmti = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION) != JNI_OK) return 1;
  jvmtiCapabilities capabilities{};
  capabilities.can_generate_sampled_object_alloc_events = 1;
  jvmtiEventCallbacks callbacks{};
  callbacks.SampledObjectAlloc = sampledObjectAlloc;
  if (jvmti->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE ||
      jvmti->SetEventCallbacks(&callbacks, sizeof(callbacks)) != JVMTI_ERROR_NONE ||
      jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_SAMPLED_OBJECT_ALLOC, nullptr) != JVMTI_ERROR_NONE ||
      jvmti->SetHeapSamplingInterval(0) != JVMTI_ERROR_NONE) {
    std::fprintf(stderr, "stack_walk_agent: start-up failed\n");
    return 1;
  }
  return 0;
}
