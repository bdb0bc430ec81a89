/*
 * Drives the agent's entry points, and the JVMTI callbacks they register, against a fake JVM. One
 * table makes a start-up step fail per row and compares the message, the return value and the
 * absence of a profiler. The other tests follow a profiler from installation through enabling to
 * release or replacement, sending samples by calling the callback pointers the agent left in
 * fake_jvmti. The installed profiler is process-wide state, so the fixture releases it after each
 * test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "fake_jvm.h"
#include "test_support.h"

namespace {

class AgentTest : public ::testing::Test {
 protected:
  void TearDown() override { releaseGlobalProfiler(); }

  // Runs an entry point and returns what it wrote to standard error.
  template <typename Start>
  std::string stderrOf(Start start, jint* result) {
    // The entry point's result leaves through the pointer because the return value carries the
    // captured text.
    testing::internal::CaptureStderr();
    *result = start();
    return testing::internal::GetCapturedStderr();
  }

  fake_jvmti jvmti;
  fake_vm vm{jvmti};
};

struct failure_row {
  const char* step;
  // Sets the fault in the fakes before start-up; nothing resets it, so it holds for both entry
  // points.
  std::function<void(fake_vm&, fake_jvmti&)> fail;
  const char* message;
  // The SetEventCallbacks row expects the JVMTI error itself (103); the other rows expect -1.
  jint result;
};

// Found by argument-dependent lookup, so it must stay in the namespace of failure_row. Without it
// gtest would print the row as raw bytes.
void PrintTo(const failure_row& row, std::ostream* out) { *out << row.step; }

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from AgentTest.
class StartupFailureTest : public AgentTest, public ::testing::WithParamInterface<failure_row> {};

TEST_P(StartupFailureTest, PrintsOneMessageReturnsItsValueAndInstallsNoProfiler) {
  const failure_row& row = GetParam();
  row.fail(vm, jvmti);
  for (bool attach : {false, true}) {
    SCOPED_TRACE(attach ? "Agent_OnAttach" : "Agent_OnLoad");
    jint result = 0;
    // Valid options change no failure of the start-up steps.
    char options[] = "by=total";
    std::string err = stderrOf(
        [&] { return attach ? Agent_OnAttach(vm.vm(), options, nullptr) : Agent_OnLoad(vm.vm(), nullptr, nullptr); },
        &result);
    // The whole output is compared, so a second message from a later step would fail here too.
    EXPECT_EQ(err, row.message);
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(getGlobalProfiler(), nullptr);
  }
}

// 806420480 is 0x30110000, the version the successful start below requests, printed in decimal.
// GetEnvNull covers a GetEnv that hands out a null environment: it must end like an error code.
// The step names become test names, so they have to be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, StartupFailureTest,
    ::testing::Values(
        failure_row{"GetEnv", [](fake_vm& v, fake_jvmti&) { v.get_env_result = JNI_EVERSION; },
                    "Unable to get JVMTI interface for version 806420480\n", -1},
        failure_row{"GetEnvNull", [](fake_vm& v, fake_jvmti&) { v.get_env_gives_null = true; },
                    "Unable to get JVMTI interface for version 806420480\n", -1},
        failure_row{"AddCapabilities",
                    [](fake_vm&, fake_jvmti& j) { j.add_capabilities_result = JVMTI_ERROR_NOT_AVAILABLE; },
                    "Unable to add capabilities to JVMTI: 98\n", -1},
        failure_row{"SetEventCallbacks",
                    [](fake_vm&, fake_jvmti& j) { j.set_event_callbacks_result = JVMTI_ERROR_ILLEGAL_ARGUMENT; },
                    "Unable to set callbacks to JVMTI: 103\n", JVMTI_ERROR_ILLEGAL_ARGUMENT},
        failure_row{"SetEventNotificationMode",
                    [](fake_vm&, fake_jvmti& j) { j.set_event_notification_mode_result = JVMTI_ERROR_WRONG_PHASE; },
                    "Unable to enable sampled object allocation: 112\n", -1},
        failure_row{"SetHeapSamplingInterval",
                    [](fake_vm&, fake_jvmti& j) { j.set_heap_sampling_interval_result = JVMTI_ERROR_ILLEGAL_ARGUMENT; },
                    "Unable to set heap sampling interval: 103\n", -1}),
    [](const ::testing::TestParamInfo<failure_row>& info) { return std::string(info.param.step); });

TEST_F(AgentTest, StartupPreparesTheEnvironmentAndInstallsADisabledProfiler) {
  jint result = -7;
  EXPECT_EQ(stderrOf([&] { return Agent_OnLoad(vm.vm(), nullptr, nullptr); }, &result), "");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(vm.requested_version, 0x30110000);

  jvmtiCapabilities only_sampling{};
  only_sampling.can_generate_sampled_object_alloc_events = 1;
  // Comparing the whole struct catches any further capability bit, not just a missing one.
  EXPECT_EQ(std::memcmp(&jvmti.capabilities, &only_sampling, sizeof(only_sampling)), 0);

  // 296 bytes are 37 function pointers of 8 bytes each.
  EXPECT_EQ(jvmti.callbacks_size, 296);
  jvmtiEventCallbacks expected{};
  // Both pointers are copied from the actual table into an otherwise zero one, so the comparison
  // below fails on any third callback. A null would match itself, hence the separate checks for
  // null.
  expected.VMDeath = jvmti.callbacks.VMDeath;
  expected.SampledObjectAlloc = jvmti.callbacks.SampledObjectAlloc;
  EXPECT_NE(expected.VMDeath, nullptr);
  EXPECT_NE(expected.SampledObjectAlloc, nullptr);
  EXPECT_EQ(std::memcmp(&jvmti.callbacks, &expected, sizeof(expected)), 0) << "only two callbacks are set";

  // Must stop the test when it fails, since front() on an empty vector is undefined.
  ASSERT_FALSE(jvmti.enabled_events.empty());
  EXPECT_EQ(jvmti.enabled_events.front(), JVMTI_EVENT_SAMPLED_OBJECT_ALLOC);
  // An interval of 0 asks JVMTI for an event on every allocation it can sample.
  EXPECT_EQ(jvmti.sampling_interval, 0);

  profiler* installed = getGlobalProfiler();
  ASSERT_NE(installed, nullptr);
  EXPECT_FALSE(installed->isEnabled());
  EXPECT_EQ(installed->getCollector(), nullptr);
  EXPECT_EQ(installed->getFilter(), nullptr);
}

TEST_F(AgentTest, SamplesReachTheCollectorOnlyWhileEnabled) {
  ASSERT_EQ(Agent_OnLoad(vm.vm(), nullptr, nullptr), 0);
  auto handler = jvmti.callbacks.SampledObjectAlloc;
  recording_collector collected;

  handler(jvmti.env(), nullptr, nullptr, nullptr, nullptr, 10);  // nothing installed, disabled
  installCollector(collected.handle());
  handler(jvmti.env(), nullptr, nullptr, nullptr, nullptr, 20);  // installed, still disabled
  ASSERT_EQ(enableProfiler(), JVMTI_ERROR_NONE);
  handler(jvmti.env(), nullptr, nullptr, nullptr, nullptr, 30);
  disableProfiler();
  handler(jvmti.env(), nullptr, nullptr, nullptr, nullptr, 40);

  EXPECT_EQ(collected.samples(), 1);
  // The four sizes differ, so a sum of 30 shows that it was the third sample that got through.
  EXPECT_EQ(collected.bytes(), 30);
  // The collector is a local and dies before TearDown runs, so it must be uninstalled here.
  installCollector(0);
}

TEST_F(AgentTest, SecondStartupReplacesTheProfilerWithAFreshOne) {
  ASSERT_EQ(Agent_OnLoad(vm.vm(), nullptr, nullptr), 0);
  profiler* first = getGlobalProfiler();
  recording_collector collected;
  verdict_filter accepting(true);
  installCollector(collected.handle());
  installFilter(accepting.handle());
  ASSERT_EQ(enableProfiler(), JVMTI_ERROR_NONE);

  fake_jvmti second_jvmti;
  fake_vm second_vm(second_jvmti);
  ASSERT_EQ(Agent_OnAttach(second_vm.vm(), nullptr, nullptr), 0);
  profiler* second = getGlobalProfiler();
  // The first profiler is still alive, so the second cannot have been given its address.
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->isEnabled());
  EXPECT_EQ(second->getCollector(), nullptr);
  EXPECT_EQ(second->getFilter(), nullptr);
  // The earlier instance is left as it was, not destroyed.
  EXPECT_TRUE(first->isEnabled());
  // TearDown reaches only the installed profiler, the second one, so the first has to be deleted
  // by hand.
  delete first;
}

TEST_F(AgentTest, UnloadAndVmDeathReleaseTheProfilerButNotWhatJavaOwns) {
  for (bool via_vm_death : {false, true}) {
    SCOPED_TRACE(via_vm_death ? "vmDeath" : "Agent_OnUnload");
    ASSERT_EQ(Agent_OnLoad(vm.vm(), nullptr, nullptr), 0);
    std::atomic<int> destroyed{0};
    recording_collector collected;
    collected.count_destruction_in(&destroyed);
    installCollector(collected.handle());
    ASSERT_EQ(enableProfiler(), JVMTI_ERROR_NONE);

    if (via_vm_death) {
      jvmti.callbacks.VMDeath(jvmti.env(), nullptr);
    } else {
      Agent_OnUnload(vm.vm());
    }
    EXPECT_EQ(getGlobalProfiler(), nullptr);
    // The release frees the profiler alone. The collector belongs to whoever made the handle, here
    // the test.
    EXPECT_EQ(destroyed, 0);
    // Samples after the release are dropped.
    jvmti.callbacks.SampledObjectAlloc(jvmti.env(), nullptr, nullptr, nullptr, nullptr, 8);
    EXPECT_EQ(collected.samples(), 0);
    collected.count_destruction_in(nullptr);
  }
}

TEST_F(AgentTest, UnloadAfterAFailedStartupDoesNothing) {
  // This step fails after the callbacks were registered, which is why the sample below has a
  // callback to go through.
  jvmti.set_heap_sampling_interval_result = JVMTI_ERROR_ILLEGAL_ARGUMENT;
  jint result = 0;
  stderrOf([&] { return Agent_OnLoad(vm.vm(), nullptr, nullptr); }, &result);
  ASSERT_EQ(result, -1);
  // The event stays enabled; a sample finds no profiler and is dropped.
  jvmti.callbacks.SampledObjectAlloc(jvmti.env(), nullptr, nullptr, nullptr, nullptr, 8);
  Agent_OnUnload(vm.vm());
  EXPECT_EQ(getGlobalProfiler(), nullptr);
}

}  // namespace
