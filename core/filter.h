#pragma once

#include <jvmti.h>

// Decides, before any collector sees it, whether an allocation sample is recorded. Same layout
// rule as collector: implementations are final with this as their single non-public base.
class filter {
 public:
  filter() = default;
  filter(const filter&) = delete;
  filter& operator=(const filter&) = delete;
  virtual ~filter() = default;

  // True records the sample. Runs on the allocating thread inside the SampledObjectAlloc event;
  // it must leave no Java exception pending when it returns.
  virtual bool sampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object,
                                  jclass klass, jlong size) = 0;
};
