#include "per_type_collector.h"

#include <new>
#include <string_view>

#include "../core/jni_exceptions.h"
#include "../core/jni_guards.h"
#include "../core/native_handle.h"

void per_type_collector::sampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv*, jthread, jobject, jclass klass, jlong size) {
  // Declared before the lock, so both strings go back to JVMTI after it is released.
  jvmti_string signature(jvmti);
  jvmti_string generic(jvmti);
  const bool resolved = jvmti->GetClassSignature(klass, signature.out(), generic.out()) == JVMTI_ERROR_NONE;
  const std::string_view key = resolved && signature ? std::string_view(signature.get()) : std::string_view("unknown");
  try {
    std::lock_guard<std::mutex> lock(mutex);
    auto entry = allocations.lower_bound(key);
    if (entry == allocations.end() || entry->first != key) entry = allocations.emplace_hint(entry, key, counts{});
    // Unsigned, so that a sum past 2^63 - 1 wraps instead of being undefined.
    entry->second.bytes = static_cast<std::int64_t>(static_cast<std::uint64_t>(entry->second.bytes) +
                                                    static_cast<std::uint64_t>(size));
    ++entry->second.objects;
  } catch (const std::bad_alloc&) {
    // Out of native memory for a new key. The event callback must not let the exception reach
    // the JVM; the sample is lost.
  }
}

per_type_collector::entries per_type_collector::getAllocations() const {
  std::lock_guard<std::mutex> lock(mutex);
  entries copy;
  copy.reserve(allocations.size());
  for (const auto& [signature, count] : allocations) copy.emplace_back(signature, count.bytes);
  return copy;
}

per_type_collector::counted_entries per_type_collector::getCounts() const {
  std::lock_guard<std::mutex> lock(mutex);
  return counted_entries(allocations.begin(), allocations.end());
}

namespace {

// True when the JNI call just made raised. The export then returns at once with the exception
// pending; the only JNI calls after it are its guards' DeleteLocalRef, which JNI allows then.
bool raised(JNIEnv* jni) { return jni->ExceptionCheck() == JNI_TRUE; }

// A new java.util.HashMap from signature to a new java.lang.Long per entry, or null with the
// exception pending. At most six local references are live at any moment: the two classes, the
// map, and one entry's key, value and put() result, which are deleted before the next entry.
jobject toHashMap(JNIEnv* jni, const per_type_collector::entries& counts) {
  local_ref<jclass> map_class(jni, jni->FindClass("java/util/HashMap"));
  if (raised(jni) || !map_class) return nullptr;
  jmethodID map_init = jni->GetMethodID(map_class.get(), "<init>", "()V");
  if (raised(jni) || map_init == nullptr) return nullptr;
  jmethodID put = jni->GetMethodID(map_class.get(), "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
  if (raised(jni) || put == nullptr) return nullptr;
  local_ref<jclass> long_class(jni, jni->FindClass("java/lang/Long"));
  if (raised(jni) || !long_class) return nullptr;
  jmethodID long_init = jni->GetMethodID(long_class.get(), "<init>", "(J)V");
  if (raised(jni) || long_init == nullptr) return nullptr;

  local_ref<jobject> map(jni, jni->NewObject(map_class.get(), map_init));
  if (raised(jni) || !map) return nullptr;
  for (const auto& [signature, bytes] : counts) {
    // JVMTI gives signatures in modified UTF-8, which is what NewStringUTF reads.
    local_ref<jstring> key(jni, jni->NewStringUTF(signature.c_str()));
    if (raised(jni) || !key) return nullptr;
    // A new Long every time, never one of Long.valueOf's shared instances.
    local_ref<jobject> value(jni, jni->NewObject(long_class.get(), long_init, static_cast<jlong>(bytes)));
    if (raised(jni) || !value) return nullptr;
    // The keys are distinct, so the previous value is always null; guarded all the same.
    local_ref<jobject> previous(jni, jni->CallObjectMethod(map.get(), put, key.get(), value.get()));
    if (raised(jni)) return nullptr;
  }
  return map.release();
}

// A new java.util.HashMap from signature to a new long[] {bytes, objects} per entry, or null with
// the exception pending. Local references as in toHashMap: the map class, the map, and one
// entry's key, array and put() result.
jobject toCountsMap(JNIEnv* jni, const per_type_collector::counted_entries& counts) {
  local_ref<jclass> map_class(jni, jni->FindClass("java/util/HashMap"));
  if (raised(jni) || !map_class) return nullptr;
  jmethodID map_init = jni->GetMethodID(map_class.get(), "<init>", "()V");
  if (raised(jni) || map_init == nullptr) return nullptr;
  jmethodID put = jni->GetMethodID(map_class.get(), "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
  if (raised(jni) || put == nullptr) return nullptr;

  local_ref<jobject> map(jni, jni->NewObject(map_class.get(), map_init));
  if (raised(jni) || !map) return nullptr;
  for (const auto& [signature, count] : counts) {
    local_ref<jstring> key(jni, jni->NewStringUTF(signature.c_str()));
    if (raised(jni) || !key) return nullptr;
    local_ref<jlongArray> value(jni, jni->NewLongArray(2));
    if (raised(jni) || !value) return nullptr;
    const jlong both[2] = {static_cast<jlong>(count.bytes), static_cast<jlong>(count.objects)};
    jni->SetLongArrayRegion(value.get(), 0, 2, both);
    if (raised(jni)) return nullptr;
    local_ref<jobject> previous(jni, jni->CallObjectMethod(map.get(), put, key.get(), value.get()));
    if (raised(jni)) return nullptr;
  }
  return map.release();
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativePerTypeCollector_init(JNIEnv* jni, jclass) {
  return newHandle<per_type_collector>(jni);
}

JNIEXPORT void JNICALL Java_orvelle_quillhaven_NativePerTypeCollector_cleanup(JNIEnv*, jclass, jlong handle) {
  deleteCollectorHandle<per_type_collector>(handle);
}

// Null with an exception pending when the export fails.
JNIEXPORT jobject JNICALL Java_orvelle_quillhaven_NativePerTypeCollector_get(JNIEnv* jni, jclass, jlong handle) {
  if (handle == 0) {
    // "No collector": an error for the caller rather than a read through a null pointer.
    failWith(jni, kIllegalArgumentException, "Quillhaven: no per-type collector (handle 0)");
    return nullptr;
  }
  per_type_collector::entries counts;
  try {
    counts = fromHandle<per_type_collector>(handle)->getAllocations();
  } catch (const std::bad_alloc&) {
    throwOutOfMemory(jni);
    return nullptr;
  }
  return toHashMap(jni, counts);
}

// As get, with the number of objects: a map from signature to long[] {bytes, objects}.
JNIEXPORT jobject JNICALL Java_orvelle_quillhaven_NativePerTypeCollector_getWithCounts(JNIEnv* jni, jclass,
                                                                                       jlong handle) {
  if (handle == 0) {
    failWith(jni, kIllegalArgumentException, "Quillhaven: no per-type collector (handle 0)");
    return nullptr;
  }
  per_type_collector::counted_entries counts;
  try {
    counts = fromHandle<per_type_collector>(handle)->getCounts();
  } catch (const std::bad_alloc&) {
    throwOutOfMemory(jni);
    return nullptr;
  }
  return toCountsMap(jni, counts);
}

}  // extern "C"
