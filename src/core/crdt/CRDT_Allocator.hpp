// CRDT_Allocator: hands out byte ranges inside one slab; offsets and sizes
// are u32 offsets from the slab's base.
//
// Small allocations of one size share a stripe: a run of N equal units
// (N = 1, 8, 24 or 56) described by one Alloc item whose fill map says which
// units are in use, so a free only clears a bit. The first stripe of a size
// has 1 unit; each time a stripe of that size is found full the next one is
// larger (8, 24, then 56). An aligned allocation takes a single-unit stripe
// placed at a page boundary. The free space between stripes forms blanks,
// one per gap, held twice: by size, and by the size usable from the first
// page boundary (only blanks whose aligned usable size u satisfies
// aligned minimum <= u < 4 P). The four SGB trees live in the slab and are
// owned by it; the allocator works on them and keeps a cache of up to four
// recently used stripes that still have free units.
//
// Fill map states of a stripe: listed (bit 58, in the stripe tree, may have
// free units), full (not listed), retired (bit 59: freed units not reused
// while the slab is near its bound; the whole stripe then counts as
// allocated), removed (empty: turned back into a blank).
//
// The limit function, installed by the slab, gives (L, L10, L20): L is the
// offset below which stripes may lie (the lower edge of the slab's
// administrative area), L10 and L20 are L less 10 and 20 pages (not below 0).
// New stripes and units must end at or below L20; a free near the bound
// (top >= L10) retires a full stripe instead of listing it again, and an
// emptied stripe is left in place (listed again) while top > L - 2 P. Without
// a limit function there is no bound.
//
// Contract:
//   - alloc gives no value for lack of space (no stripe, no blank, or the
//     bound); a size of 0 is refused (InternalException);
//   - free, getAllocSize and findAllocation of an offset that is not an
//     allocated unit (findAllocation: not inside one) throw
//     BadAddressException "Invalid address: <offset>";
//   - the InternalExceptions "invalid size (FillMap): ", "FillMap: allocUnit
//     failed", "CRDT_Allocator internal error: alloc not found" and
//     "CRDT_Allocator internal error: blank not found (address = A, size = S)"
//     mean the trees are inconsistent;
//   - the cache holds tree nodes mapped: clearCache (the slab calls it at
//     commit) lets them go. It is also cleared before every change of the
//     allocation tree other than a fill-map update.
//
// Known units: isAllocated and getAllocSize are asked for the same records
// again and again (a tree walk asks the size of every node it steps on), and
// each answer from the allocation tree is a walk of its own. The allocator
// therefore remembers (offset, unit size) of allocated units it handed out
// or found (a unit found in the tree brings every used unit of its stripe
// with it), in a direct-mapped table (64 entries at first, doubled while
// more than half are taken and a newcomer displaces another, up to
// kMaxKnownUnits). An entry is exact as long as every change of the trees
// goes through this allocator: alloc adds the unit, a free takes it out
// before anything else, and forgetUnits drops them all. The slab calls
// forgetUnits whenever the trees may have changed behind the allocator's
// back (detach: a refresh, a cancelled atomic section, a rollback); a
// commit changes no allocation and keeps them. Look-ups of what is not an
// allocated unit always go to the tree.
// Thread safety: none; the slab and its owners serialise all calls.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "core/collections/SGB_Tree/SGB_AllocatorTrees.hpp"
#include "core/crdt/CRDT_AllocatorItems.hpp"

namespace kvl {

class CRDT_Allocator : public CRDT_AllocatorTypes {
public:
  using AllocTree = CRDT_AllocTree;
  using BlankTree = CRDT_BlankTree;
  using AlignedBlankTree = CRDT_AlignedBlankTree;
  using StripeTree = CRDT_StripeTree;
  // (L, L10, L20), see above.
  using LimitFunction = std::function<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>()>;

  // `stripe_param` replaces the aligned minimum (P + 1 by default).
  CRDT_Allocator(AllocTree& allocs, BlankTree& blanks, AlignedBlankTree& aligned_blanks, StripeTree& stripes,
                 std::uint32_t capacity, std::uint32_t page_size,
                 std::optional<std::uint32_t> stripe_param = std::nullopt);
  CRDT_Allocator(const CRDT_Allocator&) = delete;
  CRDT_Allocator& operator=(const CRDT_Allocator&) = delete;

  void setLimitFunction(LimitFunction limit) { m_limit = std::move(limit); }

  std::optional<std::uint32_t> alloc(std::uint32_t size, bool aligned = false);
  void free(std::uint32_t offset);
  // As free, but false (and no change) for an offset that is not an
  // allocated unit.
  bool tryFree(std::uint32_t offset);
  std::uint32_t getAllocSize(std::uint32_t offset) const;
  // (start of the unit holding the offset, unit size).
  std::pair<std::uint32_t, std::uint32_t> findAllocation(std::uint64_t offset) const;
  // Inline for a known unit (every load of a stored object asks it once):
  // the table's answer, else the tree's (isAllocatedSlow).
  bool isAllocated(std::uint32_t offset, std::uint32_t* size = nullptr) const {
    if (m_known_used != 0) {
      const KnownUnit& known = m_known[knownSlotOf(offset)];
      if (holds(known) && known.m_offset == offset) [[likely]] {
#ifndef NDEBUG
        checkKnown(known);
#endif
        if (size) *size = known.m_size;
        return true;
      }
    }
    return isAllocatedSlow(offset, size);
  }
  void clearCache();
  // Forgets every known unit (see above).
  void forgetUnits() noexcept;
  // Bounds the table of known units (a power of two, at least 2; 0 keeps
  // none), for tests that need it tiny.
  void setMaxKnownUnits(std::size_t count);
  static constexpr std::size_t kMaxKnownUnits = 16384;

  std::uint32_t getTop() const noexcept { return m_top; }
  // Counted from 0 when the allocator is built: frees of ranges handed out
  // before make them wrap below 0 (modulo 2^64; read them as signed changes).
  std::uint64_t getAllocatedBytes() const noexcept { return m_allocated; }
  std::uint64_t getRetiredBytes() const noexcept { return m_retired; }

  // Registers a free range at slab format: in the size tree, and in the
  // aligned tree under the same test the allocator applies.
  static void insertBlank(BlankTree& blanks, AlignedBlankTree& aligned_blanks, const Blank& blank,
                          std::uint32_t page_size, std::optional<std::uint32_t> stripe_param = std::nullopt);

private:
  using AllocPosition = AllocTree::ConstItemIterator;
  using Limits = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;

  struct CacheSlot {
    AllocPosition m_item;  // keeps the node mapped
    std::uint32_t m_address = 0;
    std::uint32_t m_unit_size = 0;
    std::uint32_t m_unit_count = 0;
    std::uint32_t m_hint = 0;

    bool isEmpty() const noexcept { return m_item.isNull(); }
  };

  // Outcome of trying one stripe.
  enum class StripeTry { allocated, full, refused };

  std::optional<Limits> limits() const;
  std::optional<std::uint32_t> tryAllocFromCache(std::uint32_t size, const std::optional<Limits>& lim);
  std::optional<std::uint32_t> tryAllocFromStripes(std::uint32_t size, std::uint32_t& count);
  StripeTry tryAllocFromStripe(const Stripe& stripe, const std::optional<Limits>& lim, std::uint32_t& offset,
                               std::uint32_t& count);
  std::optional<std::uint32_t> openStripe(std::uint32_t size, std::uint32_t units);
  std::optional<std::uint32_t> allocAligned(std::uint32_t size);
  // alloc without remembering the unit.
  std::optional<std::uint32_t> place(std::uint32_t size, bool aligned);
  // isAllocated asked of the allocation tree; the stripe holding the unit
  // in `stripe` when given.
  bool isAllocatedInTree(std::uint32_t offset, std::uint32_t* size, Alloc* stripe = nullptr) const;

  // Finds a blank of r bytes (placed at its start, or at its first page
  // boundary for the aligned tree), removes it from both trees and gives it.
  std::optional<Blank> takeBlank(std::uint64_t r, bool aligned_tree);
  template <typename TreeT>
  std::optional<Blank> takeBlankFrom(TreeT& tree, std::uint64_t r, bool aligned_start);

  bool inAlignedTree(const Blank& blank) const;
  void addBlank(const Blank& blank);
  void eraseBlank(const Blank& blank);

  // A unit known to be allocated. An entry holds one while its size is not
  // 0 and its epoch is the table's: forgetUnits moves the table to the
  // next epoch, so that forgetting costs nothing per entry (a detach reaches
  // every open slab).
  struct KnownUnit {
    std::uint32_t m_offset = 0;
    std::uint32_t m_size = 0;
    std::uint32_t m_epoch = 0;
  };
  bool holds(const KnownUnit& unit) const noexcept { return unit.m_size != 0 && unit.m_epoch == m_known_epoch; }
  std::size_t knownSlotOf(std::uint32_t offset) const noexcept {
    // Fibonacci hashing: offsets share their low bits (unit sizes).
    return static_cast<std::size_t>((std::uint64_t{offset} * 0x9E3779B97F4A7C15ull) >> m_known_shift);
  }
  void rememberUnit(std::uint32_t offset, std::uint32_t size) const;
  // Notes the unit in its slot when that holds nothing or this unit (the
  // table not empty); false, nothing changed, when it holds another unit,
  // for rememberUnit to decide (it may grow the table first).
  bool placeKnown(std::uint32_t offset, std::uint32_t size) const noexcept {
    KnownUnit& slot = m_known[knownSlotOf(offset)];
    const bool held = holds(slot);
    if (held && slot.m_offset != offset) return false;
    if (!held) ++m_known_used;
    slot = KnownUnit{offset, size, m_known_epoch};
    return true;
  }
  // isAllocated for a unit not in the table: asked of the tree, and the
  // unit's stripe remembered.
  bool isAllocatedSlow(std::uint32_t offset, std::uint32_t* size) const;
  // Asserts that the tree agrees with a known unit (defined whatever
  // NDEBUG is, so that units built either way link).
  void checkKnown(const KnownUnit& known) const;
  void forgetUnit(std::uint32_t offset) noexcept;

  void pushCache(const AllocPosition& item, const Alloc& alloc);
  void dropFromCache(std::uint32_t address);
  void setTopFromTree();

  AllocTree* m_allocs;
  BlankTree* m_blanks;
  AlignedBlankTree* m_aligned_blanks;
  StripeTree* m_stripes;
  std::uint32_t m_capacity;
  std::uint32_t m_page_size;
  std::uint32_t m_two_pages;
  std::uint32_t m_aligned_min;
  std::uint32_t m_page_shift;
  std::uint32_t m_page_mask;
  LimitFunction m_limit;
  std::uint32_t m_top = 0;
  std::uint64_t m_allocated = 0;
  std::uint64_t m_retired = 0;
  std::array<CacheSlot, 4> m_cache;
  // The known units (empty until the first is remembered), how many are
  // taken, the shift of knownSlotOf (64 - log2 of the table's size) and
  // the table's bound.
  mutable std::vector<KnownUnit> m_known;
  mutable std::size_t m_known_used = 0;
  mutable unsigned m_known_shift = 64;
  std::uint32_t m_known_epoch = 1;
  std::size_t m_max_known = kMaxKnownUnits;
};

}  // namespace kvl
