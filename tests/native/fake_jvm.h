#pragma once

// A JavaVM, a JVMTI environment and a JNI environment whose function tables belong to the tests,
// for the failure paths that a real JVM does not produce. Strings handed out by the fake JVMTI
// come from new[] and go back through delete[], so a missed or doubled Deallocate shows up in the
// counters (and under a sanitizer).

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class fake_jvmti {
 public:
  fake_jvmti();
  fake_jvmti(const fake_jvmti&) = delete;
  fake_jvmti& operator=(const fake_jvmti&) = delete;
  ~fake_jvmti();

  jvmtiEnv* env() { return &holder_.env; }
  static fake_jvmti& of(jvmtiEnv* env);
  // For tests that need a function the fake does not provide.
  jvmtiInterface_1_& table() { return table_; }

  // Results of the start-up calls.
  jvmtiError add_capabilities_result = JVMTI_ERROR_NONE;
  jvmtiError set_event_callbacks_result = JVMTI_ERROR_NONE;
  jvmtiError set_event_notification_mode_result = JVMTI_ERROR_NONE;
  jvmtiError set_heap_sampling_interval_result = JVMTI_ERROR_NONE;

  // What start-up asked for.
  jvmtiCapabilities capabilities{};
  jvmtiEventCallbacks callbacks{};
  jint callbacks_size = -1;
  std::vector<jvmtiEvent> enabled_events;
  std::optional<jint> sampling_interval;

  // Class signatures by class; a class without an entry fails with INVALID_CLASS.
  struct class_info {
    std::string signature;
    std::optional<std::string> generic;
  };
  std::map<jclass, class_info> classes;

  // Methods by id; a method without an entry fails with INVALID_METHODID.
  struct method_info {
    std::string name;
    std::string signature;
    std::optional<std::string> generic;
    jclass declaring_class = nullptr;  // no declaring class: GetMethodDeclaringClass fails
    bool obsolete = false;             // as IsMethodObsolete answers for it
  };
  std::map<jmethodID, method_info> methods;

  // Identity hash codes by object; an object without an entry has one derived from its value,
  // GetObjectHashCode fails for the objects in hash_code_fails.
  std::map<jobject, jint> hash_codes;
  std::vector<jobject> hash_code_fails;

  // The stack trace that GetStackTrace reports for every thread, innermost frame first; unset:
  // GetStackTrace fails with WRONG_PHASE.
  std::optional<std::vector<jmethodID>> stack;
  jthread last_stack_thread = reinterpret_cast<jthread>(1);  // the thread GetStackTrace was last given

  // Local references handed out by GetMethodDeclaringClass; each must reach DeleteLocalRef.
  long declaring_class_refs() const { return declaring_class_refs_; }

  // GetMethodName calls so far, in all and for one method.
  long method_namings() const { return method_namings_; }
  long method_namings(jmethodID method);
  long class_signature_calls() const { return class_signature_calls_; }

  long allocations() const { return allocations_; }
  long deallocations() const { return deallocations_; }
  long outstanding() const { return allocations_ - deallocations_; }

 private:
  char* copy(const std::string& text);
  static jvmtiError JNICALL Allocate(jvmtiEnv* env, jlong size, unsigned char** mem);
  static jvmtiError JNICALL Deallocate(jvmtiEnv* env, unsigned char* mem);
  static jvmtiError JNICALL AddCapabilities(jvmtiEnv* env, const jvmtiCapabilities* caps);
  static jvmtiError JNICALL SetEventCallbacks(jvmtiEnv* env, const jvmtiEventCallbacks* callbacks, jint size);
  static jvmtiError JNICALL SetEventNotificationMode(jvmtiEnv* env, jvmtiEventMode mode, jvmtiEvent event,
                                                     jthread thread, ...);
  static jvmtiError JNICALL SetHeapSamplingInterval(jvmtiEnv* env, jint interval);
  static jvmtiError JNICALL GetClassSignature(jvmtiEnv* env, jclass klass, char** signature, char** generic);
  static jvmtiError JNICALL GetMethodName(jvmtiEnv* env, jmethodID method, char** name, char** signature,
                                          char** generic);
  static jvmtiError JNICALL GetMethodDeclaringClass(jvmtiEnv* env, jmethodID method, jclass* declaring);
  static jvmtiError JNICALL GetStackTrace(jvmtiEnv* env, jthread thread, jint start_depth, jint max_frames,
                                          jvmtiFrameInfo* frames, jint* count);
  static jvmtiError JNICALL IsMethodObsolete(jvmtiEnv* env, jmethodID method, jboolean* obsolete);
  static jvmtiError JNICALL GetObjectHashCode(jvmtiEnv* env, jobject object, jint* hash_code);

  struct env_holder {
    _jvmtiEnv env;
    fake_jvmti* owner;
  };
  jvmtiInterface_1_ table_{};
  env_holder holder_{};
  std::mutex mutex_;  // the maps may be read by many recording threads at once
  std::atomic<long> allocations_{0};
  std::atomic<long> deallocations_{0};
  std::atomic<long> declaring_class_refs_{0};
  std::atomic<long> method_namings_{0};
  std::atomic<long> class_signature_calls_{0};
  std::map<jmethodID, long> namings_by_method_;  // guarded by mutex_
};

// A JNI environment whose local references are counted. Local references handed out by the fake
// JVMTI (declaring classes) are counted as created; DeleteLocalRef counts them as deleted.
class fake_jni {
 public:
  fake_jni();
  fake_jni(const fake_jni&) = delete;
  fake_jni& operator=(const fake_jni&) = delete;

  JNIEnv* env() { return &holder_.env; }
  static fake_jni& of(JNIEnv* env);
  // For tests that need a function the fake does not provide.
  JNINativeInterface_& table() { return table_; }

  long deleted_local_refs() const { return deleted_; }
  bool exception_pending = false;

  // Weak global references: each names an object until the object "goes" (clearWeakRefsTo, as
  // when a class is unloaded); then it compares equal to null only.
  long live_weak_refs();
  void clearWeakRefsTo(jobject object);

 private:
  static void JNICALL DeleteLocalRef(JNIEnv* env, jobject ref);
  static jint JNICALL EnsureLocalCapacity(JNIEnv* env, jint capacity);
  static jint JNICALL PushLocalFrame(JNIEnv* env, jint capacity);
  static jobject JNICALL PopLocalFrame(JNIEnv* env, jobject result);
  static jboolean JNICALL ExceptionCheck(JNIEnv* env);
  static void JNICALL ExceptionClear(JNIEnv* env);
  static jclass JNICALL FindClass(JNIEnv* env, const char* name);
  static jint JNICALL ThrowNew(JNIEnv* env, jclass klass, const char* message);
  static jweak JNICALL NewWeakGlobalRef(JNIEnv* env, jobject object);
  static void JNICALL DeleteWeakGlobalRef(JNIEnv* env, jweak ref);
  static jboolean JNICALL IsSameObject(JNIEnv* env, jobject a, jobject b);
  static jint JNICALL GetJavaVM(JNIEnv* env, JavaVM** vm);
  static jint JNICALL VmGetEnv(JavaVM* vm, void** env, jint version);
  jobject resolve(jobject ref);

  struct env_holder {
    JNIEnv_ env;
    fake_jni* owner;
  };
  struct vm_holder {
    JavaVM_ vm;
    fake_jni* owner;
  };
  JNINativeInterface_ table_{};
  env_holder holder_{};
  JNIInvokeInterface_ vm_table_{};
  vm_holder vm_holder_{};
  std::atomic<long> deleted_{0};
  std::mutex weak_mutex_;
  std::map<jweak, jobject> weak_refs_;  // to null once the object has gone
  std::uintptr_t next_weak_ = 0;
};

// A JavaVM whose GetEnv hands out a fake JVMTI environment, or fails.
class fake_vm {
 public:
  explicit fake_vm(fake_jvmti& jvmti);

  JavaVM* vm() { return &holder_.vm; }

  jint get_env_result = JNI_OK;
  bool get_env_gives_null = false;
  jint requested_version = 0;

 private:
  static jint JNICALL GetEnv(JavaVM* vm, void** env, jint version);

  struct vm_holder {
    JavaVM_ vm;
    fake_vm* owner;
  };
  JNIInvokeInterface_ table_{};
  vm_holder holder_{};
  fake_jvmti& jvmti_;
};

// Distinct opaque values for jclass, jmethodID and jthread in tests.
template <typename T>
T fake_ref(std::uintptr_t n) {
  return reinterpret_cast<T>(n * 16 + 0x1000);
}
