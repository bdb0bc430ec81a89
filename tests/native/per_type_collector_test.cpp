/*
 * Checks a collector that adds up sampled bytes and objects per class signature, and its export to
 * Java as a map. Samples go straight into the collector through a fake JVMTI environment that
 * names the classes. For an export, a fake_java object takes over part of the fake JNI function
 * table, records which references and objects are made, and can make any chosen call fail. Its
 * destructor puts the table back, so one fake_java may exist at a time. The remaining tests cover
 * threads, samples raised by the export itself, and the collector installed in the global
 * profiler.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "../../collectors/per_type_collector.h"
#include "fake_jvm.h"
#include "test_support.h"

extern "C" {
// init returns the handle that the others take. get exports a map of signature to Long, and
// getWithCounts a map of signature to a long[] of bytes and objects.
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativePerTypeCollector_init(JNIEnv*, jclass);
JNIEXPORT void JNICALL Java_orvelle_quillhaven_NativePerTypeCollector_cleanup(JNIEnv*, jclass, jlong);
JNIEXPORT jobject JNICALL Java_orvelle_quillhaven_NativePerTypeCollector_get(JNIEnv*, jclass, jlong);
JNIEXPORT jobject JNICALL Java_orvelle_quillhaven_NativePerTypeCollector_getWithCounts(JNIEnv*, jclass, jlong);
}

namespace {

using entries = std::vector<std::pair<std::string, jlong>>;

// The few Java classes and objects that the export touches, behind fake_jni's function table.
// Every local reference handed out is a distinct value that stays "live" until DeleteLocalRef,
// every call that can raise counts towards `fail_at` (which makes that call raise), and the JNI
// rules that -Xcheck:jni enforces are recorded as violations instead of warnings.
class fake_java {
 public:
  // The member initializers run before the body, so saved_ holds the whole table as it was before
  // the first entry is replaced.
  explicit fake_java(fake_jni& jni) : jni_(jni), saved_(jni.table()) {
    current = this;
    JNINativeInterface_& t = jni.table();
    t.FindClass = FindClass;
    t.GetMethodID = GetMethodID;
    t.NewObject = NewObject;
    t.NewObjectV = NewObjectV;
    t.NewStringUTF = NewStringUTF;
    t.CallObjectMethodV = CallObjectMethodV;
    t.NewLongArray = NewLongArray;
    t.SetLongArrayRegion = SetLongArrayRegion;
    t.ExceptionCheck = ExceptionCheck;
    t.DeleteLocalRef = DeleteLocalRef;
  }
  ~fake_java() {
    // Puts back the whole table, so the next fake_java on the same fake_jni saves the original
    // entries and not these.
    jni_.table() = saved_;
    current = nullptr;
  }

  // 1-based number of the raising call that fails; 0: none fails.
  int fail_at = 0;
  // Runs inside every call that allocates a Java object, as the JVM posts a sample there.
  std::function<void()> on_allocation;

  // After a planted failure this equals fail_at if the export stopped there; a larger number means
  // that it carried on.
  int raising_calls() const { return raising_calls_; }
  // Calls other than ExceptionCheck and DeleteLocalRef made with an exception pending.
  int calls_with_exception_pending() const { return with_exception_; }
  // Calls other than ExceptionCheck and DeleteLocalRef made before checking the previous call.
  int calls_without_check() const { return without_check_; }
  // Counts deletions of references that are not live, such as a second deletion of the same one.
  // Deleting null does not count.
  int bad_deletes() const { return bad_deletes_; }
  std::size_t live_refs() const { return live_.size(); }
  std::size_t max_live_refs() const { return max_live_; }
  int longs_created() const { return longs_created_; }
  bool is_live(jobject ref) const { return live_.count(ref) != 0; }

  // The puts of long[] values that the map behind `ref` received, in order.
  std::vector<std::pair<std::string, std::vector<jlong>>> arrays(jobject ref) const {
    // Throws if the reference has been deleted, because at() finds live references alone. The
    // strings and arrays inside are reached by object and not by reference, so their own
    // references may be gone already.
    std::vector<std::pair<std::string, std::vector<jlong>>> out;
    for (const auto& [key, value] : live_.at(ref)->puts) out.emplace_back(key->text, value->longs);
    return out;
  }

  // The puts that the map behind `ref` received, in order.
  entries contents(jobject ref) const {
    const object& map = *live_.at(ref);
    entries out;
    for (const auto& [key, value] : map.puts) out.emplace_back(key->text, value->number);
    return out;
  }

 private:
  // One struct serves all kinds of object; what tells which of the other fields has a meaning.
  struct object {
    enum kind { klass, hash_map, string, boxed_long, long_array } what;
    std::string text;  // class name or string contents
    jlong number = 0;
    std::vector<jlong> longs;  // a long[]
    // A plain list and not a map: a key that is put twice shows up twice, and the order of the
    // puts can be compared.
    std::vector<std::pair<const object*, const object*>> puts;
  };

  static fake_java& self() { return *current; }

  // Every call but ExceptionCheck and DeleteLocalRef goes through here.
  void enter() {
    // Counts both kinds of violation and lets the call proceed, so that a test can check the
    // totals afterwards.
    if (jni_.exception_pending) ++with_exception_;
    if (unchecked_) ++without_check_;
  }
  // A raising call after enter(): true when this one is planted to fail.
  bool raises() {
    // The check becomes due whether or not the call fails. Counting starts at 1, so a fail_at of 0
    // matches no call.
    unchecked_ = true;
    if (++raising_calls_ != fail_at) return false;
    jni_.exception_pending = true;
    return true;
  }
  jobject newRef(object* target) {
    // Numbers are not used again, so a reference that was deleted can never come to mean a newer
    // object.
    jobject ref = fake_ref<jobject>(next_ref_++);
    live_[ref] = target;
    max_live_ = std::max(max_live_, live_.size());
    return ref;
  }
  // Gives null for a deleted or unknown reference; the callers turn that into a pending exception
  // instead of crashing.
  object* deref(jobject ref) {
    auto found = live_.find(ref);
    return found == live_.end() ? nullptr : found->second;
  }
  object* make(object::kind what, std::string text = {}, jlong number = 0) {
    // The objects sit behind unique_ptr, so pointers to them stay valid while the vector grows.
    heap_.push_back(std::make_unique<object>(object{what, std::move(text), number, {}, {}}));
    return heap_.back().get();
  }
  // Called after the planted failure has been ruled out, so a call that fails posts no sample.
  void allocating() {
    if (on_allocation) on_allocation();
  }

  static jclass JNICALL FindClass(JNIEnv*, const char* name) {
    fake_java& f = self();
    f.enter();
    if (f.raises()) return nullptr;
    std::string n(name);
    // HashMap and Long are the two classes that an export may look up; any other name leaves an
    // exception pending.
    if (n != "java/util/HashMap" && n != "java/lang/Long") {
      f.jni_.exception_pending = true;  // NoClassDefFoundError
      return nullptr;
    }
    return static_cast<jclass>(f.newRef(f.make(object::klass, n)));
  }

  static jmethodID JNICALL GetMethodID(JNIEnv*, jclass klass, const char* name, const char* signature) {
    fake_java& f = self();
    f.enter();
    if (f.raises()) return nullptr;
    const object* c = f.deref(klass);
    // Joins class, method and signature, as in "java/util/HashMap.<init>()V", so that a mistake in
    // any of the three matches none of the known methods. A dead class reference gives "?" and
    // fails in the same way.
    std::string id = (c == nullptr ? std::string("?") : c->text) + "." + name + signature;
    if (id == "java/util/HashMap.<init>()V") return kMapInit;
    if (id == "java/util/HashMap.put(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;") return kPut;
    if (id == "java/lang/Long.<init>(J)V") return kLongInit;
    f.jni_.exception_pending = true;  // NoSuchMethodError
    return nullptr;
  }

  static jobject JNICALL NewObjectV(JNIEnv*, jclass klass, jmethodID constructor, va_list args) {
    fake_java& f = self();
    f.enter();
    if (f.raises()) return nullptr;
    const object* c = f.deref(klass);
    f.allocating();
    if (c != nullptr && c->text == "java/util/HashMap" && constructor == kMapInit) {
      return f.newRef(f.make(object::hash_map));
    }
    if (c != nullptr && c->text == "java/lang/Long" && constructor == kLongInit) {
      ++f.longs_created_;
      // The variable argument is read as a jlong to agree with the constructor's signature (J)V.
      return f.newRef(f.make(object::boxed_long, {}, va_arg(args, jlong)));
    }
    f.jni_.exception_pending = true;
    return nullptr;
  }

  // Packs its arguments and passes them to NewObjectV, so the call is counted once and by the same
  // rules.
  static jobject JNICALL NewObject(JNIEnv* env, jclass klass, jmethodID constructor, ...) {
    va_list args;
    va_start(args, constructor);
    jobject result = NewObjectV(env, klass, constructor, args);
    va_end(args);
    return result;
  }

  static jstring JNICALL NewStringUTF(JNIEnv*, const char* chars) {
    fake_java& f = self();
    f.enter();
    if (f.raises()) return nullptr;
    f.allocating();
    return static_cast<jstring>(f.newRef(f.make(object::string, chars)));
  }

  static jobject JNICALL CallObjectMethodV(JNIEnv*, jobject receiver, jmethodID method, va_list args) {
    fake_java& f = self();
    f.enter();
    if (f.raises()) return nullptr;
    object* map = f.deref(receiver);
    const object* key = f.deref(va_arg(args, jobject));
    const object* value = f.deref(va_arg(args, jobject));
    // Accepts just a put on a live map with a String key and a Long or long[] value. Anything else
    // raises, so an export that deletes a key or value too early fails here.
    if (method != kPut || map == nullptr || map->what != object::hash_map || key == nullptr ||
        key->what != object::string || value == nullptr ||
        (value->what != object::boxed_long && value->what != object::long_array)) {
      f.jni_.exception_pending = true;
      return nullptr;
    }
    f.allocating();  // the map's node
    map->puts.emplace_back(key, value);
    // Null is what HashMap.put returns for a new key; here it is the answer for a repeated key
    // too.
    return nullptr;
  }

  static jlongArray JNICALL NewLongArray(JNIEnv*, jsize length) {
    fake_java& f = self();
    f.enter();
    if (f.raises()) return nullptr;
    f.allocating();
    object* array = f.make(object::long_array);
    // A Java array starts out filled with zeros.
    array->longs.assign(static_cast<std::size_t>(length), 0);
    return static_cast<jlongArray>(f.newRef(array));
  }

  static void JNICALL SetLongArrayRegion(JNIEnv*, jlongArray ref, jsize start, jsize length, const jlong* values) {
    fake_java& f = self();
    f.enter();
    if (f.raises()) return;
    object* array = f.deref(ref);
    if (array == nullptr || array->what != object::long_array ||
        static_cast<std::size_t>(start + length) > array->longs.size()) {
      f.jni_.exception_pending = true;  // ArrayIndexOutOfBoundsException
      return;
    }
    std::copy(values, values + length, array->longs.begin() + start);
  }

  static jboolean JNICALL ExceptionCheck(JNIEnv*) {
    fake_java& f = self();
    // Nothing else resets the flag, so an export has to ask after each raising call before it
    // makes another.
    f.unchecked_ = false;
    return f.jni_.exception_pending ? JNI_TRUE : JNI_FALSE;
  }

  static void JNICALL DeleteLocalRef(JNIEnv*, jobject ref) {
    fake_java& f = self();
    if (ref == nullptr) return;
    // Removes the reference and leaves the object in heap_, so the maps that hold it can still be
    // read.
    if (f.live_.erase(ref) == 0) ++f.bad_deletes_;
  }

  static inline fake_java* current = nullptr;
  // The three method ids that GetMethodID can give out; the calling functions compare against them
  // to tell which method is meant.
  static inline const jmethodID kMapInit = fake_ref<jmethodID>(1);
  static inline const jmethodID kPut = fake_ref<jmethodID>(2);
  static inline const jmethodID kLongInit = fake_ref<jmethodID>(3);

  fake_jni& jni_;
  const JNINativeInterface_ saved_;
  // Keeps each object until the fake_java goes, with or without a live reference to it.
  std::vector<std::unique_ptr<object>> heap_;
  std::map<jobject, object*> live_;
  std::size_t max_live_ = 0;
  std::uintptr_t next_ref_ = 1;
  int raising_calls_ = 0;
  int with_exception_ = 0;
  int without_check_ = 0;
  int bad_deletes_ = 0;
  int longs_created_ = 0;
  bool unchecked_ = false;
};

// Holds a collector and the fake environments it works with. The constructor gives four classes a
// signature, and ArrayList a generic signature as well; unnamed_class is left out so that naming
// it fails.
class PerTypeCollectorTest : public ::testing::Test {
 protected:
  PerTypeCollectorTest() {
    jvmti.classes[string_class] = {"Ljava/lang/String;", std::nullopt};
    jvmti.classes[list_class] = {"Ljava/util/ArrayList;", "<E:Ljava/lang/Object;>Ljava/util/AbstractList<TE;>;"};
    jvmti.classes[int_array] = {"[I", std::nullopt};
    jvmti.classes[string_array] = {"[Ljava/lang/String;", std::nullopt};
  }
  // Runs before the members are destroyed, so both fake environments still exist while the
  // collector gives up what it holds. A test that cleans up itself sets handle to 0, which makes
  // this call do nothing.
  ~PerTypeCollectorTest() override { Java_orvelle_quillhaven_NativePerTypeCollector_cleanup(nullptr, nullptr, handle); }

  void sample(jclass klass, jlong size) {
    // Goes around the global profiler, so samples count without anything being installed or
    // enabled.
    fromHandle<per_type_collector>(handle)->sampledObjectAlloc(jvmti.env(), jni.env(), nullptr, nullptr, klass, size);
  }
  jobject get() { return Java_orvelle_quillhaven_NativePerTypeCollector_get(jni.env(), nullptr, handle); }
  entries exported() {
    // Takes over the function table for this one export; the contents are copied out before it is
    // put back. It cannot be called while a test holds its own fake_java, since the destructor
    // here would clear current for both.
    fake_java java(jni);
    jobject map = get();
    EXPECT_NE(map, nullptr);
    return map == nullptr ? entries{} : java.contents(map);
  }

  fake_jvmti jvmti;
  fake_jni jni;
  // Members are initialized in the order of their declaration, so jni has to stand above this
  // line.
  jlong handle = Java_orvelle_quillhaven_NativePerTypeCollector_init(jni.env(), nullptr);
  const jclass string_class = fake_ref<jclass>(1);
  const jclass list_class = fake_ref<jclass>(2);
  const jclass int_array = fake_ref<jclass>(3);
  const jclass string_array = fake_ref<jclass>(4);
  const jclass unnamed_class = fake_ref<jclass>(5);  // GetClassSignature fails for it
};

TEST_F(PerTypeCollectorTest, CountsBySignatureAndAFailedLookupUnderUnknownReleasingEveryString) {
  ASSERT_NE(handle, 0);
  sample(string_class, 24);
  sample(list_class, 24);
  sample(string_class, 24);
  sample(int_array, 56);
  sample(string_array, 32);
  sample(unnamed_class, 16);
  sample(unnamed_class, 8);

  // Each class is named once; a class JVMTI could not name is asked again on its next sample. The
  // generic signature is asked for too (ArrayList has one) and released like the signature.
  EXPECT_EQ(jvmti.class_signature_calls(), 4 + 2);
  // Four signatures and one generic signature were allocated; the two failed lookups allocated
  // nothing.
  EXPECT_EQ(jvmti.allocations(), 5);
  EXPECT_EQ(jvmti.outstanding(), 0);
  // The map is filled in ascending order of signature, in which 'L' comes before '[' and '['
  // before 'u'. The String entry is 24 + 24 and the unknown one 16 + 8.
  EXPECT_EQ(exported(), (entries{{"Ljava/lang/String;", 48},
                                 {"Ljava/util/ArrayList;", 24},
                                 {"[I", 56},
                                 {"[Ljava/lang/String;", 32},
                                 {"unknown", 24}}));
}

TEST_F(PerTypeCollectorTest, CountsObjectsBesideBytes) {
  per_type_collector* collected = fromHandle<per_type_collector>(handle);
  for (int i = 0; i < 3; ++i) sample(string_class, 24);
  sample(int_array, 56);
  sample(unnamed_class, 16);
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> counted;
  // Reads the native counts directly, without a Java export, so a failure here points to the
  // counting itself.
  for (const auto& [signature, count] : collected->getCounts()) counted.emplace_back(signature, count.bytes, count.objects);
  EXPECT_EQ(counted, (std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>{
                         {"Ljava/lang/String;", 72, 3}, {"[I", 56, 1}, {"unknown", 16, 1}}));
  EXPECT_EQ(jvmti.outstanding(), 0);
}

// Classes are told apart by identity, not by hash code: two classes with one hash code keep their
// own entries, a class that was unloaded is never found again (its weak reference compares equal
// to nothing), and a class whose hash code JVMTI cannot give is named on every sample.
TEST_F(PerTypeCollectorTest, AClassIsNamedOnceAndToldApartFromOthersWithItsHashCodeAcrossUnloading) {
  const jclass gone = fake_ref<jclass>(60);
  const jclass same_name_new_loader = fake_ref<jclass>(61);
  const jclass other = fake_ref<jclass>(62);
  const jclass no_hash = fake_ref<jclass>(63);
  jvmti.classes[gone] = {"Lp/Reloaded;", std::nullopt};
  jvmti.classes[same_name_new_loader] = {"Lp/Reloaded;", std::nullopt};
  jvmti.classes[other] = {"Lp/Other;", std::nullopt};
  jvmti.classes[no_hash] = {"Lp/NoHash;", std::nullopt};
  // Four classes share the hash code 7, so the hash alone cannot tell them apart.
  for (jclass k : {string_class, gone, same_name_new_loader, other}) jvmti.hash_codes[k] = 7;
  jvmti.hash_code_fails.push_back(no_hash);

  for (int i = 0; i < 3; ++i) {
    sample(string_class, 24);
    sample(gone, 16);
    sample(no_hash, 8);
  }
  // String and the first p.Reloaded are named once each, the class without a hash code on each of
  // its three samples.
  EXPECT_EQ(jvmti.class_signature_calls(), 2 + 3);
  jni.clearWeakRefsTo(gone);  // unloaded
  const long before = jvmti.class_signature_calls();
  for (int i = 0; i < 2; ++i) {
    sample(same_name_new_loader, 16);
    sample(other, 40);
    sample(string_class, 24);
  }
  // The new p.Reloaded and p.Other are named once each, and String is still known. Had the
  // unloaded class been taken for the new one, the difference would be 1.
  EXPECT_EQ(jvmti.class_signature_calls() - before, 2);
  EXPECT_EQ(jvmti.outstanding(), 0);
  // Entries go by signature, so both classes called p.Reloaded add to one sum: 3 * 16 before the
  // unloading and 2 * 16 after it, 80 in all.
  EXPECT_EQ(exported(), (entries{{"Ljava/lang/String;", 24 * 5}, {"Lp/NoHash;", 8 * 3}, {"Lp/Other;", 80},
                                 {"Lp/Reloaded;", 16 * 5}}));
  // One weak reference for each class with a hash code, the unloaded one included; the class
  // without a hash code gets none.
  EXPECT_EQ(jni.live_weak_refs(), 4);
  Java_orvelle_quillhaven_NativePerTypeCollector_cleanup(nullptr, nullptr, handle);
  handle = 0;
  EXPECT_EQ(jni.live_weak_refs(), 0) << "weak references left behind";
}

TEST_F(PerTypeCollectorTest, ExportOfAnEmptyCollectorIsAnEmptyMapAndLeavesOnlyTheResult) {
  fake_java java(jni);
  jobject map = get();
  ASSERT_NE(map, nullptr);
  EXPECT_TRUE(java.contents(map).empty());
  // The one reference left is the map that is returned to the caller; those to the looked-up
  // classes have to be deleted.
  EXPECT_EQ(java.live_refs(), 1u);
  EXPECT_TRUE(java.is_live(map));
  EXPECT_EQ(java.bad_deletes(), 0);
  EXPECT_EQ(java.calls_without_check(), 0);
  EXPECT_FALSE(jni.exception_pending);
}

TEST_F(PerTypeCollectorTest, ExportMakesANewLongPerEntryAndKeepsLocalReferencesBounded) {
  jvmti.classes.clear();
  entries expected;
  for (int i = 0; i < 200; ++i) {
    // Counting from 1000 keeps the numbers at four digits, so the order by signature is the order
    // of this loop and expected needs no sorting.
    std::string signature = "Lp/C" + std::to_string(1000 + i) + ";";
    jvmti.classes[fake_ref<jclass>(100 + i)] = {signature, std::nullopt};
    sample(fake_ref<jclass>(100 + i), 16 * (i + 1));
    expected.emplace_back(signature, 16 * (i + 1));
  }
  fake_java java(jni);
  jobject map = get();
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(java.contents(map), expected);
  // Each value is built with the Long constructor, so 200 entries make 200 objects.
  EXPECT_EQ(java.longs_created(), 200);
  EXPECT_LE(java.max_live_refs(), 6u);  // two classes, the map, one key, value and put result
  EXPECT_EQ(java.live_refs(), 1u);
  EXPECT_EQ(java.bad_deletes(), 0);
  EXPECT_EQ(java.calls_without_check(), 0);
}

TEST_F(PerTypeCollectorTest, ReadingTwiceGivesTwoEqualMapsAndChangesNothing) {
  sample(string_class, 24);
  sample(int_array, 56);
  fake_java java(jni);
  jobject first = get();
  jobject second = get();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(java.contents(first), java.contents(second));
  // Two entries in each of two exports: the second builds its own Long objects.
  EXPECT_EQ(java.longs_created(), 4);
}

// Fails each raising JNI call of an export in turn: every one leaves a null result, the exception
// pending, no local reference behind, and no JNI call made after it but the allowed clean-up.
TEST_F(PerTypeCollectorTest, AFailureAtAnyJniCallReturnsNullWithTheExceptionPendingAndNothingLeaked) {
  sample(string_class, 24);
  sample(list_class, 24);
  sample(unnamed_class, 16);
  int calls;
  {
    // A run without a planted failure finds out how many calls there are to fail. The scope ends
    // the fake before the loop makes its own.
    fake_java java(jni);
    ASSERT_NE(get(), nullptr);
    calls = java.raising_calls();
  }
  // Two class lookups and three method lookups, one map and three calls for each of three entries:
  // 15 in all.
  ASSERT_EQ(calls, 5 + 1 + 3 * 3);  // lookups, the map, then key, value and put per entry

  for (int fail_at = 1; fail_at <= calls; ++fail_at) {
    SCOPED_TRACE("failing raising call " + std::to_string(fail_at));
    // The pending flag belongs to jni, which outlives each fake_java, so the exception of the
    // previous round has to be cleared.
    jni.exception_pending = false;
    fake_java java(jni);
    java.fail_at = fail_at;
    EXPECT_EQ(get(), nullptr);
    EXPECT_TRUE(jni.exception_pending);
    EXPECT_EQ(java.raising_calls(), fail_at) << "carried on after the failure";
    EXPECT_EQ(java.calls_with_exception_pending(), 0);
    EXPECT_EQ(java.calls_without_check(), 0);
    EXPECT_EQ(java.live_refs(), 0u);
    EXPECT_EQ(java.bad_deletes(), 0);
  }
  jni.exception_pending = false;
  // The failed exports have not changed the counts, and the collector can be exported again.
  EXPECT_EQ(exported(), (entries{{"Ljava/lang/String;", 24}, {"Ljava/util/ArrayList;", 24}, {"unknown", 16}}));
}

TEST_F(PerTypeCollectorTest, TheExportWithCountsGivesBytesAndObjectsAndFailsCleanlyAtAnyJniCall) {
  sample(string_class, 24);
  sample(string_class, 24);
  sample(unnamed_class, 16);
  auto getWithCounts = [&] { return Java_orvelle_quillhaven_NativePerTypeCollector_getWithCounts(jni.env(), nullptr, handle); };
  int calls;
  {
    fake_java java(jni);
    jobject map = getWithCounts();
    ASSERT_NE(map, nullptr);
    using arrays = std::vector<std::pair<std::string, std::vector<jlong>>>;
    // Each array holds the bytes and then the objects: two Strings of 24 bytes give 48 and 2.
    EXPECT_EQ(java.arrays(map), (arrays{{"Ljava/lang/String;", {48, 2}}, {"unknown", {16, 1}}}));
    EXPECT_EQ(java.live_refs(), 1u) << "only the result may remain";
    EXPECT_EQ(java.calls_without_check(), 0);
    // Taken from the run that succeeded, so the loop below reaches each raising call even if the
    // export changes how many it makes.
    calls = java.raising_calls();
  }
  for (int fail_at = 1; fail_at <= calls; ++fail_at) {
    SCOPED_TRACE("failing raising call " + std::to_string(fail_at));
    jni.exception_pending = false;
    fake_java java(jni);
    java.fail_at = fail_at;
    EXPECT_EQ(getWithCounts(), nullptr);
    EXPECT_TRUE(jni.exception_pending);
    EXPECT_EQ(java.raising_calls(), fail_at) << "carried on after the failure";
    EXPECT_EQ(java.calls_with_exception_pending(), 0);
    EXPECT_EQ(java.live_refs(), 0u);
    EXPECT_EQ(java.bad_deletes(), 0);
  }
  jni.exception_pending = false;
}

// The JVM reports the export's own allocations as samples on the exporting thread while the
// export runs; they take the collector's lock, so the export must not hold it then.
TEST_F(PerTypeCollectorTest, SamplesOfTheExportsOwnAllocationsDoNotDeadlockAndAreCounted) {
  sample(string_class, 24);
  sample(int_array, 56);
  fake_java java(jni);
  int nested = 0;
  // Takes the place of the JVM's sample event: it runs on the exporting thread, inside the JNI
  // call that allocates.
  java.on_allocation = [&] {
    sample(list_class, 40);
    ++nested;
  };

  std::mutex m;
  std::condition_variable finished;
  bool done = false;
  entries first;
  // The export runs on a thread of its own, so that a deadlock becomes a failed test after ten
  // seconds and does not hang the run.
  std::thread exporter([&] {
    jobject map = get();
    std::lock_guard<std::mutex> lock(m);
    if (map != nullptr) first = java.contents(map);
    done = true;
    finished.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    // The condition is checked before waiting, so an export that has already finished is not
    // missed.
    if (!finished.wait_for(lock, std::chrono::seconds(10), [&] { return done; })) {
      // Destroying a thread that is still joinable ends the whole program, and FAIL() returns from
      // here at once.
      exporter.detach();
      FAIL() << "the export deadlocked against a sample on its own thread";
    }
  }
  exporter.join();
  // The map holds the counts as they stood when the export began.
  EXPECT_EQ(first, (entries{{"Ljava/lang/String;", 24}, {"[I", 56}}));
  EXPECT_EQ(nested, 1 + 2 * 3);  // the map, then a String, a Long and a node per entry
  // Without the hook the second export adds no samples, so the seven nested ones can be compared
  // exactly: 7 * 40 = 280 bytes of ArrayList.
  java.on_allocation = nullptr;
  jobject again = get();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(java.contents(again),
            (entries{{"Ljava/lang/String;", 24}, {"Ljava/util/ArrayList;", 40 * nested}, {"[I", 56}}));
}

TEST_F(PerTypeCollectorTest, ManyThreadsOnOneKeyAddUpExactlyWhileExportsRun) {
  constexpr int kThreads = 8;
  constexpr int kSamples = 20000;
  for (int t = 0; t < kThreads; ++t) {
    jvmti.classes[fake_ref<jclass>(200 + t)] = {"Lp/Own" + std::to_string(t) + ";", std::nullopt};
  }
  // Each sampler lowers it after its last sample, so the main thread keeps exporting until all of
  // them are done.
  std::atomic<int> running{kThreads};
  std::vector<std::thread> samplers;
  // The samplers' own JNI environment: the exports replace functions of `jni` while they run.
  fake_jni sampling_jni;
  auto sample_elsewhere = [&](jclass klass, jlong size) {
    fromHandle<per_type_collector>(handle)->sampledObjectAlloc(jvmti.env(), sampling_jni.env(), nullptr, nullptr,
                                                               klass, size);
  };
  for (int t = 0; t < kThreads; ++t) {
    samplers.emplace_back([&, t] {
      // Every thread also counts a class of its own, so the map grows during the exports.
      jclass own = fake_ref<jclass>(200 + t);
      for (int i = 0; i < kSamples; ++i) {
        sample_elsewhere(string_class, 24);
        // Happens for 20 of the 20000 samples, which gives each thread's own class 20 * 8 = 160
        // bytes.
        if (i % 1000 == 0) sample_elsewhere(own, 8);
      }
      --running;
    });
  }
  jlong last = 0;
  while (running > 0) {
    entries now = exported();
    // Stays at 0 if an export comes before the first String sample has been counted.
    jlong strings = 0;
    for (const auto& [key, bytes] : now) {
      if (key == "Ljava/lang/String;") strings = bytes;
    }
    // Later exports may not show less than earlier ones; a lost or half-written sum could.
    EXPECT_GE(strings, last);
    last = strings;
  }
  // The counter reaches 0 just before the threads end, so they still have to be joined before the
  // exact comparison.
  for (auto& t : samplers) t.join();
  // 24 * 8 * 20000 = 3840000 bytes; a single lost update would make the sum smaller.
  entries expected{{"Ljava/lang/String;", jlong{24} * kThreads * kSamples}};
  for (int t = 0; t < kThreads; ++t) expected.emplace_back("Lp/Own" + std::to_string(t) + ";", 8 * (kSamples / 1000));
  EXPECT_EQ(exported(), expected);
  EXPECT_EQ(jvmti.outstanding(), 0);
  Java_orvelle_quillhaven_NativePerTypeCollector_cleanup(nullptr, nullptr, handle);  // before sampling_jni goes
  handle = 0;
  EXPECT_EQ(sampling_jni.live_weak_refs(), 0);
}

TEST_F(PerTypeCollectorTest, ReadingTheHandleZeroThrowsInsteadOfCrashing) {
  // A handle of 0 has no collector behind it, so get returns null and leaves an exception pending
  // for Java.
  EXPECT_EQ(Java_orvelle_quillhaven_NativePerTypeCollector_get(jni.env(), nullptr, 0), nullptr);
  EXPECT_TRUE(jni.exception_pending);
}

TEST_F(PerTypeCollectorTest, AValueWrapsPastTheLargestLong) {
  sample(string_class, std::numeric_limits<jlong>::max());
  sample(string_class, 1);
  // Expects the wrap-around of Java's long addition. Signed overflow is undefined in C++, so a
  // plain signed addition in the collector would not promise this result.
  EXPECT_EQ(exported(), (entries{{"Ljava/lang/String;", std::numeric_limits<jlong>::min()}}));
}

// Adds a global profiler to the fixture. Its destructor runs before that of the base class, so the
// profiler is released before the base cleans up the collector and before jvmti goes.
class PerTypeCollectorInProfilerTest : public PerTypeCollectorTest {
 protected:
  PerTypeCollectorInProfilerTest() { setGlobalProfiler(new profiler(jvmti.env())); }
  ~PerTypeCollectorInProfilerTest() override { releaseGlobalProfiler(); }

  void dispatch(jclass klass, jlong size) {
    // The pin covers the whole call into the collector; a null profiler means that the sample is
    // dropped.
    dispatch_pin pin;
    if (const profiler* p = pin.get(); p != nullptr) {
      p->sampledObjectAlloc(jvmti.env(), jni.env(), nullptr, nullptr, klass, size);
    }
  }
};

TEST_F(PerTypeCollectorInProfilerTest, ReceivesOnlyWhileInstalledAndCleanupUninstallsIt) {
  installCollector(handle);
  ASSERT_EQ(enableProfiler(), JVMTI_ERROR_NONE);
  dispatch(string_class, 24);
  disableProfiler();
  dispatch(string_class, 24);
  // The sample sent after disabling is missing, and reading works while the profiler is disabled.
  EXPECT_EQ(exported(), (entries{{"Ljava/lang/String;", 24}}));

  enableProfiler();
  Java_orvelle_quillhaven_NativePerTypeCollector_cleanup(nullptr, nullptr, handle);
  handle = 0;
  EXPECT_EQ(getGlobalProfiler()->getCollector(), nullptr);
  // Cleanup takes the collector out and leaves the profiler enabled, so the dispatch below really
  // tests an enabled profiler with no collector.
  EXPECT_TRUE(profilerEnabled());
  dispatch(string_class, 24);  // would reach freed memory had cleanup left it installed
  Java_orvelle_quillhaven_NativePerTypeCollector_cleanup(nullptr, nullptr, 0);
}

}  // namespace
