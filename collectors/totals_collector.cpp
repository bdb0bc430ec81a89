/*
 * Keeps one running sum of sample sizes and lets Java create, read and destroy its holder through
 * a jlong handle.
 */
#include "totals_collector.h"

#include "../core/jni_exceptions.h"
#include "../core/native_handle.h"

void totals_collector::sampledObjectAlloc(jvmtiEnv*, JNIEnv*, jthread, jobject, jclass, jlong size) {
  total.fetch_add(size);
}

std::int64_t totals_collector::getTotal() const { return total.load(); }

extern "C" {

JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeTotalsCollector_init(JNIEnv* jni, jclass) {
  return newHandle<totals_collector>(jni);
}

JNIEXPORT void JNICALL Java_orvelle_quillhaven_NativeTotalsCollector_cleanup(JNIEnv*, jclass, jlong handle) {
  deleteCollectorHandle<totals_collector>(handle);
}

JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeTotalsCollector_get(JNIEnv* jni, jclass, jlong handle) {
  if (handle == 0) {
    // "No collector", as for the other exports: an error rather than a read through null.
    failWith(jni, kIllegalArgumentException, "Quillhaven: no totals collector (handle 0)");
    // Java never sees this 0, because the pending exception is thrown as the native method
    // returns.
    return 0;
  }
  // Any non-zero handle is taken as a live collector's address, so no read may follow or overlap
  // cleanup.
  return fromHandle<totals_collector>(handle)->getTotal();
}

}  // extern "C"
