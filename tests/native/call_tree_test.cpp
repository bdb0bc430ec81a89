/*
 * Tests the tree that merges sampled allocation stacks into nodes keyed by class and method
 * signatures, and its export as Java objects. Stacks go in through Trie::record or a
 * call_tree_collector over a fake JVMTI, and results are read back through copyChildren and
 * compared with hand-worked sums or a separate tally. The export tests run the JNI functions
 * against jni_model, which tracks references, local frames and pending exceptions and can make a
 * chosen call fail. The fixture's teardown checks that JVMTI strings and class references were
 * given back, so the tests built on it check for leaks as well.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../collectors/call_tree_collector.h"
#include "fake_jvm.h"
#include "test_support.h"

extern "C" {
// Declared by hand so that the tests can call the exports directly. The C linkage must match the
// definitions, or the linker would look for mangled names.
JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeCallTreeCollector_init(JNIEnv*, jclass);
JNIEXPORT void JNICALL Java_orvelle_quillhaven_NativeCallTreeCollector_cleanup(JNIEnv*, jclass, jlong);
JNIEXPORT jobject JNICALL Java_orvelle_quillhaven_NativeCallTreeCollector_get(JNIEnv*, jclass, jlong);
JNIEXPORT jobject JNICALL Java_orvelle_quillhaven_NativeCallTreeCollector_getWithCounts(JNIEnv*, jclass, jlong);
}

namespace {

using node_ptr = std::shared_ptr<TrieNode>;

node_ptr child(const node_ptr& node, std::string_view key) {
  // Searches a copy of the child list, so no lock of the node is held meanwhile. The returned
  // shared_ptr keeps the child alive once the copy is gone.
  for (const auto& [k, c] : node->copyChildren()) {
    if (k == key) return c;
  }
  return nullptr;
}

// The node at the end of `path` (frame keys, outermost first), or null.
node_ptr at(const Trie& trie, std::initializer_list<std::string_view> path) {
  // An empty path gives the root.
  node_ptr node = trie.getRoot();
  for (std::string_view key : path) {
    // Stops at the first missing key, so child() is never called with a null node.
    if (!(node = child(node, key))) return nullptr;
  }
  return node;
}

// Checks that every node's total is its self plus its children's totals, and returns the number
// of nodes below `node`.
long checkSums(const node_ptr& node) {
  long nodes = 0;
  std::int64_t children_total = 0;
  for (const auto& [key, c] : node->copyChildren()) {
    // The recursive call counts what lies below c, so 1 is added for c itself. A single chain a,
    // b, c under the root gives 3.
    nodes += 1 + checkSums(c);
    children_total += c->totalBytes();
  }
  // The counts are read one after another, so the sum is only sure to match while nobody is
  // recording.
  EXPECT_EQ(node->totalBytes(), node->selfBytes() + children_total);
  return nodes;
}

// Methods of a fake JVM whose names the tree resolves; every test ends by checking that each
// JVMTI string was deallocated and each declaring-class reference deleted.
class CallTreeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(jvmti.outstanding(), 0) << "JVMTI strings not deallocated";
    // Compares references handed out with references deleted on the fixture's jni, so recording
    // has to go through that environment.
    EXPECT_EQ(jvmti.declaring_class_refs(), jni.deleted_local_refs()) << "class references not deleted";
  }

  jclass declareClass(const std::string& signature, std::optional<std::string> generic = std::nullopt) {
    // Classes and methods draw on one counter that is incremented before use. Ids therefore start
    // at 1, never look like null and do not collide within a test.
    jclass klass = fake_ref<jclass>(++next_id_);
    jvmti.classes[klass] = {signature, std::move(generic)};
    return klass;
  }

  // Passing a null klass makes a method whose declaring class cannot be obtained.
  jmethodID declareMethod(jclass klass, const std::string& name, const std::string& signature = "()V",
                          std::optional<std::string> generic = std::nullopt) {
    jmethodID method = fake_ref<jmethodID>(++next_id_);
    jvmti.methods[method] = {name, signature, std::move(generic), klass};
    return method;
  }

  // Records a sample with `stack` given innermost first, as GetStackTrace gives it.
  void record(const Trie& trie, const std::vector<jmethodID>& stack, jlong size) {
    std::vector<jvmtiFrameInfo> frames;
    // The location is just the frame's index. Nodes are keyed by method, so it leaves no trace in
    // the tree.
    for (std::size_t i = 0; i < stack.size(); ++i) frames.push_back({stack[i], static_cast<jlocation>(i)});
    trie.record(jvmti.env(), jni.env(), frames.data(), frames.size(), size);
  }

  // Must stay ahead of example, a, b and c: members are initialised in declaration order, and
  // their initialisers use this counter and jvmti.
  std::uintptr_t next_id_ = 0;
  fake_jvmti jvmti;
  fake_jni jni;
  Trie trie;
  jclass example = declareClass("LExample;");
  jmethodID a = declareMethod(example, "a");
  jmethodID b = declareMethod(example, "b");
  jmethodID c = declareMethod(example, "c");
};

// The keys the tree gives the fixture's methods: class signature, "::", method name, method
// signature.
constexpr std::string_view A = "LExample;::a()V";
constexpr std::string_view B = "LExample;::b()V";
constexpr std::string_view C = "LExample;::c()V";

// Read from the outermost frame, the paths are a, b, c with 100 bytes and a, b with 40. Both pass
// through a and b, so each totals 140. The second ends at b, giving it 40 of its own, and only c
// owns the 100.
TEST_F(CallTreeTest, TwoSamplesGiveSelfAndTotalAlongTheirPaths) {
  record(trie, {c, b, a}, 100);
  record(trie, {b, a}, 40);

  const node_ptr& root = trie.getRoot();
  EXPECT_EQ(root->totalBytes(), 140);
  EXPECT_EQ(root->selfBytes(), 0);
  EXPECT_EQ(root->copyChildren().size(), 1u);
  node_ptr na = at(trie, {A}), nb = at(trie, {A, B}), nc = at(trie, {A, B, C});
  ASSERT_TRUE(na && nb && nc);
  EXPECT_EQ(na->totalBytes(), 140);
  EXPECT_EQ(na->selfBytes(), 0);
  EXPECT_EQ(na->copyChildren().size(), 1u);
  EXPECT_EQ(nb->totalBytes(), 140);
  EXPECT_EQ(nb->selfBytes(), 40);
  EXPECT_EQ(nb->copyChildren().size(), 1u);
  EXPECT_EQ(nc->totalBytes(), 100);
  EXPECT_EQ(nc->selfBytes(), 100);
  EXPECT_TRUE(nc->copyChildren().empty());
  EXPECT_EQ(checkSums(root), 3);
}

TEST_F(CallTreeTest, ZeroFramesChangeNothing) {
  // With a count of 0 the frame pointer may be null. Even the root must not count the 100 bytes,
  // or its total would have no node to account for it.
  trie.record(jvmti.env(), jni.env(), nullptr, 0, 100);
  EXPECT_EQ(trie.getRoot()->totalBytes(), 0);
  EXPECT_TRUE(trie.getRoot()->copyChildren().empty());
}

TEST_F(CallTreeTest, RepeatedAndOverlappingStacksShareTheirNodes) {
  record(trie, {a}, 8);
  EXPECT_EQ(at(trie, {A})->selfBytes(), 8);
  EXPECT_EQ(at(trie, {A})->totalBytes(), 8);

  record(trie, {c, b, a}, 10);
  record(trie, {c, b, a}, 10);
  // The same stack twice adds up on one node: 10 + 10 = 20.
  EXPECT_EQ(at(trie, {A, B, C})->selfBytes(), 20);
  EXPECT_EQ(at(trie, {A, B})->totalBytes(), 20);
  EXPECT_EQ(checkSums(trie.getRoot()), 3) << "the same stack twice added a node";

  record(trie, {a, b, a}, 5);  // differs from c b a only in the innermost frame
  // b now totals 20 + 5 = 25, yet its own bytes stay 0, because both paths go on below it.
  EXPECT_EQ(at(trie, {A, B})->totalBytes(), 25);
  EXPECT_EQ(at(trie, {A, B})->selfBytes(), 0);
  EXPECT_EQ(at(trie, {A, B, A})->selfBytes(), 5);
  // 8 from the lone a, 20 from the repeated stack and 5 from the last one.
  EXPECT_EQ(trie.getRoot()->totalBytes(), 33);
  // The a below b is a node of its own, although a also heads the path: a node stands for a path,
  // not for a method.
  EXPECT_EQ(checkSums(trie.getRoot()), 4);
}

TEST_F(CallTreeTest, RecursionGivesOneNodePerDepthAndPositionsInOneMethodShareANode) {
  record(trie, {b, b, b, a}, 3);
  node_ptr deepest = at(trie, {A, B, B, B});
  ASSERT_TRUE(deepest);
  EXPECT_EQ(deepest->selfBytes(), 3);
  EXPECT_EQ(at(trie, {A, B})->selfBytes(), 0);
  // One a and three nested b nodes; recursion is not folded into a single node.
  EXPECT_EQ(checkSums(trie.getRoot()), 4);

  // Two allocations at different bytecode positions of c, under the same callers.
  jvmtiFrameInfo first[] = {{c, 7}, {a, 1}};
  jvmtiFrameInfo second[] = {{c, 42}, {a, 1}};
  trie.record(jvmti.env(), jni.env(), first, 2, 16);
  trie.record(jvmti.env(), jni.env(), second, 2, 24);
  // The positions 7 and 42 are ignored, so both samples land on one node: 16 + 24 = 40.
  EXPECT_EQ(at(trie, {A, C})->selfBytes(), 40);
  // The children are b, from the recursive stack, and a single c.
  EXPECT_EQ(at(trie, {A})->copyChildren().size(), 2u);
}

// Each generic signature follows what it belongs to: the class's stands before "::", the method's
// between the name and the plain signature. An absent one adds nothing, not even a separator.
TEST_F(CallTreeTest, FrameKeysCarryGenericSignaturesWhereThereAreAny) {
  struct key_case {
    std::optional<std::string> class_generic;
    std::optional<std::string> method_generic;
    std::string key;
  };
  const std::string class_generic = "<T::Ljava/lang/Comparable<TT;>;>Ljava/lang/Object;";
  const std::string method_generic = "<U:Ljava/lang/Number;>(Ljava/util/List<TT;>;TU;)TU;";
  const std::string signature = "(Ljava/util/List;Ljava/lang/Number;)Ljava/lang/Number;";
  const std::vector<key_case> cases = {
      {std::nullopt, std::nullopt, "LBox;::max" + signature},
      {class_generic, std::nullopt, "LBox;" + class_generic + "::max" + signature},
      {std::nullopt, method_generic, "LBox;::max" + method_generic + signature},
      {class_generic, method_generic, "LBox;" + class_generic + "::max" + method_generic + signature},
  };
  for (const key_case& each : cases) {
    // A new tree per case leaves exactly one child under the root to compare.
    Trie fresh;
    jmethodID method = declareMethod(declareClass("LBox;", each.class_generic), "max", signature, each.method_generic);
    record(fresh, {method}, 1);
    auto children = fresh.getRoot()->copyChildren();
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(children[0].first, each.key);
  }
  // Object's constructor, the example everyone knows.
  record(trie, {declareMethod(declareClass("Ljava/lang/Object;"), "<init>")}, 16);
  EXPECT_TRUE(at(trie, {"Ljava/lang/Object;::<init>()V"}));
}

// A frame that cannot be named ends the path at the frame outside it, which counts the sample as
// its own: the sums stay whole, and nothing at all is recorded when no frame outside it exists.
TEST_F(CallTreeTest, AFrameThatCannotBeNamedEndsThePathAtTheFrameOutsideIt) {
  jclass unnamed_class = fake_ref<jclass>(1000777);  // no entry: GetClassSignature fails
  struct failure {
    const char* what;
    jmethodID method;
  };
  jmethodID no_name = fake_ref<jmethodID>(1000555);  // no entry: GetMethodName fails
  jmethodID no_class = declareMethod(nullptr, "noClass");
  jmethodID no_signature = declareMethod(unnamed_class, "noSignature");
  // One row for each of the three JVMTI lookups that naming a frame depends on.
  for (const failure& each : {failure{"GetMethodName", no_name}, failure{"GetMethodDeclaringClass", no_class},
                              failure{"GetClassSignature", no_signature}}) {
    SCOPED_TRACE(each.what);
    Trie fresh;
    // From the outside the frames are a, b, the unnameable one, c. The path stops at b, which owns
    // all 100 bytes; c is dropped although it could be named, since its caller has no node.
    record(fresh, {c, each.method, b, a}, 100);
    EXPECT_EQ(fresh.getRoot()->totalBytes(), 100);
    ASSERT_TRUE(at(fresh, {A, B}));
    EXPECT_EQ(at(fresh, {A, B})->selfBytes(), 100);
    EXPECT_EQ(at(fresh, {A})->totalBytes(), 100);
    EXPECT_EQ(checkSums(fresh.getRoot()), 2);

    // Now the failing frame comes first from the outside, so no node can own the sample. The root
    // stays at 100 instead of rising to 150.
    record(fresh, {c, b, each.method}, 50);  // the outermost frame fails
    EXPECT_EQ(fresh.getRoot()->totalBytes(), 100);
    EXPECT_EQ(checkSums(fresh.getRoot()), 2);
  }
}

TEST_F(CallTreeTest, ACopySharesTheTreeAndOutlivesItsSource) {
  auto source = std::make_unique<Trie>();
  // Copied while the tree is still empty; the 10 bytes recorded through the source afterwards show
  // up because both share one root.
  Trie copy(*source);
  record(*source, {b, a}, 10);
  EXPECT_EQ(copy.getRoot()->totalBytes(), 10);
  // From here only the copy keeps the nodes alive.
  source.reset();
  record(copy, {c, a}, 5);
  EXPECT_EQ(at(copy, {A, B})->selfBytes(), 10);
  EXPECT_EQ(at(copy, {A, C})->selfBytes(), 5);
  // a, with b from the source's recording and c from the copy's.
  EXPECT_EQ(checkSums(copy.getRoot()), 3);
}

// Many threads record overlapping stacks into one tree; afterwards every node holds exactly what
// the samples through it added.
TEST_F(CallTreeTest, ConcurrentRecordingLosesNothing) {
  std::vector<jmethodID> methods = {a, b, c};
  for (int i = 0; i < 3; ++i) methods.push_back(declareMethod(example, "m" + std::to_string(i)));
  constexpr int kThreads = 8;
  constexpr int kSamples = 3000;
  // Expected self bytes per path (outermost first), one map per thread.
  std::vector<std::map<std::vector<jmethodID>, std::int64_t>> expected(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable changes while the threads run. The vector
    // of maps already has its final size, so the references into it stay valid.
    threads.emplace_back([&, t] {
      // A fixed seed per thread makes the stacks repeatable; only the interleaving differs between
      // runs.
      std::uint32_t random = 12345u + t;
      for (int s = 0; s < kSamples; ++s) {
        random = random * 1103515245u + 12345u;
        // Depths run from 1 to 6. With only six methods to draw from, the threads keep meeting on
        // the same nodes.
        std::vector<jmethodID> stack(1 + (random >> 8) % 6);
        // Each frame takes its index from a different shift of one random number, at most 10 + 2 *
        // 5 = 20 for the sixth frame.
        for (std::size_t f = 0; f < stack.size(); ++f) stack[f] = methods[(random >> (10 + 2 * f)) % methods.size()];
        jlong size = 8 + (random >> 4) % 64;
        record(trie, stack, size);
        // The stack is innermost first, so it is reversed to give the path as the tree walks it.
        expected[t][std::vector<jmethodID>(stack.rbegin(), stack.rend())] += size;
      }
    });
  }
  // The per-thread tallies and the tree are read without locks below, which is only sound after
  // every join.
  for (auto& thread : threads) thread.join();

  std::map<std::vector<std::string>, std::pair<std::int64_t, std::int64_t>> paths;  // self, total
  std::int64_t all = 0;
  for (const auto& per_thread : expected) {
    for (const auto& [stack, self] : per_thread) {
      std::vector<std::string> path;
      for (jmethodID m : stack) {
        path.push_back("LExample;::" + jvmti.methods[m].name + "()V");
        // Runs once per prefix: a sample on a, b adds its size to the total of a and to that of a,
        // b. After the loop the path is complete, and only there does the size count as self.
        paths[path].second += self;
      }
      paths[path].first += self;
      all += self;
    }
  }
  EXPECT_EQ(trie.getRoot()->totalBytes(), all);
  // The tally has one entry per distinct prefix, which is one per expected node, so equal counts
  // rule out duplicate or stray nodes.
  EXPECT_EQ(checkSums(trie.getRoot()), static_cast<long>(paths.size()));
  for (const auto& [path, counts] : paths) {
    node_ptr node = trie.getRoot();
    // Once a key is missing the node stays null, and the assertion below reports it.
    for (const std::string& key : path) node = node ? child(node, key) : nullptr;
    ASSERT_TRUE(node);
    EXPECT_EQ(node->selfBytes(), counts.first);
    EXPECT_EQ(node->totalBytes(), counts.second);
  }
}

// A tree by value: key -> counts and children, for comparing two trees.
struct snapshot {
  std::int64_t self = 0;
  std::int64_t total = 0;
  std::map<std::string, snapshot> children;
  // The map's == compares its values with this same operator, so whole subtrees are compared and
  // the order in which children were added does not matter.
  bool operator==(const snapshot& other) const {
    return self == other.self && total == other.total && children == other.children;
  }
};

snapshot snap(const node_ptr& node) {
  snapshot s{node->selfBytes(), node->totalBytes(), {}};
  for (const auto& [key, c] : node->copyChildren()) {
    // The emplace is the insertion itself, not just a check. It fails when two siblings have the
    // same key, which a map would otherwise hide.
    EXPECT_TRUE(s.children.emplace(std::string(key), snap(c)).second) << "two children keyed " << key;
  }
  return s;
}

// Obsolete methods are never cached, so a fake JVM in which every method is obsolete takes the
// path that names every frame of every sample: the reference the cache must match byte for byte.
TEST_F(CallTreeTest, TheCacheNamesEachMethodOncePerTreeAndGivesTheTreeOfNamingEveryFrame) {
  jclass box = declareClass("Lp/Box;", "<T::Ljava/lang/Comparable<TT;>;>Ljava/lang/Object;");
  // Two classes with one signature, as two class loaders can produce. Their run methods have
  // different ids but the same key, so the six methods give five keys.
  jclass twin_in_one_loader = declareClass("Lp/Twin;");
  jclass twin_in_another = declareClass("Lp/Twin;");
  const std::vector<jmethodID> methods = {
      a, b, c,
      declareMethod(box, "pick", "(Ljava/util/List;Ljava/lang/Number;)Ljava/lang/Number;",
                    "<U:Ljava/lang/Number;>(Ljava/util/List<TT;>;TU;)TU;"),
      declareMethod(twin_in_one_loader, "run"), declareMethod(twin_in_another, "run")};
  std::vector<std::pair<std::vector<jmethodID>, jlong>> samples;
  // Fixed, so the cached and the uncached tree can be compared on repeatable samples.
  std::uint32_t random = 4242;
  long frames = 0;
  for (int s = 0; s < 500; ++s) {
    random = random * 1103515245u + 12345u;
    std::vector<jmethodID> stack(1 + (random >> 8) % 12);
    for (auto& frame : stack) {
      random = random * 1103515245u + 12345u;
      frame = methods[(random >> 12) % methods.size()];
    }
    // The total frame count is what naming without a cache must cost.
    frames += static_cast<long>(stack.size());
    samples.emplace_back(stack, 8 + (random >> 4) % 100);
  }

  Trie cached;
  for (const auto& [stack, size] : samples) record(cached, stack, size);
  // Every method occurs in many stacks, yet JVMTI was asked for its name once.
  for (jmethodID m : methods) EXPECT_EQ(jvmti.method_namings(m), 1) << jvmti.methods[m].name;
  EXPECT_EQ(cached.frameKeys().methods(), methods.size());
  Trie another;  // a cache lives with its tree
  record(another, {a}, 8);
  // One naming for each of the two trees.
  EXPECT_EQ(jvmti.method_namings(a), 2);

  // Changes the methods for all later recordings; the names stay the same, so both trees should
  // still be equal.
  for (auto& [id, info] : jvmti.methods) info.obsolete = true;
  const long before = jvmti.method_namings();
  Trie uncached;
  for (const auto& [stack, size] : samples) record(uncached, stack, size);
  // One naming per frame, repeats included, shows that nothing came from a cache.
  EXPECT_EQ(jvmti.method_namings() - before, frames);
  EXPECT_EQ(uncached.frameKeys().methods(), 0u);

  const snapshot expected = snap(uncached.getRoot());
  EXPECT_EQ(snap(cached.getRoot()), expected);
  // The two classes of one name give one key, as naming them does.
  EXPECT_TRUE(expected.children.count("Lp/Twin;::run()V"));
  EXPECT_TRUE(expected.children.count(
      "Lp/Box;<T::Ljava/lang/Comparable<TT;>;>Ljava/lang/Object;::pick"
      "<U:Ljava/lang/Number;>(Ljava/util/List<TT;>;TU;)TU;(Ljava/util/List;Ljava/lang/Number;)Ljava/lang/Number;"));
}

// The JVM may free the id of an obsolete method and hand it to another method of the same loader;
// as obsolete ids are never cached, the id then names the new method.
TEST_F(CallTreeTest, AnObsoleteMethodsIdReusedForAnotherMethodNamesTheNewOne) {
  jmethodID id = declareMethod(example, "old");
  jvmti.methods[id].obsolete = true;
  record(trie, {id, a}, 10);
  record(trie, {id, a}, 10);
  // Two samples, two namings: the id was looked up afresh each time.
  EXPECT_EQ(jvmti.method_namings(id), 2);
  // The same id now belongs to a different method, as if the JVM had reused it.
  jvmti.methods[id] = {"reused", "(I)V", std::nullopt, example};
  record(trie, {id, a}, 20);
  // The 10 + 10 bytes recorded under the old name stay there; the later 20 go to a sibling.
  EXPECT_EQ(at(trie, {A, "LExample;::old()V"})->selfBytes(), 20);
  EXPECT_EQ(at(trie, {A, "LExample;::reused(I)V"})->selfBytes(), 20);
  EXPECT_EQ(checkSums(trie.getRoot()), 3);
}

// A class that is unloaded takes its method ids out of use. What was recorded keeps its keys, and
// a cached id is never handed to JVMTI again.
TEST_F(CallTreeTest, MethodsWhoseClassWentKeepTheirKeys) {
  record(trie, {b, a}, 10);
  // Asking the fake about a or b now fails, so a lookup would cut the next path short and show up
  // in the sums.
  jvmti.methods.erase(a);
  jvmti.methods.erase(b);
  const long before = jvmti.method_namings();
  record(trie, {c, b, a}, 5);
  EXPECT_EQ(jvmti.method_namings() - before, 1);  // c only
  EXPECT_EQ(at(trie, {A, B})->selfBytes(), 10);
  // The path still passes through a and b, whose keys came from the cache.
  EXPECT_EQ(at(trie, {A, B, C})->selfBytes(), 5);
}

TEST_F(CallTreeTest, TheCollectorWalksTheCurrentThreadPassedAsNull) {
  call_tree_collector collected;
  jvmti.stack = std::vector<jmethodID>{b, a};
  // The event names a thread, but JVMTI takes null as the current one, and that is what the
  // collector is expected to pass on.
  collected.sampledObjectAlloc(jvmti.env(), jni.env(), fake_ref<jthread>(77), nullptr, nullptr, 24);
  EXPECT_EQ(jvmti.last_stack_thread, nullptr);
  EXPECT_EQ(at(collected.get_trie(), {A, B})->selfBytes(), 24);
}

TEST_F(CallTreeTest, TheCollectorRecordsTheInnermostThousandFramesOfADeeperStack) {
  call_tree_collector collected;
  // The stack becomes 1501 frames: c innermost, 1499 times b, and a outermost. The limit keeps c
  // and the 999 calls of b nearest to it.
  jvmti.stack = std::vector<jmethodID>(1500, b);
  jvmti.stack->push_back(a);  // outermost, beyond the limit
  (*jvmti.stack)[0] = c;
  collected.sampledObjectAlloc(jvmti.env(), jni.env(), nullptr, nullptr, nullptr, 24);

  const Trie& tree = collected.get_trie();
  EXPECT_EQ(tree.getRoot()->totalBytes(), 24);
  EXPECT_FALSE(child(tree.getRoot(), A)) << "the outermost frames were kept";
  node_ptr node = child(tree.getRoot(), B);
  // Starts at 1 because node is already the first b, so the loop ends at the 999th.
  int depth = 1;
  while (node && depth < 999) {
    node = child(node, B);
    ++depth;
  }
  ASSERT_TRUE(node);
  node_ptr innermost = child(node, C);
  ASSERT_TRUE(innermost);
  EXPECT_EQ(innermost->selfBytes(), 24);
  // 999 nodes for b and one for c.
  EXPECT_EQ(checkSums(tree.getRoot()), 1000);
}

TEST_F(CallTreeTest, ObjectsAreCountedWhereThePathEnds) {
  record(trie, {c, b, a}, 100);
  record(trie, {c, b, a}, 100);
  record(trie, {b, a}, 40);
  // Counts samples, not bytes: two paths end at c and one at b. Those that only pass through a or
  // the root do not count there.
  EXPECT_EQ(at(trie, {A, B, C})->selfObjects(), 2);
  EXPECT_EQ(at(trie, {A, B})->selfObjects(), 1);
  EXPECT_EQ(at(trie, {A})->selfObjects(), 0);
  EXPECT_EQ(trie.getRoot()->selfObjects(), 0);
}

TEST_F(CallTreeTest, ACollectorRecordingTypesEndsEachPathInTheClassSignature) {
  jclass bytes = declareClass("[B");
  jclass unnamed = fake_ref<jclass>(++next_id_);  // GetClassSignature fails for it
  // The argument turns on type recording; the default, tested at the end, leaves it off.
  call_tree_collector collected(true);
  jvmti.stack = std::vector<jmethodID>{b, a};
  collected.sampledObjectAlloc(jvmti.env(), jni.env(), nullptr, nullptr, bytes, 24);
  // Taken after the first sample, so the unchanged count afterwards shows that the second needed
  // no lookup.
  const long named = jvmti.class_signature_calls();
  collected.sampledObjectAlloc(jvmti.env(), jni.env(), nullptr, nullptr, bytes, 24);
  EXPECT_EQ(jvmti.class_signature_calls(), named) << "a class seen before is found, not named again";
  collected.sampledObjectAlloc(jvmti.env(), jni.env(), nullptr, nullptr, example, 16);
  collected.sampledObjectAlloc(jvmti.env(), jni.env(), nullptr, nullptr, unnamed, 8);

  const Trie& tree = collected.get_trie();
  node_ptr leaf = at(tree, {A, B, "[B"});
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->selfBytes(), 48);
  EXPECT_EQ(leaf->selfObjects(), 2);
  EXPECT_EQ(at(tree, {A, B, "LExample;"})->selfBytes(), 16);
  EXPECT_EQ(at(tree, {A, B})->selfBytes(), 8) << "a class without a name leaves the method owning the sample";
  // 48 for the two byte arrays, 16 for Example and 8 for the class that could not be named.
  EXPECT_EQ(at(tree, {A, B})->totalBytes(), 72);
  // a, b and two type nodes below b.
  EXPECT_EQ(checkSums(tree.getRoot()), 4);

  call_tree_collector plain;
  plain.sampledObjectAlloc(jvmti.env(), jni.env(), nullptr, nullptr, bytes, 24);
  EXPECT_EQ(checkSums(plain.get_trie().getRoot()), 2) << "no type node unless asked for";
}

TEST_F(CallTreeTest, TheCollectorDropsSamplesWithoutAStack) {
  call_tree_collector collected;
  collected.sampledObjectAlloc(jvmti.env(), jni.env(), nullptr, nullptr, nullptr, 24);  // GetStackTrace fails
  // Unlike the unset stack above, this one is read successfully but has no frames.
  jvmti.stack = std::vector<jmethodID>{};
  collected.sampledObjectAlloc(jvmti.env(), jni.env(), nullptr, nullptr, nullptr, 24);
  EXPECT_EQ(collected.get_trie().getRoot()->totalBytes(), 0);
  EXPECT_TRUE(collected.get_trie().getRoot()->copyChildren().empty());
}

// A JNI environment for the export. Every reference it hands out is a cell of its own, so a
// reference left behind or deleted twice shows; it keeps local frames and their capacities, and
// warns, like -Xcheck:jni, about a call made with an exception pending or without checking one.
class jni_model {
 public:
  // Stands for a Java object. The kind decides which fields count: text for classes and strings,
  // capacity and entries for maps, map and the four numbers for nodes.
  struct object {
    enum kind_t { is_class, is_map, is_string, is_node };
    explicit object(kind_t k, std::string t = {}) : kind(k), text(std::move(t)) {}
    kind_t kind;
    std::string text;  // class name or string
    std::vector<std::pair<const object*, const object*>> entries;
    jint capacity = 0;
    const object* map = nullptr;
    jlong self = 0, total = 0;
    jlong self_objects = -1, total_objects = -1;  // -1: built without counts
  };

  jni_model() {
    // The JNI table holds plain function pointers, which cannot capture, so its functions find the
    // model through this static pointer. The model constructed last receives every call, even one
    // made through an older model's env.
    model_ = this;
    JNINativeInterface_& t = jni_.table();
    t.FindClass = [](JNIEnv*, const char* name) -> jclass {
      if (!model_->raise("FindClass")) return nullptr;
      return static_cast<jclass>(model_->ref(model_->make(object(object::is_class, name))));
    };
    t.GetMethodID = [](JNIEnv*, jclass klass, const char* name, const char* signature) -> jmethodID {
      if (!model_->raise("GetMethodID")) return nullptr;
      // Builds class, name and signature into one key, so a misspelt signature is a failed lookup,
      // as in a real JVM.
      std::string id = model_->target(klass)->text + "." + name + signature;
      auto found = model_->method_ids_.find(id);
      if (found == model_->method_ids_.end()) {
        // An unknown method leaves an exception pending, just as GetMethodID does.
        model_->pending = true;
        return nullptr;
      }
      return found->second;
    };
    t.NewObjectV = NewObjectV;
    t.NewStringUTF = [](JNIEnv*, const char* chars) -> jstring {
      if (!model_->raise("NewStringUTF")) return nullptr;
      return static_cast<jstring>(model_->ref(model_->make(object(object::is_string, chars))));
    };
    t.CallObjectMethodV = CallObjectMethodV;
    t.PushLocalFrame = [](JNIEnv*, jint capacity) -> jint {
      if (!model_->raise("PushLocalFrame")) return JNI_ERR;
      model_->frames_.push_back({capacity, 0});
      return JNI_OK;
    };
    t.PopLocalFrame = [](JNIEnv*, jobject result) -> jobject {
      // Read before the loop, because the result's own reference usually dies with the frame being
      // popped.
      const object* kept = result == nullptr ? nullptr : model_->target(result);
      for (cell& each : model_->cells_) {
        if (each.live && each.frame == model_->frames_.size() - 1) model_->kill(each);
      }
      // The frame has to go before ref() runs, so that the new reference to the result is counted
      // in the caller's frame. This function skips raise(), since popping a frame is allowed with
      // an exception pending.
      model_->frames_.pop_back();
      return kept == nullptr ? nullptr : model_->ref(kept);
    };
    t.DeleteLocalRef = [](JNIEnv*, jobject ref) {
      if (ref == nullptr) return;
      cell& each = *reinterpret_cast<cell*>(ref);
      // Deleting a dead reference is a fault; kill() then leaves the frame's count alone.
      if (!each.live) ++model_->faults;
      model_->kill(each);
    };
    t.ExceptionCheck = [](JNIEnv*) -> jboolean {
      // The check clears the duty that a call into Java has set, whatever it finds.
      model_->must_check_ = false;
      return model_->pending ? JNI_TRUE : JNI_FALSE;
    };
    t.ThrowNew = [](JNIEnv*, jclass, const char*) -> jint {
      model_->pending = true;
      return JNI_OK;
    };
    // The four methods the export may look up. The ids are never followed, only compared.
    method_ids_ = {{"java/util/HashMap.<init>(I)V", fake_ref<jmethodID>(1)},
                   {"java/util/HashMap.put(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;", fake_ref<jmethodID>(2)},
                   {"orvelle/quillhaven/TrieNode.<init>(Ljava/util/HashMap;JJ)V", fake_ref<jmethodID>(3)},
                   {"orvelle/quillhaven/TrieNode.<init>(Ljava/util/HashMap;JJJJ)V", fake_ref<jmethodID>(4)}};
  }
  ~jni_model() { model_ = nullptr; }

  JNIEnv* env() { return jni_.env(); }
  // A jobject here is the address of a cell, so it must come from this model.
  const object* target(jobject ref) const { return reinterpret_cast<const cell*>(ref)->target; }
  long liveRefs() const {
    long live = 0;
    for (const cell& each : cells_) live += each.live;
    return live;
  }
  std::size_t frameDepth() const { return frames_.size(); }

  bool pending = false;
  int fail_at = 0;  // the fail_at-th call that can raise fails; 0: none does
  long faults = 0;  // what -Xcheck:jni would warn about, and references deleted twice
  // Runs in the middle of every construction, where a real JVM could report the allocation as a
  // sample.
  std::function<void()> during_new_object;

 private:
  // One local reference. Two references to the same object are two cells, so each has to be
  // released on its own.
  struct cell {
    const object* target;
    // Index into frames_ at the time of creation, which may differ from the frame on top when the
    // reference is deleted.
    std::size_t frame;
    bool live;
  };
  struct frame {
    jint capacity;
    jint live;
  };

  // The C++ JNIEnv_ wrappers call the va_list forms.
  static jobject JNICALL NewObjectV(JNIEnv*, jclass klass, jmethodID method, va_list args) {
    // Passes true because a constructor runs Java code: the caller must check for an exception
    // before the next raising call.
    if (!model_->raise("NewObject", true)) return nullptr;
    if (model_->during_new_object) model_->during_new_object();
    object made(object::is_map);
    // The method id decides which arguments follow, and va_arg must read them in the order and
    // with the types of that Java signature.
    if (method == model_->method_ids_.at("java/util/HashMap.<init>(I)V")) {
      made.capacity = va_arg(args, jint);
    } else {
      made.kind = object::is_node;
      made.map = model_->target(va_arg(args, jobject));
      made.self = va_arg(args, jlong);
      made.total = va_arg(args, jlong);
      // Only this constructor passes object counts; with the other they keep their -1.
      if (method == model_->method_ids_.at("orvelle/quillhaven/TrieNode.<init>(Ljava/util/HashMap;JJJJ)V")) {
        made.self_objects = va_arg(args, jlong);
        made.total_objects = va_arg(args, jlong);
      }
    }
    // Ties the class to the constructor, so a method id used with the wrong class shows.
    EXPECT_EQ(model_->target(klass)->text, made.kind == object::is_map ? "java/util/HashMap" : "orvelle/quillhaven/TrieNode");
    return model_->ref(model_->make(std::move(made)));
  }

  static jobject JNICALL CallObjectMethodV(JNIEnv*, jobject map, jmethodID method, va_list args) {
    if (!model_->raise("CallObjectMethod", true)) return nullptr;
    EXPECT_EQ(method, model_->method_ids_.at("java/util/HashMap.put(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;"));
    const object* key = model_->target(va_arg(args, jobject));
    const object* value = model_->target(va_arg(args, jobject));
    // The stored objects are not const themselves, only the pointers handed around are, so the
    // cast is allowed.
    const_cast<object*>(model_->target(map))->entries.emplace_back(key, value);
    // HashMap.put returns null for a key that had no value before.
    return nullptr;
  }

  // Called on entry of every function that can raise: false when this one is made to fail.
  bool raise(const char*, bool calls_java = false) {
    // Calling on with an exception pending, or without checking after a call into Java, counts as
    // a fault but does not stop the call.
    if (pending || must_check_) ++faults;
    must_check_ = calls_java;
    // The counter is at least 1 here, so a fail_at of 0 never matches, and 1 fails the very first
    // raising call.
    if (++raising_calls_ != fail_at) return true;
    pending = true;
    return false;
  }
  const object* make(object made) { return &objects_.emplace_back(std::move(made)); }
  jobject ref(const object* target) {
    frame& current = frames_.back();
    // Going beyond the reserved capacity is a fault even where a JVM would put up with it, so
    // frames that reserve too little are noticed.
    if (++current.live > current.capacity) ++faults;
    return reinterpret_cast<jobject>(&cells_.emplace_back(cell{target, frames_.size() - 1, true}));
  }
  void kill(cell& each) {
    // Makes a second kill harmless; otherwise the frame's live count would drop twice.
    if (!each.live) return;
    each.live = false;
    --frames_[each.frame].live;
  }

  static inline jni_model* model_ = nullptr;
  fake_jni jni_;
  // Deques, because adding at the end leaves existing elements where they are. Objects and cells
  // are referred to by address.
  std::deque<object> objects_;
  std::deque<cell> cells_;
  std::vector<frame> frames_{{16, 0}};  // the native method's own frame (JNI guarantees 16)
  std::map<std::string, jmethodID> method_ids_;
  // Set by a call that runs Java code and cleared by ExceptionCheck.
  bool must_check_ = false;
  int raising_calls_ = 0;
};

// The Java tree as nested maps: key -> (self, total, children).
struct exported {
  // The -1 defaults mark values that were never filled in, apart from a genuine 0.
  jlong self = -1, total = -1;
  jint capacity = -1;
  jlong self_objects = -1, total_objects = -1;
  std::map<std::string, exported> children;
};

exported read(const jni_model::object* node) {
  exported out{node->self, node->total, node->map->capacity, node->self_objects, node->total_objects, {}};
  // Recurses once per level, which suits the small trees it is used on.
  for (const auto& [key, value] : node->map->entries) out.children[key->text] = read(value);
  return out;
}

class CallTreeExportTest : public CallTreeTest {
 protected:
  void SetUp() override {
    // Created through the export, as Java does it. The tests then record into the same object
    // through the native pointer, without a profiler in between.
    handle = Java_orvelle_quillhaven_NativeCallTreeCollector_init(jni.env(), nullptr);
    ASSERT_NE(handle, 0);
    collected = fromHandle<call_tree_collector>(handle);
  }
  void TearDown() override {
    Java_orvelle_quillhaven_NativeCallTreeCollector_cleanup(jni.env(), nullptr, handle);
    // The override replaces the base version, so its leak checks have to be called explicitly.
    CallTreeTest::TearDown();
  }
  // Uses the model's environment, while recording keeps using the fixture's jni.
  jobject get(jni_model& model) { return Java_orvelle_quillhaven_NativeCallTreeCollector_get(model.env(), nullptr, handle); }

  jlong handle = 0;
  call_tree_collector* collected = nullptr;
};

TEST_F(CallTreeExportTest, AFreshCollectorExportsAnEmptyRoot) {
  jni_model model;
  jobject root = get(model);
  // An empty tree is still a root node with an empty map, not null.
  ASSERT_NE(root, nullptr);
  exported tree = read(model.target(root));
  EXPECT_EQ(tree.self, 0);
  EXPECT_EQ(tree.total, 0);
  EXPECT_TRUE(tree.children.empty());
  EXPECT_EQ(model.liveRefs(), 1) << "only the result may remain";
  EXPECT_EQ(model.faults, 0);
}

TEST_F(CallTreeExportTest, TheExportHasOneJavaNodePerNativeNode) {
  record(collected->get_trie(), {c, b, a}, 100);
  record(collected->get_trie(), {b, a}, 40);
  record(collected->get_trie(), {c, a}, 1);
  jni_model model;
  jobject root = get(model);
  ASSERT_NE(root, nullptr);
  exported tree = read(model.target(root));
  // 100 + 40 + 1, all of it through a.
  EXPECT_EQ(tree.total, 141);
  EXPECT_EQ(tree.self, 0);
  ASSERT_EQ(tree.children.size(), 1u);
  const exported& na = tree.children.at(std::string(A));
  EXPECT_EQ(na.total, 141);
  // The map was created for exactly the two children of a, b and c.
  EXPECT_EQ(na.capacity, 2);
  EXPECT_EQ(na.children.at(std::string(B)).self, 40);
  EXPECT_EQ(na.children.at(std::string(B)).total, 140);
  EXPECT_EQ(na.children.at(std::string(B)).children.at(std::string(C)).self, 100);
  EXPECT_EQ(na.children.at(std::string(C)).self, 1);
  EXPECT_TRUE(na.children.at(std::string(C)).children.empty());
  EXPECT_EQ(model.liveRefs(), 1);
  EXPECT_EQ(model.faults, 0);
}

// Whichever call fails, get returns null with the exception pending, holds no reference
// afterwards and makes no further JNI call but the ones allowed with an exception pending.
TEST_F(CallTreeExportTest, TheExportWithCountsGivesOwnAndTotalObjectsOfEveryNode) {
  record(collected->get_trie(), {c, b, a}, 100);
  record(collected->get_trie(), {c, b, a}, 100);
  record(collected->get_trie(), {b, a}, 40);
  record(collected->get_trie(), {c, a}, 1);
  jni_model model;
  jobject root = Java_orvelle_quillhaven_NativeCallTreeCollector_getWithCounts(model.env(), nullptr, handle);
  ASSERT_NE(root, nullptr);
  exported tree = read(model.target(root));
  const exported& na = tree.children.at(std::string(A));
  const exported& nb = na.children.at(std::string(B));
  using counts = std::vector<jlong>;
  // Four samples of 100 + 100 + 40 + 1 = 241 bytes, none of which ends at the root.
  EXPECT_EQ((counts{tree.self_objects, tree.total_objects, tree.total}), (counts{0, 4, 241}));
  EXPECT_EQ((counts{na.self_objects, na.total_objects}), (counts{0, 4}));
  // b owns the one sample of 40 bytes; with the two that end in its child c it totals 3.
  EXPECT_EQ((counts{nb.self_objects, nb.total_objects, nb.self}), (counts{1, 3, 40}));
  const exported& nbc = nb.children.at(std::string(C));
  EXPECT_EQ((counts{nbc.self_objects, nbc.total_objects, nbc.self}), (counts{2, 2, 200}));
  EXPECT_EQ((counts{na.children.at(std::string(C)).self_objects, na.children.at(std::string(C)).total_objects}),
            (counts{1, 1}));
  EXPECT_EQ(model.liveRefs(), 1);
  EXPECT_EQ(model.faults, 0);

  // This model takes over all JNI calls, so the first one must not be needed for any more of them.
  jni_model plain;
  exported without = read(plain.target(get(plain)));
  EXPECT_EQ(without.total_objects, -1) << "get keeps the three-argument constructor";
  EXPECT_EQ(without.total, 241);
}

TEST_F(CallTreeExportTest, AnyJniFailureGivesNullWithTheExceptionPendingAndReleasesEverything) {
  record(collected->get_trie(), {c, b, a}, 100);
  record(collected->get_trie(), {b, a}, 40);
  record(collected->get_trie(), {c, a}, 1);
  int failing = 1;
  // Fails the first raising call, then the second, and so on. The loop ends when the export
  // finishes with fewer calls than the chosen number, by which time each call it makes has failed
  // once.
  for (;; ++failing) {
    SCOPED_TRACE("failing call " + std::to_string(failing));
    jni_model model;
    model.fail_at = failing;
    jobject root = get(model);
    EXPECT_EQ(model.faults, 0);
    // Only the native method's own frame is left, so every pushed frame was popped on the way out.
    EXPECT_EQ(model.frameDepth(), 1u);
    if (root != nullptr) {
      EXPECT_FALSE(model.pending);
      break;
    }
    EXPECT_TRUE(model.pending);
    EXPECT_EQ(model.liveRefs(), 0);
  }
  // Guards the loop itself: an export that succeeded too early would otherwise pass with most
  // failures untried.
  EXPECT_GT(failing, 20) << "fewer calls than expected: not every one was made to fail";
}

// The export's own allocations are samples on the exporting thread; they walk the tree while the
// export is in it. A node lock held across a JNI call would deadlock here, and an iteration over a
// map that such a walk inserts into would go wrong.
TEST_F(CallTreeExportTest, SamplesDuringTheExportOnTheSameThreadNeitherBlockNorDisturbIt) {
  record(collected->get_trie(), {c, b, a}, 100);
  record(collected->get_trie(), {b, a}, 40);
  jmethodID d = declareMethod(example, "d");
  int nested = 0;
  jni_model model;
  // Each construction adds a new child below c, and also records d below b and directly below the
  // root.
  model.during_new_object = [&] {
    // New children at every level the export is in, and a new subtree of the root.
    record(collected->get_trie(), {declareMethod(example, "n" + std::to_string(nested++)), c, b, a}, 1);
    record(collected->get_trie(), {d, b, a}, 1);
    record(collected->get_trie(), {d}, 1);
  };
  jobject root = get(model);
  ASSERT_NE(root, nullptr);
  EXPECT_GT(nested, 5);
  EXPECT_EQ(model.faults, 0);
  exported tree = read(model.target(root));
  // At least the 140 bytes recorded beforehand. How many of the hook's bytes are included depends
  // on when the export reads the root.
  EXPECT_GE(tree.total, 140);
  // Exact, because the hook's samples pass through b but none ends there.
  EXPECT_EQ(tree.children.at(std::string(A)).children.at(std::string(B)).self, 40);
  // The five are a, b, c and the two nodes for d; every run of the hook adds one more below c.
  EXPECT_EQ(checkSums(collected->get_trie().getRoot()), 5 + nested);
}

TEST_F(CallTreeExportTest, AThousandLevelTreeStaysWithinEachFramesReservedReferences) {
  std::vector<jmethodID> stack(1000, b);
  record(collected->get_trie(), stack, 7);
  jni_model model;
  jobject root = get(model);
  ASSERT_NE(root, nullptr);
  // No frame ever held more references than it had reserved, however deep the tree.
  EXPECT_EQ(model.faults, 0);
  const jni_model::object* node = model.target(root);
  int depth = 0;
  // Each node has a single child, so following the first entry visits every level, without
  // recursion.
  while (!node->map->entries.empty()) {
    node = node->map->entries.front().second;
    ++depth;
  }
  EXPECT_EQ(depth, 1000);
  EXPECT_EQ(node->self, 7);
}

TEST_F(CallTreeExportTest, GetWithoutACollectorThrows) {
  jni_model model;
  EXPECT_EQ(Java_orvelle_quillhaven_NativeCallTreeCollector_get(model.env(), nullptr, 0), nullptr);
  EXPECT_TRUE(model.pending);
  // Cleaning up handle 0 must do nothing at all: the environment is null too, so any JNI call
  // would crash.
  Java_orvelle_quillhaven_NativeCallTreeCollector_cleanup(nullptr, nullptr, 0);
}

// cleanup uninstalls an installed collector and waits out the samples still inside it.
TEST_F(CallTreeTest, CleanupOfAnInstalledCollectorUninstallsItFirst) {
  setGlobalProfiler(new profiler(nullptr));
  jlong handle = Java_orvelle_quillhaven_NativeCallTreeCollector_init(jni.env(), nullptr);
  // Installed and enabled, so cleanup meets a collector that the profiler still points to.
  installCollector(handle);
  ASSERT_EQ(enableProfiler(), JVMTI_ERROR_NONE);
  Java_orvelle_quillhaven_NativeCallTreeCollector_cleanup(jni.env(), nullptr, handle);
  // The collector is gone by now, so a pointer left in the profiler would dangle.
  EXPECT_EQ(getGlobalProfiler()->getCollector(), nullptr);
  // This fixture's TearDown does not release the global profiler, so the test has to.
  releaseGlobalProfiler();
}

}  // namespace
