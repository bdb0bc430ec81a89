#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "../core/collector.h"
#include "class_cache.h"
#include "insert_only_table.h"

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

// The frame keys of one tree, and the key of every method seen in it, so that a method is named
// through JVMTI (three calls, five strings) once per tree instead of once per frame per sample
// (twice or so when threads meet a new method at the same moment: both name it, one entry stays).
//
// Keys are interned: one lasting std::string per distinct key, never removed, never moved (the
// set's nodes stay put), so a pointer to it identifies the key. Two methods with the same key (two
// classes of one name in two class loaders, a method and its obsolete old version) get the same
// pointer, hence the same child in the tree.
//
// Staleness: a method id maps to its key for the life of the cache. That holds because, in
// HotSpot,
//  - a class that is unloaded takes its ids out of use: they are cleared (no stack trace can show
//    them again) and their memory is kept for agents that still hold them, so the same value does
//    not come back as another method's id; nodes recorded meanwhile keep their keys, which the
//    cache owns;
//  - a redefinition moves the id of every method that it keeps to the new version, which has the
//    same name, signature and class;
//  - the id that may be freed while its class lives, and reused, is that of an obsolete method
//    (an old version still running after a redefinition). Such ids are recognised with
//    IsMethodObsolete on first sight and never cached: their frames are named on every sample.
//    What is left is a method that a redefinition deletes, whose cached id then names an
//    obsolete method; HotSpot allows deleting methods only under the deprecated flag
//    -XX:+AllowRedefinitionToAddDeleteMethods.
// Cost per method: one entry of 16 bytes, table slots of 16 bytes at most half full (32 to 64
// bytes a method with the arrays kept from growing), and the interned key, about 80 bytes plus its
// length, which every node of the method shares. All of it goes with the tree.
class frame_key_cache {
 public:
  frame_key_cache() = default;
  frame_key_cache(const frame_key_cache&) = delete;
  frame_key_cache& operator=(const frame_key_cache&) = delete;

  // The key of `method`, valid as long as the cache; null when JVMTI cannot name it (or native
  // memory ran out). Lock-free for a method seen before; otherwise it names the method, making
  // JVMTI calls and one local reference, for which it asks for room first unless
  // `capacity_ensured` says this sample already did.
  const std::string* keyOf(jvmtiEnv* jvmti, JNIEnv* jni, jmethodID method, bool& capacity_ensured) noexcept;

  // The lasting copy of `key`, for keys that do not name a method of a stack frame. Throws
  // std::bad_alloc when native memory runs out.
  const std::string* intern(std::string&& key);

  // Methods whose keys are cached.
  std::size_t methods() const;

 private:
  struct method_key {
    jmethodID method;
    const std::string* key;
  };

  const std::string* nameFirstTime(jvmtiEnv* jvmti, JNIEnv* jni, jmethodID method, bool& capacity_ensured) noexcept;

  mutable std::mutex mutex_;  // guards keys_, entries_ and insertions into by_method_
  std::unordered_set<std::string> keys_;
  std::deque<method_key> entries_;  // never moves an element it holds
  insert_only_table<method_key> by_method_;
};

// One node of the call tree: one frame at one position of a call path. Nodes are only ever
// added: no child is removed or replaced and no counter is reset, so a node stays alive, at the
// same address, as long as its tree does.
class TrieNode {
 public:
  // A child with the key under which its parent holds it. The key is a view into the tree's
  // frame_key_cache: valid while a Trie that shares the tree exists.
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

  // The child for `key` (interned by the tree's frame_key_cache), created when this is the first
  // time the frame is seen here; null when native memory ran out, in which case nothing changed.
  TrieNode* childFor(const std::string* key) noexcept;

  using child_map = std::unordered_map<const std::string*, std::shared_ptr<TrieNode>>;

  // The children, keyed by the interned key (equal keys are one pointer, so a pointer compares as
  // its bytes). The first child lives in the node itself: most nodes have one child, or one that
  // most walks take, and a walk finds it with one load, without the lock, the hash or the two
  // allocations a map entry costs. `first_child` is set once, under the lock, before `first_key`
  // publishes it (release), and never changes after. Later children go to `others`, made with the
  // second child.
  std::atomic<const std::string*> first_key{nullptr};
  std::shared_ptr<TrieNode> first_child;
  std::unique_ptr<child_map> others;
  std::atomic<std::int64_t> self_bytes{0};
  std::atomic<std::int64_t> total_bytes{0};
  std::atomic<std::int64_t> self_objects{0};
  mutable node_lock lock;  // guards the writing of the first child and `others`; not the counters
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
  // as GetStackTrace fills them; only `method` is read). Each frame is named through the tree's
  // frame_key_cache. When a frame cannot be named, the frames outside it form the path and
  // the sample counts as the own bytes of the frame just outside it; when the outermost frame
  // cannot be named (or no native memory is left for the keys), nothing changes. So at rest,
  // every node's total is its self plus its children's totals, and the root's total is the sum of
  // the recorded sizes.
  // Runs on any number of allocating threads at once; holds one node lock at a time and makes no
  // JNI or JVMTI call while it does. Every JVMTI string and class reference it obtains is released
  // before it returns.
  // With a `leaf` (a key interned by this tree's frame_key_cache: the allocated class's
  // signature) and every frame named, the path goes on by one node keyed `leaf` under the
  // innermost frame, which then owns the sample.
  void record(jvmtiEnv* jvmti, JNIEnv* jni, const jvmtiFrameInfo* frames, std::uint64_t count, jlong size,
              const std::string* leaf = nullptr) const;

  // The keys of this tree and the methods named so far; shared by every copy.
  frame_key_cache& frameKeys() const { return *keys; }

 private:
  // Declared first so that it goes last: nodes refer to its keys.
  std::shared_ptr<frame_key_cache> keys;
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
  // The key of the type node for `klass` (its signature, interned in the tree), found again for
  // later samples of the class without asking JVMTI; null when the class cannot be named.
  const std::string* typeKey(jvmtiEnv* jvmti, JNIEnv* jni, jclass klass) noexcept;

  Trie trie;
  const bool record_types = false;
  // Declared after `trie`, whose keys it points to, so that it goes first.
  class_cache<const std::string> types;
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
