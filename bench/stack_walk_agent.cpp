// Benchmark-only agent: the reference costs for the call-tree collector. The option picks the
// SampledObjectAlloc handler:
//   walk (the default)  GetStackTrace and, per frame, GetMethodName, GetMethodDeclaringClass and
//                       GetClassSignature, releasing everything: what naming every frame costs
//   stack               GetStackTrace alone, of the current thread passed as null
//   stack-thread        GetStackTrace alone, of the event's thread reference
//   floor               nothing: the JVM's own cost of posting every allocation at interval 0

#include <jvmti.h>

#include <cstdio>
#include <cstring>

#include "../core/jni_guards.h"

namespace {

void JNICALL floorHandler(jvmtiEnv*, JNIEnv*, jthread, jobject, jclass, jlong) {}

void JNICALL stackHandler(jvmtiEnv* jvmti, JNIEnv*, jthread, jobject, jclass, jlong) {
  jvmtiFrameInfo frames[1000];
  jint count = 0;
  jvmti->GetStackTrace(nullptr, 0, 1000, frames, &count);
}

void JNICALL stackOfThreadHandler(jvmtiEnv* jvmti, JNIEnv*, jthread thread, jobject, jclass, jlong) {
  jvmtiFrameInfo frames[1000];
  jint count = 0;
  jvmti->GetStackTrace(thread, 0, 1000, frames, &count);
}

void JNICALL walkHandler(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject, jclass, jlong) {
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

jvmtiEventSampledObjectAlloc handlerFor(const char* options) {
  if (options == nullptr || options[0] == '\0' || std::strcmp(options, "walk") == 0) return walkHandler;
  if (std::strcmp(options, "stack") == 0) return stackHandler;
  if (std::strcmp(options, "stack-thread") == 0) return stackOfThreadHandler;
  if (std::strcmp(options, "floor") == 0) return floorHandler;
  return nullptr;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* options, void*) {
  jvmtiEventSampledObjectAlloc handler = handlerFor(options);
  if (handler == nullptr) {
    std::fprintf(stderr, "stack_walk_agent: unknown option '%s' (walk, stack, stack-thread or floor)\n", options);
    return 1;
  }
  jvmtiEnv* jvmti = nullptr;
  if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION) != JNI_OK) return 1;
  jvmtiCapabilities capabilities{};
  capabilities.can_generate_sampled_object_alloc_events = 1;
  jvmtiEventCallbacks callbacks{};
  callbacks.SampledObjectAlloc = handler;
  if (jvmti->AddCapabilities(&capabilities) != JVMTI_ERROR_NONE ||
      jvmti->SetEventCallbacks(&callbacks, sizeof(callbacks)) != JVMTI_ERROR_NONE ||
      jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_SAMPLED_OBJECT_ALLOC, nullptr) != JVMTI_ERROR_NONE ||
      jvmti->SetHeapSamplingInterval(0) != JVMTI_ERROR_NONE) {
    std::fprintf(stderr, "stack_walk_agent: start-up failed\n");
    return 1;
  }
  return 0;
}
