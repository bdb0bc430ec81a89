// The filters against a scripted Java world behind the fake JNI table: the failures that a real
// JVM does not produce on demand (a failing FindClass, GetMethodID or GetStringUTFChars, a Java
// call that throws at a chosen step), checked for what -Xcheck:jni checks too: no JNI call with an
// exception pending, none before a required exception check, and every local reference deleted.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fake_jvm.h"
#include "test_support.h"

extern "C" {
// Each init takes a Java collection and returns a handle to a filter, or 0 with a Java exception
// pending.
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeAllocationTypeFilter_init(JNIEnv*, jclass, jobject);
JNIEXPORT void JNICALL Java_orvelle_quillhaven_NativeAllocationTypeFilter_cleanup(JNIEnv*, jclass, jlong);
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeThreadIdFilter_init(JNIEnv*, jclass, jobject);
JNIEXPORT void JNICALL Java_orvelle_quillhaven_NativeThreadIdFilter_cleanup(JNIEnv*, jclass, jlong);
}

namespace {

// Reference numbering of the scripted world.
constexpr std::uintptr_t kCollection = 1, kIterator = 2, kCollectionClass = 3, kIteratorClass = 4,
                         kClassClass = 5, kThreadClass = 6, kExceptionClass = 7, kSampleThread = 300,
                         kSampleClass = 200, kElement = 1000, kName = 5000, kSampleName = 9000;

// Numbers start at 1 and run without gaps, because GetMethodID walks from iterator_m to get_id_m.
// A new method needs a case in name_of and, if it comes last, a new end for that loop.
enum method : std::uintptr_t { iterator_m = 1, has_next_m, next_m, get_name_m, get_id_m };

// Undoes fake_ref: the reference at 0x1010 is (0x1010 - 0x1000) / 16 = 1. The number tells the
// fake functions which scripted object they were given.
std::uintptr_t number(const void* ref) { return (reinterpret_cast<std::uintptr_t>(ref) - 0x1000) / 16; }

// Everything the fake functions read and count. One test at a time uses it.
struct java_world {
  // A collection of Class objects (their names) or of Thread objects (their ids).
  std::vector<std::string> element_names;
  std::vector<jlong> element_ids;
  // Chooses the list whose size hasNext compares with, and whether elements have the class Thread
  // or Class.
  bool of_threads = false;
  // The position of the walk: next() advances it and hasNext() compares it with the size. A fresh
  // java_world puts it back to 0.
  std::size_t next_index = 0;

  std::string sample_class_name = "java.lang.String";
  jlong sample_thread_id = 7;

  // Faults: a method that GetMethodID does not find, a method whose call throws, a method whose
  // call returns null, and the calls that fail outright.
  std::set<std::string> missing, throwing, returning_null;
  // Counted from 0, so 2 makes the third element throw. Faults on the sample's own class or thread
  // do not look at it.
  std::size_t throw_at_element = 0;  // for the element's method: which element throws
  bool find_class_fails = false;
  bool utf_chars_fail = false;

  // Raised by created() and lowered by DeleteLocalRef, so a balanced run ends at 0 and a reference
  // deleted twice shows as a negative count.
  long live_refs = 0;
  long most_live_refs = 0;
  long utf_chars_out = 0;
  // Counted in enter(). ExceptionCheck, ExceptionClear, DeleteLocalRef and ReleaseStringUTFChars
  // stay out of it, because JNI allows them while an exception is pending.
  long calls = 0;
  long lookups = 0;  // FindClass of a JDK class and GetMethodID
  long calls_with_exception_pending = 0;
  long calls_without_required_check = 0;
  // Set by each Java method call, even one that succeeds, and by raise(); ExceptionCheck or
  // ExceptionClear resets it. A call that passes through enter() while it is set counts as a
  // violation.
  bool check_required = false;
  std::vector<std::string> thrown;  // classes given to ThrowNew
};

// The entries of a JNI function table are plain functions with no place for state, so they find
// the current test's world through this pointer. SetUp sets it and TearDown clears it.
java_world* world = nullptr;

fake_jni& self(JNIEnv* env) { return fake_jni::of(env); }

// Every JNI function that may not run with an exception pending starts here.
void enter(JNIEnv* env) {
  // Violations are counted and the call goes on, so a test sees the totals at its end in
  // expectCleanJni().
  ++world->calls;
  if (self(env).exception_pending) ++world->calls_with_exception_pending;
  if (world->check_required) ++world->calls_without_required_check;
}

template <typename T>
T created(std::uintptr_t n) {
  // Hands out a local reference and counts it. The same number can be handed out many times, and
  // each time needs its own DeleteLocalRef.
  world->most_live_refs = std::max(world->most_live_refs, ++world->live_refs);
  return fake_ref<T>(n);
}

// Leaves the state that a failed JNI call or a throwing Java method leaves: an exception pending,
// and a check due before the next call.
void raise(JNIEnv* env) {
  self(env).exception_pending = true;
  world->check_required = true;
}

const char* name_of(jmethodID id) {
  switch (number(id)) {
    case iterator_m: return "iterator";
    case has_next_m: return "hasNext";
    case next_m: return "next";
    case get_name_m: return "getName";
    default: return "getId";
  }
}

// Whether a call of `method` throws now (the element's methods throw at one chosen element).
bool throws_now(jmethodID method, jobject receiver) {
  // With getName throwing and throw_at_element 2, element 1002 throws while 1000 and 1001 do not.
  // The sample's class 200 and thread 300 lie outside the element range, so for them the method
  // throws each time.
  std::string name = name_of(method);
  if (world->throwing.count(name) == 0) return false;
  std::uintptr_t n = number(receiver);
  if ((name == "getName" || name == "getId") && n >= kElement && n < kName) return n - kElement == world->throw_at_element;
  return true;
}

jclass JNICALL FindClass(JNIEnv* env, const char* name) {
  enter(env);
  // Lookups of Class and Thread are counted and can be made to fail. Any other name is taken for
  // an exception class and succeeds, so that a filter can still throw after a failed lookup.
  bool lookup = std::strcmp(name, "java/lang/Class") == 0 || std::strcmp(name, "java/lang/Thread") == 0;
  if (!lookup) return created<jclass>(kExceptionClass);
  ++world->lookups;
  if (world->find_class_fails) {
    raise(env);
    return nullptr;
  }
  return created<jclass>(std::strcmp(name, "java/lang/Class") == 0 ? kClassClass : kThreadClass);
}

// Records the message text, not the class. No check is demanded afterwards, since the caller knows
// that it has just thrown.
jint JNICALL ThrowNew(JNIEnv* env, jclass, const char* message) {
  enter(env);
  world->thrown.emplace_back(message);
  self(env).exception_pending = true;
  return JNI_OK;
}

// Does not call enter(), because asking is allowed with an exception pending; asking is also what
// meets the demand for a check.
jboolean JNICALL ExceptionCheck(JNIEnv* env) {
  world->check_required = false;
  return self(env).exception_pending ? JNI_TRUE : JNI_FALSE;
}

void JNICALL ExceptionClear(JNIEnv* env) {
  world->check_required = false;
  self(env).exception_pending = false;
}

// Counts without looking at which reference was deleted; null is ignored, as in JNI.
void JNICALL DeleteLocalRef(JNIEnv*, jobject ref) {
  if (ref != nullptr) --world->live_refs;
}

jclass JNICALL GetObjectClass(JNIEnv* env, jobject object) {
  enter(env);
  std::uintptr_t n = number(object);
  if (n == kCollection) return created<jclass>(kCollectionClass);
  if (n == kIterator) return created<jclass>(kIteratorClass);
  // An element is a Thread or a Class depending on of_threads, while the sample's thread is a
  // Thread in both kinds of world.
  if (n == kSampleThread || (n >= kElement && n < kName && world->of_threads)) return created<jclass>(kThreadClass);
  return created<jclass>(kClassClass);
}

// Matches by name alone and ignores the class and the signature. A name outside the script fails
// the test, but returns null without a pending exception.
jmethodID JNICALL GetMethodID(JNIEnv* env, jclass, const char* name, const char*) {
  enter(env);
  ++world->lookups;
  if (world->missing.count(name) != 0) {
    raise(env);
    return nullptr;
  }
  for (std::uintptr_t m = iterator_m; m <= get_id_m; ++m) {
    if (std::strcmp(name_of(fake_ref<jmethodID>(m)), name) == 0) return fake_ref<jmethodID>(m);
  }
  ADD_FAILURE() << "unexpected method " << name;
  return nullptr;
}

// The C++ JNIEnv wrappers pass their variable arguments on to the V functions, so replacing those
// in the table is enough.
jobject JNICALL CallObjectMethodV(JNIEnv* env, jobject receiver, jmethodID method, va_list) {
  enter(env);
  world->check_required = true;
  if (throws_now(method, receiver)) {
    raise(env);
    return nullptr;
  }
  // A null result with no exception pending is a case of its own: a filter that relies on the
  // exception check alone would go on with null.
  if (world->returning_null.count(name_of(method)) != 0) return nullptr;
  std::uintptr_t n = number(receiver);
  switch (number(method)) {
    case iterator_m: return created<jobject>(kIterator);
    case next_m: return created<jobject>(kElement + world->next_index++);
    // Names keep the offset of their element: element 1002 has the name 5002, from which
    // GetStringUTFChars finds element_names[2].
    case get_name_m: return created<jobject>(n == kSampleClass ? kSampleName : kName + (n - kElement));
    default: ADD_FAILURE() << "unexpected object call"; return nullptr;
  }
}

jboolean JNICALL CallBooleanMethodV(JNIEnv* env, jobject receiver, jmethodID method, va_list) {
  enter(env);
  world->check_required = true;
  if (throws_now(method, receiver)) {
    raise(env);
    return JNI_FALSE;
  }
  // Any boolean call is answered as hasNext, the one boolean method in the script.
  std::size_t size = world->of_threads ? world->element_ids.size() : world->element_names.size();
  return world->next_index < size ? JNI_TRUE : JNI_FALSE;
}

jlong JNICALL CallLongMethodV(JNIEnv* env, jobject receiver, jmethodID method, va_list) {
  enter(env);
  world->check_required = true;
  if (throws_now(method, receiver)) {
    raise(env);
    return 0;
  }
  std::uintptr_t n = number(receiver);
  // An element number past the end of the ids makes at() throw instead of reading foreign memory.
  return n == kSampleThread ? world->sample_thread_id : world->element_ids.at(n - kElement);
}

const char* JNICALL GetStringUTFChars(JNIEnv* env, jstring string, jboolean*) {
  enter(env);
  if (world->utf_chars_fail) {
    raise(env);
    return nullptr;
  }
  std::uintptr_t n = number(string);
  const std::string& text = n == kSampleName ? world->sample_class_name : world->element_names.at(n - kName);
  // A heap copy with room for the terminator, so "[B" takes three bytes. ReleaseStringUTFChars
  // frees it, and utf_chars_out shows a copy that was not given back.
  char* chars = new char[text.size() + 1];
  std::memcpy(chars, text.c_str(), text.size() + 1);
  ++world->utf_chars_out;
  return chars;
}

void JNICALL ReleaseStringUTFChars(JNIEnv*, jstring, const char* chars) {
  delete[] chars;
  --world->utf_chars_out;
}

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the first call through the table, since each replaced function reads
    // world.
    world = &java;
    JNINativeInterface_& table = jni.table();
    table.FindClass = FindClass;
    table.ThrowNew = ThrowNew;
    table.ExceptionCheck = ExceptionCheck;
    table.ExceptionClear = ExceptionClear;
    table.DeleteLocalRef = DeleteLocalRef;
    table.GetObjectClass = GetObjectClass;
    table.GetMethodID = GetMethodID;
    table.CallObjectMethodV = CallObjectMethodV;
    table.CallBooleanMethodV = CallBooleanMethodV;
    table.CallLongMethodV = CallLongMethodV;
    table.GetStringUTFChars = GetStringUTFChars;
    table.ReleaseStringUTFChars = ReleaseStringUTFChars;
  }
  void TearDown() override { world = nullptr; }

  JNIEnv* env() { return jni.env(); }

  jlong initClasses(std::vector<std::string> names) {
    // The names are stored first because init walks the collection during the call.
    java.element_names = std::move(names);
    return Java_orvelle_quillhaven_NativeAllocationTypeFilter_init(env(), nullptr, fake_ref<jobject>(kCollection));
  }

  jlong initThreads(std::vector<jlong> ids) {
    // Stays set after the call, so a test that needs both filters builds the class filter first.
    java.of_threads = true;
    java.element_ids = std::move(ids);
    return Java_orvelle_quillhaven_NativeThreadIdFilter_init(env(), nullptr, fake_ref<jobject>(kCollection));
  }

  // One sample through the filter as the profiler hands it on.
  bool check(jlong handle) {
    // Restarts the counts of calls and lookups, so that they describe this one sample. The
    // violation and reference counts run on through the whole test.
    java.calls = 0;
    java.lookups = 0;
    return fromHandle<filter>(handle)->sampledObjectAlloc(nullptr, env(), fake_ref<jthread>(kSampleThread), nullptr,
                                                          fake_ref<jclass>(kSampleClass), 16);
  }

  // What -Xcheck:jni would also report, and what nobody but the JVM may free.
  void expectCleanJni() {
    EXPECT_EQ(java.calls_with_exception_pending, 0) << "JNI call made with an exception pending";
    EXPECT_EQ(java.calls_without_required_check, 0) << "JNI call made without checking exceptions";
    EXPECT_EQ(java.live_refs, 0) << "local references left";
    EXPECT_EQ(java.utf_chars_out, 0) << "UTF-8 chars not released";
  }

  // The fixture owns both, and GoogleTest makes a new fixture per test, so no fault or count
  // carries over between tests.
  fake_jni jni;
  java_world java;
};

// --- the per-sample checks ---

struct check_fault {
  // Becomes part of the test's name, so it may hold letters and digits but no spaces or
  // punctuation.
  const char* name;
  // A plain function pointer, so the lambdas in the lists below cannot capture anything.
  void (*inject)(java_world&);
  bool accepted;
};

// GoogleTest prints a parameter with this operator; without it a failure would show the bytes of
// the struct.
std::ostream& operator<<(std::ostream& out, const check_fault& fault) { return out << fault.name; }

class AllocationTypeCheckTest : public FilterTest, public ::testing::WithParamInterface<check_fault> {};

TEST_P(AllocationTypeCheckTest, AnswersOrRejectsAndLeavesNoExceptionAndNoReference) {
  jlong handle = initClasses({"[B", "java.lang.String"});
  ASSERT_NE(handle, 0);
  ASSERT_FALSE(jni.exception_pending);
  // The fault comes after init, so the filter is built from an undisturbed world and only the
  // check on the sample meets it.
  GetParam().inject(java);
  EXPECT_EQ(check(handle), GetParam().accepted);
  EXPECT_FALSE(jni.exception_pending) << "the allocating code would see an exception";
  // A class or method lookup inside the event could run a user class loader there.
  EXPECT_EQ(java.lookups, 0);
  expectCleanJni();
  Java_orvelle_quillhaven_NativeAllocationTypeFilter_cleanup(env(), nullptr, handle);
}

// PrefixOnly samples "java.lang.Str", the beginning of a listed name, and so demands a comparison
// of whole names. In each fault case the filter cannot learn the name, and the sample is rejected.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, AllocationTypeCheckTest,
    ::testing::Values(check_fault{"Listed", [](java_world&) {}, true},
                      check_fault{"Unlisted", [](java_world& w) { w.sample_class_name = "java.lang.Object"; }, false},
                      check_fault{"PrefixOnly", [](java_world& w) { w.sample_class_name = "java.lang.Str"; }, false},
                      check_fault{"GetNameThrows", [](java_world& w) { w.throwing = {"getName"}; }, false},
                      check_fault{"GetNameReturnsNull", [](java_world& w) { w.returning_null = {"getName"}; }, false},
                      check_fault{"GetStringUtfCharsFails", [](java_world& w) { w.utf_chars_fail = true; }, false}),
    [](const ::testing::TestParamInfo<check_fault>& info) { return std::string(info.param.name); });

class ThreadIdCheckTest : public FilterTest, public ::testing::WithParamInterface<check_fault> {};

TEST_P(ThreadIdCheckTest, AnswersOrRejectsAndLeavesNoExceptionAndNoReference) {
  jlong handle = initThreads({7, -3, 1LL << 40});
  ASSERT_NE(handle, 0);
  GetParam().inject(java);
  EXPECT_EQ(check(handle), GetParam().accepted);
  EXPECT_FALSE(jni.exception_pending) << "the allocating code would see an exception";
  EXPECT_EQ(java.lookups, 0);
  expectCleanJni();
  Java_orvelle_quillhaven_NativeThreadIdFilter_cleanup(env(), nullptr, handle);
}

// The id (1 << 40) + 7 has the same low 32 bits as the listed 7, so a filter that cut ids down to
// 32 bits would wrongly accept it.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, ThreadIdCheckTest,
    ::testing::Values(check_fault{"Listed", [](java_world&) {}, true},
                      check_fault{"ListedNegative", [](java_world& w) { w.sample_thread_id = -3; }, true},
                      check_fault{"ListedLarge", [](java_world& w) { w.sample_thread_id = 1LL << 40; }, true},
                      check_fault{"Unlisted", [](java_world& w) { w.sample_thread_id = 8; }, false},
                      check_fault{"SameLowBitsUnlisted", [](java_world& w) { w.sample_thread_id = (1LL << 40) + 7; }, false},
                      check_fault{"GetIdThrows", [](java_world& w) { w.throwing = {"getId"}; }, false}),
    [](const ::testing::TestParamInfo<check_fault>& info) { return std::string(info.param.name); });

TEST_F(FilterTest, AnExceptionPendingBeforeTheCheckIsLeftAloneAndNoJniCallIsMade) {
  jlong classes = initClasses({"java.lang.String"});
  jlong threads = initThreads({7});
  for (jlong handle : {classes, threads}) {
    jni.exception_pending = true;
    EXPECT_FALSE(check(handle));
    EXPECT_TRUE(jni.exception_pending) << "cleared an exception that was not the filter's";
    // ExceptionCheck is not counted, so the filter may ask whether an exception is pending and
    // still pass with 0 calls.
    EXPECT_EQ(java.calls, 0);
    jni.exception_pending = false;
  }
  expectCleanJni();
  Java_orvelle_quillhaven_NativeAllocationTypeFilter_cleanup(env(), nullptr, classes);
  Java_orvelle_quillhaven_NativeThreadIdFilter_cleanup(env(), nullptr, threads);
}

// --- init ---

struct init_fault {
  const char* name;
  void (*inject)(java_world&);
  // Set for faults in getName or GetStringUTFChars, which reading thread ids does not use: the
  // init of the thread filter would succeed under them.
  bool classes_only;
};

std::ostream& operator<<(std::ostream& out, const init_fault& fault) { return out << fault.name; }

class InitFailureTest : public FilterTest, public ::testing::WithParamInterface<init_fault> {};

// Each failure stops init with 0 and a Java exception pending, and releases everything it held.
TEST_P(InitFailureTest, ReturnsZeroWithAnExceptionPendingAndReleasesEverything) {
  GetParam().inject(java);
  EXPECT_EQ(initClasses({"[B", "[I", "java.lang.Object"}), 0);
  EXPECT_TRUE(jni.exception_pending);
  expectCleanJni();
  if (GetParam().classes_only) return;

  java_world fresh;
  // Assigns into the same object, so world still points to it. Counts, walk position and faults
  // all start again, which is why the fault is injected a second time.
  java = fresh;
  GetParam().inject(java);
  // The pending flag lives in fake_jni and not in java_world, so the new world did not reset it.
  jni.exception_pending = false;
  EXPECT_EQ(initThreads({1, 2, 3}), 0);
  EXPECT_TRUE(jni.exception_pending);
  expectCleanJni();
}

// NoElementMethod and ThirdElementThrows name getName and getId together, so that one case serves
// both filters.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, InitFailureTest,
    ::testing::Values(init_fault{"NoIterator", [](java_world& w) { w.missing = {"iterator"}; }, false},
                      init_fault{"IteratorThrows", [](java_world& w) { w.throwing = {"iterator"}; }, false},
                      init_fault{"IteratorReturnsNull", [](java_world& w) { w.returning_null = {"iterator"}; }, false},
                      init_fault{"NoHasNext", [](java_world& w) { w.missing = {"hasNext"}; }, false},
                      init_fault{"NoNext", [](java_world& w) { w.missing = {"next"}; }, false},
                      init_fault{"HasNextThrows", [](java_world& w) { w.throwing = {"hasNext"}; }, false},
                      init_fault{"NextThrows", [](java_world& w) { w.throwing = {"next"}; }, false},
                      init_fault{"NextReturnsNull", [](java_world& w) { w.returning_null = {"next"}; }, false},
                      init_fault{"NoElementMethod", [](java_world& w) { w.missing = {"getName", "getId"}; }, false},
                      init_fault{"ThirdElementThrows",
                                 [](java_world& w) {
                                   w.throwing = {"getName", "getId"};
                                   // Two elements have been read by then, so init also has to give
                                   // up a list that is partly filled.
                                   w.throw_at_element = 2;
                                 },
                                 false},
                      init_fault{"JdkClassLookupFails", [](java_world& w) { w.find_class_fails = true; }, false},
                      init_fault{"GetNameReturnsNull", [](java_world& w) { w.returning_null = {"getName"}; }, true},
                      init_fault{"GetStringUtfCharsFails", [](java_world& w) { w.utf_chars_fail = true; }, true}),
    [](const ::testing::TestParamInfo<init_fault>& info) { return std::string(info.param.name); });

TEST_F(FilterTest, TheWalkHoldsAFewReferencesHoweverLongTheCollection) {
  std::vector<std::string> names;
  // The 500 entries hold just eight different names, "[B" and Name0 to Name6, so the filter has to
  // cope with duplicates too. Name7 cannot occur, which makes it the unlisted name below.
  for (int i = 0; i < 500; ++i) names.push_back(i % 2 == 0 ? "[B" : "Name" + std::to_string(i % 7));
  jlong handle = initClasses(names);
  ASSERT_NE(handle, 0);
  EXPECT_FALSE(jni.exception_pending);
  // Collection class, iterator, its class, then per element: element, its class, its name.
  EXPECT_LE(java.most_live_refs, 6);
  expectCleanJni();

  for (const char* name : {"[B", "Name1", "Name5"}) {
    java.sample_class_name = name;
    EXPECT_TRUE(check(handle)) << name;
  }
  java.sample_class_name = "Name7";
  EXPECT_FALSE(check(handle));
  expectCleanJni();
  Java_orvelle_quillhaven_NativeAllocationTypeFilter_cleanup(env(), nullptr, handle);
}

TEST_F(FilterTest, AnEmptyCollectionGivesAFilterThatRejectsEverything) {
  jlong classes = initClasses({});
  jlong threads = initThreads({});
  ASSERT_NE(classes, 0);
  ASSERT_NE(threads, 0);
  // The empty name and the id 0 are what an unset entry would hold, so a filter that compared with
  // one would accept them.
  java.sample_class_name = "";
  EXPECT_FALSE(check(classes));
  java.sample_thread_id = 0;
  EXPECT_FALSE(check(threads));
  expectCleanJni();
  Java_orvelle_quillhaven_NativeAllocationTypeFilter_cleanup(env(), nullptr, classes);
  Java_orvelle_quillhaven_NativeThreadIdFilter_cleanup(env(), nullptr, threads);
}

TEST_F(FilterTest, NullCollectionThrowsWithoutAnyOtherCall) {
  EXPECT_EQ(Java_orvelle_quillhaven_NativeAllocationTypeFilter_init(env(), nullptr, nullptr), 0);
  EXPECT_TRUE(jni.exception_pending);
  // Exactly one throw is recorded. The clean-up check below also shows that the reference to the
  // exception class was deleted.
  ASSERT_EQ(java.thrown.size(), 1u);
  EXPECT_EQ(java.thrown[0], "Quillhaven: the collection of classes is null");
  expectCleanJni();
}

// Cleanup follows the rule for every handle: uninstall if installed, wait, then delete.
TEST_F(FilterTest, CleanupUninstallsAnInstalledFilter) {
  // Installing and uninstalling act on the global profiler, so this test needs one, unlike the
  // others here.
  setGlobalProfiler(new profiler(nullptr));
  jlong classes = initClasses({"[B"});
  jlong threads = initThreads({1});
  installFilter(classes);
  Java_orvelle_quillhaven_NativeAllocationTypeFilter_cleanup(env(), nullptr, classes);
  EXPECT_EQ(getGlobalProfiler()->getFilter(), nullptr);
  installFilter(threads);
  Java_orvelle_quillhaven_NativeThreadIdFilter_cleanup(env(), nullptr, threads);
  EXPECT_EQ(getGlobalProfiler()->getFilter(), nullptr);
  // A handle of 0, which a failed init returns, has to be accepted and do nothing.
  Java_orvelle_quillhaven_NativeAllocationTypeFilter_cleanup(env(), nullptr, 0);
  Java_orvelle_quillhaven_NativeThreadIdFilter_cleanup(env(), nullptr, 0);
  releaseGlobalProfiler();
}

}  // namespace
