// sg_node_mappings: read mappings of a tree's nodes kept from one operation
// to the next, so that a descent maps only the nodes it has not met since the
// last change instead of every node on its path.
//
// Only a mapping onto the lock of the node's page is kept (a node within one
// page, owned by no range lock), and it serves only while the prefix's
// mapping generation (Prefix::getMappingGeneration) is the one it was made
// at. The generation changes with every new page version or page lock
// holding one, every lock the page cache drops from its maps, every commit,
// refresh and atomic section step: after any of those a new mapping of a
// node may differ from the kept one, and the first read that sees the change
// lets the kept mappings go: those within the pages changed when every
// change since was a page's own (Prefix::pageChangesSince: a new version of
// a page, as the first write of a page in a state makes, which comes every
// few dozen inserts into a large tree), else all of them. Between them, a write to a node goes through
// that same page lock, so the kept mapping shows it at once. This rests on
// nodes being mapped whole, as node handles map them, and on the owner
// forgetting a node it frees (its address may come back as part of another
// record). A node across a page boundary is mapped anew on every read, and
// so is every node of a prefix without a generation (the DRAM space,
// snapshot views, test spaces).
//
// A node may also keep the allocation size of the record it names (a
// b-index node its data block), so that opening the record asks no
// allocator. Such a size stays while the prefix's size generation
// (Prefix::getSizeGeneration) holds: it changes with every free, commit,
// refresh and atomic section step, but not with the page versions' own
// changes, after which only the node's mapping is made anew. While it holds,
// the address cannot have come back as an allocation of another size.
//
// The table is two-way set-associative by node address, the entry met last
// first: 64 slots at first, doubled while a quarter or more are taken and a
// set is full, up to 32768 (about 1.8 MiB, with the pages of the mapped
// nodes held, reached only by a tree of more than 4,000 nodes; an index of a
// million 8-byte items has about 3,000 nodes, the hash index of a dict of a
// million keys about 9,500). Two ways fill only in part before sets
// overflow: at half taken, a tenth of a walk's nodes were mapped anew on
// every pass, as many as their sets held beyond two. The owner
// clears it on detach, after which the pages can go; copies of the owner
// start empty.
//
// Requires: the pointer read() returns is used before the next read(),
// releaseLast() or clear(); the owner serialises all calls, its const
// lookups included (the API lock does for the object model). Thread safety:
// none.
#pragma once

#include <algorithm>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/cache/ResourceLock.hpp"
#include "core/utils/Prefetch.hpp"

namespace kvl {

class Memspace;
class Prefix;

class sg_node_mappings {
public:
  static constexpr std::size_t kFirstSlots = 64;
  static constexpr std::size_t kMaxSlots = 32768;
  // Listings per slot the table that finds mappings by page may hold.
  static constexpr std::size_t kGranuleEntriesPerSlot = 4;

  sg_node_mappings() = default;
  // A copy keeps nothing: the mappings are its source's to keep.
  sg_node_mappings(const sg_node_mappings&) noexcept {}
  sg_node_mappings& operator=(const sg_node_mappings& other) noexcept {
    if (this != &other) clear();
    return *this;
  }
  sg_node_mappings(sg_node_mappings&&) noexcept = default;
  sg_node_mappings& operator=(sg_node_mappings&&) noexcept = default;

  // The `size` bytes at `address`, mapped for reading with `access`.
  const std::byte* read(Memspace& memspace, std::uint64_t address, std::uint32_t size, AccessFlags access);
  // read's mapping as a MemLock of the caller's own, which holds the page
  // as a mapping of the record would (past the next read and a clear).
  MemLock readLock(Memspace& memspace, std::uint64_t address, std::uint32_t size, AccessFlags access);
  // The node at `address` read through its kept mapping, with its own
  // allocation size noted for it (noteNamedSize(address, address, ...)) and
  // mapped with that size: one look-up where namedSize and read take two.
  // Null, `size` untouched, when either is missing.
  const std::byte* readSized(Memspace& memspace, std::uint64_t address, std::uint32_t& size);
  // read's and readSized's answers for a node met again while nothing
  // changed: inline, with no call, for descents that read a node per level.
  // Null whenever they would have to follow a new generation, map, or ask
  // for a size: the caller then takes read or readSized. `prefix` is the
  // prefix of the memspace the caller reads (the entries are another's
  // when it differs). The set's order is left as it is.
  const std::byte* kept(const Prefix* prefix, std::uint64_t address, std::uint32_t size) const noexcept {
    const Slot* slot = keptSlot(prefix, address);
    return slot && slot->data && slot->size == size ? slot->data : nullptr;
  }
  const std::byte* keptSized(const Prefix* prefix, std::uint64_t address, std::uint32_t& size) const noexcept {
    const Slot* slot = keptSlot(prefix, address);
    if (!slot || !slot->data || slot->named != address || slot->named_size != slot->size) return nullptr;
    size = slot->size;
    return slot->data;
  }
  // The size the record at `address` is kept mapped with, when kept (as
  // `kept` finds it); 0 otherwise. A table whose reads map each record
  // whole, at its allocation size, answers that size.
  std::uint32_t keptSize(const Prefix* prefix, std::uint64_t address) const noexcept {
    const Slot* slot = keptSlot(prefix, address);
    return slot && slot->data ? slot->size : 0;
  }
  // For a walk that knows the nodes it reads next: asks memory for the set
  // `address` falls in, so that a later kept() of it finds the entries
  // cached, or (prefetchKept) when `address` is kept, for its first `bytes`
  // bytes (at most its mapping's) and its lock's counts, which a readLock
  // of it takes. Hints only: nothing is mapped, moved or changed.
  void prefetchSet(std::uint64_t address) const noexcept {
    if (m_slots.empty()) return;
    const Slot* set = &m_slots[setOf(address)];
    prefetchLine(set);
    prefetchLine(reinterpret_cast<const std::byte*>(set + 2) - 1);
  }
  void prefetchKept(const Prefix* prefix, std::uint64_t address, std::uint32_t bytes) const noexcept {
    const Slot* slot = keptSlot(prefix, address);
    if (!slot || !slot->data) return;
    bytes = std::min(bytes, slot->size);
    for (std::uint32_t at = 0; at < bytes; at += kCacheLineSize) prefetchLine(slot->data + at);
    prefetchLine(slot->data + bytes - 1);
    // The lock's counts: locks are made by make_shared, which puts them
    // just before the lock (elsewhere the hint is only wasted).
    if (slot->lock) prefetchLineForWrite(reinterpret_cast<const std::byte*>(slot->lock.get()) - sizeof(long));
  }
  // The size generation the entries follow (kept answers only while it is
  // the prefix's): an owner that keeps facts of its own under one compares.
  std::uint64_t keptSizeGeneration() const noexcept { return m_size_generation; }
  // Lets every kept mapping go.
  void clear() noexcept;
  // Lets the mapping at `address` go (the record is being freed).
  void forget(std::uint64_t address) noexcept;
  // The allocation size of the record at `record` noted with the node at
  // `node` (noteNamedSize) while the size generation held since; 0 when
  // there is none.
  std::uint32_t namedSize(std::uint64_t node, std::uint64_t record) const noexcept;
  // Keeps `size`, the allocation size of the record at `record` asked of the
  // allocator since the node at `node` was read, with that node's entry.
  void noteNamedSize(std::uint64_t node, std::uint64_t record, std::uint32_t size);
  // Lets go of the mapping the last read made without keeping it. Every
  // descent ends so (Descent): no node stays mapped past an operation
  // unless it is kept.
  void releaseLast() noexcept { m_last.reset(); }
  class Descent {
  public:
    explicit Descent(sg_node_mappings& mappings) noexcept : m_mappings(mappings) {}
    Descent(const Descent&) = delete;
    Descent& operator=(const Descent&) = delete;
    ~Descent() { m_mappings.releaseLast(); }

  private:
    sg_node_mappings& m_mappings;
  };
  // Entries, slots and the granule table's listings (for tests).
  std::size_t size() const noexcept { return m_used; }
  std::size_t slotCount() const noexcept { return m_slots.size(); }
  std::size_t granuleEntries() const noexcept { return m_granule_entries; }

private:
  // An entry: a node's kept mapping (data set, onto `lock`), the size noted
  // for the record it names, or both.
  struct Slot {
    std::uint64_t address = 0;
    std::uint32_t size = 0;
    const std::byte* data = nullptr;
    std::shared_ptr<ResourceLock> lock;
    // The record the node names and its allocation size (0: none noted).
    std::uint64_t named = 0;
    std::uint32_t named_size = 0;
  };

  // The first slot of the address's set; the second follows it.
  std::size_t setOf(std::uint64_t address) const noexcept {
    // Node addresses share their low bits (record alignment): those go.
    return static_cast<std::size_t>((address >> 3) * 0x9E3779B97F4A7C15ull >> 40) & (m_slots.size() - 2);
  }
  // The entry of `address` when the generations are those followed last
  // for `prefix`; null otherwise.
  const Slot* keptSlot(const Prefix* prefix, std::uint64_t address) const noexcept {
    if (prefix != m_prefix || m_used == 0 || !m_mappings || !m_sizes) return nullptr;
    if (m_mappings->load(std::memory_order_acquire) != m_mapping_generation ||
        m_sizes->load(std::memory_order_acquire) != m_size_generation) {
      return nullptr;
    }
    const Slot* set = &m_slots[setOf(address)];
    return set[0].address == address ? set : set[1].address == address ? set + 1 : nullptr;
  }
  // Follows the prefix's generations: a new prefix or size generation lets
  // every entry go, a new mapping generation every kept mapping, or those
  // within the pages changed when the prefix knows them (unmapChanged).
  void follow(Prefix& prefix, const std::atomic<std::uint64_t>& mappings);
  void unmapAll() noexcept;
  // Lets go of the kept mappings within the pages changed since
  // m_mapping_generation up to `now`, or of all of them when the prefix
  // tells no such pages.
  void unmapChanged(const Prefix& prefix, std::uint64_t now) noexcept;
  // Notes that the set of `address` holds a mapping of `size` bytes (see
  // m_mapped_sets and m_granules).
  void noteMapped(std::uint64_t address, std::uint32_t size) noexcept;
  // Ends the list of m_mapped_sets: every slot is walked instead.
  void overflowMappedSets() noexcept;
  // The entry of `address`, moved first in its set; null when there is none.
  Slot* find(std::uint64_t address) noexcept;
  // A new entry for `address`, first in its set (the set's second entry goes
  // when both are taken; the table may grow first).
  Slot& add(std::uint64_t address);
  void grow();
  Slot& place(Slot&& slot) noexcept;

  std::vector<Slot> m_slots;
  std::size_t m_used = 0;
  // The prefix the entries come from, and its generations then (no size
  // generation: no sizes are kept).
  const Prefix* m_prefix = nullptr;
  const std::atomic<std::uint64_t>* m_mappings = nullptr;
  const std::atomic<std::uint64_t>* m_sizes = nullptr;
  std::uint64_t m_mapping_generation = 0;
  std::uint64_t m_size_generation = 0;
  // What the last read gave without keeping it: valid until the next read.
  MemLock m_last;
  // The sets given a mapping since the last unmapAll, each once (m_listed
  // by set, set / 2), so that a new generation whose changes the prefix
  // does not tell unmaps those instead of walking every slot: a descent
  // maps a few dozen nodes, and the table of a large tree has thousands of
  // slots. Past half the slot count, or after the table grew, the list
  // gives way to a walk of every slot (overflow; m_listed all clear).
  std::vector<std::uint32_t> m_mapped_sets;
  std::vector<std::uint8_t> m_listed;
  bool m_mapped_sets_overflow = false;
  // The sets given a mapping of a node within each 4 KiB of the address
  // space (address >> kGranuleShift), so that a change of a few pages
  // unmaps the nodes there without a walk of every mapped set (a large
  // tree keeps thousands). A set may be listed where its slots no longer
  // are (evicted, forgotten): each slot's own address is checked. When a
  // listing could not be made, m_granules_lost: every mapping goes instead.
  static constexpr unsigned kGranuleShift = 12;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> m_granules;
  // Entries listed in m_granules; past kGranuleEntriesPerSlot per slot the
  // table goes and m_granules_lost is set (noteGranules).
  std::size_t m_granule_entries = 0;
  bool m_granules_lost = false;
  // Lists the set under the granules of [address, address + size).
  void noteGranules(std::uint64_t address, std::uint32_t size, std::size_t set) noexcept;
};

}  // namespace kvl
