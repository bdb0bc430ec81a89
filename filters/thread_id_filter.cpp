#include "thread_id_filter.h"

#include <new>
#include <utility>

#include "../core/collection_walk.h"
#include "../core/jni_exceptions.h"
#include "../core/jni_guards.h"
#include "../core/native_handle.h"

thread_id_filter::thread_id_filter(std::set<long> thread_ids, jmethodID get_id)
    : thread_ids(std::move(thread_ids)), get_id(get_id) {}

// A sample whose thread id cannot be read is rejected, for the same reason as in
// allocation_type_filter: only allocations shown to come from a listed thread are recorded.
// getId() is not final, so a Thread subclass may override it and throw; that exception is ours to
// clear, as the allocating code must never see it. The sample's thread reference belongs to the
// event and is not deleted here.
bool thread_id_filter::sampledObjectAlloc(jvmtiEnv*, JNIEnv* jni, jthread thread, jobject, jclass, jlong) {
  if (thread == nullptr) return false;
  // The first JNI call, before -Xcheck:jni counts this callback's references: see kEventLocalRefs.
  if (jni->EnsureLocalCapacity(kEventLocalRefs) != JNI_OK) {
    clearPendingException(jni);
    return false;
  }
  if (jni->ExceptionCheck() == JNI_TRUE) return false;  // pending before the sample: not ours to clear
  jlong id = jni->CallLongMethod(thread, get_id);
  if (clearPendingException(jni)) return false;
  return thread_ids.count(id) != 0;
}

namespace {

// Adds the getId() of one element to `ids`. Any object whose class has getId() returning long is
// read that way; the Java API passes Thread objects only.
bool readThreadId(JNIEnv* jni, jobject element, std::size_t index, std::set<long>& ids) {
  local_ref<jclass> element_class(jni, jni->GetObjectClass(element));
  if (!element_class) {
    return failWith(jni, kIllegalStateException, "Quillhaven: cannot read the class of element %zu of the threads", index);
  }
  jmethodID get_id = jni->GetMethodID(element_class.get(), "getId", "()J");
  if (get_id == nullptr) {
    return replaceWith(jni, kIllegalArgumentException,
                       "Quillhaven: element %zu of the threads is not a Thread: it has no method getId() returning "
                       "long; pass java.lang.Thread objects",
                       index);
  }
  jlong id = jni->CallLongMethod(element, get_id);
  if (jni->ExceptionCheck() == JNI_TRUE) return false;
  ids.insert(id);
  return true;
}

}  // namespace

extern "C" {

// Returns 0 with a Java exception pending when the collection cannot be read; no filter exists then.
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeThreadIdFilter_init(JNIEnv* jni, jclass, jobject threads) {
  try {
    std::set<long> ids;
    bool complete = walkCollection(jni, threads, "threads", [jni, &ids](jobject element, std::size_t index) {
      return readThreadId(jni, element, index, ids);
    });
    if (!complete) return 0;
    jmethodID get_id = lookUpMethod(jni, "java/lang/Thread", "getId", "()J");
    if (get_id == nullptr) return 0;
    return newHandle<thread_id_filter>(jni, std::move(ids), get_id);
  } catch (const std::bad_alloc&) {
    // The set ran out of native memory; every guard has already released what it held.
    failWith(jni, kOutOfMemoryError, "Quillhaven: out of native memory for the thread ids");
    return 0;
  }
}

JNIEXPORT void JNICALL Java_orvelle_quillhaven_NativeThreadIdFilter_cleanup(JNIEnv*, jclass, jlong handle) {
  deleteFilterHandle<thread_id_filter>(handle);
}

}  // extern "C"
