/*
 * Stands in for a JVM by filling JVMTI, JNI and invocation function tables with static functions
 * that answer from fields the tests set. Code under test calls through an env or vm pointer. The
 * static function turns that pointer back into its owning fake, reads the preset results and maps
 * there, and records what was asked in counters and fields the test reads afterwards. Maps are
 * looked up under a mutex, while the allocation and reference counters are atomic.
 */
#include "fake_jvm.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

// Entries not assigned here stay null, because table_ is value-initialised, so a test whose code
// calls another JVMTI function must first set it through table().
fake_jvmti::fake_jvmti() {
  table_.Allocate = Allocate;
  table_.Deallocate = Deallocate;
  table_.AddCapabilities = AddCapabilities;
  table_.SetEventCallbacks = SetEventCallbacks;
  table_.SetEventNotificationMode = SetEventNotificationMode;
  table_.SetHeapSamplingInterval = SetHeapSamplingInterval;
  table_.GetClassSignature = GetClassSignature;
  table_.GetMethodName = GetMethodName;
  table_.GetMethodDeclaringClass = GetMethodDeclaringClass;
  table_.GetStackTrace = GetStackTrace;
  table_.IsMethodObsolete = IsMethodObsolete;
  table_.GetObjectHashCode = GetObjectHashCode;
  holder_.env.functions = &table_;
  holder_.owner = this;
}

fake_jvmti::~fake_jvmti() = default;

fake_jvmti& fake_jvmti::of(jvmtiEnv* env) {
  // The cast below is valid only while env sits at offset 0: then the address of env is also the
  // address of its holder, and owner leads back to the fake.
  static_assert(offsetof(env_holder, env) == 0, "env must come first");
  return *reinterpret_cast<env_holder*>(env)->owner;
}

char* fake_jvmti::copy(const std::string& text) {
  // The extra byte holds the terminating NUL, so "abc" takes 4 bytes. The array form of new must
  // match the delete[] in Deallocate.
  char* chars = new char[text.size() + 1];
  std::memcpy(chars, text.c_str(), text.size() + 1);
  ++allocations_;
  return chars;
}

jvmtiError JNICALL fake_jvmti::Allocate(jvmtiEnv* env, jlong size, unsigned char** mem) {
  *mem = reinterpret_cast<unsigned char*>(new char[size]);
  ++of(env).allocations_;
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fake_jvmti::Deallocate(jvmtiEnv* env, unsigned char* mem) {
  // A null pointer succeeds without being counted; counting it would push outstanding() below the
  // number of blocks still held.
  if (mem == nullptr) return JVMTI_ERROR_NONE;
  delete[] reinterpret_cast<char*>(mem);
  ++of(env).deallocations_;
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fake_jvmti::AddCapabilities(jvmtiEnv* env, const jvmtiCapabilities* caps) {
  fake_jvmti& self = of(env);
  // Stored before the preset result is returned, so a test can inspect the request even when the
  // call is made to fail.
  self.capabilities = *caps;
  return self.add_capabilities_result;
}

jvmtiError JNICALL fake_jvmti::SetEventCallbacks(jvmtiEnv* env, const jvmtiEventCallbacks* callbacks, jint size) {
  fake_jvmti& self = of(env);
  std::memcpy(&self.callbacks, callbacks, sizeof(self.callbacks));
  self.callbacks_size = size;
  return self.set_event_callbacks_result;
}

jvmtiError JNICALL fake_jvmti::SetEventNotificationMode(jvmtiEnv* env, jvmtiEventMode mode, jvmtiEvent event,
                                                        jthread thread, ...) {
  fake_jvmti& self = of(env);
  if (self.set_event_notification_mode_result != JVMTI_ERROR_NONE) return self.set_event_notification_mode_result;
  // Only global enables are recorded. Disabling, or enabling for one thread, succeeds but leaves
  // no trace, and enabling an event twice lists it twice. A preset failure returns earlier and
  // records nothing.
  if (mode == JVMTI_ENABLE && thread == nullptr) self.enabled_events.push_back(event);
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fake_jvmti::SetHeapSamplingInterval(jvmtiEnv* env, jint interval) {
  fake_jvmti& self = of(env);
  if (self.set_heap_sampling_interval_result != JVMTI_ERROR_NONE) return self.set_heap_sampling_interval_result;
  self.sampling_interval = interval;
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fake_jvmti::GetClassSignature(jvmtiEnv* env, jclass klass, char** signature, char** generic) {
  fake_jvmti& self = of(env);
  class_info info;
  {
    // The entry is copied out under the lock and its strings are duplicated after the lock is
    // released, since copy() touches only an atomic counter. The call is counted before the
    // lookup, so failed lookups count too.
    std::lock_guard<std::mutex> lock(self.mutex_);
    ++self.class_signature_calls_;
    auto found = self.classes.find(klass);
    if (found == self.classes.end()) return JVMTI_ERROR_INVALID_CLASS;
    info = found->second;
  }
  if (signature != nullptr) *signature = self.copy(info.signature);
  // A class without a generic signature yields null and no allocation, so there is nothing to
  // deallocate for it.
  if (generic != nullptr) *generic = info.generic ? self.copy(*info.generic) : nullptr;
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fake_jvmti::GetMethodName(jvmtiEnv* env, jmethodID method, char** name, char** signature,
                                             char** generic) {
  fake_jvmti& self = of(env);
  method_info info;
  {
    std::lock_guard<std::mutex> lock(self.mutex_);
    ++self.method_namings_;
    // Counted before the lookup, so asking for an unknown method also raises both the total and
    // its own count.
    ++self.namings_by_method_[method];
    auto found = self.methods.find(method);
    if (found == self.methods.end()) return JVMTI_ERROR_INVALID_METHODID;
    info = found->second;
  }
  if (name != nullptr) *name = self.copy(info.name);
  if (signature != nullptr) *signature = self.copy(info.signature);
  if (generic != nullptr) *generic = info.generic ? self.copy(*info.generic) : nullptr;
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fake_jvmti::GetMethodDeclaringClass(jvmtiEnv* env, jmethodID method, jclass* declaring) {
  fake_jvmti& self = of(env);
  std::lock_guard<std::mutex> lock(self.mutex_);
  auto found = self.methods.find(method);
  if (found == self.methods.end() || found->second.declaring_class == nullptr) return JVMTI_ERROR_INVALID_METHODID;
  *declaring = found->second.declaring_class;
  // Reached only on success, so the count equals the references actually handed out, which tests
  // can compare with deleted_local_refs().
  ++self.declaring_class_refs_;
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fake_jvmti::GetStackTrace(jvmtiEnv* env, jthread thread, jint start_depth, jint max_frames,
                                             jvmtiFrameInfo* frames, jint* count) {
  fake_jvmti& self = of(env);
  std::lock_guard<std::mutex> lock(self.mutex_);
  self.last_stack_thread = thread;
  if (!self.stack) return JVMTI_ERROR_WRONG_PHASE;
  jint n = 0;
  // Copies frames from start_depth until the stack or max_frames runs out. With 5 methods,
  // start_depth 3 and max_frames 10, it writes methods 3 and 4 and reports a count of 2. Each
  // location is the depth in the whole stack, here 3 and 4, not the index in frames.
  for (std::size_t i = start_depth; i < self.stack->size() && n < max_frames; ++i, ++n) {
    frames[n].method = (*self.stack)[i];
    frames[n].location = static_cast<jlocation>(i);
  }
  *count = n;
  return JVMTI_ERROR_NONE;
}

long fake_jvmti::method_namings(jmethodID method) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Uses find rather than operator[], so querying a method that was never named returns 0 without
  // adding an entry.
  auto found = namings_by_method_.find(method);
  return found == namings_by_method_.end() ? 0 : found->second;
}

jvmtiError JNICALL fake_jvmti::IsMethodObsolete(jvmtiEnv* env, jmethodID method, jboolean* obsolete) {
  fake_jvmti& self = of(env);
  std::lock_guard<std::mutex> lock(self.mutex_);
  auto found = self.methods.find(method);
  if (found == self.methods.end()) return JVMTI_ERROR_INVALID_METHODID;
  *obsolete = found->second.obsolete ? JNI_TRUE : JNI_FALSE;
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fake_jvmti::GetObjectHashCode(jvmtiEnv* env, jobject object, jint* hash_code) {
  fake_jvmti& self = of(env);
  std::lock_guard<std::mutex> lock(self.mutex_);
  // The failure list is checked first, so an object in both hash_code_fails and hash_codes fails.
  for (jobject failing : self.hash_code_fails) {
    if (failing == object) return JVMTI_ERROR_INVALID_OBJECT;
  }
  // Without an entry the hash comes from the handle's value. fake_ref(5) is 5 * 16 + 0x1000 =
  // 4176, and shifting right by 4 gives 261, so neighbouring handles get different hashes.
  auto found = self.hash_codes.find(object);
  *hash_code = found != self.hash_codes.end() ? found->second
                                              : static_cast<jint>(reinterpret_cast<std::uintptr_t>(object) >> 4);
  return JVMTI_ERROR_NONE;
}

fake_jni::fake_jni() {
  table_.NewWeakGlobalRef = NewWeakGlobalRef;
  table_.DeleteWeakGlobalRef = DeleteWeakGlobalRef;
  table_.IsSameObject = IsSameObject;
  table_.GetJavaVM = GetJavaVM;
  vm_table_.GetEnv = VmGetEnv;
  vm_holder_.vm.functions = &vm_table_;
  vm_holder_.owner = this;
  table_.DeleteLocalRef = DeleteLocalRef;
  table_.EnsureLocalCapacity = EnsureLocalCapacity;
  table_.PushLocalFrame = PushLocalFrame;
  table_.PopLocalFrame = PopLocalFrame;
  table_.ExceptionCheck = ExceptionCheck;
  table_.ExceptionClear = ExceptionClear;
  table_.FindClass = FindClass;
  table_.ThrowNew = ThrowNew;
  holder_.env.functions = &table_;
  holder_.owner = this;
}

fake_jni& fake_jni::of(JNIEnv* env) {
  static_assert(offsetof(env_holder, env) == 0, "env must come first");
  return *reinterpret_cast<env_holder*>(env)->owner;
}

void JNICALL fake_jni::DeleteLocalRef(JNIEnv* env, jobject ref) {
  if (ref != nullptr) ++of(env).deleted_;
}

jint JNICALL fake_jni::EnsureLocalCapacity(JNIEnv*, jint) { return JNI_OK; }

jint JNICALL fake_jni::PushLocalFrame(JNIEnv*, jint) { return JNI_OK; }

// Frames are not tracked: popping one hands back the same result handle and adds nothing to the
// deleted count.
jobject JNICALL fake_jni::PopLocalFrame(JNIEnv*, jobject result) { return result; }

jboolean JNICALL fake_jni::ExceptionCheck(JNIEnv* env) { return of(env).exception_pending ? JNI_TRUE : JNI_FALSE; }

void JNICALL fake_jni::ExceptionClear(JNIEnv* env) { of(env).exception_pending = false; }

// Succeeds for any name with the same handle, so classes found here cannot be told apart.
jclass JNICALL fake_jni::FindClass(JNIEnv*, const char*) { return fake_ref<jclass>(9999); }

jint JNICALL fake_jni::ThrowNew(JNIEnv* env, jclass, const char*) {
  // Only the pending flag is kept; the class and message are dropped. The flag stays set until
  // ExceptionClear or the test resets it.
  of(env).exception_pending = true;
  return JNI_OK;
}

long fake_jni::live_weak_refs() {
  std::lock_guard<std::mutex> lock(weak_mutex_);
  return static_cast<long>(weak_refs_.size());
}

void fake_jni::clearWeakRefsTo(jobject object) {
  std::lock_guard<std::mutex> lock(weak_mutex_);
  for (auto& [ref, target] : weak_refs_) {
    // The entry stays in the map with a null target, so the reference still counts as live and
    // must still be deleted.
    if (target == object) target = nullptr;
  }
}

jobject fake_jni::resolve(jobject ref) {
  std::lock_guard<std::mutex> lock(weak_mutex_);
  auto found = weak_refs_.find(static_cast<jweak>(ref));
  // A handle that is not in the weak map stands for itself, which lets IsSameObject take strong,
  // weak and null references alike.
  return found == weak_refs_.end() ? ref : found->second;
}

jweak JNICALL fake_jni::NewWeakGlobalRef(JNIEnv* env, jobject object) {
  fake_jni& self = of(env);
  std::lock_guard<std::mutex> lock(self.weak_mutex_);
  // The large offset keeps weak handles apart from fake_ref values made from small numbers, which
  // resolve() would otherwise mistake for weak ones. The counter grows under the lock, so two
  // references to one object get different handles.
  jweak ref = fake_ref<jweak>(0x100000 + ++self.next_weak_);
  self.weak_refs_[ref] = object;
  return ref;
}

void JNICALL fake_jni::DeleteWeakGlobalRef(JNIEnv* env, jweak ref) {
  fake_jni& self = of(env);
  std::lock_guard<std::mutex> lock(self.weak_mutex_);
  // erase returns 0 for a second delete or for null, which ends the test process on the spot.
  if (self.weak_refs_.erase(ref) == 0) std::abort();  // not a live weak reference
}

jboolean JNICALL fake_jni::IsSameObject(JNIEnv* env, jobject a, jobject b) {
  fake_jni& self = of(env);
  // resolve() takes weak_mutex_ itself, so it must not be held here: the mutex is not recursive. A
  // weak reference whose object has gone resolves to null and so equals null.
  return self.resolve(a) == self.resolve(b) ? JNI_TRUE : JNI_FALSE;
}

jint JNICALL fake_jni::GetJavaVM(JNIEnv* env, JavaVM** vm) {
  *vm = &of(env).vm_holder_.vm;
  return JNI_OK;
}

// Leads from the JavaVM given out by GetJavaVM back to the same fake's JNI environment, whatever
// version or thread asks. vm is the first member of vm_holder, so its address is the holder's
// address.
jint JNICALL fake_jni::VmGetEnv(JavaVM* vm, void** env, jint) {
  *env = &reinterpret_cast<vm_holder*>(vm)->owner->holder_.env;
  return JNI_OK;
}

// Keeps a reference to the given JVMTI fake, which must outlive this object.
fake_vm::fake_vm(fake_jvmti& jvmti) : jvmti_(jvmti) {
  table_.GetEnv = GetEnv;
  holder_.vm.functions = &table_;
  holder_.owner = this;
}

jint JNICALL fake_vm::GetEnv(JavaVM* vm, void** env, jint version) {
  fake_vm& self = *reinterpret_cast<vm_holder*>(vm)->owner;
  // Recorded before the failure check, so the requested version is visible even when GetEnv is
  // made to fail. In that case *env is left untouched, whereas get_env_gives_null reports JNI_OK
  // with a null environment.
  self.requested_version = version;
  if (self.get_env_result != JNI_OK) return self.get_env_result;
  *env = self.get_env_gives_null ? nullptr : self.jvmti_.env();
  return JNI_OK;
}
