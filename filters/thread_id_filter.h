#pragma once

#include <jni.h>

#include <set>

#include "../core/filter.h"

static_assert(sizeof(long) == sizeof(jlong), "thread ids are stored as long");

// Accepts a sample exactly when its thread's getId() is in its set. It holds ids, not threads:
// it keeps no thread alive, and a thread that has ended leaves its id behind.
class thread_id_filter final : filter {
 public:
  // `get_id` is Thread.getId(), looked up once at construction (no lookup, and so no class loader,
  // runs inside the event). A call through it dispatches virtually, so a subclass's override runs.
  thread_id_filter(std::set<long> thread_ids, jmethodID get_id);

  // Rejects a sample whose thread id cannot be read (see the definition).
  bool sampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jclass klass,
                          jlong size) override;

 private:
  // Fixed at construction, so any number of threads read it without a lock.
  const std::set<long> thread_ids;
  // java.lang.Thread is never unloaded, so its method id stays valid for the JVM's lifetime.
  const jmethodID get_id;
};
