#include "allocation_type_filter.h"

#include <new>
#include <string_view>
#include <utility>

#include "../core/collection_walk.h"
#include "../core/jni_exceptions.h"
#include "../core/jni_guards.h"
#include "../core/native_handle.h"

allocation_type_filter::allocation_type_filter(name_set type_names, jmethodID get_name)
    : type_names(std::move(type_names)), get_name(get_name) {}

// A sample whose class name cannot be read is rejected: the filter promises that only the listed
// classes are recorded, and a class it cannot name is not shown to be one of them. The failures
// are a JVM out of memory or of stack inside getName(), or a lookup failing, none of which the
// allocating code must see, so what this check raised is cleared before it returns. An exception
// that was already pending when the check began is not ours: it is left alone, and no JNI call
// that would trip over it is made.
bool allocation_type_filter::sampledObjectAlloc(jvmtiEnv*, JNIEnv* jni, jthread, jobject, jclass klass, jlong) {
  if (klass == nullptr) return false;
  // The first JNI call, before -Xcheck:jni counts this callback's references: see kEventLocalRefs.
  if (jni->EnsureLocalCapacity(kEventLocalRefs) != JNI_OK) {
    clearPendingException(jni);
    return false;
  }
  if (jni->ExceptionCheck() == JNI_TRUE) return false;  // pending before the sample: not ours to clear
  local_ref<jstring> name(jni, static_cast<jstring>(jni->CallObjectMethod(klass, get_name)));
  if (clearPendingException(jni) || !name) return false;
  utf_chars chars(jni, name.get());
  if (chars.get() == nullptr) {
    clearPendingException(jni);
    return false;
  }
  return type_names.find(std::string_view(chars.get())) != type_names.end();
}

namespace {

// Adds the getName() of one element to `names`. Any object whose class has getName() returning
// String is read that way; the Java API passes Class objects only.
bool readClassName(JNIEnv* jni, jobject element, std::size_t index, allocation_type_filter::name_set& names) {
  local_ref<jclass> element_class(jni, jni->GetObjectClass(element));
  if (!element_class) {
    return failWith(jni, kIllegalStateException, "Quillhaven: cannot read the class of element %zu of the classes", index);
  }
  jmethodID get_name = jni->GetMethodID(element_class.get(), "getName", "()Ljava/lang/String;");
  if (get_name == nullptr) {
    return replaceWith(jni, kIllegalArgumentException,
                       "Quillhaven: element %zu of the classes is not a Class: it has no method getName() returning "
                       "String; pass java.lang.Class objects",
                       index);
  }
  local_ref<jstring> name(jni, static_cast<jstring>(jni->CallObjectMethod(element, get_name)));
  if (jni->ExceptionCheck() == JNI_TRUE) return false;
  if (!name) {
    return failWith(jni, kNullPointerException, "Quillhaven: getName() of element %zu of the classes returned null", index);
  }
  utf_chars chars(jni, name.get());
  if (chars.get() == nullptr) {
    return failWith(jni, kOutOfMemoryError, "Quillhaven: cannot read the name of element %zu of the classes", index);
  }
  names.emplace(chars.get());
  return true;
}

}  // namespace

extern "C" {

// Returns 0 with a Java exception pending when the collection cannot be read; no filter exists then.
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeAllocationTypeFilter_init(JNIEnv* jni, jclass, jobject classes) {
  try {
    allocation_type_filter::name_set names;
    bool complete = walkCollection(jni, classes, "classes", [jni, &names](jobject element, std::size_t index) {
      return readClassName(jni, element, index, names);
    });
    if (!complete) return 0;
    jmethodID get_name = lookUpMethod(jni, "java/lang/Class", "getName", "()Ljava/lang/String;");
    if (get_name == nullptr) return 0;
    return newHandle<allocation_type_filter>(jni, std::move(names), get_name);
  } catch (const std::bad_alloc&) {
    // The set ran out of native memory; every guard has already released what it held.
    failWith(jni, kOutOfMemoryError, "Quillhaven: out of native memory for the class names");
    return 0;
  }
}

JNIEXPORT void JNICALL Java_orvelle_quillhaven_NativeAllocationTypeFilter_cleanup(JNIEnv*, jclass, jlong handle) {
  deleteFilterHandle<allocation_type_filter>(handle);
}

}  // extern "C"
