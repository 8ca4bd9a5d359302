// XValueVector (XValueVector.hpp).
#include "object_model/object/init/XValueVector.hpp"

#include <cassert>
#include <utility>

#include "object_model/value/packed_columns.hpp"

namespace kvl::object_model {

XValueVector::XValueVector(std::size_t threshold) : m_threshold(threshold) {
  m_items.reserve(kReserved);
  m_masks.reserve(kReserved);
  m_scratch.reserve(kReserved);
  m_newest.reserve(threshold);
}

// Compacting first keeps the tail at no more than the threshold. m_masks covers only the tail,
// with the mask of m_items[i] at i - m_sorted, so both vectors must grow together.
void XValueVector::push(const XValue& item, std::uint64_t mask, std::vector<XValue>& dropped) {
  if (m_items.size() - m_sorted >= m_threshold) compact(dropped);
  m_items.push_back(item);
  m_masks.push_back(mask);
}

void XValueVector::clear() noexcept {
  m_items.clear();
  m_masks.clear();
  m_sorted = 0;
}

// Lower bound over the sorted prefix only; a key still in the tail is not seen, so callers that
// need the newest value compact first.
std::size_t XValueVector::findSorted(std::uint32_t key) const noexcept {
  std::size_t low = 0;
  std::size_t high = m_sorted;
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (m_items[mid].key() < key) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < m_sorted && m_items[low].key() == key ? low : npos;
}

// With a tail present, lowering m_sorted would break the pairing of tail items and masks.
void XValueVector::eraseSorted(std::size_t position) {
  assert(m_sorted == m_items.size() && position < m_sorted);
  m_items.erase(m_items.begin() + static_cast<std::ptrdiff_t>(position));
  --m_sorted;
}

// Reads without compacting. The tail is walked from the newest item back, and a packed item adds
// only groups that no newer one has set. Pushes of 2 with mask 7, then 8 with mask 56, give 10; a
// packed prefix row of 325 then adds 325 & ~63 = 320, making 330.
bool XValueVector::tryGet(std::uint32_t key, XValue& out) const {
  bool packedFound = false;
  std::uint64_t groups = 0;
  std::uint64_t value = 0;
  for (std::size_t i = m_items.size(); i-- > m_sorted;) {
    if (m_items[i].key() != key) continue;
    const std::uint64_t mask = m_masks[i - m_sorted];
    if (mask == 0) {
      if (packedFound) break;
      out = m_items[i];
      return true;
    }
    value |= m_items[i].value() & mask & ~groups;
    groups |= mask;
    packedFound = true;
  }
  const std::size_t position = findSorted(key);
  if (position != npos) {
    if (!packedFound) {
      out = m_items[position];
      return true;
    }
    if (m_items[position].storageClass() == kStoragePack2) value |= m_items[position].value() & ~groups;
  }
  if (!packedFound) return false;
  out = XValue(key, kStoragePack2, value);
  return true;
}

// Stable insertion sort of the tail (at most the threshold's items).
void XValueVector::stableSortTail() noexcept {
  // Stops at equal keys, so items of one key stay oldest first, as the merge below needs.
  for (std::size_t i = m_sorted + 1; i < m_items.size(); ++i) {
    const XValue item = m_items[i];
    std::size_t j = i;
    while (j > m_sorted && item.key() < m_items[j - 1].key()) {
      m_items[j] = m_items[j - 1];
      --j;
    }
    m_items[j] = item;
  }
}

void XValueVector::compact(std::vector<XValue>& dropped) {
  if (m_sorted == m_items.size()) return;
  // 1. Packed items of one key merge into the newest.
  m_newest.clear();
  // Going backwards, the first packed item met of a key is its newest and collects the groups of
  // the older ones. The stored positions stay valid because nothing moves before the sort.
  for (std::size_t i = m_items.size(); i-- > m_sorted;) {
    const std::uint64_t mask = m_masks[i - m_sorted];
    if (mask == 0) continue;
    const std::uint32_t key = m_items[i].key();
    Newest* newest = nullptr;
    for (Newest& n : m_newest) {
      if (n.key == key) newest = &n;
    }
    if (newest == nullptr) {
      m_newest.push_back({key, i, mask});
      continue;
    }
    XValue& target = m_items[newest->position];
    target.setValue(target.value() | (m_items[i].value() & mask & ~newest->mask));
    newest->mask |= mask;
  }
  // 2. A packed row of the prefix completes them outside their groups.
  for (const Newest& n : m_newest) {
    const std::size_t position = findSorted(n.key);
    if (position == npos || m_items[position].storageClass() != kStoragePack2) continue;
    XValue& target = m_items[n.position];
    // The target's own groups win, and the rest comes from the prefix: 325 with target 10 and mask
    // 63 gives 320 | 10 = 330.
    target.setValue((m_items[position].value() & ~n.mask) | (target.value() & n.mask));
  }
  // 3. Sort the tail, merge it behind the prefix's items of equal keys, and
  // keep the newest item of each key.
  stableSortTail();
  m_scratch.clear();
  const auto emit = [&](const XValue& item) {
    if (!m_scratch.empty() && m_scratch.back().key() == item.key()) {
      // The item displaced is the older one of its key. Those that hold something go to the
      // caller, which has to release them; the others just vanish.
      if (columns::holdsValue(m_scratch.back().storageClass())) dropped.push_back(m_scratch.back());
      m_scratch.back() = item;
    } else {
      m_scratch.push_back(item);
    }
  };
  std::size_t i = 0;
  std::size_t j = m_sorted;
  while (i < m_sorted || j < m_items.size()) {
    // On equal keys the prefix item goes first, so the tail item is emitted after it and replaces
    // it.
    if (j == m_items.size() || (i < m_sorted && !(m_items[j].key() < m_items[i].key()))) {
      emit(m_items[i++]);
    } else {
      emit(m_items[j++]);
    }
  }
  // The old storage becomes the next scratch, so both buffers keep their capacity. The masks go,
  // as no tail is left.
  std::swap(m_items, m_scratch);
  m_sorted = m_items.size();
  m_masks.clear();
}

}  // namespace kvl::object_model
