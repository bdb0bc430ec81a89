#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstddef>
#include <string>

// Options given to the agent, -agentpath:libQuillhaven.so=by=tree,out=alloc.html or through an
// attach, ask for one profile that the Java side runs and reports (orvelle.quillhaven.AgentMain):
// of the whole run when given at VM start, of a stretch of time when given to an attach. Without
// options the agent only serves the Java API and none of this code runs.
//
// Options come from a command line or from whoever attaches, so they are checked here, before
// the agent starts: a bounded length, known keys each at most once, values from a fixed set
// where there is one, no control characters. The Java side reads the checked text again.
class agent_options {
 public:
  static constexpr std::size_t kMaxLength = 8192;
  static constexpr std::size_t kMaxValue = 4096;

  // Checks `text` (null or empty: no options); `attached` admits the keys of an attach. On a
  // bad string returns false with the reason in *why, and leaves the options empty.
  bool parse(const char* text, bool attached, std::string* why);

  bool given() const { return !text_.empty(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Before start-up at VM start: checks the options and finds the agent's Java classes. Prints one
// line and returns false when either fails; the JVM then refuses to start.
bool acceptStartupOptions(const char* options);
// Whether the options accepted at VM start ask for a whole-run profile.
bool wholeRunRequested();
// After a successful start-up at VM start with options: puts the Java classes on the class path
// and asks for VMInit, whose handler starts the profile. Returns 0, or -1 after one line.
jint prepareWholeRun(jvmtiEnv* jvmti);
void JNICALL wholeRunVmInit(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread);

// Agent_OnAttach with options: starts the agent through `startup` unless this library already
// runs it, then starts a timed profile on the Java side. Returns 0, or non-zero after the reason
// went to the Java side's status or one line to standard error.
jint attachWithOptions(JavaVM* vm, const char* options, jint (*startup)(JavaVM* vm));

// The path of this library, and the jar with its Java classes: quillhaven.jar beside the library,
// else the last by name of the quillhaven-*.jar files there; only a jar that no one but its owner
// (this user or root) can write. Empty when not found.
std::string agentLibraryPath();
std::string agentJarBeside(const std::string& library);
