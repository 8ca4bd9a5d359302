// PageHashMap<Value>: a map from page numbers to values, for the page
// caches' lookup tables (page maps, page versions), which are probed on every
// mapping of a page. Any key below kTombstone will do (the DRAM space's load
// keys chunk addresses).
//
// An open-addressing table with linear probing: a lookup hashes the page
// (Fibonacci hashing over a power-of-two table) and reads the slots from
// there on, key and value side by side, instead of following a bucket to a
// node allocated apart. Erasing leaves a tombstone, so that iterators stay
// valid across erase() and a loop may erase as it goes; the tombstones go at
// the next rehash.
//
// The interface is the subset of std::unordered_map the tables use: find,
// operator[], erase(iterator), clear, empty, size and iteration over slots
// whose `first` is the page and `second` the value; and eraseAt(iterator),
// an erase that returns nothing.
//
// Invariants: a page is held in at most one slot; every page is below
// kTombstone; live + tombstones stay at most 5/8 of the capacity (a power
// of two), so that every probe ends at an empty slot.
//
// Thread safety: none; the owners lock around it. Unlike std::unordered_map's,
// references to values and iterators are invalidated by operator[] when it
// inserts (a value's own heap storage, such as a vector's elements, stays
// put): hold none across an insertion.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace kvl {

template <typename Value>
class PageHashMap {
public:
  struct Slot {
    std::uint64_t first;
    Value second;
  };

  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static constexpr std::uint64_t kTombstone = kEmpty - 1;

  template <typename SlotT>
  class Iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Slot;
    using difference_type = std::ptrdiff_t;
    using pointer = SlotT*;
    using reference = SlotT&;

    Iterator(SlotT* slot, SlotT* end) noexcept : m_slot(slot), m_end(end) { skip(); }
    SlotT& operator*() const noexcept { return *m_slot; }
    SlotT* operator->() const noexcept { return m_slot; }
    Iterator& operator++() noexcept {
      ++m_slot;
      skip();
      return *this;
    }
    bool operator==(const Iterator& other) const noexcept { return m_slot == other.m_slot; }
    bool operator!=(const Iterator& other) const noexcept { return m_slot != other.m_slot; }

  private:
    friend class PageHashMap;
    void skip() noexcept {
      while (m_slot != m_end && m_slot->first >= kTombstone) ++m_slot;
    }
    SlotT* m_slot;
    SlotT* m_end;
  };
  using iterator = Iterator<Slot>;
  using const_iterator = Iterator<const Slot>;

  iterator begin() noexcept { return iterator(m_slots.data(), m_slots.data() + m_slots.size()); }
  iterator end() noexcept { return iterator(m_slots.data() + m_slots.size(), m_slots.data() + m_slots.size()); }
  const_iterator begin() const noexcept {
    return const_iterator(m_slots.data(), m_slots.data() + m_slots.size());
  }
  const_iterator end() const noexcept {
    return const_iterator(m_slots.data() + m_slots.size(), m_slots.data() + m_slots.size());
  }

  bool empty() const noexcept { return m_size == 0; }
  std::size_t size() const noexcept { return m_size; }

  iterator find(std::uint64_t page) noexcept {
    Slot* slot = lookup(page);
    return slot ? iterator(slot, m_slots.data() + m_slots.size()) : end();
  }
  const_iterator find(std::uint64_t page) const noexcept {
    const Slot* slot = const_cast<PageHashMap*>(this)->lookup(page);
    return slot ? const_iterator(slot, m_slots.data() + m_slots.size()) : end();
  }

  // The page's value, default-constructed when new.
  Value& operator[](std::uint64_t page) {
    assert(page < kTombstone);
    if (Slot* slot = lookup(page)) return slot->second;
    if ((m_size + m_tombstones + 1) * kMaxLoadDen > m_slots.size() * kMaxLoadNum) grow();
    Slot* slot = probeForInsert(page);
    if (slot->first == kTombstone) --m_tombstones;
    slot->first = page;
    ++m_size;
    return slot->second;
  }

  // Erases the slot; the iterator to the next live slot.
  iterator erase(iterator it) {
    eraseAt(it);
    ++it;
    return it;
  }
  // Erases the slot and looks no further: the release paths erase one entry
  // per object and need no next slot, whose search crosses every empty
  // slot and tombstone after this one. Other iterators stay valid.
  void eraseAt(iterator it) {
    assert(it.m_slot->first < kTombstone);
    it.m_slot->first = kTombstone;
    it.m_slot->second = Value();
    --m_size;
    ++m_tombstones;
  }

  // Keeps room for `count` pages at most half full, through every later
  // rehash too: a table whose pages come and go at a steady count (each
  // erase a tombstone) then rehashes once per `count` inserts or so, rather
  // than once per quarter of its pages.
  void reserve(std::size_t count) {
    m_reserved = count;
    if (2 * (count + 1) > m_slots.size()) grow();
  }

  void clear() {
    m_slots.clear();
    m_size = 0;
    m_tombstones = 0;
  }

private:
  // At most 5/8 of the slots hold a page or a tombstone.
  static constexpr std::size_t kMaxLoadNum = 5;
  static constexpr std::size_t kMaxLoadDen = 8;
  static constexpr std::size_t kMinCapacity = 16;

  std::size_t home(std::uint64_t page) const noexcept {
    return static_cast<std::size_t>((page * 0x9E3779B97F4A7C15ull) >> m_shift);
  }

  Slot* lookup(std::uint64_t page) noexcept {
    if (m_size == 0) return nullptr;
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = home(page);; i = (i + 1) & mask) {
      Slot& slot = m_slots[i];
      if (slot.first == page) return &slot;
      if (slot.first == kEmpty) return nullptr;
    }
  }

  // The first empty slot or tombstone on the page's probe (the page is
  // absent).
  Slot* probeForInsert(std::uint64_t page) noexcept {
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = home(page);; i = (i + 1) & mask) {
      if (m_slots[i].first >= kTombstone) return &m_slots[i];
    }
  }

  // Rehashes into a table where the live pages fill at most half.
  void grow() {
    std::size_t capacity = kMinCapacity;
    while (capacity < 2 * (std::max(m_size, m_reserved) + 1)) capacity *= 2;
    std::vector<Slot> old(capacity);
    old.swap(m_slots);
    for (Slot& slot : m_slots) slot.first = kEmpty;
    m_shift = 64;
    for (std::size_t c = capacity; c > 1; c >>= 1) --m_shift;
    m_tombstones = 0;
    for (Slot& slot : old) {
      if (slot.first >= kTombstone) continue;
      Slot* target = probeForInsert(slot.first);
      target->first = slot.first;
      target->second = std::move(slot.second);
    }
  }

  std::vector<Slot> m_slots;
  std::size_t m_size = 0;
  std::size_t m_tombstones = 0;
  // The page count reserve() keeps room for.
  std::size_t m_reserved = 0;
  // 64 - log2(capacity).
  unsigned m_shift = 64;
};

}  // namespace kvl
