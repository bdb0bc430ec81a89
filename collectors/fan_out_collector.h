#pragma once

#include <jvmti.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "../core/collector.h"
#include "../core/filter.h"

// The collector installed while more than one session is active: hands each sample to every
// member whose own filter accepts it. Neither the member collectors nor their filters are owned:
// Java owns them through native handles, and frees one only after every fan-out that lists it has
// been retired (uninstalled and waited out), as for any installed collector.
//
// The member list never changes once built. A change of the active sessions builds a new fan-out
// (with() / without()), installs it in place of this one, and frees this one through the same
// retire-and-wait path as every collector, so a dispatch that is still inside it, possibly in a
// member filter's Java code, keeps a valid list and valid members.
//
// A thread that runs the library's own Java code (starting or ending a nested session, building
// a collector for it) is hidden: while it is, the fan-out gives its samples to no member, so that
// the library's bookkeeping never shows in the measurements of the sessions around it. A single
// session is installed directly in the profiler, without a fan-out, and pays nothing for this.
class fan_out_collector final : collector {
 public:
  struct member {
    collector* sink;       // never null
    filter* only = nullptr;  // null: every sample
  };

  explicit fan_out_collector(std::vector<member> members);

  // A new fan-out: the members of `base` (none when null), then `added`.
  static fan_out_collector* with(const fan_out_collector* base, member added);
  // A new fan-out: the members of `base` except those whose collector is `removed`; null when no
  // member would remain.
  static fan_out_collector* without(const fan_out_collector& base, const collector* removed);

  void sampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jclass klass,
                          jlong size) override;

  const std::vector<member>& members() const { return members_; }

  // The calling thread's hiding depth, raised or lowered by one; the new depth is returned (-1
  // when it was 0 already and stays so). The thread is hidden while it is above 0.
  static int hideCurrentThread();
  static int unhideCurrentThread();
  // The bytes of the calling thread's samples that a fan-out kept from its members because the
  // thread was hidden, since the thread started. Lets a hidden thread check that the JVM reports
  // its allocations at all.
  static std::int64_t hiddenBytesOfCurrentThread();

 private:
  const std::vector<member> members_;
};
