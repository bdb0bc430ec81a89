/*
 * Walks a Java Iterable through JNI and hands each element to a callback. Method lookups come
 * first, so an object of the wrong shape fails before any element is visited; the loop then reuses
 * the method IDs, and each failure ends the walk with false.
 */
#include "collection_walk.h"

#include "jni_exceptions.h"
#include "jni_guards.h"

bool walkCollection(JNIEnv* jni, jobject collection, const char* what, const element_operation& visit) {
  if (collection == nullptr) {
    return failWith(jni, kNullPointerException, "Quillhaven: the collection of %s is null", what);
  }
  local_ref<jclass> collection_class(jni, jni->GetObjectClass(collection));
  if (!collection_class) {
    return failWith(jni, kIllegalStateException, "Quillhaven: cannot read the class of the collection of %s", what);
  }
  jmethodID iterator_method = jni->GetMethodID(collection_class.get(), "iterator", "()Ljava/util/Iterator;");
  if (iterator_method == nullptr) {
    // A failed GetMethodID has already left a NoSuchMethodError pending, hence replaceWith here
    // rather than failWith.
    return replaceWith(jni, kIllegalArgumentException,
                       "Quillhaven: the collection of %s is not an Iterable: it has no method iterator()", what);
  }
  local_ref<jobject> iterator(jni, jni->CallObjectMethod(collection, iterator_method));
  // Checked before the null test: a throwing iterator() also yields no object, and its own
  // exception must reach the caller.
  if (jni->ExceptionCheck() == JNI_TRUE) return false;
  if (!iterator) {
    return failWith(jni, kNullPointerException, "Quillhaven: iterator() of the collection of %s returned null", what);
  }

  // Looked up once, on the iterator's own run-time class.
  local_ref<jclass> iterator_class(jni, jni->GetObjectClass(iterator.get()));
  if (!iterator_class) {
    return failWith(jni, kIllegalStateException, "Quillhaven: cannot read the class of the iterator of the %s", what);
  }
  jmethodID has_next = jni->GetMethodID(iterator_class.get(), "hasNext", "()Z");
  if (has_next == nullptr) {
    return replaceWith(jni, kIllegalArgumentException, "Quillhaven: the iterator of the %s has no method hasNext()", what);
  }
  jmethodID next = jni->GetMethodID(iterator_class.get(), "next", "()Ljava/lang/Object;");
  if (next == nullptr) {
    return replaceWith(jni, kIllegalArgumentException, "Quillhaven: the iterator of the %s has no method next()", what);
  }

  for (std::size_t index = 0;; ++index) {
    jboolean more = jni->CallBooleanMethod(iterator.get(), has_next);
    // After a throw, `more` has no meaning, so the exception is checked first.
    if (jni->ExceptionCheck() == JNI_TRUE) return false;
    if (more == JNI_FALSE) return true;
    // Scoped to one pass, so the reference is gone before the next hasNext().
    local_ref<jobject> element(jni, jni->CallObjectMethod(iterator.get(), next));
    if (jni->ExceptionCheck() == JNI_TRUE) return false;
    if (!element) {
      // Positions count from zero: for [a, null] the message names element 1, after `visit` has
      // already handled a.
      return failWith(jni, kNullPointerException, "Quillhaven: element %zu of the %s is null", index, what);
    }
    if (!visit(element.get(), index)) {
      return failWith(jni, kIllegalStateException, "Quillhaven: cannot read element %zu of the %s", index, what);
    }
  }
}
