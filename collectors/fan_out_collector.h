#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <vector>

#include "../core/collector.h"
#include "../core/filter.h"

// The collector installed while more than one session is active: hands each sample to every
// member whose own filter accepts it. Neither the member collectors nor their filters are owned:
// Java owns them through native handles, and frees one only after every fan-out that lists it has
// been retired (uninstalled and waited out), as for any installed collector.
//
// A fan-out never changes once built. A change of the active sessions builds a new fan-out
// (with(), without(), hiding(), unhiding()), installs it in place of the old one, and frees the
// old one through the same retire-and-wait path as every collector, so a dispatch that is still
// inside it, possibly in a member filter's Java code, keeps a valid list and valid members.
//
// Threads that run the library's own Java code (starting or ending a nested session, building a
// collector for it) are hidden: the fan-out gives their samples to no member, so that the
// library's bookkeeping never shows in the sessions around it. A hidden thread is a Java thread
// (a virtual thread too, whichever carrier it runs on), held by a global reference. A single
// session is installed directly in the profiler, without a fan-out, and pays nothing for this.
class fan_out_collector final : collector {
 public:
  struct member {
    collector* sink;         // never null
    filter* only = nullptr;  // null: every sample
  };

  ~fan_out_collector() override;

  // New fan-outs derived from `base`, which stays as it was; null `base`: no members and no hidden
  // threads. Each needs the calling thread's JNI environment for the global references of the
  // hidden threads. Throws std::bad_alloc when native memory runs out.
  // `base` and then `added`.
  static fan_out_collector* with(JNIEnv* jni, const fan_out_collector* base, member added);
  // `base` without the members whose collector is `removed`; null when no member would remain.
  static fan_out_collector* without(JNIEnv* jni, const fan_out_collector& base, const collector* removed);
  // `base` with `thread` hidden. A hidden thread's samples go to `probe` when it is not null (a
  // check that the JVM reports them at all), and to no member. Replaces an earlier entry of
  // `thread`.
  static fan_out_collector* hiding(JNIEnv* jni, const fan_out_collector& base, jobject thread, collector* probe);
  // `base` with `thread` no longer hidden.
  static fan_out_collector* unhiding(JNIEnv* jni, const fan_out_collector& base, jobject thread);

  void sampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jclass klass,
                          jlong size) override;

  const std::vector<member>& members() const { return members_; }
  std::size_t hiddenThreads() const { return hidden_.size(); }

 private:
  struct hidden_thread {
    jobject thread;  // a global reference, owned
    collector* probe;
  };

  // Takes over the global references in `hidden`.
  fan_out_collector(std::vector<member> members, std::vector<hidden_thread> hidden, JavaVM* vm);
  // A new fan-out that takes over the references in `hidden`, which go back if it cannot be made.
  static fan_out_collector* make(JNIEnv* jni, std::vector<member>&& members, std::vector<hidden_thread>&& hidden,
                                 JavaVM* vm);
  // New global references to the hidden threads of `base` except `except` (null: none), with
  // room reserved for one more entry.
  static std::vector<hidden_thread> copyHidden(JNIEnv* jni, const fan_out_collector* base, jobject except);
  static void deleteRefs(JNIEnv* jni, const std::vector<hidden_thread>& hidden);
  static JavaVM* vmOf(JNIEnv* jni, const fan_out_collector* base);
  // Whether the sample's thread is hidden; hands the sample to its probe if it has one.
  bool isHidden(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jclass klass, jlong size) const;

  // A fan-out is built on one thread and derived from, or freed, on another, handed over through
  // a Java lock. That lock orders them, but outside this library's view (ThreadSanitizer does not
  // see it); the release at the end of construction and the acquire before every later read
  // state the order here. Dispatches reach a fan-out through the profiler's atomic slot instead.
  void acquire() const { published_.load(std::memory_order_acquire); }

  const std::vector<member> members_;
  const std::vector<hidden_thread> hidden_;
  JavaVM* const vm_;  // for the destructor, which may run on any thread; null without hidden threads
  std::atomic<bool> published_{false};
};
