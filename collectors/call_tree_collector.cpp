#include "call_tree_collector.h"

#include <climits>
#include <new>
#include <thread>

#include "../core/jni_exceptions.h"
#include "../core/jni_guards.h"
#include "../core/native_handle.h"

namespace {

// Appends the frame key of `method` to `text`: the declaring class's signature and generic
// signature (if any), "::", the method's name, generic signature (if any) and signature. False,
// with `text` unchanged, when JVMTI cannot name the frame; std::bad_alloc may be thrown with
// `text` partly appended.
bool appendFrameKey(jvmtiEnv* jvmti, JNIEnv* jni, jmethodID method, std::string& text) {
  jvmti_string name(jvmti), signature(jvmti), generic(jvmti);
  if (jvmti->GetMethodName(method, name.out(), signature.out(), generic.out()) != JVMTI_ERROR_NONE) return false;
  jclass declaring = nullptr;
  if (jvmti->GetMethodDeclaringClass(method, &declaring) != JVMTI_ERROR_NONE) return false;
  local_ref<jclass> declaring_ref(jni, declaring);
  jvmti_string class_signature(jvmti), class_generic(jvmti);
  if (jvmti->GetClassSignature(declaring, class_signature.out(), class_generic.out()) != JVMTI_ERROR_NONE) {
    return false;
  }
  if (!name || !signature || !class_signature) return false;
  text += class_signature.get();
  if (class_generic) text += class_generic.get();
  text += "::";
  text += name.get();
  if (generic) text += generic.get();
  text += signature.get();
  return true;
}


// The local references that one level of the export holds at once: its map and either a key
// string, the child's node and the result of put, or its own finished node.
constexpr jint kLocalRefsPerLevel = 4;


// True when a JNI call that creates `ref` failed (and left its exception pending). The explicit
// check also tells -Xcheck:jni that the call's exception was looked at.
bool failed(JNIEnv* jni, jobject ref) { return ref == nullptr || jni->ExceptionCheck(); }


}  // namespace

void node_lock::lock() noexcept {
  int spins = 0;
  while (locked_.exchange(true, std::memory_order_acquire)) {
    while (locked_.load(std::memory_order_relaxed)) {
      // The holder may have been descheduled; let it run rather than burn its core.
      if (spins < 64) {
        ++spins;
      } else {
        std::this_thread::yield();
      }
    }
  }
}

const std::string* frame_key_cache::keyOf(jvmtiEnv* jvmti, JNIEnv* jni, jmethodID method,
                                          bool& capacity_ensured) noexcept {
  const method_key* known = by_method_.find(reinterpret_cast<std::uintptr_t>(method),
                                            [method](const method_key& entry) { return entry.method == method; });
  return known != nullptr ? known->key : nameFirstTime(jvmti, jni, method, capacity_ensured);
}

const std::string* frame_key_cache::intern(std::string&& key) {
  std::lock_guard<std::mutex> hold(mutex_);
  return &*keys_.insert(std::move(key)).first;
}

std::size_t frame_key_cache::methods() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return by_method_.size();
}

[[gnu::noinline]] const std::string* frame_key_cache::nameFirstTime(jvmtiEnv* jvmti, JNIEnv* jni, jmethodID method,
                                                                   bool& capacity_ensured) noexcept {
  // Naming takes one local reference (the declaring class). A sample can arrive on a thread in the
  // middle of an export, whose references -Xcheck:jni charges to this callback's frame.
  if (!capacity_ensured) {
    if (jni->EnsureLocalCapacity(kEventLocalRefs) != JNI_OK) {
      jni->ExceptionClear();  // the OutOfMemoryError it raised; an event leaves nothing pending
      return nullptr;
    }
    capacity_ensured = true;
  }
  try {
    std::string text;
    text.reserve(128);
    if (!appendFrameKey(jvmti, jni, method, text)) return nullptr;
    jboolean obsolete = JNI_TRUE;
    const bool lasting = jvmti->IsMethodObsolete(method, &obsolete) == JVMTI_ERROR_NONE && obsolete == JNI_FALSE;
    const auto id = reinterpret_cast<std::uintptr_t>(method);
    std::lock_guard<std::mutex> hold(mutex_);
    const std::string* key = &*keys_.insert(std::move(text)).first;
    if (lasting && by_method_.find(id, [method](const method_key& entry) { return entry.method == method; }) == nullptr) {
      entries_.push_back({method, key});
      try {
        by_method_.insert(id, &entries_.back());
      } catch (const std::bad_alloc&) {
        entries_.pop_back();  // not cached: named again next time
      }
    }
    return key;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::vector<TrieNode::child> TrieNode::copyChildren() const {
  std::vector<child> copy;
  std::lock_guard<node_lock> hold(lock);
  const std::string* first = first_key.load(std::memory_order_relaxed);
  if (first == nullptr) return copy;
  copy.reserve(1 + (others ? others->size() : 0));
  copy.emplace_back(*first, first_child);
  if (others) {
    for (const auto& [key, node] : *others) copy.emplace_back(*key, node);
  }
  return copy;
}

TrieNode* TrieNode::childFor(const std::string* key) noexcept {
  const std::string* first = first_key.load(std::memory_order_acquire);
  if (first == key) return first_child.get();
  if (first != nullptr) {
    std::lock_guard<node_lock> hold(lock);
    if (others) {
      if (auto found = others->find(key); found != others->end()) return found->second.get();
    }
  }
  // The first time this frame is seen here. The node is made with no lock held; if another walk
  // adds the key meanwhile, its node is the one kept and this one is dropped unused.
  try {
    auto fresh = std::make_shared<TrieNode>();
    std::lock_guard<node_lock> hold(lock);
    first = first_key.load(std::memory_order_relaxed);
    if (first == nullptr) {
      first_child = std::move(fresh);
      first_key.store(key, std::memory_order_release);
      return first_child.get();
    }
    if (first == key) return first_child.get();
    if (!others) {
      auto made = std::make_unique<child_map>();
      // libstdc++ gives a map 13 buckets at its first insertion; 2 spare 80 bytes where a node
      // has only a few children.
      made->rehash(1);
      others = std::move(made);
    }
    return others->emplace(key, std::move(fresh)).first->second.get();
  } catch (const std::bad_alloc&) {
    return nullptr;  // every step above leaves the node as it was when it throws
  }
}

Trie::Trie() : keys(std::make_shared<frame_key_cache>()), root(std::make_shared<TrieNode>()) {}

void Trie::record(jvmtiEnv* jvmti, JNIEnv* jni, const jvmtiFrameInfo* frames, std::uint64_t count,
                  jlong size, const std::string* leaf) const {
  // Outermost frame first. Nodes are never removed and this Trie keeps the tree alive, so plain
  // pointers are enough for the walk. A frame that cannot be named (or no native memory for its
  // node) ends the path at the node reached, which takes the sample as its own bytes.
  TrieNode* node = root.get();
  bool capacity_ensured = false;
  bool whole = true;
  for (std::uint64_t i = count; i-- > 0;) {
    const std::string* key = keys->keyOf(jvmti, jni, frames[i].method, capacity_ensured);
    TrieNode* next = key == nullptr ? nullptr : node->childFor(key);
    if (next == nullptr) {
      whole = false;
      break;
    }
    node->total_bytes.fetch_add(size);
    node = next;
  }
  // The type goes under the allocating method only: under an outer frame it would say wrongly
  // who allocated it.
  if (leaf != nullptr && whole && node != root.get()) {
    if (TrieNode* type = node->childFor(leaf); type != nullptr) {
      node->total_bytes.fetch_add(size);
      node = type;
    }
  }
  if (node == root.get()) return;
  node->self_bytes.fetch_add(size);
  node->total_bytes.fetch_add(size);
  node->self_objects.fetch_add(1);
}

void call_tree_collector::sampledObjectAlloc(jvmtiEnv* jvmti, JNIEnv* jni, jthread, jobject, jclass klass,
                                             jlong size) {
  // The event comes on the allocating thread, so its stack is the current thread's: null names
  // it to JVMTI without resolving the thread reference (and taking the JVM's list of threads).
  jvmtiFrameInfo frames[max_frames];
  jint count = 0;
  if (jvmti->GetStackTrace(nullptr, 0, max_frames, frames, &count) != JVMTI_ERROR_NONE || count <= 0) return;
  trie.record(jvmti, jni, frames, static_cast<std::uint64_t>(count), size,
              record_types ? typeKey(jvmti, jni, klass) : nullptr);
}

const std::string* call_tree_collector::typeKey(jvmtiEnv* jvmti, JNIEnv* jni, jclass klass) noexcept {
  // Finding the class takes JNI calls (IsSameObject; a weak reference the first time), which a
  // sample in the middle of an export charges to the export's local frame: room first, as the
  // per-type collector does. Without it the class is named, not looked up.
  std::uint64_t hash = 0;
  bool hashed = false;
  if (jni->EnsureLocalCapacity(kEventLocalRefs) == JNI_OK) {
    hashed = class_cache<const std::string>::hashOf(jvmti, klass, hash);
  } else {
    jni->ExceptionClear();  // the OutOfMemoryError it raised; an event leaves nothing pending
  }
  if (hashed) {
    if (const std::string* known = types.find(jni, klass, hash); known != nullptr) return known;
  }
  // The first sample of this class: its signature, once. A class that cannot be named leaves the
  // path without its type node, and is asked again next time.
  jvmti_string signature(jvmti), generic(jvmti);
  if (jvmti->GetClassSignature(klass, signature.out(), generic.out()) != JVMTI_ERROR_NONE || !signature) {
    return nullptr;
  }
  const std::string* key = nullptr;
  try {
    key = trie.frameKeys().intern(std::string(signature.get()));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (hashed) types.insert(jni, klass, hash, key);
  return key;
}

namespace {

// The classes and methods the export calls, passed down the recursion as one reference.
struct java_tree {
  jclass hash_map_class;
  jmethodID hash_map_init;
  jmethodID hash_map_put;
  jclass trie_node_class;
  jmethodID trie_node_init;
  bool counted;  // trie_node_init is "(Ljava/util/HashMap;JJJJ)V", which takes object counts too
};

// The steps of one level that do not recurse live out of line, so that the recursive frame holds
// only what must survive the recursive call (144 bytes a level on x86-64).
[[gnu::noinline]] bool copyChildren(JNIEnv* jni, const TrieNode& node, std::vector<TrieNode::child>& into) {
  try {
    into = node.copyChildren();
    return true;
  } catch (const std::bad_alloc&) {
    throwOutOfMemory(jni);
    return false;
  }
}

[[gnu::noinline]] jobject newMap(JNIEnv* jni, const java_tree& java, std::size_t size) {
  jint capacity = size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<jint>(size);
  jobject map = jni->NewObject(java.hash_map_class, java.hash_map_init, capacity);
  return failed(jni, map) ? nullptr : map;
}

[[gnu::noinline]] bool put(JNIEnv* jni, const java_tree& java, jobject map, jstring key, jobject value) {
  local_ref<jobject> previous(jni, jni->CallObjectMethod(map, java.hash_map_put, key, value));
  return jni->ExceptionCheck() == JNI_FALSE;
}

// `objects` holds the node's total of objects: its children's totals on entry, its own added here.
[[gnu::noinline]] jobject newNode(JNIEnv* jni, const java_tree& java, jobject map, const TrieNode& node,
                                  std::int64_t& objects) {
  jlong total_bytes = node.totalBytes();
  jlong self_bytes = node.selfBytes();
  jobject made;
  if (java.counted) {
    jlong self_objects = node.selfObjects();
    objects += self_objects;
    made = jni->NewObject(java.trie_node_class, java.trie_node_init, map, self_bytes, total_bytes, self_objects,
                          static_cast<jlong>(objects));
  } else {
    made = jni->NewObject(java.trie_node_class, java.trie_node_init, map, self_bytes, total_bytes);
  }
  return failed(jni, made) ? nullptr : made;
}

// `objects` receives the total of objects of the node's subtree.
jobject convert(JNIEnv* jni, const TrieNode& node, const java_tree& java, std::int64_t& objects) {
  // The node's lock is held only while its children are copied: every JNI call below may
  // allocate, and a sample of that allocation on this thread walks the tree and takes node locks.
  std::vector<TrieNode::child> children;
  if (!copyChildren(jni, node, children)) return nullptr;

  // A frame per level keeps the references of a 1000-level export within what each frame
  // reserved, and frees them all on the failure paths.
  if (jni->PushLocalFrame(kLocalRefsPerLevel) != JNI_OK) return nullptr;
  local_frame frame(jni);
  jobject map = newMap(jni, java, children.size());
  if (map == nullptr) return nullptr;
  objects = 0;
  for (const auto& [key, child] : children) {
    local_ref<jstring> name(jni, jni->NewStringUTF(key.data()));
    if (failed(jni, name.get())) return nullptr;
    std::int64_t child_objects = 0;
    local_ref<jobject> value(jni, convert(jni, *child, java, child_objects));
    if (!value || !put(jni, java, map, name.get(), value.get())) return nullptr;
    objects += child_objects;
  }
  jobject made = newNode(jni, java, map, node, objects);
  return made == nullptr ? nullptr : frame.pop(made);
}

}  // namespace

jobject bottom_up_allocate(JNIEnv* jni, const std::shared_ptr<TrieNode>& node, jclass hash_map_class,
                           jmethodID hash_map_init, jmethodID hash_map_put, jclass trie_node_class,
                           jmethodID trie_node_init) {
  const java_tree java{hash_map_class, hash_map_init, hash_map_put, trie_node_class, trie_node_init, false};
  std::int64_t objects = 0;
  return convert(jni, *node, java, objects);
}

jobject bottom_up_allocate_counted(JNIEnv* jni, const std::shared_ptr<TrieNode>& node, jclass hash_map_class,
                                   jmethodID hash_map_init, jmethodID hash_map_put, jclass trie_node_class,
                                   jmethodID trie_node_counted_init) {
  const java_tree java{hash_map_class, hash_map_init, hash_map_put, trie_node_class, trie_node_counted_init, true};
  std::int64_t objects = 0;
  return convert(jni, *node, java, objects);
}

namespace {

// The export of both get natives: the Java tree of the collector behind `handle`, its nodes
// built with object counts when `counted`.
jobject exportTree(JNIEnv* jni, jlong handle, bool counted) {
  if (handle == 0) {
    failWith(jni, kIllegalArgumentException, "Quillhaven: no call-tree collector (handle 0)");
    return nullptr;
  }
  local_ref<jclass> hash_map(jni, jni->FindClass("java/util/HashMap"));
  if (!hash_map) return nullptr;
  jmethodID hash_map_init = jni->GetMethodID(hash_map.get(), "<init>", "(I)V");
  if (hash_map_init == nullptr) return nullptr;
  jmethodID hash_map_put =
      jni->GetMethodID(hash_map.get(), "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
  if (hash_map_put == nullptr) return nullptr;
  local_ref<jclass> trie_node(jni, jni->FindClass("orvelle/quillhaven/TrieNode"));
  if (!trie_node) return nullptr;
  jmethodID trie_node_init =
      jni->GetMethodID(trie_node.get(), "<init>", counted ? "(Ljava/util/HashMap;JJJJ)V" : "(Ljava/util/HashMap;JJ)V");
  if (trie_node_init == nullptr) return nullptr;

  // Shares the tree, so that it stays whole until the export ends.
  Trie tree(fromHandle<call_tree_collector>(handle)->get_trie());
  return counted ? bottom_up_allocate_counted(jni, tree.getRoot(), hash_map.get(), hash_map_init, hash_map_put,
                                              trie_node.get(), trie_node_init)
                 : bottom_up_allocate(jni, tree.getRoot(), hash_map.get(), hash_map_init, hash_map_put,
                                      trie_node.get(), trie_node_init);
}

}  // namespace

extern "C" {

JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeCallTreeCollector_init(JNIEnv* jni, jclass) {
  return newHandle<call_tree_collector>(jni);
}

JNIEXPORT void JNICALL Java_orvelle_quillhaven_NativeCallTreeCollector_cleanup(JNIEnv*, jclass, jlong handle) {
  deleteCollectorHandle<call_tree_collector>(handle);
}

JNIEXPORT jobject JNICALL Java_orvelle_quillhaven_NativeCallTreeCollector_get(JNIEnv* jni, jclass, jlong handle) {
  return exportTree(jni, handle, false);
}

// As get, with the number of objects of every node (own and total).
JNIEXPORT jobject JNICALL Java_orvelle_quillhaven_NativeCallTreeCollector_getWithCounts(JNIEnv* jni, jclass,
                                                                                        jlong handle) {
  return exportTree(jni, handle, true);
}

JNIEXPORT jlong JNICALL Java_orvelle_quillhaven_NativeCallTreeCollector_initRecordingTypes(JNIEnv* jni, jclass) {
  return newHandle<call_tree_collector>(jni, true);
}

}  // extern "C"
