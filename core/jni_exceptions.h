#pragma once

#include <jni.h>

#include <cstdarg>
#include <cstdio>

// Java exceptions raised and cleared by native code. Messages are formatted into a fixed buffer:
// building them neither allocates nor throws, which matters on the out-of-memory paths.

inline constexpr const char* kNullPointerException = "java/lang/NullPointerException";
inline constexpr const char* kIllegalArgumentException = "java/lang/IllegalArgumentException";
inline constexpr const char* kIllegalStateException = "java/lang/IllegalStateException";
inline constexpr const char* kOutOfMemoryError = "java/lang/OutOfMemoryError";

// Clears the pending exception, if any, and tells whether there was one. For event callbacks,
// which must not leave what their own calls raised for the allocating code to see.
inline bool clearPendingException(JNIEnv* jni) {
  if (jni->ExceptionCheck() == JNI_FALSE) return false;
  jni->ExceptionClear();
  return true;
}

namespace jni_exceptions_detail {
inline void vthrow(JNIEnv* jni, const char* class_name, const char* format, std::va_list args) {
  char message[256];
  std::vsnprintf(message, sizeof message, format, args);
  // A failed FindClass leaves its own NoClassDefFoundError pending, which is an exception too.
  if (jclass type = jni->FindClass(class_name); type != nullptr) {
    jni->ThrowNew(type, message);
    jni->DeleteLocalRef(type);
  }
}
}  // namespace jni_exceptions_detail

// For a JNI entry point that gives up: keeps the exception already pending (it says what went
// wrong first), or throws a new `class_name` with the formatted message. Always returns false.
__attribute__((format(printf, 3, 4))) inline bool failWith(JNIEnv* jni, const char* class_name,
                                                           const char* format, ...) {
  if (jni->ExceptionCheck() == JNI_FALSE) {
    std::va_list args;
    va_start(args, format);
    jni_exceptions_detail::vthrow(jni, class_name, format, args);
    va_end(args);
  }
  return false;
}

// For native memory that ran out (std::bad_alloc caught at the JNI boundary).
inline void throwOutOfMemory(JNIEnv* jni) { failWith(jni, kOutOfMemoryError, "Quillhaven: out of native memory"); }

// Like failWith, but replaces the pending exception: for JNI lookups whose own error
// (NoSuchMethodError) would not tell a Java caller what it passed wrong. Always returns false.
__attribute__((format(printf, 3, 4))) inline bool replaceWith(JNIEnv* jni, const char* class_name,
                                                              const char* format, ...) {
  clearPendingException(jni);
  std::va_list args;
  va_start(args, format);
  jni_exceptions_detail::vthrow(jni, class_name, format, args);
  va_end(args);
  return false;
}
