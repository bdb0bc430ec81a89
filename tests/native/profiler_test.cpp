#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <vector>

#include "../../core/grace_period.h"
#include "test_support.h"

namespace {

// Dispatches one sample the way the event handler does.
void dispatch(jlong size) {
  dispatch_pin pin;
  if (const profiler* p = pin.get(); p != nullptr) p->sampledObjectAlloc(nullptr, nullptr, nullptr, nullptr, nullptr, size);
}

class ProfilerTest : public ::testing::Test {
 protected:
  void SetUp() override { setGlobalProfiler(new profiler(nullptr)); }
  void TearDown() override { releaseGlobalProfiler(); }
};

TEST_F(ProfilerTest, EnableNeedsACollector) {
  EXPECT_EQ(enableProfiler(), JVMTI_ERROR_INVALID_OBJECT);
  EXPECT_FALSE(profilerEnabled());

  recording_collector collected;
  installCollector(collected.handle());
  EXPECT_EQ(enableProfiler(), JVMTI_ERROR_NONE);
  EXPECT_EQ(enableProfiler(), JVMTI_ERROR_NONE);
  EXPECT_TRUE(profilerEnabled());
  EXPECT_EQ(disableProfiler(), JVMTI_ERROR_NONE);
  EXPECT_EQ(disableProfiler(), JVMTI_ERROR_NONE);
  EXPECT_FALSE(profilerEnabled());
  installCollector(0);
}

TEST_F(ProfilerTest, SampleRateIsStoredAndChangesNothing) {
  for (jint rate : {0, -1, 1, 512 * 1024, 2147483647}) {
    EXPECT_EQ(Java_orvelle_quillhaven_NativeProfiler_setSampleRate(nullptr, nullptr, rate), JVMTI_ERROR_NONE);
  }
  recording_collector collected;
  installCollector(collected.handle());
  enableProfiler();
  dispatch(5);
  EXPECT_EQ(collected.samples(), 1);
  installCollector(0);
}

TEST_F(ProfilerTest, UninstallingTheCollectorWhileEnabledKeepsTheProfilerEnabled) {
  recording_collector collected;
  installCollector(collected.handle());
  ASSERT_EQ(enableProfiler(), JVMTI_ERROR_NONE);
  installCollector(0);
  EXPECT_TRUE(profilerEnabled());
  dispatch(5);
  EXPECT_EQ(collected.samples(), 0);
  EXPECT_EQ(enableProfiler(), JVMTI_ERROR_INVALID_OBJECT);
  EXPECT_TRUE(profilerEnabled());
}

TEST_F(ProfilerTest, FilterRunsWithoutCollectorAndItsVerdictDecides) {
  recording_collector collected;
  verdict_filter rejecting(false);
  verdict_filter accepting(true);
  installCollector(collected.handle());
  enableProfiler();

  installFilter(rejecting.handle());
  installCollector(0);
  dispatch(1);  // filter, no collector
  installCollector(collected.handle());
  dispatch(2);  // rejected
  installFilter(accepting.handle());
  dispatch(4);  // accepted
  installFilter(0);
  dispatch(8);  // no filter

  EXPECT_EQ(rejecting.asked(), 2);
  EXPECT_EQ(accepting.asked(), 1);
  EXPECT_EQ(collected.bytes(), 12);
  installCollector(0);
}

TEST_F(ProfilerTest, AReplacedCollectorKeepsItsCountsAndGetsNothingMore) {
  recording_collector first, second;
  installCollector(first.handle());
  enableProfiler();
  dispatch(3);
  installCollector(second.handle());
  dispatch(5);
  EXPECT_EQ(first.bytes(), 3);
  EXPECT_EQ(second.bytes(), 5);
  installCollector(0);
}

TEST(ProfilerWithoutAgentTest, NativesTouchNothingAndAnswerNotAvailable) {
  ASSERT_EQ(getGlobalProfiler(), nullptr);
  installCollector(0x1234);
  installFilter(0x1234);
  EXPECT_EQ(enableProfiler(), JVMTI_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(disableProfiler(), JVMTI_ERROR_NOT_AVAILABLE);
  EXPECT_FALSE(profilerEnabled());
  EXPECT_EQ(Java_orvelle_quillhaven_NativeProfiler_setSampleRate(nullptr, nullptr, 1), JVMTI_ERROR_NOT_AVAILABLE);
  dispatch(1);
}

TEST_F(ProfilerTest, TotalsCollectorCountsAndCleanupUninstallsIt) {
  jlong totals = Java_orvelle_quillhaven_NativeTotalsCollector_init(nullptr, nullptr);
  ASSERT_NE(totals, 0);
  EXPECT_EQ(Java_orvelle_quillhaven_NativeTotalsCollector_get(nullptr, nullptr, totals), 0);
  installCollector(totals);
  enableProfiler();
  dispatch(100);
  dispatch(20);
  EXPECT_EQ(Java_orvelle_quillhaven_NativeTotalsCollector_get(nullptr, nullptr, totals), 120);

  Java_orvelle_quillhaven_NativeTotalsCollector_cleanup(nullptr, nullptr, totals);
  EXPECT_EQ(getGlobalProfiler()->getCollector(), nullptr);
  EXPECT_TRUE(profilerEnabled());
  dispatch(1);  // would reach freed memory had cleanup left it installed
  Java_orvelle_quillhaven_NativeTotalsCollector_cleanup(nullptr, nullptr, 0);
}

TEST_F(ProfilerTest, TotalsWrapsPastTheLargestLong) {
  jlong totals = Java_orvelle_quillhaven_NativeTotalsCollector_init(nullptr, nullptr);
  installCollector(totals);
  enableProfiler();
  dispatch(9223372036854775807LL);
  dispatch(1);
  EXPECT_EQ(Java_orvelle_quillhaven_NativeTotalsCollector_get(nullptr, nullptr, totals), -9223372036854775807LL - 1);
  Java_orvelle_quillhaven_NativeTotalsCollector_cleanup(nullptr, nullptr, totals);
}

// A gate that holds a dispatch inside the collector until the test opens it.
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

TEST_F(ProfilerTest, RetiringWaitsForADispatchStillInsideTheCollector) {
  gate held;
  recording_collector collected([&] { held.arriveAndWait(); });
  installCollector(collected.handle());
  enableProfiler();

  std::thread sampler([] { dispatch(7); });
  held.waitForArrival();
  std::atomic<bool> retired{false};
  std::thread cleaner([&] {
    retireCollector(fromHandle<collector>(collected.handle()));
    retired = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(retired) << "retired while a dispatch was still inside the collector";
  held.open();
  cleaner.join();
  sampler.join();
  EXPECT_TRUE(retired);
  EXPECT_EQ(collected.samples(), 1);
}

TEST_F(ProfilerTest, ADispatchThatRetiresFromInsideDoesNotWaitForItself) {
  recording_collector collected;
  verdict_filter other(true);
  // The filter calls a cleanup from inside its own dispatch, as Java code run by a filter could.
  verdict_filter retiring(true, [&] { retireFilter(fromHandle<filter>(other.handle())); });
  installCollector(collected.handle());
  installFilter(retiring.handle());
  enableProfiler();
  dispatch(3);
  EXPECT_EQ(collected.samples(), 1);
  installFilter(0);
  installCollector(0);
}

TEST_F(ProfilerTest, ReleaseWaitsForDispatchesInFlight) {
  gate held;
  recording_collector collected([&] { held.arriveAndWait(); });
  installCollector(collected.handle());
  enableProfiler();
  std::thread sampler([] { dispatch(7); });
  held.waitForArrival();
  std::atomic<bool> released{false};
  std::thread releaser([&] {
    releaseGlobalProfiler();
    released = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(released);
  held.open();
  releaser.join();
  sampler.join();
  EXPECT_TRUE(released);
}

// Many threads dispatch without pause while another installs, replaces and frees collectors and
// filters; a dispatch into a freed object aborts (and ASan/TSan report it). The grace period must
// also not starve while the samplers never stop.
TEST_F(ProfilerTest, ChurnOfInstallAndCleanupUnderConstantDispatch) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> samplers;
  for (int i = 0; i < 8; ++i) {
    samplers.emplace_back([&] {
      while (!stop) dispatch(16);
    });
  }
  for (int round = 0; round < 2000; ++round) {
    auto* collected = new recording_collector();
    auto* accepting = new verdict_filter(round % 2 == 0);
    installCollector(collected->handle());
    installFilter(accepting->handle());
    enableProfiler();
    if (round % 3 == 0) disableProfiler();
    deleteFilterHandle<verdict_filter>(accepting->handle());
    deleteCollectorHandle<recording_collector>(collected->handle());
  }
  stop = true;
  for (auto& t : samplers) t.join();
  EXPECT_EQ(getGlobalProfiler()->getCollector(), nullptr);
}

}  // namespace
