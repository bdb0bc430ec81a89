#pragma once

#include <jvmti.h>

// Receives the allocation samples that the profiler accepts. Implementations are final classes
// with this interface as their single, non-virtual, non-public base, so that a native handle (the
// address of the concrete object) is also the address of its collector part.
class collector {
 public:
  collector() = default;
  collector(const collector&) = delete;
  collector& operator=(const collector&) = delete;
  virtual ~collector() = default;

  // Runs on the allocating thread inside the SampledObjectAlloc event, on many threads at once.
  virtual void sampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object,
                                  jclass klass, jlong size) = 0;
};
