// StagedMemberSet: which stage keys of an object initializer hold a staged
// value. A stage key is a u64: the member's key ((index - 1) >> 6) in the low
// 32 bits, its slot ((index - 1) & 63) in the high 32 bits.
//
// Slot-0 keys live in a flat bit vector indexed by key (grown on demand);
// keys with a slot s >= 1 in one entry per key whose bit s - 1 marks slot s.
// Entries are searched linearly while there are fewer than 8, then kept
// sorted by key and found by binary search. clear keeps the storage.
// Thread safety: none (the API lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvl::object_model {

class StagedMemberSet {
public:
  static constexpr std::size_t kSortedFrom = 8;

  StagedMemberSet();

  void set(std::uint64_t stageKey);
  // True when the key was marked (it is not any more).
  bool unset(std::uint64_t stageKey) noexcept;
  bool test(std::uint64_t stageKey) const noexcept;
  bool empty() const noexcept { return m_count == 0; }
  void clear() noexcept;

private:
  struct Entry {
    std::uint32_t key;
    std::uint64_t slots;  // bit s - 1: slot s
  };
  // The entry of a key, or null.
  Entry* find(std::uint32_t key) noexcept;
  const Entry* find(std::uint32_t key) const noexcept;

  std::vector<std::uint64_t> m_flat;
  std::vector<Entry> m_entries;
  std::size_t m_count = 0;
};

}  // namespace kvl::object_model
