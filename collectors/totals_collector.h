#pragma once

#include <atomic>
#include <cstdint>

#include "../core/collector.h"

// Sums the sizes of the samples it receives: one lock-free add per sample.
class totals_collector final : collector {
 public:
  totals_collector() = default;

  void sampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jclass klass,
                          jlong size) override;
  std::int64_t getTotal() const;

 private:
  // Signed and unchecked: past 2^63 - 1 bytes it wraps, as atomic signed arithmetic does.
  std::atomic<std::int64_t> total{0};
};
