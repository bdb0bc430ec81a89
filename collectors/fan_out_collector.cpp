#include "fan_out_collector.h"

#include <new>
#include <utility>

#include "../core/jni_exceptions.h"
#include "../core/grace_period.h"
#include "../core/jni_guards.h"
#include "../core/native_handle.h"

fan_out_collector::fan_out_collector(std::vector<member> members, std::vector<hidden_thread> hidden, JavaVM* vm)
    : members_(std::move(members)), hidden_(std::move(hidden)), vm_(vm) {
  published_.store(true, std::memory_order_release);
}

fan_out_collector::~fan_out_collector() {
  acquire();
  if (hidden_.empty() || vm_ == nullptr) return;
  // Freed once no dispatch can compare with these references any more, on a thread that calls
  // into the library from Java and so has an environment.
  JNIEnv* jni = nullptr;
  if (vm_->GetEnv(reinterpret_cast<void**>(&jni), JNI_VERSION_1_6) != JNI_OK || jni == nullptr) return;
  for (const hidden_thread& h : hidden_) jni->DeleteGlobalRef(h.thread);
}

void fan_out_collector::deleteRefs(JNIEnv* jni, const std::vector<hidden_thread>& hidden) {
  for (const hidden_thread& h : hidden) jni->DeleteGlobalRef(h.thread);
}

std::vector<fan_out_collector::hidden_thread> fan_out_collector::copyHidden(JNIEnv* jni, const fan_out_collector* base,
                                                                           jobject except) {
  std::vector<hidden_thread> copy;
  if (base == nullptr) return copy;
  base->acquire();
  // Before any reference is made, so that only this can throw; then room for hiding() to add one.
  copy.reserve(base->hidden_.size() + 1);
  for (const hidden_thread& h : base->hidden_) {
    if (except != nullptr && jni->IsSameObject(h.thread, except) == JNI_TRUE) continue;
    // The thread object is reachable through the base's reference, so a null result means the
    // JVM is out of memory: the entry is left out.
    if (jobject ref = jni->NewGlobalRef(h.thread); ref != nullptr) copy.push_back(hidden_thread{ref, h.probe});
  }
  return copy;
}

JavaVM* fan_out_collector::vmOf(JNIEnv* jni, const fan_out_collector* base) {
  if (base != nullptr) base->acquire();
  if (base != nullptr && base->vm_ != nullptr) return base->vm_;
  JavaVM* vm = nullptr;
  return jni->GetJavaVM(&vm) == JNI_OK ? vm : nullptr;
}

fan_out_collector* fan_out_collector::make(JNIEnv* jni, std::vector<member>&& members,
                                           std::vector<hidden_thread>&& hidden, JavaVM* vm) {
  try {
    return new fan_out_collector(std::move(members), std::move(hidden), vm);
  } catch (const std::bad_alloc&) {
    // The allocation comes before the arguments move, so `hidden` still holds the references.
    deleteRefs(jni, hidden);
    throw;
  }
}

fan_out_collector* fan_out_collector::with(JNIEnv* jni, const fan_out_collector* base, member added) {
  // The new member was built by newHandle(), maybe on another thread: see handles_built.
  handles_built.load(std::memory_order_acquire);
  std::vector<member> members;
  if (base != nullptr) {
    base->acquire();
    members = base->members_;
  }
  members.push_back(added);
  JavaVM* vm = vmOf(jni, base);
  std::vector<hidden_thread> hidden = copyHidden(jni, base, nullptr);  // last: nothing after it throws
  return make(jni, std::move(members), std::move(hidden), vm);
}

fan_out_collector* fan_out_collector::without(JNIEnv* jni, const fan_out_collector& base, const collector* removed) {
  base.acquire();
  std::vector<member> members;
  for (const member& m : base.members_) {
    if (m.sink != removed) members.push_back(m);
  }
  if (members.empty()) return nullptr;
  JavaVM* vm = vmOf(jni, &base);
  std::vector<hidden_thread> hidden = copyHidden(jni, &base, nullptr);
  return make(jni, std::move(members), std::move(hidden), vm);
}

fan_out_collector* fan_out_collector::hiding(JNIEnv* jni, const fan_out_collector& base, jobject thread,
                                             collector* probe) {
  base.acquire();
  std::vector<member> members = base.members_;
  JavaVM* vm = vmOf(jni, &base);
  std::vector<hidden_thread> hidden = copyHidden(jni, &base, thread);
  // Reserved by copyHidden, so this push_back cannot throw.
  if (jobject ref = jni->NewGlobalRef(thread); ref != nullptr) hidden.push_back(hidden_thread{ref, probe});
  return make(jni, std::move(members), std::move(hidden), vm);
}

fan_out_collector* fan_out_collector::unhiding(JNIEnv* jni, const fan_out_collector& base, jobject thread) {
  base.acquire();
  std::vector<member> members = base.members_;
  JavaVM* vm = vmOf(jni, &base);
  std::vector<hidden_thread> hidden = copyHidden(jni, &base, thread);
  return make(jni, std::move(members), std::move(hidden), vm);
}

bool fan_out_collector::isHidden(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jclass klass,
                                 jlong size) const {
  // The first JNI call, before -Xcheck:jni counts this callback's references (see kEventLocalRefs):
  // a hidden thread may be in the middle of an export. IsSameObject may not be called with an
  // exception pending; such a sample is nobody's to hide.
  if (jni->EnsureLocalCapacity(kEventLocalRefs) != JNI_OK) {
    clearPendingException(jni);  // out of memory for references: not ours to leave to the allocating code
    return false;
  }
  if (jni->ExceptionCheck() == JNI_TRUE) return false;
  for (const hidden_thread& h : hidden_) {
    if (jni->IsSameObject(thread, h.thread) == JNI_TRUE) {
      if (h.probe != nullptr) h.probe->sampledObjectAlloc(jvmti, jni, thread, object, klass, size);
      return true;
    }
  }
  return false;
}

void fan_out_collector::sampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object,
                                           jclass klass, jlong size) {
  if (!hidden_.empty() && thread != nullptr && isHidden(jvmti, jni, thread, object, klass, size)) return;
  for (const member& m : members_) {
    // A member filter may run Java code (Thread.getId()), during which sessions can start and
    // end: this fan-out and its members stay valid until the dispatch has left, whatever is
    // installed meanwhile.
    if (m.only == nullptr || m.only->sampledObjectAlloc(jvmti, jni, thread, object, klass, size)) {
      m.sink->sampledObjectAlloc(jvmti, jni, thread, object, klass, size);
    }
  }
}

// Natives of orvelle.quillhaven.NativeFanOutCollector. The Java side calls them with its sessions'
// lock held and with handles of live collectors and filters. Each builder returns a new fan-out's
// handle, leaves its base as it was, and returns 0 with an OutOfMemoryError pending when native
// memory runs out.
extern "C" {

// `base` (0: none) and then `collector` behind `filter` (0: none). 0 for a collector of 0.
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_with(JNIEnv* jni, jclass, jlong base,
                                                                           jlong collector_handle,
                                                                           jlong filter_handle) {
  if (collector_handle == 0) return 0;
  try {
    return toHandle(fan_out_collector::with(
        jni, fromHandle<fan_out_collector>(base),
        fan_out_collector::member{fromHandle<collector>(collector_handle), fromHandle<filter>(filter_handle)}));
  } catch (const std::bad_alloc&) {
    throwOutOfMemory(jni);
    return 0;
  }
}

// `base` without `collector`; 0 when no member would remain or `base` is 0.
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_without(JNIEnv* jni, jclass, jlong base,
                                                                              jlong collector_handle) {
  if (base == 0) return 0;
  try {
    return toHandle(fan_out_collector::without(jni, *fromHandle<fan_out_collector>(base),
                                               fromHandle<collector>(collector_handle)));
  } catch (const std::bad_alloc&) {
    throwOutOfMemory(jni);
    return 0;
  }
}

// `base` with `thread` hidden, its samples counted by `probe` (0: none); 0 when `base` is 0.
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_hiding(JNIEnv* jni, jclass, jlong base,
                                                                             jobject thread, jlong probe) {
  if (base == 0 || thread == nullptr) return 0;
  try {
    return toHandle(
        fan_out_collector::hiding(jni, *fromHandle<fan_out_collector>(base), thread, fromHandle<collector>(probe)));
  } catch (const std::bad_alloc&) {
    throwOutOfMemory(jni);
    return 0;
  }
}

// `base` with `thread` no longer hidden; 0 when `base` is 0.
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_unhiding(JNIEnv* jni, jclass, jlong base,
                                                                               jobject thread) {
  if (base == 0) return 0;
  try {
    return toHandle(fan_out_collector::unhiding(jni, *fromHandle<fan_out_collector>(base), thread));
  } catch (const std::bad_alloc&) {
    throwOutOfMemory(jni);
    return 0;
  }
}

// Uninstalls the fan-out if it is installed, waits out the dispatches that may still be inside it,
// then frees it; its members are untouched.
JNIEXPORT void JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_cleanup(JNIEnv*, jclass, jlong handle) {
  deleteCollectorHandle<fan_out_collector>(handle);
}

// Frees a fan-out that was never installed: no dispatch can have seen it, so nothing to wait for.
JNIEXPORT void JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_discard(JNIEnv*, jclass, jlong handle) {
  delete fromHandle<fan_out_collector>(handle);
}

// Waits for the dispatches in flight; false, at once, from inside a dispatch.
JNIEXPORT jboolean JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_awaitDispatches(JNIEnv*, jclass) {
  return dispatch_grace.synchronize() ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"
