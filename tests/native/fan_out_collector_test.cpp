#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../../collectors/fan_out_collector.h"
#include "test_support.h"

extern "C" {
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_with(JNIEnv*, jclass, jlong, jlong, jlong);
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_without(JNIEnv*, jclass, jlong, jlong);
JNIEXPORT void JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_cleanup(JNIEnv*, jclass, jlong);
JNIEXPORT jint JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_hideCurrentThread(JNIEnv*, jclass);
JNIEXPORT jint JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_unhideCurrentThread(JNIEnv*, jclass);
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_hiddenBytes(JNIEnv*, jclass);
}

namespace {

jlong with(jlong base, jlong collector_handle, jlong filter_handle = 0) {
  return Java_orvelle_quillhaven_NativeFanOutCollector_with(nullptr, nullptr, base, collector_handle, filter_handle);
}
jlong without(jlong base, jlong collector_handle) {
  return Java_orvelle_quillhaven_NativeFanOutCollector_without(nullptr, nullptr, base, collector_handle);
}
void cleanup(jlong fan_out) { Java_orvelle_quillhaven_NativeFanOutCollector_cleanup(nullptr, nullptr, fan_out); }
jint hide() { return Java_orvelle_quillhaven_NativeFanOutCollector_hideCurrentThread(nullptr, nullptr); }
jint unhide() { return Java_orvelle_quillhaven_NativeFanOutCollector_unhideCurrentThread(nullptr, nullptr); }
jlong hiddenBytes() { return Java_orvelle_quillhaven_NativeFanOutCollector_hiddenBytes(nullptr, nullptr); }

// Dispatches one sample the way the event handler does.
void dispatch(jlong size) {
  dispatch_pin pin;
  if (const profiler* p = pin.get(); p != nullptr) p->sampledObjectAlloc(nullptr, nullptr, nullptr, nullptr, nullptr, size);
}

std::vector<const collector*> sinksOf(jlong fan_out) {
  std::vector<const collector*> sinks;
  for (const auto& m : fromHandle<fan_out_collector>(fan_out)->members()) sinks.push_back(m.sink);
  return sinks;
}

class FanOutTest : public ::testing::Test {
 protected:
  void SetUp() override { setGlobalProfiler(new profiler(nullptr)); }
  void TearDown() override { releaseGlobalProfiler(); }
};

TEST_F(FanOutTest, EachMemberGetsTheSamplesThatItsOwnFilterAccepts) {
  recording_collector everything, rejected, accepted;
  verdict_filter rejecting(false), accepting(true);
  jlong one = with(0, everything.handle());
  jlong two = with(one, rejected.handle(), rejecting.handle());
  jlong three = with(two, accepted.handle(), accepting.handle());
  installCollector(three);
  ASSERT_EQ(enableProfiler(), JVMTI_ERROR_NONE);
  dispatch(3);
  dispatch(5);

  EXPECT_EQ(everything.bytes(), 8);
  EXPECT_EQ(rejected.samples(), 0);
  EXPECT_EQ(accepted.bytes(), 8);
  // Each filter decides for its own member only, once per sample.
  EXPECT_EQ(rejecting.asked(), 2);
  EXPECT_EQ(accepting.asked(), 2);

  // Cleanup of the installed fan-out uninstalls it; its members are left alone.
  cleanup(three);
  EXPECT_EQ(getGlobalProfiler()->getCollector(), nullptr);
  dispatch(7);
  EXPECT_EQ(everything.bytes(), 8);
  cleanup(two);
  cleanup(one);
}

TEST_F(FanOutTest, WithAndWithoutBuildNewFanOutsAndLeaveTheirBaseAsItWas) {
  recording_collector a, b, c;
  jlong just_a = with(0, a.handle());
  jlong ab = with(just_a, b.handle());
  jlong abc = with(ab, c.handle());
  jlong ac = without(abc, b.handle());
  const collector* sa = fromHandle<collector>(a.handle());
  const collector* sb = fromHandle<collector>(b.handle());
  const collector* sc = fromHandle<collector>(c.handle());
  EXPECT_EQ(sinksOf(just_a), (std::vector<const collector*>{sa}));
  EXPECT_EQ(sinksOf(abc), (std::vector<const collector*>{sa, sb, sc}));
  EXPECT_EQ(sinksOf(ac), (std::vector<const collector*>{sa, sc}));
  jlong just_c = without(ac, a.handle());
  EXPECT_EQ(sinksOf(just_c), (std::vector<const collector*>{sc}));
  EXPECT_EQ(without(just_c, c.handle()), 0) << "no member left: no fan-out";
  EXPECT_EQ(without(0, a.handle()), 0);
  EXPECT_EQ(with(abc, 0), 0) << "no collector: nothing built";
  for (jlong f : {just_a, ab, abc, ac, just_c}) cleanup(f);
}

TEST_F(FanOutTest, AHiddenThreadReachesNoMemberAndItsBytesAreCountedApart) {
  recording_collector member;
  verdict_filter accepting(true);
  jlong fan_out = with(0, member.handle(), accepting.handle());
  installCollector(fan_out);
  enableProfiler();

  const jlong before = hiddenBytes();
  EXPECT_EQ(hide(), 1);
  EXPECT_EQ(hide(), 2);
  dispatch(11);
  std::thread other([] { dispatch(5); });  // another thread is not hidden
  other.join();
  EXPECT_EQ(unhide(), 1);
  dispatch(13);
  EXPECT_EQ(unhide(), 0);
  EXPECT_EQ(unhide(), -1) << "more unhides than hides are reported and change nothing";
  dispatch(2);

  EXPECT_EQ(member.bytes(), 7);
  EXPECT_EQ(accepting.asked(), 2) << "a hidden thread's samples do not even reach the member filters";
  EXPECT_EQ(hiddenBytes() - before, 24);
  cleanup(fan_out);
}

TEST_F(FanOutTest, AHiddenThreadIsSeenByASessionInstalledDirectly) {
  recording_collector direct;
  installCollector(direct.handle());
  enableProfiler();
  hide();
  dispatch(9);  // hiding is the fan-out's job; the lone session pays nothing for it
  unhide();
  EXPECT_EQ(direct.bytes(), 9);
  installCollector(0);
}

// Holds a dispatch inside a member filter until the test opens it.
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

TEST_F(FanOutTest, AReplacedFanOutStaysValidUntilTheDispatchInsideAMemberFilterHasLeft) {
  gate held;
  recording_collector first, second;
  std::atomic<bool> once{false};
  // Java code run by a filter (Thread.getId()) can take any time, while sessions change.
  verdict_filter slow(true, [&] {
    if (!once.exchange(true)) held.arriveAndWait();
  });
  jlong old_fan_out = with(with(0, first.handle(), slow.handle()), second.handle());
  installCollector(old_fan_out);
  enableProfiler();

  std::thread sampler([] { dispatch(7); });
  held.waitForArrival();
  jlong next = without(old_fan_out, first.handle());
  installCollector(next);
  std::atomic<bool> freed{false};
  std::thread cleaner([&] {
    cleanup(old_fan_out);
    freed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(freed) << "freed while a dispatch was still inside it";
  held.open();
  cleaner.join();
  sampler.join();
  // The held sample finishes in the fan-out it started in: both of its members.
  EXPECT_EQ(first.bytes(), 7);
  EXPECT_EQ(second.bytes(), 7);
  dispatch(1);
  EXPECT_EQ(first.bytes(), 7);
  EXPECT_EQ(second.bytes(), 8);
  cleanup(next);
}

// Many threads dispatch without pause while sessions start and end in every order, as
// ProfilingSession does it: a new fan-out replaces the old one, which is then retired; a member is
// freed only once no fan-out lists it. A dispatch into a freed fan-out or member aborts (and the
// sanitizers report it).
TEST_F(FanOutTest, ChurnOfFanOutsUnderConstantDispatch) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> samplers;
  for (int i = 0; i < 8; ++i) {
    samplers.emplace_back([&] {
      while (!stop) dispatch(16);
    });
  }
  enableProfiler();
  struct session {
    std::unique_ptr<recording_collector> sink = std::make_unique<recording_collector>();
    std::unique_ptr<verdict_filter> only;
  };
  std::vector<session> active;
  jlong installed = 0;
  for (int round = 0; round < 3000; ++round) {
    jlong next;
    if (active.size() < 2 || (active.size() < 6 && round % 3 != 0)) {
      session added;
      if (round % 2 == 0) added.only = std::make_unique<verdict_filter>(round % 4 == 0);
      next = with(installed, added.sink->handle(), added.only ? added.only->handle() : 0);
      active.push_back(std::move(added));
      installCollector(next);
      cleanup(installed);
    } else {
      const std::size_t ending = static_cast<std::size_t>(round) % active.size();  // any order
      next = without(installed, active[ending].sink->handle());
      installCollector(next);
      cleanup(installed);  // after this no dispatch can reach the ended member
      active.erase(active.begin() + static_cast<std::ptrdiff_t>(ending));
    }
    installed = next;
    EXPECT_EQ(enableProfiler(), JVMTI_ERROR_NONE) << "no collector installed in round " << round;
  }
  stop = true;
  for (auto& t : samplers) t.join();
  cleanup(installed);
  EXPECT_EQ(getGlobalProfiler()->getCollector(), nullptr);
}

}  // namespace
