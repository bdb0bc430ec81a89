#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../core/collector.h"
#include "class_cache.h"

// Sums the sizes of the samples it receives, and counts them, by class signature, exactly as
// GetClassSignature returns it ("Ljava/lang/String;", "[I"), or "unknown" when that call fails.
//
// A class's signature is asked for once: its first sample finds (or makes) the entry of its
// signature and caches the entry's counter for the class; later samples of the class find the
// counter in `classes` and add to it, with no JVMTI string and no lock.
class per_type_collector final : collector {
 public:
  // One entry per key, in ascending key order.
  using entries = std::vector<std::pair<std::string, std::int64_t>>;

  // The bytes and the number of objects of one class at one moment.
  struct totals {
    std::int64_t bytes = 0;
    std::int64_t objects = 0;
  };
  using counted_entries = std::vector<std::pair<std::string, totals>>;

  // The counts under one signature. Atomic, so that a sample of a cached class adds without the
  // lock; an entry, once made, stays at its address for the collector's life.
  struct type_counts {
    std::atomic<std::int64_t> bytes{0};
    std::atomic<std::int64_t> objects{0};
  };

  per_type_collector() = default;

  void sampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jclass klass,
                          jlong size) override;

  // A copy of the map taken under `mutex`. The export works on the copy and makes its JNI calls
  // only after the lock is released: those calls allocate Java objects, whose samples arrive on
  // the exporting thread itself and take `mutex` (not recursive) in sampledObjectAlloc.
  // Throws std::bad_alloc when native memory runs out.
  entries getAllocations() const;

  // As getAllocations, with the number of objects beside the bytes. A class's two counts are read
  // one after the other, so while samples arrive they need not be of one moment.
  counted_entries getCounts() const;

 private:
  // Adds `size` under the signature `key`, making its entry if needed; the entry's counts, or null
  // when native memory ran out for a new entry (the sample is then lost).
  type_counts* add(std::string_view key, jlong size) noexcept;

  mutable std::mutex mutex;  // guards the structure of `allocations`; the counts are atomics
  // std::less<> lets a sample look its key up as the JVMTI chars; the order is the standard string
  // order all the same. Entries are only added. Signed: past 2^63 - 1 bytes a value wraps.
  std::map<std::string, type_counts, std::less<>> allocations;
  class_cache<type_counts> classes;
};
