// StagedMemberSet (StagedMemberSet.hpp).
#include "object_model/object/init/StagedMemberSet.hpp"

#include <algorithm>

namespace kvl::object_model {

namespace {

std::uint32_t keyOf(std::uint64_t stageKey) noexcept { return static_cast<std::uint32_t>(stageKey); }
// The mask keeps the slot in 0 to 63, so the shifts by slot - 1 stay within 64 bits.
std::uint32_t slotOf(std::uint64_t stageKey) noexcept { return static_cast<std::uint32_t>(stageKey >> 32) & 63; }

}  // namespace

StagedMemberSet::StagedMemberSet() {
  m_flat.reserve(4);
  m_entries.reserve(16);
}

void StagedMemberSet::clear() noexcept {
  // Zeroed rather than emptied, so the words already grown serve the next owner without a resize.
  std::fill(m_flat.begin(), m_flat.end(), 0);
  m_entries.clear();
  m_count = 0;
}

// The switch to binary search is valid because set() sorts the entries when the eighth arrives and
// unset never removes one, so the count falls back only through clear.
const StagedMemberSet::Entry* StagedMemberSet::find(std::uint32_t key) const noexcept {
  if (m_entries.size() < kSortedFrom) {
    for (const Entry& entry : m_entries) {
      if (entry.key == key) return &entry;
    }
    return nullptr;
  }
  const auto it = std::lower_bound(m_entries.begin(), m_entries.end(), key,
                                   [](const Entry& entry, std::uint32_t k) { return entry.key < k; });
  return it != m_entries.end() && it->key == key ? &*it : nullptr;
}

StagedMemberSet::Entry* StagedMemberSet::find(std::uint32_t key) noexcept {
  return const_cast<Entry*>(static_cast<const StagedMemberSet*>(this)->find(key));
}

bool StagedMemberSet::test(std::uint64_t stageKey) const noexcept {
  const std::uint32_t key = keyOf(stageKey);
  const std::uint32_t slot = slotOf(stageKey);
  // Key 70 is bit 6 of word 1. A key past the end was never set, and the size test comes first so
  // that no word beyond it is read.
  if (slot == 0) return key / 64 < m_flat.size() && (m_flat[key / 64] >> (key % 64) & 1);
  const Entry* entry = find(key);
  return entry != nullptr && (entry->slots >> (slot - 1) & 1);
}

void StagedMemberSet::set(std::uint64_t stageKey) {
  // Keeps m_count a count of distinct marks: setting one twice must not count twice.
  if (test(stageKey)) return;
  const std::uint32_t key = keyOf(stageKey);
  const std::uint32_t slot = slotOf(stageKey);
  ++m_count;
  if (slot == 0) {
    if (key / 64 >= m_flat.size()) m_flat.resize(key / 64 + 1, 0);
    m_flat[key / 64] |= std::uint64_t{1} << (key % 64);
    return;
  }
  if (Entry* entry = find(key)) {
    entry->slots |= std::uint64_t{1} << (slot - 1);
    return;
  }
  const Entry entry{key, std::uint64_t{1} << (slot - 1)};
  if (m_entries.size() + 1 < kSortedFrom) {
    m_entries.push_back(entry);
  } else if (m_entries.size() + 1 == kSortedFrom) {
    // The eighth entry sorts the whole list once; later ones are inserted at their sorted place.
    m_entries.push_back(entry);
    std::sort(m_entries.begin(), m_entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  } else {
    const auto it = std::lower_bound(m_entries.begin(), m_entries.end(), key,
                                     [](const Entry& e, std::uint32_t k) { return e.key < k; });
    m_entries.insert(it, entry);
  }
}

bool StagedMemberSet::unset(std::uint64_t stageKey) noexcept {
  if (!test(stageKey)) return false;
  const std::uint32_t key = keyOf(stageKey);
  const std::uint32_t slot = slotOf(stageKey);
  --m_count;
  if (slot == 0) {
    m_flat[key / 64] &= ~(std::uint64_t{1} << (key % 64));
  } else {
    // find cannot return null here, as test has just found the bit. An entry whose last bit goes
    // stays with slots 0, and set() reuses it.
    find(key)->slots &= ~(std::uint64_t{1} << (slot - 1));
  }
  return true;
}

}  // namespace kvl::object_model
