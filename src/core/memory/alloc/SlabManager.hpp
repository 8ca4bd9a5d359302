// SlabManager: the slabs of one allocation realm of a prefix (the meta
// allocator keeps two realms). It records every slab of the realm and its
// free capacity in two persisted SGB trees (slab definitions by id; capacity
// items, most room first), chooses the slab for each allocation, creates
// slabs when none fits, keeps recently used slabs open, routes frees and
// look-ups to the slab holding an address, defers frees until the next
// flush when asked to, gives back the last slabs of the realm when they
// become empty, and follows the prefix's atomic sections so that a cancelled
// section leaves no trace in its in-memory state.
//
// Slabs of realm r have the ids r, r + 2, r + 4, ...; their addresses and the
// id of an address come from functions the meta allocator supplies.
//
// Allocation (tryAlloc): the active slab of the locality (0 or 1: records
// created with the no_cache option fill other slabs than the rest) until it
// refuses; then the slab with the most recorded room, if it has at least
// max(size, half a slab); then the next such slab; then a new slab (given
// back when it refuses the allocation, which then fails). A unique
// allocation also takes the next instance id of its page; a page whose ids
// are exhausted is left deferred-freed and the allocation moves on.
//
// Capacities are written to the trees lazily: every allocation and
// immediate free touches its slab, and the touched slabs' capacities are
// rewritten at the start of beginAtomic, commit, close and every slab
// search.
//
// Frees: in deferred-free mode a free is only recorded (in the deferred set,
// or in the open atomic section, which passes it on when it ends and drops
// it when it is cancelled); flush applies the deferred set. A deferred
// address, also one freed in a section still open, reads as not allocated
// (a look-up must not find what was deleted inside the section). When a
// free leaves the realm's last slab empty, that slab and every empty slab
// directly below it are given back (their ids are used again by the next
// slabs made) - except reserved slabs, which a fixture keeps using whatever
// they hold.
//
// Reserved slabs (reserveNewSlab, openReservedSlab) are recorded with
// capacity 0, so no search chooses them; the manager keeps them open for its
// life, so that frees reach the same slab object the fixture allocates from.
//
// Errors: InternalException "Requested allocation size <n> is larger than
// the slab size <max>", "Slab is new but cannot allocate <n>", "Slab
// definition not found: <id>", "Slab definition not found.", "Capacity item
// not found."; InputException "Slab <id> does not exist" for an id beyond the
// realm's slabs; BadAddressException "Slab <id> not found", "Invalid address
// accessed" and "Invalid address: <address>".
//
// Thread safety: none; every call comes under the prefix's locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/collections/SGB_Tree/SGB_AllocatorTrees.hpp"
#include "core/memory/alloc/SlabCache.hpp"

namespace kvl {

class SlabManager {
public:
  using SlabAddressFunction = std::function<std::uint64_t(std::uint32_t)>;
  using SlabIdFunction = std::function<std::uint32_t(std::uint64_t)>;
  using SlabCallback = std::function<void(const SlabAllocator&, std::uint32_t)>;

  // The two active slabs, one per locality.
  class ActiveSlab {
  public:
    std::shared_ptr<SlabItem>& operator[](std::uint8_t locality) { return m_slots[locality != 0]; }
    // The active slab with this id, if any.
    std::shared_ptr<SlabItem> find(std::uint32_t slab_id) const;
    bool holds(const SlabItem* item) const { return m_slots[0].get() == item || m_slots[1].get() == item; }
    // Clears every slot holding the item.
    void erase(const SlabItem* item);
    void clear();

  private:
    std::array<std::shared_ptr<SlabItem>, 2> m_slots;
  };

  SlabManager(std::shared_ptr<Prefix> prefix, SlabDefTree& slab_defs, CapacityTree& capacities,
              std::shared_ptr<SlabCache> slab_cache, std::uint32_t slab_size, std::uint32_t page_size,
              SlabAddressFunction slab_address, SlabIdFunction slab_id, std::uint8_t realm_id, bool deferred_free);
  SlabManager(const SlabManager&) = delete;
  SlabManager& operator=(const SlabManager&) = delete;
  ~SlabManager();

  std::optional<std::uint64_t> tryAlloc(std::uint64_t size, std::uint32_t slot, bool aligned, bool unique,
                                        std::uint16_t& instance_id, std::uint8_t locality);
  void free(std::uint64_t address, std::uint32_t slab_id);
  std::shared_ptr<SlabItem> find(std::uint32_t slab_id);
  std::pair<std::uint64_t, std::uint64_t> findAllocation(std::uint64_t address, std::uint32_t slab_id);
  std::uint64_t getAllocSize(std::uint64_t address, std::uint32_t slab_id);
  // Inline for the usual look-up (no frees pending, the slab found last):
  // every load of a stored object asks it.
  bool isAllocated(std::uint64_t address, std::uint32_t slab_id, std::uint64_t* size) {
    if ((!m_deferred.empty() && m_deferred.count(address)) ||
        (!m_section_freed.empty() && m_section_freed.count(address))) {
      return false;
    }
    SlabItem* item = lookUp(slab_id);
    return item && item->m_slab->isAllocated(address, size);
  }

  std::shared_ptr<SlabItem> openExistingSlab(const SlabDef& def);
  std::shared_ptr<SlabAllocator> openReservedSlab(std::uint64_t address, std::uint32_t slab_id);
  std::shared_ptr<SlabItem> openSlab(std::uint64_t address);
  std::shared_ptr<SlabAllocator> reserveNewSlab();

  void forAllSlabs(const SlabCallback& callback);
  std::uint64_t getFirstAddress() const { return m_slab_address(m_realm_id); }
  std::size_t getDeferredFreeCount() const noexcept { return m_deferred.size(); }
  std::uint32_t getNextSlabId();

  void beginAtomic();
  void endAtomic();
  void cancelAtomic();
  void commit();
  void detach();
  void flush();
  void close();

private:
  // One open atomic section: the slabs made in it, the addresses freed in
  // it, and the addresses of the slabs changed in it (or in the sections it
  // ended).
  struct Frame {
    std::vector<std::uint64_t> m_created;
    std::vector<std::uint64_t> m_freed;
    std::unordered_set<std::uint64_t> m_changed;
  };

  std::uint32_t depth() const noexcept { return static_cast<std::uint32_t>(m_frames.size()); }

  std::shared_ptr<SlabItem> findSlabWithCapacity(std::uint64_t size, std::uint8_t locality);
  std::shared_ptr<SlabItem> findNextSlabWithCapacity(const SlabItem& cur, std::uint64_t size,
                                                     std::uint8_t locality);
  std::shared_ptr<SlabItem> searchFrom(CapacityItem key, std::uint64_t size, std::uint8_t locality);

  std::shared_ptr<SlabAllocator> createSlab(std::uint32_t& slab_id, std::uint64_t initial_remaining);
  std::shared_ptr<SlabItem> addNewSlab(std::uint8_t locality);
  std::shared_ptr<SlabItem> loadSlab(const SlabDef& def);
  std::shared_ptr<SlabItem> liveEntry(std::uint64_t address);
  std::shared_ptr<SlabItem> tryFind(std::uint32_t slab_id);
  // tryFind for a look-up, through the slab found last (look-ups come in
  // runs on one slab); valid until the next call of the manager.
  SlabItem* lookUp(std::uint32_t slab_id) {
    if (m_last && m_last->getSlabId() == slab_id) [[likely]] return m_last.get();
    return lookUpOther(slab_id);
  }
  // lookUp of a slab other than the last one found, which it becomes.
  SlabItem* lookUpOther(std::uint32_t slab_id);
  std::shared_ptr<SlabItem> tryOpenSlab(std::uint64_t address);
  void keepReserved(const std::shared_ptr<SlabItem>& item);
  bool isReserved(const SlabItem& item) const;

  void touch(const std::shared_ptr<SlabItem>& item);
  void updateCapacities();
  void deferFree(std::uint64_t address);
  void freeNow(std::uint64_t address, std::uint32_t slab_id);
  // Touches the slab after a free and gives it back when it became empty.
  void afterFree(const std::shared_ptr<SlabItem>& item);
  void erase(const std::shared_ptr<SlabItem>& item, bool cascade);
  bool eraseOne(const std::shared_ptr<SlabItem>& item);
  // Forgets the open slab at the address; false when it was not open.
  bool invalidateCachedSlab(std::uint64_t address);

  std::shared_ptr<Prefix> m_prefix;
  std::uint8_t m_realm_id;
  SlabDefTree* m_slab_defs;
  CapacityTree* m_capacities;
  std::shared_ptr<SlabCache> m_slab_cache;
  std::uint32_t m_slab_size;
  std::uint32_t m_page_size;
  std::unordered_map<std::uint64_t, std::weak_ptr<SlabItem>> m_open;
  std::vector<std::shared_ptr<SlabItem>> m_reserved;
  ActiveSlab m_active;
  SlabAddressFunction m_slab_address;
  SlabIdFunction m_slab_id;
  std::uint32_t m_next_slab_id = 0;
  bool m_next_slab_id_valid = false;
  std::vector<Frame> m_frames;
  bool m_deferred_free;
  std::unordered_set<std::uint64_t> m_deferred;
  // Every address in the open sections' m_freed lists, for the look-ups.
  std::unordered_set<std::uint64_t> m_section_freed;
  std::vector<std::shared_ptr<SlabItem>> m_touched;
  // The slab lookUp found last: dropped whenever a slab may leave the
  // manager or stop existing (give-back, cancelled section, detach, close).
  std::shared_ptr<SlabItem> m_last;
};

}  // namespace kvl
