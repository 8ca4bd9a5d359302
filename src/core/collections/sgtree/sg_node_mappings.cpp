#include "core/collections/sgtree/sg_node_mappings.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/cache/Prefix.hpp"

namespace kvl {

void sg_node_mappings::follow(Prefix& prefix, const std::atomic<std::uint64_t>& mappings) {
  if (&prefix != m_prefix) {
    clear();
    m_prefix = &prefix;
    m_mappings = &mappings;
    m_sizes = prefix.getSizeGeneration();
    m_mapping_generation = mappings.load(std::memory_order_acquire);
    m_size_generation = m_sizes ? m_sizes->load(std::memory_order_acquire) : 0;
    return;
  }
  const std::uint64_t mapping_generation = mappings.load(std::memory_order_acquire);
  const std::uint64_t size_generation = m_sizes ? m_sizes->load(std::memory_order_acquire) : 0;
  if (size_generation != m_size_generation) {
    clear();
  } else if (mapping_generation != m_mapping_generation) {
    unmapChanged(prefix, mapping_generation);
  }
  m_mapping_generation = mapping_generation;
  m_size_generation = size_generation;
}

const std::byte* sg_node_mappings::read(Memspace& memspace, std::uint64_t address, std::uint32_t size,
                                        AccessFlags access) {
  assert(address != 0 && size != 0);
  Prefix& prefix = memspace.getPrefix();
  const std::atomic<std::uint64_t>* source = prefix.getMappingGeneration();
  access |= AccessOptions::read;
  if (!source) {
    clear();
    m_prefix = nullptr;
    m_mappings = nullptr;
    m_last = prefix.mapRange(address, size, access);
    return m_last.data();
  }
  follow(prefix, *source);
  Slot* slot = find(address);
  if (slot && slot->data && slot->size == size) return slot->data;
  MemLock lock = prefix.mapRange(address, size, access);
  // Kept: a mapping onto the page's lock, made while the generation held.
  const std::uint64_t page_size = memspace.getPageSize();
  const std::uint64_t page = address & ~(page_size - 1);
  const bool on_page_lock = lock.lock() && lock.lock()->getAddress() == page && lock.lock()->getSize() == page_size;
  if (!on_page_lock || source->load(std::memory_order_acquire) != m_mapping_generation) {
    m_last = std::move(lock);
    return m_last.data();
  }
  // An entry without a mapping (a size noted) takes it.
  if (!slot) slot = &add(address);
  slot->size = size;
  slot->data = lock.data();
  slot->lock = lock.lock();
  noteMapped(address, size);
  return slot->data;
}

MemLock sg_node_mappings::readLock(Memspace& memspace, std::uint64_t address, std::uint32_t size,
                                   AccessFlags access) {
  const std::byte* data = read(memspace, address, size, access);
  // Kept: the slot holds the lock; else the last read's mapping does.
  if (const Slot* slot = keptSlot(m_prefix, address); slot && slot->data == data) {
    return MemLock(const_cast<std::byte*>(data), slot->lock);
  }
  assert(m_last.data() == data);
  return m_last;
}

void sg_node_mappings::noteGranules(std::uint64_t address, std::uint32_t size, std::size_t set) noexcept {
  if (m_granules_lost) return;
  try {
    const std::uint64_t last = (address + size - 1) >> kGranuleShift;
    for (std::uint64_t granule = address >> kGranuleShift; granule <= last; ++granule) {
      std::vector<std::uint32_t>& sets = m_granules[granule];
      // A node mapped again in the same set is listed once.
      if (std::find(sets.begin(), sets.end(), static_cast<std::uint32_t>(set)) != sets.end()) continue;
      sets.push_back(static_cast<std::uint32_t>(set));
      ++m_granule_entries;
    }
  } catch (...) {
    m_granules_lost = true;
  }
  // Listings of slots evicted since stay until their granule changes: past
  // a few per slot the table is dropped and the next change lets every
  // mapping go, so it never outgrows the slots it describes.
  if (m_granule_entries > kGranuleEntriesPerSlot * m_slots.size()) {
    m_granules.clear();
    m_granule_entries = 0;
    m_granules_lost = true;
  }
}

void sg_node_mappings::noteMapped(std::uint64_t address, std::uint32_t size) noexcept {
  const std::size_t set = setOf(address);
  noteGranules(address, size, set);
  if (m_mapped_sets_overflow) return;
  if (m_listed[set / 2]) return;
  if (m_mapped_sets.size() < m_slots.size() / 2) {
    try {
      m_mapped_sets.push_back(static_cast<std::uint32_t>(set));
      m_listed[set / 2] = 1;
      return;
    } catch (...) {
      // Unlisted, the mapping is found by the walk of every slot.
    }
  }
  overflowMappedSets();
}

void sg_node_mappings::overflowMappedSets() noexcept {
  m_mapped_sets_overflow = true;
  m_mapped_sets.clear();
  std::fill(m_listed.begin(), m_listed.end(), std::uint8_t{0});
}

void sg_node_mappings::unmapChanged(const Prefix& prefix, std::uint64_t now) noexcept {
  m_last.reset();
  if (m_used == 0) return;
  // The byte ranges of the changes since (one per generation step, so no
  // more than the prefix remembers).
  struct Range {
    std::uint64_t begin;
    std::uint64_t end;
  };
  constexpr std::size_t kMaxRanges = 64;
  Range ranges[kMaxRanges];
  std::size_t count = 0;
  bool known = false;
  try {
    known = prefix.pageChangesSince(m_mapping_generation, now, [&](std::uint64_t begin, std::uint64_t end) {
      if (count < kMaxRanges) ranges[count] = Range{begin, end};
      ++count;
    });
  } catch (...) {
    known = false;
  }
  if (!known || count > kMaxRanges) {
    unmapAll();
    return;
  }
  // Unmaps the set's mappings within a changed range.
  const auto unmapSet = [&](std::size_t set) {
    for (std::size_t way = 0; way < 2; ++way) {
      Slot& slot = m_slots[set + way];
      if (!slot.data) continue;
      const bool changed = std::any_of(ranges, ranges + count, [&](const Range& range) {
        return slot.address < range.end && slot.address + slot.size > range.begin;
      });
      if (changed) {
        slot.data = nullptr;
        slot.lock.reset();
      }
    }
  };
  if (m_granules_lost) {
    unmapAll();
    return;
  }
  // The sets listed under each granule of a changed range; those still
  // holding a mapping there (a range narrower than the granule) stay listed.
  for (std::size_t r = 0; r < count; ++r) {
    if (ranges[r].end <= ranges[r].begin) continue;
    const std::uint64_t last = (ranges[r].end - 1) >> kGranuleShift;
    if (last - (ranges[r].begin >> kGranuleShift) >= m_slots.size()) {
      // Wider than the table: every mapping goes.
      unmapAll();
      return;
    }
    for (std::uint64_t granule = ranges[r].begin >> kGranuleShift; granule <= last; ++granule) {
      const auto at = m_granules.find(granule);
      if (at == m_granules.end()) continue;
      std::vector<std::uint32_t>& sets = at->second;
      std::size_t kept = 0;
      for (const std::uint32_t set : sets) {
        unmapSet(set);
        const bool stays = std::any_of(m_slots.begin() + set, m_slots.begin() + set + 2, [&](const Slot& slot) {
          return slot.data && slot.address >> kGranuleShift <= granule &&
                 (slot.address + slot.size - 1) >> kGranuleShift >= granule;
        });
        if (stays) sets[kept++] = set;
      }
      m_granule_entries -= sets.size() - kept;
      if (kept == 0) {
        m_granules.erase(at);
      } else {
        sets.resize(kept);
      }
    }
  }
}

const std::byte* sg_node_mappings::readSized(Memspace& memspace, std::uint64_t address, std::uint32_t& size) {
  Prefix& prefix = memspace.getPrefix();
  const std::atomic<std::uint64_t>* source = prefix.getMappingGeneration();
  if (!source || m_used == 0) return nullptr;
  // After follow, a size still kept is of the current size generation.
  follow(prefix, *source);
  const Slot* slot = find(address);
  if (!slot || !slot->data || slot->named != address || slot->named_size != slot->size) return nullptr;
  size = slot->size;
  return slot->data;
}

sg_node_mappings::Slot* sg_node_mappings::find(std::uint64_t address) noexcept {
  if (m_used == 0) return nullptr;
  Slot* set = &m_slots[setOf(address)];
  if (set[0].address == address) return &set[0];
  if (set[1].address != address) return nullptr;
  // The entry met last comes first.
  std::swap(set[0], set[1]);
  return &set[0];
}

sg_node_mappings::Slot& sg_node_mappings::add(std::uint64_t address) {
  if (m_slots.empty()) {
    m_slots.resize(kFirstSlots);
    m_listed.assign(kFirstSlots / 2, 0);
  }
  if (m_slots[setOf(address) + 1].address != 0 && 4 * m_used >= m_slots.size() && m_slots.size() < kMaxSlots) grow();
  Slot slot;
  slot.address = address;
  return place(std::move(slot));
}

sg_node_mappings::Slot& sg_node_mappings::place(Slot&& slot) noexcept {
  Slot* set = &m_slots[setOf(slot.address)];
  assert(set[0].address != slot.address && set[1].address != slot.address);
  // The new entry comes first; the first moves second, and what was second
  // goes.
  if (set[0].address != 0) {
    if (set[1].address == 0) ++m_used;
    set[1] = std::move(set[0]);
  } else {
    ++m_used;
  }
  set[0] = std::move(slot);
  assert(m_used <= m_slots.size());
  return set[0];
}

void sg_node_mappings::grow() {
  std::vector<Slot> old = std::exchange(m_slots, std::vector<Slot>(m_slots.size() * 2));
  m_listed.assign(m_slots.size() / 2, 0);
  m_used = 0;
  // The sets move: the next unmapAll looks at every slot.
  overflowMappedSets();
  // Second entries first, so that each set keeps its order.
  for (std::size_t set = 0; set < old.size(); set += 2) {
    for (std::size_t way = 2; way-- > 0;) {
      if (old[set + way].address != 0) place(std::move(old[set + way]));
    }
  }
  // The mappings are listed again under their new sets.
  m_granules.clear();
  m_granule_entries = 0;
  m_granules_lost = false;
  for (std::size_t set = 0; set < m_slots.size(); set += 2) {
    for (std::size_t way = 0; way < 2; ++way) {
      const Slot& slot = m_slots[set + way];
      if (slot.data) noteGranules(slot.address, slot.size, set);
    }
  }
}

std::uint32_t sg_node_mappings::namedSize(std::uint64_t node, std::uint64_t record) const noexcept {
  if (m_used == 0 || !m_sizes || m_sizes->load(std::memory_order_acquire) != m_size_generation) return 0;
  const Slot* set = &m_slots[setOf(node)];
  const Slot* slot = set[0].address == node ? &set[0] : set[1].address == node ? &set[1] : nullptr;
  return slot && slot->named == record ? slot->named_size : 0;
}

void sg_node_mappings::noteNamedSize(std::uint64_t node, std::uint64_t record, std::uint32_t size) {
  if (!m_prefix || !m_sizes || m_sizes->load(std::memory_order_acquire) != m_size_generation) return;
  Slot* slot = find(node);
  if (!slot) slot = &add(node);
  slot->named = record;
  slot->named_size = size;
}

void sg_node_mappings::forget(std::uint64_t address) noexcept {
  if (m_slots.empty()) return;
  Slot* set = &m_slots[setOf(address)];
  for (std::size_t way = 0; way < 2; ++way) {
    if (set[way].address != address) continue;
    set[way] = Slot();
    --m_used;
  }
}

void sg_node_mappings::unmapAll() noexcept {
  m_last.reset();
  if (m_used != 0) {
    const auto unmap = [](Slot& slot) {
      slot.data = nullptr;
      slot.lock.reset();
    };
    if (m_mapped_sets_overflow) {
      for (Slot& slot : m_slots) unmap(slot);
    } else {
      // Only the sets listed can hold one.
      for (const std::uint32_t set : m_mapped_sets) {
        unmap(m_slots[set]);
        unmap(m_slots[set + 1]);
        m_listed[set / 2] = 0;
      }
    }
  }
  m_mapped_sets.clear();
  m_mapped_sets_overflow = false;
  m_granules.clear();
  m_granule_entries = 0;
  m_granules_lost = false;
}

void sg_node_mappings::clear() noexcept {
  m_last.reset();
  for (const std::uint32_t set : m_mapped_sets) m_listed[set / 2] = 0;
  m_mapped_sets.clear();
  m_mapped_sets_overflow = false;
  m_granules.clear();
  m_granule_entries = 0;
  m_granules_lost = false;
  if (m_used == 0) return;
  for (Slot& slot : m_slots) slot = Slot();
  m_used = 0;
}

}  // namespace kvl
