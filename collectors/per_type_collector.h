#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "../core/collector.h"

// Sums the sizes of the samples it receives, and counts them, by class signature, exactly as
// GetClassSignature returns it ("Ljava/lang/String;", "[I"), or "unknown" when that call fails.
class per_type_collector final : collector {
 public:
  // The bytes and the number of objects of one class. Signed and unchecked: past 2^63 - 1 a
  // value wraps.
  struct counts {
    std::int64_t bytes = 0;
    std::int64_t objects = 0;
  };

  // One entry per key, in ascending key order.
  using entries = std::vector<std::pair<std::string, std::int64_t>>;
  using counted_entries = std::vector<std::pair<std::string, counts>>;

  per_type_collector() = default;

  void sampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jclass klass,
                          jlong size) override;

  // A copy of the map taken under `mutex`. The export works on the copy and makes its JNI calls
  // only after the lock is released: those calls allocate Java objects, whose samples arrive on
  // the exporting thread itself and take `mutex` (not recursive) in sampledObjectAlloc.
  // Throws std::bad_alloc when native memory runs out.
  entries getAllocations() const;

  // As getAllocations, with the number of objects beside the bytes.
  counted_entries getCounts() const;

 private:
  mutable std::mutex mutex;
  // std::less<> lets a sample look its key up as the JVMTI chars, so a sample of a class seen
  // before allocates nothing; the order is the standard string order all the same.
  std::map<std::string, counts, std::less<>> allocations;
};
