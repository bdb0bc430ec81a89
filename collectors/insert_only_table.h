#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

// An open-addressing hash table of pointers to entries that only ever grows: entries are added,
// never removed or replaced. Lookups take no lock, so that the samples of many threads can read
// it at once without sharing a written cache line; insertions are serialised by the owner (one
// mutex around insert()). The entries are owned by the caller and must outlive the table.
//
// A lookup may run while an insertion grows the table: the old array stays alive (in `retired_`)
// until the table is destroyed, so a reader that loaded it a moment ago still reads valid memory,
// and it finds everything that was inserted before the lookup began. Retired arrays together are
// smaller than the current one, so they at most double the table's memory.
template <typename Entry>
class insert_only_table {
 public:
  insert_only_table() : current_(nullptr) {
    retired_.push_back(std::make_unique<slots>(kInitialSlots));
    current_.store(retired_.back().get(), std::memory_order_release);
  }
  insert_only_table(const insert_only_table&) = delete;
  insert_only_table& operator=(const insert_only_table&) = delete;

  // The first entry under `hash` for which `matches(entry)` holds, or null. Lock-free.
  template <typename Match>
  const Entry* find(std::uint64_t hash, Match&& matches) const noexcept {
    const slots* s = current_.load(std::memory_order_acquire);
    for (std::size_t i = index(hash, s->mask);; i = (i + 1) & s->mask) {
      const Entry* entry = s->at[i].load(std::memory_order_acquire);
      if (entry == nullptr) return nullptr;
      if (s->hashes[i].load(std::memory_order_relaxed) == hash && matches(*entry)) return entry;
    }
  }

  // Adds `entry` under `hash`. The caller holds the lock that serialises insertions. Throws
  // std::bad_alloc when the table cannot grow; it is then unchanged.
  void insert(std::uint64_t hash, const Entry* entry) {
    slots* s = current_.load(std::memory_order_relaxed);
    if (2 * (size_ + 1) > s->mask + 1) s = grow(s);
    place(*s, hash, entry);
    ++size_;
  }

  std::size_t size() const { return size_; }
  // Bytes of the slot arrays, current and retired.
  std::size_t slotBytes() const {
    std::size_t bytes = 0;
    for (const auto& r : retired_) bytes += (r->mask + 1) * (sizeof(std::atomic<const Entry*>) + sizeof(std::atomic<std::uint64_t>));
    return bytes;
  }

 private:
  static constexpr std::size_t kInitialSlots = 256;

  struct slots {
    explicit slots(std::size_t count)
        : mask(count - 1), at(new std::atomic<const Entry*>[count]), hashes(new std::atomic<std::uint64_t>[count]) {
      for (std::size_t i = 0; i < count; ++i) {
        at[i].store(nullptr, std::memory_order_relaxed);
        hashes[i].store(0, std::memory_order_relaxed);
      }
    }
    std::size_t mask;
    std::unique_ptr<std::atomic<const Entry*>[]> at;
    std::unique_ptr<std::atomic<std::uint64_t>[]> hashes;
  };

  static std::size_t index(std::uint64_t hash, std::size_t mask) {
    // Fibonacci mixing: ids and hash codes that differ only in their low or high bits spread out.
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> 29) & mask;
  }

  // The hash goes in before the entry is published with release, so a reader that sees the entry
  // (acquire) sees its hash and everything the caller wrote into the entry before insert().
  static void place(slots& s, std::uint64_t hash, const Entry* entry) {
    std::size_t i = index(hash, s.mask);
    while (s.at[i].load(std::memory_order_relaxed) != nullptr) i = (i + 1) & s.mask;
    s.hashes[i].store(hash, std::memory_order_relaxed);
    s.at[i].store(entry, std::memory_order_release);
  }

  slots* grow(slots* old) {
    retired_.reserve(retired_.size() + 1);  // the only step that can throw after the new array
    auto bigger = std::make_unique<slots>(2 * (old->mask + 1));
    for (std::size_t i = 0; i <= old->mask; ++i) {
      if (const Entry* e = old->at[i].load(std::memory_order_relaxed); e != nullptr) {
        place(*bigger, old->hashes[i].load(std::memory_order_relaxed), e);
      }
    }
    retired_.push_back(std::move(bigger));
    current_.store(retired_.back().get(), std::memory_order_release);
    return retired_.back().get();
  }

  std::atomic<slots*> current_;
  std::size_t size_ = 0;                         // guarded by the owner's insertion lock
  std::vector<std::unique_ptr<slots>> retired_;  // every array ever used, the current one last
};
