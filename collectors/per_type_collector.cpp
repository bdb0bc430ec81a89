#include "per_type_collector.h"

#include <new>
#include <tuple>
#include <string_view>

#include "../core/jni_exceptions.h"
#include "../core/jni_guards.h"
#include "../core/native_handle.h"

namespace {

// Atomic adds wrap past 2^63 - 1 (two's complement, as the language defines them for atomics).
void count(per_type_collector::type_counts& counts, jlong size) {
  counts.bytes.fetch_add(size);
  counts.objects.fetch_add(1);
}

}  // namespace

void per_type_collector::sampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread, jobject, jclass klass, jlong size) {
  // Finding the class takes JNI calls (IsSameObject; a weak reference the first time). A sample
  // can arrive on a thread in the middle of an export, whose local references -Xcheck:jni
  // charges to this callback's frame, so the frame asks for room first; without it the class is
  // not looked up but named.
  std::uint64_t hash = 0;
  bool hashed = false;
  if (jni->EnsureLocalCapacity(kEventLocalRefs) == JNI_OK) {
    hashed = class_cache<type_counts>::hashOf(jvmti, klass, hash);
  } else {
    jni->ExceptionClear();  // the OutOfMemoryError it raised; an event leaves nothing pending
  }
  if (hashed) {
    if (type_counts* known = classes.find(jni, klass, hash); known != nullptr) {
      count(*known, size);
      return;
    }
  }
  // The first sample of this class: its signature, once.
  jvmti_string signature(jvmti);
  jvmti_string generic(jvmti);
  const bool resolved = jvmti->GetClassSignature(klass, signature.out(), generic.out()) == JVMTI_ERROR_NONE &&
                        signature;
  type_counts* counts = add(resolved ? std::string_view(signature.get()) : std::string_view("unknown"), size);
  // A class whose signature JVMTI could not give is asked again next time, as it may answer then.
  if (counts != nullptr && resolved && hashed) classes.insert(jni, klass, hash, counts);
}

per_type_collector::type_counts* per_type_collector::add(std::string_view key, jlong size) noexcept {
  type_counts* counts = nullptr;
  try {
    std::lock_guard<std::mutex> lock(mutex);
    auto entry = allocations.lower_bound(key);
    if (entry == allocations.end() || entry->first != key) {
      entry = allocations.emplace_hint(entry, std::piecewise_construct, std::forward_as_tuple(key), std::forward_as_tuple());
    }
    counts = &entry->second;
    // Still under the lock, so that an export never sees a new entry without its first sample.
    count(*counts, size);
  } catch (const std::bad_alloc&) {
    // Out of native memory for a new key. The event callback must not let the exception reach
    // the JVM; the sample is lost.
    return nullptr;
  }
  return counts;
}

per_type_collector::entries per_type_collector::getAllocations() const {
  std::lock_guard<std::mutex> lock(mutex);
  entries copy;
  copy.reserve(allocations.size());
  for (const auto& [signature, counts] : allocations) copy.emplace_back(signature, counts.bytes.load());
  return copy;
}

per_type_collector::counted_entries per_type_collector::getCounts() const {
  std::lock_guard<std::mutex> lock(mutex);
  counted_entries copy;
  copy.reserve(allocations.size());
  for (const auto& [signature, counts] : allocations) {
    copy.emplace_back(signature, totals{counts.bytes.load(), counts.objects.load()});
  }
  return copy;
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
  for (const auto& [signature, each] : counts) {
    local_ref<jstring> key(jni, jni->NewStringUTF(signature.c_str()));
    if (raised(jni) || !key) return nullptr;
    local_ref<jlongArray> value(jni, jni->NewLongArray(2));
    if (raised(jni) || !value) return nullptr;
    const jlong both[2] = {static_cast<jlong>(each.bytes), static_cast<jlong>(each.objects)};
    jni->SetLongArrayRegion(value.get(), 0, 2, both);
    if (raised(jni)) return nullptr;
    local_ref<jobject> previous(jni, jni->CallObjectMethod(map.get(), put, key.get(), value.get()));
    if (raised(jni)) return nullptr;
  }
  return map.release();
}

// The export of both get natives: a copy of the entries of the collector behind `handle`, read
// with `read`, then made into a Java map by `convert` with no lock held. Null with an exception
// pending when it fails.
template <typename Entries, typename Convert>
jobject exportMap(JNIEnv* jni, jlong handle, Entries (per_type_collector::*read)() const, Convert convert) {
  if (handle == 0) {
    // "No collector": an error for the caller rather than a read through a null pointer.
    failWith(jni, kIllegalArgumentException, "Quillhaven: no per-type collector (handle 0)");
    return nullptr;
  }
  Entries entries;
  try {
    entries = (fromHandle<per_type_collector>(handle)->*read)();
  } catch (const std::bad_alloc&) {
    throwOutOfMemory(jni);
    return nullptr;
  }
  return convert(jni, entries);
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
  return exportMap(jni, handle, &per_type_collector::getAllocations, toHashMap);
}

// As get, with the number of objects: a map from signature to long[] {bytes, objects}.
JNIEXPORT jobject JNICALL Java_orvelle_quillhaven_NativePerTypeCollector_getWithCounts(JNIEnv* jni, jclass,
                                                                                       jlong handle) {
  return exportMap(jni, handle, &per_type_collector::getCounts, toCountsMap);
}

}  // extern "C"
