// MetaAllocator: the general allocator of a prefix, behind every allocation
// of a fixture (through its SlotAllocator). It divides the prefix's address
// space (MetaAddressLayout) into the meta header, a pool of meta pages for
// its own search trees, and slabs of one size; it keeps two realms, each a
// SlabManager with its two trees, and routes every call by the realm
// argument or by the slab that holds the address (realm = slab id & 1).
//
// Meta header (46 bytes at address 0, little-endian):
//   0  u16 0        2  u32 page size P       6  u32 slab size S
//   10 u16 0        12 u64 realm 0: slab definitions root
//                   20 u64 realm 0: capacity index root
//   28 u16 0        30 u64 realm 1: slab definitions root
//                   38 u64 realm 1: capacity index root
// The four trees are SGB trees of node size P; every root and node is one
// meta page, drawn from an AlgoAllocator over the pool. On a new prefix the
// roots take pool indexes 0 to 3 (4096, 8192, 12288, 16384 for P = 4096);
// no slab exists until the first allocation makes slab 0 (or 1 in realm 1).
// The pool counter is not stored: opening sets it past the highest meta page
// in use, so meta pages freed below it are not handed out again.
//
// A unique allocation returns (address << 14) | instance id. Frees go to the
// slab managers (deferred until the next flush in deferred-free mode; commit
// flushes outside atomic sections). The realm-taking look-ups refuse an
// address of the other realm: BadAddressException "Invalid address accessed".
// An address outside every slab is refused by free and the look-ups with
// BadAddressException "Invalid address: <address>" (isAllocated: false).
// Realm ids beyond 1 fail as out-of-range vector accesses (std::out_of_range).
//
// Atomic sections: beginAtomic, endAtomic and cancelAtomic follow the
// fixture's sections. A cancelled section rolls the trees back, so the pool
// counter never goes below its value at the section's start: a meta page
// freed inside the section is in use again once the section is undone.
//
// Thread safety: none of its own; the fixture's locks serialise all calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/collections/SGB_Tree/SGB_AllocatorTrees.hpp"
#include "core/memory/alloc/AlgoAllocator.hpp"
#include "core/memory/alloc/Allocator.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/address/MetaAddressLayout.hpp"
#include "core/memory/alloc/SlabManager.hpp"

namespace kvl {

struct o_meta_header {
  static constexpr std::uint32_t kSize = 46;
  unsigned char m_bytes[kSize];

  std::uint32_t getPageSize() const;
  std::uint32_t getSlabSize() const;
  std::uint64_t getSlabDefsRoot(std::uint8_t realm) const;
  std::uint64_t getCapacityRoot(std::uint8_t realm) const;
  void setSizes(std::uint32_t page_size, std::uint32_t slab_size);
  void setRoots(std::uint8_t realm, std::uint64_t slab_defs, std::uint64_t capacities);
};
static_assert(sizeof(o_meta_header) == 46);

class MetaAllocator final : public Allocator {
public:
  static constexpr std::uint64_t kHeaderSize = o_meta_header::kSize;
  static constexpr std::uint8_t kRealmCount = 2;

  using AddressFunction = std::function<std::uint64_t(std::uint32_t)>;
  using IndexFunction = std::function<std::uint32_t(std::uint64_t)>;

  // Writes the header and the four empty trees of a new prefix.
  static void formatPrefix(const std::shared_ptr<Prefix>& prefix, std::uint64_t page_size, std::uint64_t slab_size);

  MetaAllocator(std::shared_ptr<Prefix> prefix, std::shared_ptr<SlabCache> slab_cache = nullptr,
                bool deferred_free = false);
  MetaAllocator(const MetaAllocator&) = delete;
  MetaAllocator& operator=(const MetaAllocator&) = delete;
  ~MetaAllocator();

  static AddressFunction getAddressPool(std::uint64_t offset, std::uint64_t page_size, std::uint64_t slab_size);
  static IndexFunction getReverseAddressPool(std::uint64_t offset, std::uint64_t page_size, std::uint64_t slab_size);
  static AddressFunction getSlabAddressFunction(std::uint64_t offset, std::uint64_t page_size,
                                                std::uint64_t slab_size);
  static IndexFunction getSlabIdFunction(std::uint64_t offset, std::uint64_t page_size, std::uint64_t slab_size);

  std::optional<std::uint64_t> tryAlloc(std::uint64_t size, std::uint32_t slot, bool aligned, std::uint8_t realm,
                                        std::uint8_t locality) override;
  std::optional<UniqueAddress> tryAllocUnique(std::uint64_t size, std::uint32_t slot, bool aligned,
                                              std::uint8_t realm, std::uint8_t locality) override;
  void free(std::uint64_t address) override;
  std::uint64_t getAllocSize(std::uint64_t address, std::uint8_t realm) override;
  std::uint64_t getAllocSize(std::uint64_t address) override;
  bool isAllocated(std::uint64_t address, std::uint8_t realm, std::uint64_t* size) override;
  bool isAllocated(std::uint64_t address, std::uint64_t* size) override;
  Allocation findAllocation(std::uint64_t address, std::uint8_t realm) override;
  Allocation findAllocation(std::uint64_t address) override;
  void commit() override;
  void detach() override;
  void flush() override;
  bool inRange(std::uint64_t address) override;
  void close() override;
  // The workspace's slab cache lets go of this prefix's slabs (close does so
  // too): each keeps the prefix alive, with the pages it maps.
  void releaseCachedSlabs();

  void beginAtomic();
  void endAtomic();
  void cancelAtomic();

  void forAllSlabs(const SlabManager::SlabCallback& callback);
  std::uint64_t getDeferredFreeCount() const;
  // Where a new prefix's first allocation (its root record) lands.
  std::uint64_t getFirstAddress() const;
  std::shared_ptr<SlabAllocator> reserveNewSlab(std::uint8_t realm);
  std::shared_ptr<SlabAllocator> openReservedSlab(std::uint64_t address);
  const std::shared_ptr<SlabCache>& getSlabCache() const noexcept { return m_slab_cache; }

  std::uint32_t getPageSize() const { return m_header.getPageSize(); }
  std::uint32_t getSlabSize() const { return m_header.getSlabSize(); }
  // The next meta-pool index to be handed out.
  std::uint32_t getPoolCounter() const { return m_pool->getCounter(); }
  SlabManager& getSlabManager(std::uint8_t realm) const { return *m_realms.at(realm)->m_manager; }

private:
  struct Realm {
    SlabDefTree m_slab_defs;
    CapacityTree m_capacities;
    std::unique_ptr<SlabManager> m_manager;
  };

  // The slab id of an address inside a slab; BadAddressException otherwise.
  std::uint32_t slabIdOf(std::uint64_t address) const;
  Realm& realmOf(std::uint32_t slab_id) const { return *m_realms[slab_id & 1]; }
  Realm& checkedRealm(std::uint64_t address, std::uint8_t realm, std::uint32_t& slab_id) const;

  std::shared_ptr<Prefix> m_prefix;
  o_meta_header m_header;
  MetaAddressLayout m_layout;
  std::shared_ptr<AlgoAllocator> m_pool;
  Memspace m_meta_space;
  std::vector<std::unique_ptr<Realm>> m_realms;
  std::shared_ptr<SlabCache> m_slab_cache;
  std::uint32_t m_atomic_depth = 0;
  // The pool counter at the start of each open atomic section.
  std::vector<std::uint32_t> m_pool_marks;
};

}  // namespace kvl
