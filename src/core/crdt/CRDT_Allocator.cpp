#include "core/crdt/CRDT_Allocator.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "core/memory/address/Alignment.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

// Fill map bits (see CRDT_AllocatorItems.hpp): units 0..55, class 56..57,
// listed 58, retired 59.
constexpr std::uint64_t kUnitMasks[4] = {0x00ffffffffffffffull, 0xffffffull, 0xffull, 0x1ull};
constexpr std::uint32_t kUnitCounts[4] = {56, 24, 8, 1};
constexpr std::uint64_t kListed = std::uint64_t{1} << 58;
constexpr std::uint64_t kRetired = std::uint64_t{1} << 59;
constexpr std::uint64_t kStateBits = std::uint64_t{0xf} << 56;
// The 6-bit value of a new stripe: listed.
constexpr std::uint8_t kNewStripeValue = 0x1;
constexpr std::uint32_t kFillMapOffset = 8;

struct Bits {
  std::uint64_t m_raw;

  unsigned unitClass() const { return static_cast<unsigned>(m_raw >> 56) & 0x3u; }
  std::uint32_t unitCount() const { return kUnitCounts[unitClass()]; }
  std::uint64_t units() const { return m_raw & ~kStateBits; }
  bool full() const { return units() == kUnitMasks[unitClass()]; }
  bool empty() const { return units() == 0; }
  bool used(std::uint32_t i) const { return (m_raw >> i) & 1u; }
  bool listed() const { return m_raw & kListed; }
  bool retired() const { return m_raw & kRetired; }

  // The lowest free unit at or after `from`, wrapping round to 0.
  std::optional<std::uint32_t> freeUnitFrom(std::uint32_t from) const {
    const std::uint64_t free = ~m_raw & kUnitMasks[unitClass()];
    if (free == 0) return std::nullopt;
    const std::uint64_t above = from < 64 ? free & (~std::uint64_t{0} << from) : 0;
    return static_cast<std::uint32_t>(std::countr_zero(above ? above : free));
  }
  std::uint32_t allocUnit() const {
    const auto i = freeUnitFrom(0);
    if (!i) THROWF(InternalException) << "FillMap: allocUnit failed";
    return *i;
  }
};

Bits readBits(const std::byte* item) { return Bits{loadLE<std::uint64_t>(item + kFillMapOffset)}; }

void writeBits(std::byte* item, std::uint64_t raw) { storeLE(item + kFillMapOffset, raw); }

// A listed stripe whose first unit is taken.
CRDT_AllocatorTypes::Alloc newStripe(std::uint32_t address, std::uint32_t unit_size, std::uint32_t units) {
  CRDT_AllocatorTypes::Alloc alloc(address, unit_size, units, kNewStripeValue);
  const std::uint64_t raw = alloc.m_fill_map.raw() | 1u;
  std::memcpy(static_cast<void*>(&alloc.m_fill_map), &raw, sizeof(raw));
  return alloc;
}

std::uint64_t stripeEnd(const CRDT_AllocatorTypes::Alloc& alloc) {
  return alloc.m_address + std::uint64_t{alloc.m_fill_map.unitCount()} * alloc.m_unit_size;
}

std::uint32_t alignedSizeOf(const CRDT_AllocatorTypes::Blank& blank, std::uint32_t page_size) {
  return CRDT_AllocatorTypes::Blank::AlignedCompT(page_size).alignedSize(blank);
}

[[noreturn]] void blankNotFound(const CRDT_AllocatorTypes::Blank& blank) {
  THROWF(InternalException) << "CRDT_Allocator internal error: blank not found (address = " << blank.m_address
                            << ", size = " << blank.m_size << ")";
  __builtin_unreachable();
}

// An allocation item as read from the slab's tree. A unit size of 0 is never
// written (alloc refuses size 0): it comes from a damaged file, and every
// look-up divides by it.
const CRDT_AllocatorTypes::Alloc& checked(const CRDT_AllocatorTypes::Alloc& alloc) {
  if (alloc.m_unit_size == 0) {
    THROWF(InternalException) << "Corrupted slab allocation found at " << alloc.m_address << ": unit size 0";
  }
  return alloc;
}

// Calls fn(granule) once for every granule (2^shift bytes) where one of the
// used units starts, in order: a division per granule, not a step per unit.
template <typename Fn>
void forEachUsedGranule(std::uint32_t address, std::uint32_t unit_size, std::uint64_t units, unsigned shift, Fn&& fn) {
  while (units != 0) {
    const unsigned unit = static_cast<unsigned>(std::countr_zero(units));
    const std::uint64_t granule = (address + std::uint64_t{unit} * unit_size) >> shift;
    fn(granule);
    // On to the first unit that starts past this granule.
    const std::uint64_t next = (granule + 1) << shift;
    const std::uint64_t first = (next - address + unit_size - 1) / unit_size;
    if (first >= 56) break;
    units &= ~std::uint64_t{0} << first;
  }
}

[[noreturn]] void badAddress(std::uint64_t offset) {
  THROWF(BadAddressException) << "Invalid address: " << offset;
  __builtin_unreachable();
}

}  // namespace

CRDT_Allocator::CRDT_Allocator(AllocTree& allocs, BlankTree& blanks, AlignedBlankTree& aligned_blanks,
                               StripeTree& stripes, std::uint32_t capacity, std::uint32_t page_size,
                               std::optional<std::uint32_t> stripe_param)
    : m_allocs(&allocs),
      m_blanks(&blanks),
      m_aligned_blanks(&aligned_blanks),
      m_stripes(&stripes),
      m_capacity(capacity),
      m_page_size(page_size),
      m_two_pages(2 * page_size),
      m_aligned_min(stripe_param ? *stripe_param : page_size + 1),
      m_page_shift(getPageShift(page_size, true)),
      m_page_mask(page_size - 1) {
  setTopFromTree();
}

void CRDT_Allocator::setTopFromTree() {
  const auto last = m_allocs->find_max();
  m_top = last ? static_cast<std::uint32_t>(stripeEnd(checked(*last))) : 0;
}

std::optional<CRDT_Allocator::Limits> CRDT_Allocator::limits() const {
  if (!m_limit) return std::nullopt;
  return m_limit();
}

// --- blanks -----------------------------------------------------------------

bool CRDT_Allocator::inAlignedTree(const Blank& blank) const {
  const std::uint32_t u = alignedSizeOf(blank, m_page_size);
  return m_aligned_min <= u && u < 4 * m_page_size;
}

void CRDT_Allocator::insertBlank(BlankTree& blanks, AlignedBlankTree& aligned_blanks, const Blank& blank,
                                 std::uint32_t page_size, std::optional<std::uint32_t> stripe_param) {
  blanks.insert(blank);
  // The allocator's own test (threshold <= u), so that every blank is where
  // the allocator will look for it.
  const std::uint32_t threshold = stripe_param ? *stripe_param : page_size + 1;
  const std::uint32_t u = alignedSizeOf(blank, page_size);
  if (threshold <= u && u < 4 * page_size) aligned_blanks.insert(blank);
}

void CRDT_Allocator::addBlank(const Blank& blank) {
  m_blanks->insert(blank);
  if (inAlignedTree(blank)) m_aligned_blanks->insert(blank);
}

void CRDT_Allocator::eraseBlank(const Blank& blank) {
  if (!m_blanks->erase(blank)) blankNotFound(blank);
  if (inAlignedTree(blank) && !m_aligned_blanks->erase(blank)) blankNotFound(blank);
}

template <typename TreeT>
std::optional<CRDT_Allocator::Blank> CRDT_Allocator::takeBlankFrom(TreeT& tree, std::uint64_t r,
                                                                   bool aligned_start) {
  if (r > 0xffffffffull) return std::nullopt;
  const std::uint32_t request = static_cast<std::uint32_t>(r);
  auto position = tree.lower_bound(Blank{request, 0});
  if (!position) return std::nullopt;
  if (const auto lim = limits()) {
    const std::uint64_t bound = std::get<2>(*lim);
    auto startOf = [&](const Blank& b) -> std::uint64_t {
      return aligned_start ? alignUp(b.m_address, m_page_size, 1) : b.m_address;
    };
    // The usable part of a blank: from its first page boundary in the aligned
    // tree (its size alone would let an allocation run past its end).
    auto fits = [&](const Blank& b) {
      const std::uint32_t usable = aligned_start ? alignedSizeOf(b, m_page_size) : b.m_size;
      return usable >= request && startOf(b) + request <= bound;
    };
    if (startOf(*position) + request > bound) {
      auto slice = tree.upper_slice(position);
      for (++slice; !slice.is_end() && !fits(*slice); ++slice) {
      }
      if (slice.is_end()) return std::nullopt;
      position = slice.position();
    }
  }
  const Blank blank = *position;
  tree.erase(position);
  return blank;
}

std::optional<CRDT_Allocator::Blank> CRDT_Allocator::takeBlank(std::uint64_t r, bool aligned_tree) {
  if (aligned_tree) {
    const auto blank = takeBlankFrom(*m_aligned_blanks, r, true);
    if (blank && !m_blanks->erase(*blank)) blankNotFound(*blank);
    return blank;
  }
  const auto blank = takeBlankFrom(*m_blanks, r, false);
  if (blank && inAlignedTree(*blank) && !m_aligned_blanks->erase(*blank)) blankNotFound(*blank);
  return blank;
}

// --- known stripes ---------------------------------------------------------------

CRDT_Allocator::KnownStripe CRDT_Allocator::knownOf(std::uint32_t address, std::uint32_t unit_size,
                                                    std::uint64_t fill_map) noexcept {
  // Bits beyond the unit count never answer, whatever a damaged map holds.
  const Bits bits{fill_map};
  return KnownStripe{address, unit_size, bits.m_raw & kUnitMasks[bits.unitClass()]};
}

void CRDT_Allocator::placeKnown(std::uint64_t granule, const KnownStripe& stripe) const {
  for (;;) {
    KnownBucket& bucket = m_known[granule & (m_known.size() - 1)];
    if (bucket.m_epoch != m_known_epoch) {
      bucket = KnownBucket();
      bucket.m_epoch = m_known_epoch;
      ++m_known_used;
    }
    KnownStripe* free_way = nullptr;
    for (KnownStripe& way : bucket.m_ways) {
      if (way.m_unit_size == 0) {
        if (!free_way) free_way = &way;
      } else if (way.m_address == stripe.m_address) {
        way = stripe;
        return;
      }
    }
    if (free_way) {
      *free_way = stripe;
      return;
    }
    if (2 * m_known_used >= m_known.size() && m_known.size() < m_max_known) {
      growKnown();
      continue;
    }
    // The oldest copy goes.
    bucket.m_ways[0] = bucket.m_ways[1];
    bucket.m_ways[1] = bucket.m_ways[2];
    bucket.m_ways[2] = stripe;
    return;
  }
}

void CRDT_Allocator::rememberStripe(const KnownStripe& stripe) const {
  if (m_max_known == 0 || stripe.m_unit_size == 0) return;
  if (m_known.empty()) m_known.resize(std::min<std::size_t>(64, m_max_known));
  forEachUsedGranule(stripe.m_address, stripe.m_unit_size, stripe.m_units, kGranuleShift,
                     [&](std::uint64_t granule) { placeKnown(granule, stripe); });
}

void CRDT_Allocator::growKnown() const {
  std::vector<KnownBucket> old = std::exchange(m_known, std::vector<KnownBucket>(m_known.size() * 2));
  m_known_used = 0;
  const std::size_t old_mask = old.size() - 1;
  // A copy stands for the granules of its old bucket: each of them now has
  // one of the two buckets this one splits into (the copy goes to both when
  // its granules reach both).
  for (std::size_t b = 0; b < old.size(); ++b) {
    if (old[b].m_epoch != m_known_epoch) continue;
    for (const KnownStripe& way : old[b].m_ways) {
      if (way.m_unit_size == 0) continue;
      // At most three stripes come from one old bucket: no displacement.
      forEachUsedGranule(way.m_address, way.m_unit_size, way.m_units, kGranuleShift, [&](std::uint64_t granule) {
        if ((granule & old_mask) == b) placeKnown(granule, way);
      });
    }
  }
}

void CRDT_Allocator::forgetUnit(std::uint32_t offset) noexcept {
  if (m_known_used == 0) return;
  KnownBucket& bucket = m_known[knownBucketOf(offset)];
  if (bucket.m_epoch != m_known_epoch) return;
  for (KnownStripe& way : bucket.m_ways) {
    const std::uint32_t unit = way.unitAt(offset);
    if (unit != KnownStripe::kNone) way.m_units &= ~(std::uint64_t{1} << unit);
  }
}

void CRDT_Allocator::forgetUnits() noexcept {
  if (m_known_used == 0) return;
  m_known_used = 0;
  if (++m_known_epoch != 0) return;
  // Past 2^32 - 1 epochs an old bucket's could come back: cleared instead.
  std::fill(m_known.begin(), m_known.end(), KnownBucket());
  m_known_epoch = 1;
}

void CRDT_Allocator::setMaxKnownBuckets(std::size_t count) {
  if (count == 1 || (count & (count - 1)) != 0) {
    THROWF(InternalException) << "CRDT_Allocator: known buckets bound not 0 or a power of two: " << count;
  }
  m_known.clear();
  m_known.shrink_to_fit();
  m_known_used = 0;
  m_max_known = count;
}

// --- the stripe cache -------------------------------------------------------

void CRDT_Allocator::clearCache() {
  for (CacheSlot& slot : m_cache) slot = CacheSlot();
}

void CRDT_Allocator::dropFromCache(std::uint32_t address) {
  for (CacheSlot& slot : m_cache) {
    if (!slot.isEmpty() && slot.m_address == address) slot = CacheSlot();
  }
}

void CRDT_Allocator::pushCache(const AllocPosition& item, const Alloc& alloc) {
  dropFromCache(alloc.m_address);
  for (std::size_t i = m_cache.size() - 1; i > 0; --i) m_cache[i] = std::move(m_cache[i - 1]);
  m_cache[0] = CacheSlot{item, alloc.m_address, alloc.m_unit_size, alloc.m_fill_map.unitCount(), 0};
}

std::optional<std::uint32_t> CRDT_Allocator::tryAllocFromCache(std::uint32_t size,
                                                               const std::optional<Limits>& lim) {
  for (CacheSlot& slot : m_cache) {
    if (slot.isEmpty() || slot.m_unit_size != size) continue;
    const Bits bits = readBits(slot.m_item.getAddress());
    // A retired stripe is not reused until it is listed again.
    if (bits.full() || bits.retired()) {
      slot = CacheSlot();
      return std::nullopt;
    }
    const std::uint32_t unit = *bits.freeUnitFrom(slot.m_hint < slot.m_unit_count ? slot.m_hint : 0);
    const std::uint64_t end = slot.m_address + std::uint64_t{size} * (unit + 1);
    if (lim && end > std::get<2>(*lim)) {
      slot = CacheSlot();
      return std::nullopt;
    }
    const Bits after{bits.m_raw | (std::uint64_t{1} << unit)};
    writeBits(slot.m_item.modify(), after.m_raw);
    m_placed = knownOf(slot.m_address, size, after.m_raw);
    const std::uint32_t offset = slot.m_address + unit * size;
    slot.m_hint = unit + 1;
    if (after.full()) slot = CacheSlot();
    return offset;
  }
  return std::nullopt;
}

// --- allocation -------------------------------------------------------------

CRDT_Allocator::StripeTry CRDT_Allocator::tryAllocFromStripe(const Stripe& stripe, const std::optional<Limits>& lim,
                                                             std::uint32_t& offset, std::uint32_t& count) {
  const AllocPosition item = m_allocs->find(stripe.m_address);
  if (!item) THROWF(InternalException) << "CRDT_Allocator internal error: alloc not found";
  const Alloc alloc = checked(*item);
  const Bits bits{alloc.m_fill_map.raw()};
  if (bits.full()) {
    count = bits.unitCount();
    m_stripes->erase(stripe);
    writeBits(item.modify(), bits.m_raw & ~kListed);
    dropFromCache(alloc.m_address);
    return StripeTry::full;
  }
  const std::uint32_t unit = bits.allocUnit();
  const std::uint64_t end = alloc.m_address + std::uint64_t{alloc.m_unit_size} * (unit + 1);
  if (lim && end > std::get<2>(*lim)) return StripeTry::refused;
  const Bits after{bits.m_raw | (std::uint64_t{1} << unit)};
  writeBits(item.modify(), after.m_raw);
  m_placed = knownOf(alloc.m_address, alloc.m_unit_size, after.m_raw);
  if (!after.full()) pushCache(item, alloc);
  offset = alloc.m_address + unit * alloc.m_unit_size;
  return StripeTry::allocated;
}

std::optional<std::uint32_t> CRDT_Allocator::tryAllocFromStripes(std::uint32_t size, std::uint32_t& count) {
  const auto lim = limits();
  if (const auto offset = tryAllocFromCache(size, lim)) return offset;

  const auto first = m_stripes->lower_equal_bound(size);
  if (!first || (*first).m_unit_size != size) return std::nullopt;
  // The stripes of this size, from the one found on, node by node. Within a
  // node the items are not in order; a following node whose minimum is of a
  // larger size holds none of them, nor does any node after it.
  std::optional<Stripe> chosen;
  for (auto slice = m_stripes->upper_slice(first); !slice.is_end(); ++slice) {
    const Stripe stripe = *slice;
    if (stripe.m_unit_size != size) {
      if (slice.position().getIndex() == 0 && stripe.m_unit_size > size) break;
      continue;
    }
    std::uint32_t offset = 0;
    switch (tryAllocFromStripe(stripe, lim, offset, count)) {
      case StripeTry::allocated:
        return offset;
      case StripeTry::full:
        return std::nullopt;  // the stripe tree changed: the slice is void
      case StripeTry::refused:
        break;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> CRDT_Allocator::openStripe(std::uint32_t size, std::uint32_t units) {
  const std::uint64_t bytes = std::uint64_t{size} * units;
  const auto blank = takeBlank(bytes, false);
  if (!blank) return std::nullopt;
  clearCache();
  const std::uint32_t address = blank->m_address;
  const std::uint32_t end = static_cast<std::uint32_t>(address + bytes);
  if (end > m_top) m_top = end;
  const Alloc alloc = newStripe(address, size, units);
  const AllocPosition item = m_allocs->insert(alloc);
  m_placed = knownOf(address, size, alloc.m_fill_map.raw());
  if (units > 1) pushCache(item, alloc);
  m_stripes->insert(Stripe{size, address});
  if (blank->m_size > bytes) addBlank(Blank{static_cast<std::uint32_t>(blank->m_size - bytes), end});
  return address;
}

std::optional<std::uint32_t> CRDT_Allocator::alloc(std::uint32_t size, bool aligned) {
  const auto offset = place(size, aligned);
  // The stripe's copy in the unit's bucket only: copies elsewhere stand for
  // other units, which did not change.
  if (offset && m_max_known != 0) {
    if (m_known.empty()) m_known.resize(std::min<std::size_t>(64, m_max_known));
    placeKnown(*offset >> kGranuleShift, m_placed);
  }
  return offset;
}

std::optional<std::uint32_t> CRDT_Allocator::place(std::uint32_t size, bool aligned) {
  if (size == 0) THROWF(InternalException) << "CRDT_Allocator: allocation of 0 bytes";
  if (aligned) return allocAligned(size);

  std::uint32_t count = 0;
  if (const auto offset = tryAllocFromStripes(size, count)) {
    m_allocated += size;
    return offset;
  }
  const auto lim = limits();
  if (lim && m_top >= std::get<2>(*lim)) return std::nullopt;
  if (m_blanks->empty() && m_aligned_blanks->empty()) return std::nullopt;

  unsigned c = count == 0 ? 3 : count < 8 ? 2 : count < 24 ? 1 : 0;
  std::optional<std::uint64_t> largest;
  for (bool first = true; c < 4; ++c, first = false) {
    const std::uint32_t units = kUnitCounts[c];
    if (!first) {
      if (!largest) {
        const auto max = m_blanks->find_max();
        largest = max ? (*max).m_size : 0;
      }
      if (std::uint64_t{units} * size > *largest) continue;
    }
    if (const auto offset = openStripe(size, units)) {
      m_allocated += size;
      return offset;
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> CRDT_Allocator::allocAligned(std::uint32_t size) {
  const auto lim = limits();
  if (lim && m_top >= std::get<2>(*lim)) return std::nullopt;
  if (m_blanks->empty() && m_aligned_blanks->empty()) return std::nullopt;

  std::optional<Blank> blank;
  if (size < 4 * m_page_size) blank = takeBlank(size, true);
  if (!blank) blank = takeBlank(std::uint64_t{size} + m_page_size - 1, false);
  if (!blank) return std::nullopt;

  clearCache();
  const std::uint32_t e = static_cast<std::uint32_t>(alignUp(blank->m_address, m_page_size, 1));
  const std::uint32_t end = e + size;
  if (end > m_top) m_top = end;
  const Alloc alloc = newStripe(e, size, 1);
  m_allocs->insert(alloc);
  m_placed = knownOf(e, size, alloc.m_fill_map.raw());
  m_stripes->insert(Stripe{size, e});
  if (blank->m_address < e) addBlank(Blank{e - blank->m_address, blank->m_address});
  const std::uint64_t blank_end = std::uint64_t{blank->m_address} + blank->m_size;
  if (blank_end > end) addBlank(Blank{static_cast<std::uint32_t>(blank_end - end), end});
  m_allocated += size;
  return e;
}

// --- free and look-ups --------------------------------------------------------

void CRDT_Allocator::free(std::uint32_t offset) {
  if (!tryFree(offset)) badAddress(offset);
}

bool CRDT_Allocator::tryFree(std::uint32_t offset) {
  // Forgotten first: whatever happens below, the unit is no longer known.
  forgetUnit(offset);
  AllocTree::ItemWindow window;
  if (!m_allocs->lower_equal_window(offset, window) || !window.m_current) return false;
  const Alloc alloc = checked(*window.m_current);
  const Bits bits{alloc.m_fill_map.raw()};
  const std::uint32_t rel = offset - alloc.m_address;
  if (rel % alloc.m_unit_size != 0 || offset >= stripeEnd(alloc) || !bits.used(rel / alloc.m_unit_size)) {
    return false;
  }
  const std::uint32_t unit = rel / alloc.m_unit_size;
  const std::uint64_t whole = std::uint64_t{bits.unitCount()} * alloc.m_unit_size;
  const auto lim = limits();
  m_allocated -= alloc.m_unit_size;
  Bits after{bits.m_raw & ~(std::uint64_t{1} << unit)};

  const bool far_from_bound = !lim || m_top < std::get<1>(*lim);
  if (!after.empty()) {
    if (!after.listed() && !after.retired()) {
      // It was full.
      if (far_from_bound) {
        m_stripes->insert(Stripe{alloc.m_unit_size, alloc.m_address});
        after.m_raw |= kListed;
      } else {
        after.m_raw |= kRetired;
        m_allocated += whole;
        m_retired += whole;
      }
    } else if (after.retired() && far_from_bound) {
      m_stripes->insert(Stripe{alloc.m_unit_size, alloc.m_address});
      after.m_raw = (after.m_raw | kListed) & ~kRetired;
      m_allocated -= whole;
      m_retired -= whole;
    }
    writeBits(window.modify_current(), after.m_raw);
    return true;
  }

  // The stripe is empty. A retired one stops counting whole.
  if (after.retired()) {
    after.m_raw &= ~kRetired;
    m_allocated -= whole;
    m_retired -= whole;
  }
  if (lim && std::uint64_t{m_top} + m_two_pages > std::get<0>(*lim)) {
    // Near the bound the stripe stays in place; listed, its units serve the
    // next allocations of its size.
    if (!after.listed()) {
      m_stripes->insert(Stripe{alloc.m_unit_size, alloc.m_address});
      after.m_raw |= kListed;
    }
    writeBits(window.modify_current(), after.m_raw);
    return true;
  }
  if (after.listed() && !m_stripes->erase(Stripe{alloc.m_unit_size, alloc.m_address})) {
    THROWF(InternalException) << "CRDT_Allocator internal error: stripe not found (address = " << alloc.m_address
                              << ")";
  }
  const std::uint32_t end = static_cast<std::uint32_t>(stripeEnd(alloc));
  const std::uint32_t before_start = window.m_prev ? static_cast<std::uint32_t>(stripeEnd(*window.m_prev)) : 0;
  const std::uint32_t after_end = window.m_next ? (*window.m_next).m_address : m_capacity;
  if (before_start < alloc.m_address) eraseBlank(Blank{alloc.m_address - before_start, before_start});
  if (end < after_end) eraseBlank(Blank{after_end - end, end});

  clearCache();
  m_allocs->erase(window.m_current);
  window = AllocTree::ItemWindow();
  setTopFromTree();
  addBlank(Blank{after_end - before_start, before_start});
  return true;
}

std::uint32_t CRDT_Allocator::getAllocSize(std::uint32_t offset) const {
  std::uint32_t size = 0;
  if (!isAllocated(offset, &size)) badAddress(offset);
  return size;
}

void CRDT_Allocator::checkKnown(std::uint32_t offset, std::uint32_t size) const {
  // Thrown, not asserted: the copies are exact for any tree this allocator
  // wrote, but damage the harvest's checks cannot see (stripes that overlap)
  // makes them differ, and a damaged file must fail as an error.
  std::uint32_t in_tree = 0;
  if (!isAllocatedInTree(offset, &in_tree) || in_tree != size) {
    THROWF(InternalException) << "Corrupted slab allocation found at " << offset << ": the tree gives unit size "
                              << in_tree << ", its copy " << size;
  }
}

bool CRDT_Allocator::isAllocatedSlow(std::uint32_t offset, std::uint32_t* size) const {
  if (m_max_known == 0) return isAllocatedInTree(offset, size);
  AllocPosition item;
  Alloc found;
  if (!isAllocatedInTree(offset, size, &item, &found)) return false;
  // Records are mostly read in the order they were written, and the walk
  // has just scanned the node that holds this stripe: every stripe of it
  // within the aligned 64 KiB holding the offset is remembered (a damaged
  // item, of unit size 0, is left to the look-ups that find it).
  //
  // The table then answers for these stripes instead of the tree, so the
  // node must be one the tree's search reads alike: a min-heap of ascending
  // addresses (SGB_Node.hpp). A node of a damaged file (a count past its
  // real items, an address changed) is refused here rather than remembered
  // as answers the tree would not give.
  const std::uint64_t low = offset >> kHarvestShift << kHarvestShift;
  const std::uint64_t high = low + (std::uint64_t{1} << kHarvestShift);
  const AllocTree::const_node_iterator node(item.getNode());
  const unsigned count = node.size();
  const std::byte* items = AllocTree::ConstItemIterator(item.getNode(), 0).getAddress();
  for (unsigned i = 1; i < count; ++i) {
    const Alloc parent = loadLE<Alloc>(items + (i - 1) / 2 * AllocTree::Node::S);
    const Alloc alloc = loadLE<Alloc>(items + i * AllocTree::Node::S);
    if (alloc.m_address <= parent.m_address) {
      THROWF(InternalException) << "Corrupted slab allocation found at " << alloc.m_address
                                << ": out of order with the allocation at " << parent.m_address;
    }
  }
  rememberStripe(knownOf(found.m_address, found.m_unit_size, found.m_fill_map.raw()));
  for (unsigned i = 0; i < count; ++i) {
    const Alloc alloc = loadLE<Alloc>(items + i * AllocTree::Node::S);
    if (alloc.m_address >= high || alloc.m_unit_size == 0 || alloc.m_address == found.m_address) continue;
    const Bits bits{alloc.m_fill_map.raw()};
    if (alloc.m_address + std::uint64_t{bits.unitCount()} * alloc.m_unit_size <= low || bits.empty()) continue;
    rememberStripe(knownOf(alloc.m_address, alloc.m_unit_size, bits.m_raw));
  }
  return true;
}

bool CRDT_Allocator::isAllocatedInTree(std::uint32_t offset, std::uint32_t* size, AllocPosition* position,
                                       Alloc* stripe) const {
  const auto item = m_allocs->lower_equal_bound(offset);
  if (!item) return false;
  const Alloc alloc = checked(*item);
  const std::uint32_t rel = offset - alloc.m_address;
  if (rel % alloc.m_unit_size != 0 || offset >= stripeEnd(alloc)) return false;
  if (!Bits{alloc.m_fill_map.raw()}.used(rel / alloc.m_unit_size)) return false;
  if (size) *size = alloc.m_unit_size;
  if (position) *position = item;
  if (stripe) *stripe = alloc;
  return true;
}

std::pair<std::uint32_t, std::uint32_t> CRDT_Allocator::findAllocation(std::uint64_t offset) const {
  if (offset > 0xffffffffull) badAddress(offset);
  const auto item = m_allocs->lower_equal_bound(static_cast<std::uint32_t>(offset));
  if (!item) badAddress(offset);
  const Alloc alloc = checked(*item);
  if (offset >= stripeEnd(alloc)) badAddress(offset);
  const std::uint32_t unit = static_cast<std::uint32_t>(offset - alloc.m_address) / alloc.m_unit_size;
  if (!Bits{alloc.m_fill_map.raw()}.used(unit)) badAddress(offset);
  return {alloc.m_address + unit * alloc.m_unit_size, alloc.m_unit_size};
}

}  // namespace kvl
