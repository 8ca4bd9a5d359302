/*
 * Lays out a slab and serves allocations inside it. Data starts at offset 0, while the header
 * fills the slab's last bytes and the administrative pages (bitmap, tree nodes, counter blocks)
 * are taken downwards from there, so the two sides approach each other. formatSlab has to run
 * before the constructor can open a slab, because the constructor finds every tree through offsets
 * in the header. From then on calls turn absolute addresses into slab offsets for m_crdt, which
 * keeps its records in the four trees, and nextInstanceId draws on separate per-page counters.
 */
#include "core/memory/alloc/SlabAllocator.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/memory/address/Alignment.hpp"
#include "core/memory/alloc/OneShotAllocator.hpp"
#include "core/memory/alloc/VFixedBitset.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

using Blank = CRDT_AllocatorTypes::Blank;

constexpr std::uint64_t kBitmapAndHeader = 2048 + o_slab_header::kSize;
// Pages kept free below the administrative area.
constexpr std::uint64_t kReservePages = 20;
// There is one counter per page of the slab, indexed by page number, so pages 0 to 16383 are
// covered.
constexpr std::uint64_t kCounterValues = 16384;

// Blocks of the counter vector: one more than its 16384 values need.
std::uint64_t counterBlocks(std::uint64_t page_size) { return 32767 / page_size + 2; }
// Pages that hold the bitmap and the header.
std::uint64_t headerPages(std::uint64_t page_size) { return (kBitmapAndHeader + page_size - 1) / page_size; }

// For power-of-two page sizes 0x8000 is the largest that fits a u16; 0x10000 would be cut to 0 by
// the cast, hence the check before it.
std::uint16_t nodeSizeOf(std::uint64_t page_size) {
  // Tree nodes are one page; their size is a u16 in every node.
  if (page_size > 0x8000) THROWF(InternalException) << "Page size too large for slab trees: " << page_size;
  return static_cast<std::uint16_t>(page_size);
}

// Walks the old counter vector by hand: an index page of u64 block addresses leads to pages of u16
// counters. Counters that cannot be reached stay 0. With 4096-byte pages a block holds 2048
// counters, so eight blocks cover all 16384.
void readFormerCounters(Prefix& prefix, std::uint64_t address, std::uint64_t h, std::uint64_t page_size,
                        const o_slab_header& header, std::vector<unsigned short>& counters) {
  counters.assign(kCounterValues, 0);
  // These addresses come from leftover bytes, so a block counts only if it is page-aligned, starts
  // inside the slab and ends at or before the header.
  const auto isBlock = [&](std::uint64_t block) {
    return block >= address && block % page_size == 0 && block + page_size <= h;
  };
  const std::uint64_t index = address + header.get(o_slab_header::kCounterIndex);
  if (!isBlock(index)) return;
  std::vector<std::uint64_t> blocks(page_size / 8);
  {
    // The addresses are copied out in this scope so that the index page is unlocked before the
    // counter blocks are mapped.
    const MemLock lock = prefix.mapRange(index, page_size, AccessOptions::read);
    for (std::size_t k = 0; k < blocks.size(); ++k) blocks[k] = loadLE<std::uint64_t>(lock.data() + 8 * k);
  }
  const std::uint64_t per_block = page_size / sizeof(unsigned short);
  // Entry 0 of the index page is not a counter block, so block k is read from entry k + 1.
  for (std::uint64_t k = 0; k + 1 < blocks.size() && k * per_block < kCounterValues; ++k) {
    const std::uint64_t block = blocks[k + 1];
    if (block == 0 || !isBlock(block)) continue;
    const MemLock lock = prefix.mapRange(block, page_size, AccessOptions::read);
    for (std::uint64_t j = 0; j < per_block && k * per_block + j < kCounterValues; ++j) {
      const auto value = loadLE<unsigned short>(lock.data() + j * sizeof(unsigned short));
      // The cap keeps a leftover value within the limit that the new counter vector is created
      // with.
      counters[k * per_block + j] = std::min(value, SlabAllocator::kInstanceIdLimit);
    }
  }
}

// The per-page instance-id counters of the slab that stood at B before, read
// off the bytes it left (empty when none was formatted there). A slab given
// back and made again goes on from them, so that a unique address kept from
// before (an object id, a weak reference) never names a new record. Only
// what lies inside the slab is read; anything else counts as no counters.
std::vector<unsigned short> formerCounters(Prefix& prefix, std::uint64_t address, std::uint32_t slab_size,
                                           std::uint64_t page_size) {
  std::vector<unsigned short> counters;
  const std::uint64_t h = address + slab_size - o_slab_header::kSize;
  // A page never written has no version to read: no slab was there. A
  // former slab's own pages exist; one that does not (a damaged header)
  // ends the reading with what was read.
  try {
    o_slab_header header;
    {
      const MemLock lock = prefix.mapRange(h, o_slab_header::kSize, AccessOptions::read);
      std::memcpy(header.m_bytes, lock.data(), o_slab_header::kSize);
    }
    // Without the mark value 1 the vector stays empty, which formatSlab treats as nothing to carry
    // over. If a read fails later, the counters gathered so far are still returned.
    if (header.get(o_slab_header::kFormatMark) == 1) readFormerCounters(prefix, address, h, page_size, header, counters);
  } catch (const IOException&) {
  }
  return counters;
}

}  // namespace

std::uint32_t o_slab_header::get(std::uint32_t offset) const { return loadLE<std::uint32_t>(m_bytes + offset); }

void o_slab_header::set(std::uint32_t offset, std::uint32_t value) { storeLE(m_bytes + offset, value); }

// Builds an empty slab and returns its initial capacity. The order matters: old counters are read
// first, then the bitmap is cleared, then the trees and counters take their pages, and the header
// comes last because it records where those landed.
std::uint32_t SlabAllocator::formatSlab(const std::shared_ptr<Prefix>& prefix, std::uint64_t address,
                                        std::uint32_t slab_size, std::uint64_t page_size) {
  const std::uint64_t v = counterBlocks(page_size);
  const std::uint64_t w = headerPages(page_size);
  // The same v + 25 + w pages are subtracted for the capacity below, so this check keeps that
  // unsigned result above zero.
  if (slab_size <= page_size * (v + 25 + w)) THROWF(InternalException) << "Slab size too small: " << slab_size;
  if (slab_size % page_size != 0) {
    THROWF(InternalException) << "Slab size not multiple of page size: " << slab_size << " % " << page_size;
  }
  getPageShift(page_size, true);
  const std::uint16_t node_size = nodeSizeOf(page_size);
  const std::uint64_t h = address + slab_size - o_slab_header::kSize;

  // The slab's bytes may be those of a slab given back earlier: its
  // instance-id counters are read before anything is written over them, and
  // the bitmap is written zero whatever it held.
  const std::vector<unsigned short> former = formerCounters(*prefix, address, slab_size, page_size);
  // The bitmap has a fixed place worked out from h, so this Memspace needs no allocator.
  Memspace plain(prefix, std::shared_ptr<Allocator>());
  {
    v_object<VFixedBitset<16384>> bitmap(plain, BitSpace<16384>::bitmapAddress(h, page_size, -1));
    std::memset(bitmap.modify(), 0, sizeof(VFixedBitset<16384>));
  }

  // Opened only after the bitmap is cleared; bits left by an earlier slab would otherwise mark
  // pages as taken.
  BitSpace<16384> admin(prefix, h, page_size, -1);
  const CRDT_AllocTree allocs = CRDT_AllocTree::create(admin, node_size);
  CRDT_BlankTree blanks = CRDT_BlankTree::create(admin, node_size);
  CRDT_AlignedBlankTree aligned =
      CRDT_AlignedBlankTree::create(admin, node_size, {}, Blank::AlignedCompT(static_cast<std::uint32_t>(page_size)));
  const CRDT_StripeTree stripes = CRDT_StripeTree::create(admin, node_size);
  LimitedVector<unsigned short> counters(admin, static_cast<std::uint32_t>(page_size), kInstanceIdLimit);
  counters.grow(kCounterValues);
  for (std::size_t page = 0; page < former.size(); ++page) {
    if (former[page] != 0) counters.set(page, former[page]);
  }

  // With 4096-byte pages v is 9; if w is 1, 35 pages are set aside, and a 1 MiB slab of 256 pages
  // starts with 221 pages, or 905216 bytes.
  const std::uint32_t capacity = static_cast<std::uint32_t>(slab_size - (v + 5 + w) * page_size -
                                                            kReservePages * page_size);
  // The whole capacity begins as a single blank at offset 0, entered in both blank trees.
  CRDT_Allocator::insertBlank(blanks, aligned, Blank{capacity, 0}, static_cast<std::uint32_t>(page_size));

  // The one-shot allocator makes the new header object land exactly at h.
  Memspace header_space(prefix, std::make_shared<OneShotAllocator>(h, o_slab_header::kSize));
  v_object<o_slab_header> header(header_space);
  o_slab_header* fields = header.modify();
  // Roots are stored relative to the slab's start, which lets them fit in 32 bits wherever the
  // slab lies in the prefix.
  auto offsetOf = [&](std::uint64_t a) { return static_cast<std::uint32_t>(a - address); };
  fields->set(o_slab_header::kFormatMark, 1);
  fields->set(o_slab_header::kCapacity, capacity);
  fields->set(o_slab_header::kAllocRoot, offsetOf(allocs.getAddress()));
  fields->set(o_slab_header::kBlankRoot, offsetOf(blanks.getAddress()));
  fields->set(o_slab_header::kAlignedRoot, offsetOf(aligned.getAddress()));
  fields->set(o_slab_header::kStripeRoot, offsetOf(stripes.getAddress()));
  fields->set(o_slab_header::kCounterIndex, offsetOf(counters.getAddress()));
  return capacity;
}

// Members are initialised in declaration order, and that order matters: m_header must be open
// before the trees and counters read their offsets from it, and m_admin before the trees and the
// baseline use it. The callbacks set in the body capture this, so the object must stay at its
// address while they can be called.
SlabAllocator::SlabAllocator(std::shared_ptr<Prefix> prefix, std::uint64_t address, std::uint32_t slab_size,
                             std::uint64_t page_size, std::optional<std::uint64_t> remaining_capacity,
                             std::optional<std::uint64_t> lost_capacity)
    : m_prefix(std::move(prefix)),
      m_address(address),
      m_page_size(page_size),
      m_page_shift(getPageShift(page_size, true)),
      m_slab_size(slab_size),
      m_header_space(m_prefix, std::shared_ptr<Allocator>()),
      m_header(m_header_space, headerAddress()),
      m_admin(m_prefix, headerAddress(), page_size, -1),
      m_allocs(CRDT_AllocTree::open(m_admin, address + m_header->get(o_slab_header::kAllocRoot),
                                    nodeSizeOf(page_size))),
      m_blanks(CRDT_BlankTree::open(m_admin, address + m_header->get(o_slab_header::kBlankRoot),
                                    nodeSizeOf(page_size))),
      m_aligned_blanks(CRDT_AlignedBlankTree::open(m_admin, address + m_header->get(o_slab_header::kAlignedRoot),
                                                   nodeSizeOf(page_size), {},
                                                   Blank::AlignedCompT(static_cast<std::uint32_t>(page_size)))),
      m_stripes(CRDT_StripeTree::open(m_admin, address + m_header->get(o_slab_header::kStripeRoot),
                                      nodeSizeOf(page_size))),
      m_counters(m_admin, address + m_header->get(o_slab_header::kCounterIndex),
                 static_cast<std::uint32_t>(page_size), kInstanceIdLimit),
      m_crdt(m_allocs, m_blanks, m_aligned_blanks, m_stripes, m_header->get(o_slab_header::kCapacity),
             static_cast<std::uint32_t>(page_size)),
      m_initial_remaining(remaining_capacity),
      m_initial_lost(lost_capacity),
      m_admin_baseline(getAdminSpaceSize(true)) {
  // Gives m_crdt three falling offsets, computed afresh at each call because the administrative
  // area moves. The comparisons stop small edges from wrapping: with 4096-byte pages and an edge
  // of 61440 the limits are 61440, 20480 and 0.
  m_crdt.setLimitFunction([this] {
    const std::uint64_t edge = adminEdge();
    const std::uint64_t ten = 10 * m_page_size, twenty = 20 * m_page_size;
    return std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>(
        static_cast<std::uint32_t>(edge), static_cast<std::uint32_t>(edge > ten ? edge - ten : 0),
        static_cast<std::uint32_t>(edge > twenty ? edge - twenty : 0));
  });
  // The opposite bound: administrative pages learn the current top of the data as an absolute
  // address, hence the added m_address.
  m_admin.getBitsetAllocator().setBoundFunction([this] { return m_address + m_crdt.getTop(); });
}

SlabAllocator::~SlabAllocator() = default;

// Offset within the slab of the lowest address spanned by administrative pages, which extend
// downwards from the bitset allocator's base.
std::uint64_t SlabAllocator::adminEdge() const {
  const auto& bits = m_admin.getBitsetAllocator();
  return bits.getBase() - m_address - bits.getSpan() * m_page_size;
}

std::optional<std::uint64_t> SlabAllocator::tryAlloc(std::uint64_t size, std::uint32_t, bool aligned, std::uint8_t,
                                                     std::uint8_t) {
  // Tested before the narrowing cast, since a size of 2^32 + 16 would otherwise be served as 16
  // bytes.
  if (size > m_slab_size) return std::nullopt;
  // Requests larger than a page are always made as aligned ones, whatever the caller passed.
  const auto offset = m_crdt.alloc(static_cast<std::uint32_t>(size), aligned || size > m_page_size);
  if (!offset) return std::nullopt;
  return m_address + *offset;
}

void SlabAllocator::free(std::uint64_t address) {
  if (!inRange(address)) THROWF(BadAddressException) << "Invalid address: " << address;
  m_crdt.free(static_cast<std::uint32_t>(address - m_address));
}

// Reports an address outside the slab as false, where free throws.
bool SlabAllocator::tryFree(std::uint64_t address) {
  return inRange(address) && m_crdt.tryFree(static_cast<std::uint32_t>(address - m_address));
}

std::uint64_t SlabAllocator::getAllocSize(std::uint64_t address) {
  if (!inRange(address)) THROWF(BadAddressException) << "Invalid address: " << address;
  return m_crdt.getAllocSize(static_cast<std::uint32_t>(address - m_address));
}

Allocator::Allocation SlabAllocator::findAllocation(std::uint64_t address) {
  if (!inRange(address)) THROWF(BadAddressException) << "Invalid address: " << address;
  // The offset that comes back is that of the allocation found, so the result is rebuilt from it
  // and not from the address passed in.
  const auto [offset, size] = m_crdt.findAllocation(address - m_address);
  return {m_address + offset, size};
}

// Only the bitset allocator and the counters are committed; the header and trees are detached. The
// cache of m_crdt is dropped, but its units are kept, unlike in detach.
void SlabAllocator::commit() {
  m_header.detach();
  m_admin.getBitsetAllocator().commit();
  m_allocs.detach();
  m_blanks.detach();
  m_aligned_blanks.detach();
  m_stripes.detach();
  m_counters.commit();
  m_crdt.clearCache();
}

void SlabAllocator::detach() {
  m_header.detach();
  m_admin.getBitsetAllocator().detach();
  m_allocs.detach();
  m_blanks.detach();
  m_aligned_blanks.detach();
  m_stripes.detach();
  m_counters.detach();
  m_crdt.clearCache();
  // The trees may have been rolled back or refreshed under the allocator.
  m_crdt.forgetUnits();
}

Allocator::Range SlabAllocator::getRange(std::uint32_t) { return {m_address, m_address + m_slab_size}; }

// Equals the slab size minus adminEdge(), plus 20 pages when the reserve is counted.
std::uint64_t SlabAllocator::getAdminSpaceSize(bool with_reserve) const {
  const auto& bits = m_admin.getBitsetAllocator();
  return m_address + m_slab_size - bits.getBase() + bits.getSpan() * m_page_size +
         (with_reserve ? kReservePages * m_page_size : 0);
}

// The in-slab allocator counts its bytes from 0 when the slab is opened, so a
// free of a record made before makes the count go below 0 (it wraps): the
// counts are read as signed changes since opening.
std::uint64_t SlabAllocator::getRemainingCapacity() const {
  if (!m_initial_remaining) {
    THROWF(InternalException) << "SlabAllocator::getRemainingCapacity() called on a slab without initial capacity";
  }
  // The baseline was taken with the reserve too, so it cancels out and leaves the growth since
  // opening. From 100000 initial bytes, 8192 of growth and 5000 allocated leave 86808; a net 3000
  // freed instead, with no growth, gives 103000.
  const auto admin = static_cast<std::int64_t>(getAdminSpaceSize(true) - m_admin_baseline);
  const auto allocated = static_cast<std::int64_t>(m_crdt.getAllocatedBytes());
  const std::int64_t remaining = static_cast<std::int64_t>(*m_initial_remaining) - admin - allocated;
  return remaining > 0 ? static_cast<std::uint64_t>(remaining) : 0;
}

std::uint64_t SlabAllocator::getLostCapacity() const {
  if (!m_initial_lost) {
    THROWF(InternalException) << "SlabAllocator::getLostCapacity() called on a slab without initial lost capacity";
  }
  // Retired bytes are added as a signed change, and a negative total is reported as 0.
  const std::int64_t lost =
      static_cast<std::int64_t>(*m_initial_lost) + static_cast<std::int64_t>(m_crdt.getRetiredBytes());
  return lost > 0 ? static_cast<std::uint64_t>(lost) : 0;
}

std::uint64_t SlabAllocator::maxAllocSize(std::uint32_t slab_size, std::uint64_t page_size) {
  // Sets aside ten pages fewer than formatSlab does for the initial capacity. For the 1 MiB
  // example with w = 1 that gives 231 pages, or 946176 bytes. A slab size that passed formatSlab's
  // check cannot make this wrap.
  return slab_size - page_size * (headerPages(page_size) + counterBlocks(page_size) + 15);
}

std::uint64_t SlabAllocator::getMaxAllocSize() const { return maxAllocSize(m_slab_size, m_page_size); }

// Allocations starting in the same page share one counter. Subtracting only the low 32 bits is
// enough, because the distance within a slab fits in them even when the addresses straddle a 4 GiB
// boundary.
bool SlabAllocator::nextInstanceId(std::uint64_t address, std::uint16_t& out) {
  const std::uint32_t page = (static_cast<std::uint32_t>(address) - static_cast<std::uint32_t>(m_address)) >>
                             m_page_shift;
  const auto id = m_counters.tryIncrement(page);
  // When the page's counter yields no further id, out is left untouched and the caller has to act
  // on the false result.
  if (!id) return false;
  out = *id;
  return true;
}

}  // namespace kvl
