#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "../core/collector.h"

// An exclusive lock of one word, so that a node of a large tree stays small (std::mutex alone is
// 40 bytes, std::shared_mutex 56). A walk holds it only for one hash lookup, or one insertion of
// a node already built, and makes no JNI or JVMTI call meanwhile, so a waiter spins briefly and
// then yields. Used through std::lock_guard only.
class node_lock {
 public:
  node_lock() = default;
  node_lock(const node_lock&) = delete;
  node_lock& operator=(const node_lock&) = delete;

  void lock() noexcept;
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

// Hashes a frame key by its bytes. Being noexcept, libstdc++ keeps no hash code in each map
// entry, which saves 8 bytes of 48 per node.
struct frame_key_hash {
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

// The one lasting copy of every frame key of a tree. The same method appears under many callers,
// so nodes refer to a shared copy instead of holding one each. Keys are added only, never
// removed, and a std::unordered_set never moves its elements, so a view stays valid (and
// NUL-terminated: it spans a whole std::string) as long as the set exists.
class frame_key_set {
 public:
  frame_key_set() = default;
  frame_key_set(const frame_key_set&) = delete;
  frame_key_set& operator=(const frame_key_set&) = delete;

  // Throws std::bad_alloc when native memory runs out.
  std::string_view intern(std::string_view key);

 private:
  std::mutex mutex_;
  std::unordered_set<std::string> keys_;
};

// One node of the call tree: one frame at one position of a call path. Nodes are only ever
// added: no entry of `children` is removed or replaced and no counter is reset, so a node stays
// alive, at the same address, as long as its tree does.
class TrieNode {
 public:
  // A child with the key under which its parent holds it. The key is a view into the tree's
  // frame_key_set: valid while a Trie that shares the tree exists.
  using child = std::pair<std::string_view, std::shared_ptr<TrieNode>>;

  TrieNode() = default;
  TrieNode(const TrieNode&) = delete;
  TrieNode& operator=(const TrieNode&) = delete;

  std::int64_t selfBytes() const { return self_bytes.load(); }
  std::int64_t totalBytes() const { return total_bytes.load(); }
  // Objects of the paths that end here. Totals of objects are summed when the tree is exported,
  // which spares every sample one atomic add per frame and every node 8 bytes.
  std::int64_t selfObjects() const { return self_objects.load(); }

  // The children at this moment, copied under the node's lock so that nothing iterates the map
  // while a walk inserts into it. Throws std::bad_alloc when native memory runs out.
  std::vector<child> copyChildren() const;

 private:
  friend class Trie;

  // The child for `key`, created (with a key from `keys`) when this is the first time the frame
  // is seen here; null when native memory ran out, in which case nothing changed.
  TrieNode* childFor(std::string_view key, frame_key_set& keys) noexcept;

  std::unordered_map<std::string_view, std::shared_ptr<TrieNode>, frame_key_hash> children;
  std::atomic<std::int64_t> self_bytes{0};
  std::atomic<std::int64_t> total_bytes{0};
  std::atomic<std::int64_t> self_objects{0};
  mutable node_lock lock;  // guards children; the counters are atomics and need no lock
};

// A call tree: the root and the frame keys its nodes refer to. Copies share both, so a copy keeps
// the whole tree alive and sees every later record() made through any of them.
class Trie {
 public:
  Trie();
  Trie(const Trie&) = default;
  Trie& operator=(const Trie&) = default;
  ~Trie() = default;

  const std::shared_ptr<TrieNode>& getRoot() const { return root; }

  // Adds one sample of `size` bytes along the path of `frames` (count of them, innermost first,
  // as GetStackTrace fills them; only `method` is read). The frames' keys are all resolved before
  // the tree is touched. When a frame cannot be named, the frames outside it form the path and
  // the sample counts as the own bytes of the frame just outside it; when the outermost frame
  // cannot be named (or no native memory is left for the keys), nothing changes. So at rest,
  // every node's total is its self plus its children's totals, and the root's total is the sum of
  // the recorded sizes.
  // Runs on any number of allocating threads at once; holds one node lock at a time and makes no
  // JNI or JVMTI call while it does. Every JVMTI string and class reference it obtains is released
  // before it returns.
  // When `leaf` is not empty (the allocated class's signature) and every frame was named, the path
  // goes on by one node keyed `leaf` under the innermost frame, which then owns the sample.
  void record(jvmtiEnv* jvmti, JNIEnv* jni, const jvmtiFrameInfo* frames, std::uint64_t count, jlong size,
              std::string_view leaf = {}) const;

 private:
  // Declared first so that it goes last: nodes refer to its keys.
  std::shared_ptr<frame_key_set> keys;
  std::shared_ptr<TrieNode> root;
};

// Attributes every sample it receives to the allocating thread's call stack.
class call_tree_collector final : collector {
 public:
  // Samples on stacks deeper than this are recorded by their innermost frames.
  static constexpr jint max_frames = 1000;

  call_tree_collector() = default;
  // With `record_types`, each path ends in a node keyed by the allocated object's class signature
  // ("[B"), a key without "::", so that no frame key is ever taken for one.
  explicit call_tree_collector(bool record_types) : record_types(record_types) {}

  void sampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread thread, jobject object, jclass klass,
                          jlong size) override;
  const Trie& get_trie() const { return trie; }

 private:
  Trie trie;
  const bool record_types = false;
};

// Builds the Java orvelle.quillhaven.TrieNode for `node` and, first, for all of its subtree.
// Returns a local reference, or null with the Java exception pending; in either case it holds no
// other local reference when it returns. `node` must belong to a Trie that stays alive meanwhile.
jobject bottom_up_allocate(JNIEnv* jni, const std::shared_ptr<TrieNode>& node, jclass hash_map_class,
                           jmethodID hash_map_init, jmethodID hash_map_put, jclass trie_node_class,
                           jmethodID trie_node_init);

// As bottom_up_allocate, with object counts: nodes built with the TrieNode constructor
// "(Ljava/util/HashMap;JJJJ)V" (children, self bytes, total bytes, self objects, total objects).
jobject bottom_up_allocate_counted(JNIEnv* jni, const std::shared_ptr<TrieNode>& node, jclass hash_map_class,
                                   jmethodID hash_map_init, jmethodID hash_map_put, jclass trie_node_class,
                                   jmethodID trie_node_counted_init);
