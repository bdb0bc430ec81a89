/*
 * Drives the fan-out collector through its JNI entry points and checks which member receives which
 * sample. Thin wrappers pass in one shared fake JNI environment; jlong handles stand for native
 * objects, and 0 stands for none. A test derives one fan-out from another, installs one in the
 * global profiler, enables it and sends samples with dispatch(). Each derived fan-out is an object
 * of its own and needs its own cleanup. The last two tests replace and clean up fan-outs while
 * other threads dispatch into them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "../../collectors/fan_out_collector.h"
#include "fake_jvm.h"
#include "test_support.h"

extern "C" {
// C linkage leaves parameter types out of the symbol name, so the linker does not notice when one
// of these declarations disagrees with its definition.
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_with(JNIEnv*, jclass, jlong, jlong, jlong);
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_without(JNIEnv*, jclass, jlong, jlong);
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_hiding(JNIEnv*, jclass, jlong, jobject, jlong);
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_unhiding(JNIEnv*, jclass, jlong, jobject);
JNIEXPORT void JNICALL Java_orvelle_quillhaven_NativeFanOutCollector_cleanup(JNIEnv*, jclass, jlong);
}

namespace {

// One JNI environment for every call: the fake one counts the global references to hidden threads.
fake_jni& jni() {
  // Shared by all tests until the program ends, so a test on reference counts compares with a
  // count taken at its own start.
  static fake_jni env;
  return env;
}

// A base of 0 starts a fan-out with this collector as its sole member; a filter of 0 lets the
// member take each sample.
jlong with(jlong base, jlong collector_handle, jlong filter_handle = 0) {
  return Java_orvelle_quillhaven_NativeFanOutCollector_with(jni().env(), nullptr, base, collector_handle, filter_handle);
}
jlong without(jlong base, jlong collector_handle) {
  return Java_orvelle_quillhaven_NativeFanOutCollector_without(jni().env(), nullptr, base, collector_handle);
}
// With a probe of 0 the thread's samples are dropped; otherwise they go to the probe in place of
// the members.
jlong hiding(jlong base, jthread thread, jlong probe = 0) {
  return Java_orvelle_quillhaven_NativeFanOutCollector_hiding(jni().env(), nullptr, base, thread, probe);
}
jlong unhiding(jlong base, jthread thread) {
  return Java_orvelle_quillhaven_NativeFanOutCollector_unhiding(jni().env(), nullptr, base, thread);
}
void cleanup(jlong fan_out) { Java_orvelle_quillhaven_NativeFanOutCollector_cleanup(jni().env(), nullptr, fan_out); }

// Dispatches one sample of `thread` the way the event handler does.
void dispatch(jlong size, jthread thread = nullptr) {
  // The pin lasts to the end of the function and so covers the whole call into the collector,
  // which is what cleanup() of a replaced fan-out waits for. A null profiler drops the sample.
  dispatch_pin pin;
  if (const profiler* p = pin.get(); p != nullptr) p->sampledObjectAlloc(nullptr, jni().env(), thread, nullptr, nullptr, size);
}

// Gives the members' addresses in order, so that tests compare identity and order, not contents.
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
  // With no collector installed the 7 bytes go nowhere, and the sum stays at 3 + 5 = 8.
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
  // Handles are turned into collector pointers because that is the type of a member's sink.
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

TEST_F(FanOutTest, AHiddenThreadReachesNoMemberAndItsProbeCountsItsSamples) {
  const jthread library_thread = fake_ref<jthread>(1), other_thread = fake_ref<jthread>(2);
  recording_collector member, probe;
  verdict_filter accepting(true);
  const long refs_before = jni().live_global_refs();
  jlong plain = with(0, member.handle(), accepting.handle());
  jlong hidden = hiding(plain, library_thread);
  // The base already hides this thread, so the entry gains a probe and the count of hidden threads
  // stays at 1.
  jlong probed = hiding(hidden, library_thread, probe.handle());  // replaces the entry
  EXPECT_EQ(fromHandle<fan_out_collector>(probed)->hiddenThreads(), 1u);
  installCollector(hidden);
  enableProfiler();

  dispatch(11, library_thread);
  dispatch(5, other_thread);
  installCollector(probed);
  dispatch(13, library_thread);
  // The 11 bytes met no probe and were lost, 5 went to the member, 13 to the probe. After this
  // step the thread is visible again and its 2 bytes bring the member to 5 + 2 = 7, with its
  // filter asked twice.
  jlong visible = unhiding(probed, library_thread);
  installCollector(visible);
  dispatch(2, library_thread);

  EXPECT_EQ(member.bytes(), 7);
  EXPECT_EQ(accepting.asked(), 2) << "a hidden thread's samples do not even reach the member filters";
  EXPECT_EQ(probe.bytes(), 13);
  EXPECT_EQ(hiding(0, library_thread), 0);
  for (jlong f : {plain, hidden, probed, visible}) cleanup(f);
  EXPECT_EQ(jni().live_global_refs(), refs_before) << "every fan-out deletes the references it made";
}

TEST_F(FanOutTest, HiddenThreadsCarryOverToEveryDerivedFanOut) {
  const jthread hidden_thread = fake_ref<jthread>(3);
  recording_collector a, b;
  jlong plain_a = with(0, a.handle());
  jlong just_a = hiding(plain_a, hidden_thread);
  jlong ab = with(just_a, b.handle());
  jlong just_b = without(ab, a.handle());
  // Adding a member and removing one both have to copy the hidden entry, so each of the two is
  // checked.
  for (jlong f : {ab, just_b}) EXPECT_EQ(fromHandle<fan_out_collector>(f)->hiddenThreads(), 1u);
  installCollector(just_b);
  enableProfiler();
  dispatch(4, hidden_thread);
  dispatch(8, fake_ref<jthread>(4));
  EXPECT_EQ(b.bytes(), 8);
  for (jlong f : {plain_a, just_a, ab, just_b}) cleanup(f);
}

TEST_F(FanOutTest, AHiddenThreadIsSeenByASessionInstalledDirectly) {
  // Hiding is the fan-out's job: a lone session installed directly pays nothing for it.
  recording_collector direct;
  installCollector(direct.handle());
  enableProfiler();
  dispatch(9, fake_ref<jthread>(1));
  EXPECT_EQ(direct.bytes(), 9);
  // The collector is a local that dies before TearDown runs, so it is taken out of the profiler
  // first.
  installCollector(0);
}

TEST_F(FanOutTest, AReplacedFanOutStaysValidUntilTheDispatchInsideAMemberFilterHasLeft) {
  gate held;
  recording_collector first, second;
  // Makes the first filter call alone wait at the gate: exchange returns the old value, false just
  // once.
  std::atomic<bool> once{false};
  // Java code run by a filter (Thread.getId()) can take any time, while sessions change.
  verdict_filter slow(true, [&] {
    if (!once.exchange(true)) held.arriveAndWait();
  });
  // The slow filter belongs to the first member, so the held sample has not yet reached the second
  // one.
  jlong first_only = with(0, first.handle(), slow.handle());
  jlong old_fan_out = with(first_only, second.handle());
  cleanup(first_only);
  installCollector(old_fan_out);
  enableProfiler();

  std::thread sampler([] { dispatch(7); });
  // Without this wait the replacement could happen before the sampler has entered the old fan-out,
  // and nothing would be tested.
  held.waitForArrival();
  jlong next = without(old_fan_out, first.handle());
  installCollector(next);
  std::atomic<bool> freed{false};
  // Cleanup has to block until the gate opens, and this test's own thread opens it, so cleanup
  // runs on another thread.
  std::thread cleaner([&] {
    cleanup(old_fan_out);
    freed = true;
  });
  // Gives a cleanup that does not wait the time to show itself. A slow machine cannot make the
  // check below fail wrongly.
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
  // Owns a member and its optional filter on the heap, so their handles stay valid when the vector
  // moves its elements.
  struct session {
    std::unique_ptr<recording_collector> sink = std::make_unique<recording_collector>();
    std::unique_ptr<verdict_filter> only;
  };
  std::vector<session> active;
  jlong installed = 0;
  for (int round = 0; round < 3000; ++round) {
    jlong next;
    // Keeps between two and six sessions once started: below two it adds, at six it ends one, and
    // in between it ends one in every third round. One member is left after each removal, so
    // without() never returns 0 here.
    if (active.size() < 2 || (active.size() < 6 && round % 3 != 0)) {
      session added;
      // Odd rounds add no filter; round 4 adds one that accepts, round 6 one that rejects.
      if (round % 2 == 0) added.only = std::make_unique<verdict_filter>(round % 4 == 0);
      next = with(installed, added.sink->handle(), added.only ? added.only->handle() : 0);
      active.push_back(std::move(added));
      // The new fan-out goes in before the old one is cleaned up; the other way round there would
      // be a gap with no collector installed.
      installCollector(next);
      cleanup(installed);
    } else {
      // Round 3 ends index 0 of three sessions, round 6 index 2 of four.
      const std::size_t ending = static_cast<std::size_t>(round) % active.size();  // any order
      next = without(installed, active[ending].sink->handle());
      installCollector(next);
      cleanup(installed);  // after this no dispatch can reach the ended member
      // Frees the member and its filter, so it has to come after the cleanup above.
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
