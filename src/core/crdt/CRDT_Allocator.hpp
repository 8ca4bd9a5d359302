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
// Known stripes: isAllocated and getAllocSize are asked for the same records
// again and again (a tree walk asks the size of every node it steps on), and
// each answer from the allocation tree is a walk of its own, which scans a
// whole tree node (its items are in heap order). The allocator therefore
// keeps copies of stripes (address, unit size, which units are used) in a
// table of buckets, one cache line each (three stripes and an epoch),
// indexed by the low bits of the offset's 512-byte granule: a look-up reads
// one line, and reads that move through the slab in order read the same
// line for several records and the next lines after it. A copy stands for
// the units of its stripe that start in a granule of its bucket: it is
// placed in the bucket of every granule where one of its used units starts.
// A look-up that the table cannot answer walks the tree, and the node it
// scanned gives every stripe in the aligned 64 KiB holding the offset
// (stripes of one record each, such as large blocks, are harvested as well
// as dense ones). The table starts at 64 buckets and doubles while half of them are
// taken and a newcomer would displace another, up to kMaxKnownBuckets
// (256 KiB); a doubling splits each bucket in two, so a copy moves to the
// buckets of its granules. A full bucket drops its oldest copy.
//
// A copy is exact for the units it stands for as long as every change of
// the trees goes through this allocator: alloc writes its stripe's copy in
// the new unit's bucket, a free clears the unit in its bucket before
// anything else (a stripe is only removed once its last unit is freed), and
// forgetUnits drops them all. The slab calls forgetUnits whenever the trees
// may have changed behind the allocator's back (detach: a refresh, a
// cancelled atomic section, a rollback); a commit changes no allocation and
// keeps them. Only a used unit answers: look-ups of what is not an allocated
// unit (freed, never allocated, inside a unit) always go to the tree. A
// harvested node whose items are not in heap order (a damaged file) throws
// InternalException "Corrupted slab allocation found at <address>: ...".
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
      const KnownBucket& bucket = m_known[knownBucketOf(offset)];
      if (bucket.m_epoch == m_known_epoch) {
        for (const KnownStripe& stripe : bucket.m_ways) {
          const std::uint32_t unit = stripe.unitAt(offset);
          if (unit == KnownStripe::kNone) continue;
#ifndef NDEBUG
          checkKnown(offset, stripe.m_unit_size);
#endif
          if (size) *size = stripe.m_unit_size;
          return true;
        }
      }
    }
    return isAllocatedSlow(offset, size);
  }
  void clearCache();
  // Forgets every known stripe (see above).
  void forgetUnits() noexcept;
  // Bounds the table of known stripes in buckets (a power of two, at least
  // 2; 0 keeps none), for tests that need it tiny.
  void setMaxKnownBuckets(std::size_t count);
  static constexpr std::size_t kMaxKnownBuckets = 4096;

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
  // alloc without remembering the unit (each way of allocating notes the
  // unit's stripe, as it is after the allocation, in m_placed).
  std::optional<std::uint32_t> place(std::uint32_t size, bool aligned);
  // isAllocated asked of the allocation tree alone; the walk's position
  // (which keeps its node mapped) and the stripe holding the unit when
  // given.
  bool isAllocatedInTree(std::uint32_t offset, std::uint32_t* size, AllocPosition* position = nullptr,
                         Alloc* stripe = nullptr) const;

  // Finds a blank of r bytes (placed at its start, or at its first page
  // boundary for the aligned tree), removes it from both trees and gives it.
  std::optional<Blank> takeBlank(std::uint64_t r, bool aligned_tree);
  template <typename TreeT>
  std::optional<Blank> takeBlankFrom(TreeT& tree, std::uint64_t r, bool aligned_start);

  bool inAlignedTree(const Blank& blank) const;
  void addBlank(const Blank& blank);
  void eraseBlank(const Blank& blank);

  // A copy of a stripe: its used units only (bits 0..55; none beyond its
  // unit count). An empty way has unit size 0 and answers nothing.
  struct KnownStripe {
    static constexpr std::uint32_t kNone = 0xffffffffu;
    std::uint32_t m_address = 0;
    std::uint32_t m_unit_size = 0;
    std::uint64_t m_units = 0;

    // The index of the used unit starting at the offset, else kNone.
    std::uint32_t unitAt(std::uint32_t offset) const noexcept {
      const std::uint32_t rel = offset - m_address;  // wraps below the stripe
      if (std::uint64_t{rel} >= std::uint64_t{m_unit_size} * 56) return kNone;
      const std::uint32_t unit = rel / m_unit_size;
      if (unit * m_unit_size != rel || !((m_units >> unit) & 1)) return kNone;
      return unit;
    }
  };
  // One cache line. Its ways hold copies while its epoch is the table's:
  // forgetUnits moves the table to the next epoch, so that forgetting costs
  // nothing per bucket (a detach reaches every open slab).
  struct alignas(64) KnownBucket {
    std::uint32_t m_epoch = 0;
    KnownStripe m_ways[3];
  };
  static_assert(sizeof(KnownBucket) == 64);
  static constexpr unsigned kGranuleShift = 9;
  static constexpr unsigned kHarvestShift = 16;

  std::size_t knownBucketOf(std::uint32_t offset) const noexcept {
    return (offset >> kGranuleShift) & (m_known.size() - 1);
  }
  // Writes the copy in the bucket of every granule where one of its used
  // units starts (growing the table or displacing copies as needed).
  void rememberStripe(const KnownStripe& stripe) const;
  // Writes the copy in the bucket of the granule, over the copy of the same
  // stripe if there is one.
  void placeKnown(std::uint64_t granule, const KnownStripe& stripe) const;
  void growKnown() const;
  // isAllocated for a unit not in the table: asked of the tree, and the
  // stripes around it remembered.
  bool isAllocatedSlow(std::uint32_t offset, std::uint32_t* size) const;
  // Checks in debug builds that the tree agrees with a known unit:
  // InternalException "Corrupted slab allocation found at ..." when not
  // (defined whatever NDEBUG is, so that units built either way link).
  void checkKnown(std::uint32_t offset, std::uint32_t size) const;
  // The unit is free (or about to be): no copy in its bucket says otherwise.
  void forgetUnit(std::uint32_t offset) noexcept;
  static KnownStripe knownOf(std::uint32_t address, std::uint32_t unit_size, std::uint64_t fill_map) noexcept;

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
  KnownStripe m_placed;
  // The known stripes (empty until the first is remembered), how many
  // buckets hold copies of this epoch, and the table's bound.
  mutable std::vector<KnownBucket> m_known;
  mutable std::size_t m_known_used = 0;
  std::uint32_t m_known_epoch = 1;
  std::size_t m_max_known = kMaxKnownBuckets;
};

}  // namespace kvl
