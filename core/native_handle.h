#pragma once

#include <jni.h>

#include <cstdint>
#include <new>
#include <utility>

#include "grace_period.h"
#include "jni_exceptions.h"
#include "profiler.h"

// A native handle is the address of a collector or filter carried in a Java long; 0 is "none".
// Concrete classes have their interface as single non-virtual base, so the same address reads
// as the concrete class and as its collector or filter.
template <typename T>
jlong toHandle(T* object) {
  return static_cast<jlong>(reinterpret_cast<std::intptr_t>(object));
}

template <typename T>
T* fromHandle(jlong handle) {
  return reinterpret_cast<T*>(static_cast<std::intptr_t>(handle));
}

// Creates the object behind an init native. Out of native memory (for the object or for what its
// constructor allocates) it returns 0 with an OutOfMemoryError pending instead of letting
// std::bad_alloc reach the JVM.
template <typename T, typename... Args>
jlong newHandle(JNIEnv* jni, Args&&... args) {
  try {
    return toHandle(new T(std::forward<Args>(args)...));
  } catch (const std::bad_alloc&) {
    throwOutOfMemory(jni);
    return 0;
  }
}

// The cleanup natives: a handle that is still installed is uninstalled first, and the object is
// freed only once no dispatch can still be inside it (from inside a dispatch: once that dispatch
// has left).
template <typename T>
void deleteCollectorHandle(jlong handle) {
  if (handle == 0) return;
  uninstallCollector(fromHandle<collector>(handle));
  deleteAfterDispatches(fromHandle<T>(handle));
}

template <typename T>
void deleteFilterHandle(jlong handle) {
  if (handle == 0) return;
  uninstallFilter(fromHandle<filter>(handle));
  deleteAfterDispatches(fromHandle<T>(handle));
}
