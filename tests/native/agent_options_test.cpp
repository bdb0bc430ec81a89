/*
 * Checks how an agent option string is parsed and what the entry points do with the outcome. A
 * table of strings goes through agent_options::parse, each row with its exact refusal text or null
 * for acceptance, and a separate test probes the length limits. The start-up tests pass strings to
 * Agent_OnLoad and Agent_OnAttach over a fake JVM and compare the return value, the captured
 * standard error and how far start-up got. Those tests share the process-wide profiler, so their
 * fixture releases it after each one.
 */
#include <gtest/gtest.h>

#include <string>

#include "../../core/agent_options.h"
#include "fake_jvm.h"
#include "test_support.h"

namespace {

struct options_row {
  // Null and "" are separate rows: both are accepted and both read back as the empty text.
  const char* text;
  // Handed to parse, where it decides which keys exist: duration is an unknown option when this is
  // false.
  bool attached;
  const char* why;  // null: accepted
};

// Names the case in test listings: printable, and short.
void PrintTo(const options_row& row, std::ostream* out) {
  // Null is tested first because building a std::string from a null pointer is undefined.
  std::string name = row.text == nullptr ? "(null)" : std::string(row.text).substr(0, 40);
  for (char& c : name) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would turn
    // into '?' too.
    if (static_cast<unsigned char>(c) < 0x20) c = '?';
  }
  *out << name;
}

class AgentOptionsParseTest : public ::testing::TestWithParam<options_row> {};

TEST_P(AgentOptionsParseTest, AcceptsWhatIsKnownAndSaysWhyNot) {
  const options_row& row = GetParam();
  agent_options options;
  std::string why;
  bool accepted = options.parse(row.text, row.attached, &why);
  if (row.why == nullptr) {
    EXPECT_TRUE(accepted) << why;
    EXPECT_EQ(options.text(), row.text == nullptr ? "" : row.text);
  } else {
    EXPECT_FALSE(accepted);
    EXPECT_EQ(why, row.why);
    // A refusal leaves no options behind, even when an earlier item was valid, as in "by=tree,".
    EXPECT_FALSE(options.given());
  }
}

// A value may itself hold '=' or a space. An unknown key is reported before its value is looked
// at, so colour with a control character gives "unknown option". Quoted input is cut to 40 bytes
// before "..." is added.
INSTANTIATE_TEST_SUITE_P(
    Table, AgentOptionsParseTest,
    ::testing::Values(
        options_row{nullptr, false, nullptr}, options_row{"", false, nullptr},
        options_row{"by=tree", false, nullptr}, options_row{"by=sites", false, nullptr},
        options_row{"by=type,threads=main,out=/tmp/a b.txt,title=x=y", false, nullptr},
        options_row{"by=total,duration=86400,id=0123456789abcdef", true, nullptr},
        options_row{"by=trees", false, "by takes total, type, tree or sites, not 'trees'"},
        options_row{"threads=none", false, "threads takes all or main, not 'none'"},
        options_row{"by", false, "'by' is not key=value"},
        options_row{"=tree", false, "unknown option ''"},
        options_row{"by=tree,", false, "an empty item between commas"},
        options_row{",by=tree", false, "an empty item between commas"},
        options_row{"out=a,out=b", false, "out is given twice"},
        options_row{"title=", false, "title needs a value of 1 to 4096 bytes"},
        options_row{"title=a\tb", false, "the value of title contains a control character"},
        options_row{"duration=10", false, "unknown option 'duration' (only for an attach)"},
        options_row{"duration=0", true, "duration takes whole seconds from 1 to 86400, not '0'"},
        options_row{"duration=99999999999999999999", true,
                    "duration takes whole seconds from 1 to 86400, not '99999999999999999999'"},
        options_row{"duration=-1", true, "duration takes whole seconds from 1 to 86400, not '-1'"},
        options_row{"id=XYZ", true, "id takes up to 32 lowercase hex digits, not 'XYZ'"},
        options_row{"colour=\x01red", false, "unknown option 'colour'"},
        // What a message quotes of the input is short and printable.
        options_row{"\x1b[31mred-and-a-very-long-key-beyond-forty-bytes=1", false,
                    "unknown option '?[31mred-and-a-very-long-key-beyond-fort...'"},
        options_row{"by=tree-and-a-very-long-value-beyond-forty-bytes", false,
                    "by takes total, type, tree or sites, not 'tree-and-a-very-long-value-beyond-forty-...'"}));

TEST(AgentOptionsTest, LengthIsBoundedBeforeAnythingIsRead) {
  std::string value(agent_options::kMaxValue, 'v');
  agent_options options;
  std::string why;
  EXPECT_TRUE(options.parse(("title=" + value).c_str(), false, &why)) << why;
  EXPECT_FALSE(options.parse(("title=" + value + "v").c_str(), false, &why));
  EXPECT_EQ(why, "title needs a value of 1 to 4096 bytes");
  // Each value is within its own limit, but 4 + 4096 + 7 + 4096 = 8203 bytes exceed the 8192
  // allowed for the whole text.
  std::string long_text = "out=" + value + ",title=" + value;
  EXPECT_FALSE(options.parse(long_text.c_str(), false, &why));
  EXPECT_EQ(why, "longer than 8192 bytes");
}

class AgentOptionsStartupTest : public ::testing::Test {
 protected:
  void TearDown() override { releaseGlobalProfiler(); }
  fake_jvmti jvmti;
  // Constructed from jvmti, which therefore has to be declared first.
  fake_vm vm{jvmti};
};

TEST_F(AgentOptionsStartupTest, BadOptionsPrintOneLineAndStartNothing) {
  for (bool attach : {false, true}) {
    SCOPED_TRACE(attach ? "Agent_OnAttach" : "Agent_OnLoad");
    // A writable array, because the entry points take char*.
    char options[] = "by=tree,colour=red";
    testing::internal::CaptureStderr();
    jint result = attach ? Agent_OnAttach(vm.vm(), options, nullptr) : Agent_OnLoad(vm.vm(), options, nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, attach ? "Quillhaven: bad attach options (unknown option 'colour')\n"
                          : "Quillhaven: bad agent options (unknown option 'colour'); expected "
                            "by=total|type|tree|sites,threads=all|main,out=FILE,title=TEXT\n");
    // The fake still holds its initial 0, so the refusal came before a JVMTI version was
    // requested.
    EXPECT_EQ(vm.requested_version, 0) << "no start-up step ran";
    EXPECT_EQ(getGlobalProfiler(), nullptr);
  }
}

TEST_F(AgentOptionsStartupTest, OptionsNeedTheJarBesideTheLibrary) {
  // The test binary has no quillhaven.jar beside it.
  char options[] = "by=tree";
  testing::internal::CaptureStderr();
  jint result = Agent_OnLoad(vm.vm(), options, nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result, -1);
  // rfind from position 0 matches only a prefix; the directory that follows depends on where the
  // test binary lies.
  EXPECT_EQ(err.rfind("Quillhaven: the agent's options need its Java classes: no quillhaven.jar beside /", 0), 0u) << err;
  EXPECT_EQ(vm.requested_version, 0);
}

TEST_F(AgentOptionsStartupTest, EmptyOptionsAreNoOptions) {
  char options[] = "";
  testing::internal::CaptureStderr();
  EXPECT_EQ(Agent_OnLoad(vm.vm(), options, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(jvmti.callbacks.VMInit, nullptr);
  ASSERT_EQ(jvmti.enabled_events.size(), 2u);  // the sampled allocations, and VMDeath as before
}

}  // namespace
