#pragma once

#include <jni.h>
#include <jvmti.h>

#include <utility>

// Room that an event callback asks for (EnsureLocalCapacity) before it creates local references.
// It needs only a few, but a sample can arrive on a thread in the middle of an export, and
// -Xcheck:jni charges the callback's frame (capacity 32) with every reference live on the thread,
// the export's included. A request raises the capacity only when it is above the current one, and
// then counts from what is live, so the request must exceed 32.
constexpr jint kEventLocalRefs = 64;

// Owns a string that JVMTI allocated and gives it back with Deallocate, on every path:
//   jvmti_string name(jvmti);
//   err = jvmti->GetMethodName(method, name.out(), signature.out(), generic.out());
class jvmti_string {
 public:
  explicit jvmti_string(jvmtiEnv* jvmti) : jvmti_(jvmti) {}
  jvmti_string(const jvmti_string&) = delete;
  jvmti_string& operator=(const jvmti_string&) = delete;
  ~jvmti_string() { reset(); }

  // For the out-parameter of a JVMTI call; drops what the guard held before.
  char** out() {
    reset();
    return &chars_;
  }
  const char* get() const { return chars_; }
  explicit operator bool() const { return chars_ != nullptr; }

 private:
  void reset() {
    if (chars_ != nullptr) {
      jvmti_->Deallocate(reinterpret_cast<unsigned char*>(chars_));
      chars_ = nullptr;
    }
  }

  jvmtiEnv* jvmti_;
  char* chars_ = nullptr;
};

// Owns one JNI local reference and deletes it when it goes out of scope. Move-only; a reference
// that must outlive the guard leaves it through release().
template <typename T>
class local_ref {
 public:
  local_ref(JNIEnv* jni, T ref) : jni_(jni), ref_(ref) {}
  local_ref(local_ref&& other) noexcept : jni_(other.jni_), ref_(std::exchange(other.ref_, nullptr)) {}
  local_ref& operator=(local_ref&& other) noexcept {
    if (this != &other) {
      reset();
      jni_ = other.jni_;
      ref_ = std::exchange(other.ref_, nullptr);
    }
    return *this;
  }
  local_ref(const local_ref&) = delete;
  local_ref& operator=(const local_ref&) = delete;
  ~local_ref() { reset(); }

  T get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  [[nodiscard]] T release() { return std::exchange(ref_, nullptr); }

 private:
  void reset() {
    if (ref_ != nullptr) {
      jni_->DeleteLocalRef(ref_);
      ref_ = nullptr;
    }
  }

  JNIEnv* jni_;
  T ref_;
};

// One PushLocalFrame: the references created inside go when the guard does, on every path;
// pop(result) carries one of them out to the enclosing frame instead.
class local_frame {
 public:
  // Only once PushLocalFrame has succeeded.
  explicit local_frame(JNIEnv* jni) : jni_(jni) {}
  local_frame(const local_frame&) = delete;
  local_frame& operator=(const local_frame&) = delete;
  ~local_frame() {
    if (jni_ != nullptr) jni_->PopLocalFrame(nullptr);
  }

  [[nodiscard]] jobject pop(jobject result) { return std::exchange(jni_, nullptr)->PopLocalFrame(result); }

 private:
  JNIEnv* jni_;
};

// Modified UTF-8 bytes of a Java string, released when the guard goes out of scope. get() is
// null when the string was null or the JVM could not provide the bytes (an exception is then
// pending for the latter).
class utf_chars {
 public:
  utf_chars(JNIEnv* jni, jstring string)
      : jni_(jni), string_(string),
        chars_(string == nullptr ? nullptr : jni->GetStringUTFChars(string, nullptr)) {}
  utf_chars(const utf_chars&) = delete;
  utf_chars& operator=(const utf_chars&) = delete;
  ~utf_chars() {
    if (chars_ != nullptr) jni_->ReleaseStringUTFChars(string_, chars_);
  }

  const char* get() const { return chars_; }

 private:
  JNIEnv* jni_;
  jstring string_;
  const char* chars_;
};

// The id of an instance method of a JDK class, for a native object to keep: looked up at
// construction, never inside an event, where FindClass would resolve through the allocating
// method's class loader and so could run a user's loadClass. Null with the JVM's exception
// (NoClassDefFoundError, NoSuchMethodError) pending.
inline jmethodID lookUpMethod(JNIEnv* jni, const char* class_name, const char* name, const char* signature) {
  local_ref<jclass> type(jni, jni->FindClass(class_name));
  if (!type) return nullptr;
  return jni->GetMethodID(type.get(), name, signature);
}
