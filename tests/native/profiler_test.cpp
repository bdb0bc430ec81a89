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

TEST_F(ProfilerTest, RetiringWaitsForADispatchStillInsideTheCollector) {
  gate held;
  std::atomic<int> destroyed{0};
  auto* collected = new recording_collector([&] { held.arriveAndWait(); });
  collected->count_destruction_in(&destroyed);
  installCollector(collected->handle());
  enableProfiler();

  std::thread sampler([] { dispatch(7); });
  held.waitForArrival();
  std::atomic<bool> retired{false};
  std::thread cleaner([&] {
    deleteCollectorHandle<recording_collector>(collected->handle());
    retired = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(retired) << "freed while a dispatch was still inside the collector";
  EXPECT_EQ(destroyed, 0);
  held.open();
  cleaner.join();
  sampler.join();
  EXPECT_TRUE(retired);
  EXPECT_EQ(destroyed, 1);
}

// Java code run by a filter (an overridden Thread.getId()) may free anything, the filter that
// runs it included. The free is deferred: the object is uninstalled at once, and deleted exactly
// once, by the same thread, after its dispatch has left.
TEST_F(ProfilerTest, AFreeFromInsideADispatchRunsOnceAfterTheDispatchOnTheSameThread) {
  // Notes where and how often it is destroyed.
  class noting_collector final : collector {
   public:
    noting_collector(std::atomic<int>& destroyed, std::thread::id& on) : destroyed_(destroyed), on_(on) {}
    ~noting_collector() override {
      on_ = std::this_thread::get_id();
      ++destroyed_;
    }
    void sampledObjectAlloc(jvmtiEnv*, JNIEnv*, jthread, jobject, jclass, jlong) override {}
    jlong handle() { return toHandle(this); }

   private:
    std::atomic<int>& destroyed_;
    std::thread::id& on_;
  };
  std::atomic<int> destroyed{0};
  std::thread::id destroyed_on;
  auto* other = new noting_collector(destroyed, destroyed_on);
  recording_collector collected;
  verdict_filter* self = nullptr;
  bool uninstalled_but_alive = false;
  self = new verdict_filter(true, [&] {
    deleteCollectorHandle<noting_collector>(other->handle());
    deleteFilterHandle<verdict_filter>(self->handle());
    // Both are unreachable for new dispatches, and neither is freed: this dispatch is in them.
    uninstalled_but_alive = destroyed == 0 && getGlobalProfiler()->getFilter() == nullptr;
  });
  installCollector(collected.handle());
  installFilter(self->handle());
  enableProfiler();
  std::thread::id sampler_id;
  std::thread sampler([&] {
    sampler_id = std::this_thread::get_id();
    dispatch(3);
  });
  sampler.join();
  EXPECT_TRUE(uninstalled_but_alive);
  EXPECT_EQ(destroyed, 1) << "the deferred free did not run, or ran twice";
  EXPECT_EQ(destroyed_on, sampler_id);
  EXPECT_EQ(collected.samples(), 1) << "the filter's verdict was lost";
  dispatch(5);
  EXPECT_EQ(collected.samples(), 2);
  EXPECT_EQ(destroyed, 1);
  installCollector(0);
}

// A dispatch that freed something from inside stays in flight afterwards; a later wait by
// another thread must still cover it (it is not excluded as "the waiter's own").
TEST_F(ProfilerTest, AWaitAfterAnInsideFreeStillWaitsForThatDispatch) {
  gate freed_inside;
  std::atomic<bool> left_filter{false};
  auto* unrelated = new recording_collector();
  auto* installed = new verdict_filter(true, [&] {
    deleteCollectorHandle<recording_collector>(unrelated->handle());
    freed_inside.arriveAndWait();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left_filter = true;
  });
  recording_collector collected;
  installCollector(collected.handle());
  installFilter(installed->handle());
  enableProfiler();

  std::thread sampler([] { dispatch(3); });
  freed_inside.waitForArrival();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    deleteFilterHandle<verdict_filter>(installed->handle());
    EXPECT_TRUE(left_filter) << "the filter was freed while another thread's dispatch was inside it";
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed) << "the close returned while another thread was still inside the filter";
  freed_inside.open();
  closer.join();
  sampler.join();
  EXPECT_EQ(collected.samples(), 1);
  installCollector(0);
}

// With a dispatch that never leaves, the bounded wait (the one at VM death) gives up and says so;
// from then on every free leaks rather than risk a dispatch still inside. A grace period of its
// own, so that the global one stays usable for the other tests.
TEST(GracePeriodTest, ABoundedWaitGivesUpOnADispatchThatNeverLeavesAndLaterFreesLeak) {
  grace_period grace;
  gate release;
  std::thread stuck([&] {
    unsigned epoch;
    {
      std::lock_guard<std::mutex> lock(profiler_mutex);
      epoch = grace.enter();
    }
    release.arriveAndWait();
    grace.leave(epoch);
  });
  release.waitForArrival();
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(grace.synchronize(std::chrono::milliseconds(100)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  static int freed = 0;
  int object = 0;
  grace.retire(&object, [](void*) { ++freed; });
  EXPECT_EQ(freed, 0) << "freed although an older dispatch may still be running";
  release.open();
  stuck.join();
  EXPECT_FALSE(grace.synchronize(std::chrono::milliseconds(10)));
}

// Two threads that each free something from inside their dispatch while the other waits in a
// cleanup: neither waits for its own dispatch, so both finish.
TEST_F(ProfilerTest, FreesFromInsideTwoDispatchesWaitingOnEachOtherDoNotDeadlock) {
  gate both_inside;
  std::atomic<int> inside{0};
  std::atomic<int> destroyed{0};
  recording_collector collected([&] {
    if (++inside == 2) both_inside.open();
    both_inside.arriveAndWait();
    auto* mine = new recording_collector();
    mine->count_destruction_in(&destroyed);
    deleteCollectorHandle<recording_collector>(mine->handle());
  });
  installCollector(collected.handle());
  enableProfiler();
  std::thread first([] { dispatch(1); });
  std::thread second([] { dispatch(2); });
  first.join();
  second.join();
  EXPECT_EQ(destroyed, 2);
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
