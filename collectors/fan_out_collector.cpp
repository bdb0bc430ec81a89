#include "fan_out_collector.h"

#include <new>
#include <utility>

#include "../core/native_handle.h"

namespace {
// Per thread, so the check in the dispatch is a plain read: only the thread itself writes them.
thread_local int hiding_depth = 0;
thread_local std::int64_t hidden_bytes = 0;
}  // namespace

fan_out_collector::fan_out_collector(std::vector<member> members) : members_(std::move(members)) {}

fan_out_collector* fan_out_collector::with(const fan_out_collector* base, member added) {
  std::vector<member> members;
  if (base != nullptr) members = base->members_;
  members.push_back(added);
  return new fan_out_collector(std::move(members));
}

fan_out_collector* fan_out_collector::without(const fan_out_collector& base, const collector* removed) {
  std::vector<member> members;
  for (const member& m : base.members_) {
    if (m.sink != removed) members.push_back(m);
  }
  return members.empty() ? nullptr : new fan_out_collector(std::move(members));
}

void fan_out_collector::sampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object,
                                           jclass klass, jlong size) {
  if (hiding_depth > 0) {
    hidden_bytes += size;
    return;
  }
  for (const member& m : members_) {
    // A member filter may run Java code (Thread.getId()), during which sessions can start and
    // end: this fan-out and its members stay valid until the dispatch has left, whatever is
    // installed meanwhile.
    if (m.only == nullptr || m.only->sampledObjectAlloc(jvmti, jni, thread, object, klass, size)) {
      m.sink->sampledObjectAlloc(jvmti, jni, thread, object, klass, size);
    }
  }
}

int fan_out_collector::hideCurrentThread() { return ++hiding_depth; }

int fan_out_collector::unhideCurrentThread() {
  if (hiding_depth == 0) return -1;
  return --hiding_depth;
}

std::int64_t fan_out_collector::hiddenBytesOfCurrentThread() { return hidden_bytes; }

// Natives of orvelle.quillhaven.NativeFanOutCollector. The Java side calls them with its sessions'
// lock held, with handles of live collectors and filters, and while it hides the calling thread.
extern "C" {

// A new fan-out with the members of `base` (0: none) and then one member, `collector` (not 0)
// behind `filter` (0: none). Returns 0 for a collector handle of 0 (which changes nothing), and
// 0 with an OutOfMemoryError pending when native memory runs out.
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_with(JNIEnv* jni, jclass, jlong base,
                                                                           jlong collector_handle,
                                                                           jlong filter_handle) {
  if (collector_handle == 0) return 0;
  try {
    return toHandle(fan_out_collector::with(
        fromHandle<fan_out_collector>(base),
        fan_out_collector::member{fromHandle<collector>(collector_handle), fromHandle<filter>(filter_handle)}));
  } catch (const std::bad_alloc&) {
    throwOutOfMemory(jni);
    return 0;
  }
}

// A new fan-out with the members of `base` except `collector`; 0 when none would remain or `base`
// is 0, and 0 with an OutOfMemoryError pending when native memory runs out.
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_without(JNIEnv* jni, jclass, jlong base,
                                                                              jlong collector_handle) {
  if (base == 0) return 0;
  try {
    return toHandle(fan_out_collector::without(*fromHandle<fan_out_collector>(base),
                                               fromHandle<collector>(collector_handle)));
  } catch (const std::bad_alloc&) {
    throwOutOfMemory(jni);
    return 0;
  }
}

// Uninstalls the fan-out if it is installed, waits out the dispatches that may still be inside it,
// then frees it; the members are untouched.
JNIEXPORT void JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_cleanup(JNIEnv*, jclass, jlong handle) {
  deleteCollectorHandle<fan_out_collector>(handle);
}

JNIEXPORT jint JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_hideCurrentThread(JNIEnv*, jclass) {
  return fan_out_collector::hideCurrentThread();
}

JNIEXPORT jint JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_unhideCurrentThread(JNIEnv*, jclass) {
  return fan_out_collector::unhideCurrentThread();
}

JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_hiddenBytes(JNIEnv*, jclass) {
  return fan_out_collector::hiddenBytesOfCurrentThread();
}

}  // extern "C"
