#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <functional>

#include "../../core/collector.h"
#include "../../core/filter.h"
#include "../../core/native_handle.h"
#include "../../core/profiler.h"

// Natives under test, as the JVM would bind them.
extern "C" {
JNIEXPORT void JNICALL Java_orvelle_quillhaven_NativeProfiler_setCollector(JNIEnv*, jclass, jlong);
JNIEXPORT void JNICALL Java_orvelle_quillhaven_NativeProfiler_setFilter(JNIEnv*, jclass, jlong);
JNIEXPORT jint JNICALL Java_orvelle_quillhaven_NativeProfiler_enable(JNIEnv*, jclass);
JNIEXPORT jint JNICALL Java_orvelle_quillhaven_NativeProfiler_disable(JNIEnv*, jclass);
JNIEXPORT jboolean JNICALL Java_orvelle_quillhaven_NativeProfiler_isEnabled(JNIEnv*, jclass);
JNIEXPORT jint JNICALL Java_orvelle_quillhaven_NativeProfiler_setSampleRate(JNIEnv*, jclass, jint);
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeTotalsCollector_init(JNIEnv*, jclass);
JNIEXPORT void JNICALL Java_orvelle_quillhaven_NativeTotalsCollector_cleanup(JNIEnv*, jclass, jlong);
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeTotalsCollector_get(JNIEnv*, jclass, jlong);
}

// Thin names for the profiler natives (they ignore both JNI arguments).
inline void installCollector(jlong handle) { Java_orvelle_quillhaven_NativeProfiler_setCollector(nullptr, nullptr, handle); }
inline void installFilter(jlong handle) { Java_orvelle_quillhaven_NativeProfiler_setFilter(nullptr, nullptr, handle); }
inline jint enableProfiler() { return Java_orvelle_quillhaven_NativeProfiler_enable(nullptr, nullptr); }
inline jint disableProfiler() { return Java_orvelle_quillhaven_NativeProfiler_disable(nullptr, nullptr); }
inline bool profilerEnabled() { return Java_orvelle_quillhaven_NativeProfiler_isEnabled(nullptr, nullptr) == JNI_TRUE; }

// A collector that counts what reaches it and can run a hook inside each sample.
class recording_collector final : collector {
 public:
  explicit recording_collector(std::function<void()> during_sample = {}) : during_sample_(std::move(during_sample)) {}
  ~recording_collector() override {
    alive_ = 0;
    if (destroyed_ != nullptr) ++*destroyed_;
  }

  void sampledObjectAlloc(jvmtiEnv*, JNIEnv*, jthread, jobject, jclass, jlong size) override {
    // A dispatch into a freed collector would read a dead object here (and trip ASan).
    if (alive_ != kAlive) std::abort();
    if (during_sample_) during_sample_();
    ++samples_;
    bytes_ += size;
  }

  jlong handle() { return toHandle(this); }
  long samples() const { return samples_; }
  long bytes() const { return bytes_; }
  void count_destruction_in(std::atomic<int>* destroyed) { destroyed_ = destroyed; }

 private:
  static constexpr unsigned kAlive = 0xA11FEu;
  std::atomic<unsigned> alive_{kAlive};
  std::function<void()> during_sample_;
  std::atomic<long> samples_{0};
  std::atomic<long> bytes_{0};
  std::atomic<int>* destroyed_ = nullptr;
};

// A filter that answers a fixed verdict, counting the samples it was asked about.
class verdict_filter final : filter {
 public:
  explicit verdict_filter(bool verdict, std::function<void()> during_sample = {})
      : verdict_(verdict), during_sample_(std::move(during_sample)) {}

  bool sampledObjectAlloc(jvmtiEnv*, JNIEnv*, jthread, jobject, jclass, jlong) override {
    if (during_sample_) during_sample_();
    ++asked_;
    return verdict_;
  }

  jlong handle() { return toHandle(this); }
  long asked() const { return asked_; }

 private:
  bool verdict_;
  std::function<void()> during_sample_;
  std::atomic<long> asked_{0};
};

// Holds a dispatch (inside a collector or a filter) until the test opens it.
class gate {
 public:
  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void waitForArrival() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return arrived_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};
