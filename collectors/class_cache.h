#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <new>

#include "insert_only_table.h"

// What a collector worked out once for a class (a counter under the class's signature, a frame
// key naming the class), found again for each later sample of that class without asking JVMTI
// for the signature. `Value` is owned by the caller and must outlive the cache.
//
// A class is found by its identity hash code (JVMTI GetObjectHashCode, no capability needed) and
// confirmed with IsSameObject against a weak global reference to it, so two classes with one hash
// code never share a value. A weak reference does not keep a class loaded: once its class is
// unloaded it compares equal to nothing but null, so its entry is never found again, and a new
// class of the same name (in a new loader) gets an entry of its own. Entries of unloaded classes
// stay until the cache goes, so the cache grows by one entry per class seen in its life: about
// 16 bytes of entry, 16 to 32 of table slots and one weak reference in the JVM.
template <typename Value>
class class_cache {
 public:
  class_cache() = default;
  class_cache(const class_cache&) = delete;
  class_cache& operator=(const class_cache&) = delete;

  // The weak references go back to the JVM through the thread's own JNI environment. A thread
  // the JVM does not know (none runs Java code, so none deletes a collector) leaves them behind.
  ~class_cache() {
    JNIEnv* jni = nullptr;
    if (vm_ == nullptr || vm_->GetEnv(reinterpret_cast<void**>(&jni), JNI_VERSION_1_6) != JNI_OK) return;
    for (const entry& e : entries_) jni->DeleteWeakGlobalRef(e.klass);
  }

  // The class's hash code, which find() and insert() take, or false when JVMTI cannot give one
  // (the class is then not cached).
  static bool hashOf(jvmtiEnv* jvmti, jclass klass, std::uint64_t& hash) noexcept {
    jint code = 0;
    if (jvmti->GetObjectHashCode(klass, &code) != JVMTI_ERROR_NONE) return false;
    hash = static_cast<std::uint32_t>(code);
    return true;
  }

  // The value stored for `klass`, or null. Lock-free; one IsSameObject per candidate, which is
  // nearly always exactly one.
  Value* find(JNIEnv* jni, jclass klass, std::uint64_t hash) const noexcept {
    const entry* found =
        by_hash_.find(hash, [jni, klass](const entry& e) { return jni->IsSameObject(e.klass, klass) == JNI_TRUE; });
    return found != nullptr ? found->value : nullptr;
  }

  // Remembers `value` for `klass`. When the weak reference or the entry cannot be made, nothing is
  // cached and the class is resolved again on its next sample. Two threads that insert the same
  // class at once leave two entries with the same value; either is found.
  void insert(JNIEnv* jni, jclass klass, std::uint64_t hash, Value* value) noexcept {
    jweak weak = jni->NewWeakGlobalRef(klass);
    if (jni->ExceptionCheck()) {
      jni->ExceptionClear();  // the OutOfMemoryError it raised; an event leaves nothing pending
      weak = nullptr;
    }
    if (weak == nullptr) return;
    JavaVM* vm = nullptr;
    if (jni->GetJavaVM(&vm) != JNI_OK) vm = nullptr;
    bool kept = false;
    if (vm != nullptr) {
      std::lock_guard<std::mutex> hold(mutex_);
      vm_ = vm;
      {
        try {
          entries_.push_back({weak, value});
          try {
            by_hash_.insert(hash, &entries_.back());
            kept = true;
          } catch (const std::bad_alloc&) {
            entries_.pop_back();
          }
        } catch (const std::bad_alloc&) {
        }
      }
    }
    if (!kept) jni->DeleteWeakGlobalRef(weak);
  }

 private:
  struct entry {
    jweak klass;
    Value* value;
  };

  std::mutex mutex_;     // serialises insertions
  JavaVM* vm_ = nullptr;  // set with the first entry, for the destructor
  std::deque<entry> entries_;
  insert_only_table<entry> by_hash_;
};
