// The records that a member's value word may point to. Each belongs to the
// one member that points to it: it is made when the member is created and
// freed when the member is released (UnloadMember.hpp); no code copies a
// member word, a copy creates the member anew.
//
// o_string_record (STRING_REF, CALLABLE): the byte length n of the UTF-8
//   text as a packed unsigned integer (1 to 5 bytes), then the n bytes; no
//   header, no terminator. The allocation is exactly n plus the length of
//   the packed integer ("" is the single byte 00; 128 bytes start 81 00).
// o_bytes (BYTES, KVL_SERIALIZED):
//   0  u32  n, little-endian
//   4  n    the bytes
// o_long_weak_ref (OBJECT_LONG_WEAK_REF), 16 bytes, no header, not counted:
//   0  u64  UUID of the prefix that holds the referenced object
//   8  u64  its unique address there
//
// All three are allocated in slot 0 of the container's prefix, mapped
// writable and listed as modified at once; strings and bytes take the
// container's no_cache flag as their locality, weak references locality 0.
//
// Words come from the file: readers map exactly the allocation (its size
// from the allocator) and refuse a length that runs past it, so they never
// read outside it: "Failed to convert to string" / "Failed to convert to
// bytes" (InputException), as for undecodable text. Callers hold the
// fixture lock that serialises the prefix's writers.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/cache/Prefix.hpp"
#include "core/memory/cache/ResourceLock.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Prefetch.hpp"

namespace kvl {
class Fixture;
}

namespace kvl::object_model {

struct LongWeakRef {
  std::uint64_t m_prefix_uuid = 0;
  std::uint64_t m_unique_address = 0;
};

// Address of a new record.
std::uint64_t createStringRecord(Memspace& memspace, std::string_view text, AccessFlags access);
std::uint64_t createBytesRecord(Memspace& memspace, std::span<const std::byte> bytes, AccessFlags access);
std::uint64_t createLongWeakRef(Memspace& memspace, const LongWeakRef& ref);

// The record's content, valid while `lock` holds the mapping; `allocSize`:
// the record's allocation size when the caller asked the allocator for it
// already (else asked here).
std::string_view readStringRecord(Memspace& memspace, std::uint64_t address, MemLock& lock,
                                  std::optional<std::uint64_t> allocSize = std::nullopt);
std::span<const std::byte> readBytesRecord(Memspace& memspace, std::uint64_t address, MemLock& lock,
                                           std::optional<std::uint64_t> allocSize = std::nullopt);
// The content of a string (bytes) record whose allocation's `size` bytes
// lie at `at`, checked as readStringRecord (readBytesRecord) checks it: the
// same errors.
std::string_view stringRecordContent(const std::byte* at, std::uint64_t size);
std::span<const std::byte> bytesRecordContent(const std::byte* at, std::uint64_t size);
// InputException "Invalid long weak reference" when the allocation is too
// small to hold one.
LongWeakRef readLongWeakRef(Memspace& memspace, std::uint64_t address);

// StringRecordPages: read mappings of the pages holding string records,
// kept from one read to the next, so that comparing a stored str key maps
// no record and asks no allocator: a dict or set lookup reads one or two
// records of pages it met before.
//
// The rules are those of sg_node_mappings.hpp: only a mapping onto the lock
// of the record's page is kept, and only while the prefix's mapping
// generation is the one it was made at; between two generations a write to
// a record within one page goes through that page's lock, so the kept
// mapping shows it. A record across a page boundary is written through a
// range lock's staging copy: outside a section the lock hands the bytes to
// the page locks when its writer lets it go; inside one the section holds
// the lock, and its write mapping moves the generation (the page would
// meanwhile show old bytes where the record starts, which could read as a
// record ending inside the page). A prefix without a generation (the DRAM
// space, snapshot views) keeps none. The record's length is read from its
// own packed length and must end inside the page; a record that does not
// (across a page boundary, or a length running past the page) is read the
// checked way by the caller (readStringRecord), or, when it ends in the next
// page, copied out of its two pages (copyAcross): at a generation that held
// still since both were kept, no section holds a range lock over it, and a
// writer outside one has let its range lock go (its bytes handed to the page
// locks) before the record's address could be read from anywhere; a range
// lock still alive over the record (a kept boundary read, a writer) owns the
// mapping of its part in the next page, which is then not kept.
// The table holds two pages per set, the set
// chosen by a hash of the page number, the page met last first (the other
// one goes when a third comes): kFirstPages slots at first, doubled when a
// page would evict another while more than a quarter are taken, up to the
// table's bound, kMaxPages unless given a smaller one (128 MiB of 4 KiB
// pages held, reached only by records spread over that many pages: the
// keys of a dict of a million 16-byte strs lie on about 8,400 pages, which
// 16,384 slots, never half taken, held only in part, so that every walk
// mapped 8,000 of them anew; 32,768 slots hold them all).
// The owner clears it on detach, after which the pages can go; a copy
// starts empty.
//
// An owner that reads records others own and free (Frees::kAny: the str and
// bytes members of every object of a prefix) cannot forget a record when it
// is freed: there the table also follows the prefix's size generation
// (Prefix::getSizeGeneration, which moves with every free, commit, refresh
// and atomic section step), and lets every page go when it moved, so that
// an address read through a kept page was never freed and allocated anew in
// between (a new record there could lie across a page boundary, written
// through a range lock the kept page does not show).
//
// Thread safety: none; the owner serialises all calls.
class StringRecordPages {
public:
  static constexpr std::size_t kFirstPages = 64;
  static constexpr std::size_t kMaxPages = 32768;
  // The longest record read copies out of two kept pages.
  static constexpr std::size_t kMaxAcross = 256;
  // The most direct slots (see m_dense): a megabyte of them.
  static constexpr std::size_t kMaxDense = std::size_t{1} << 17;

  // Who forgets a freed record (see the top).
  enum class Frees : std::uint8_t {
    kOwnerForgets,  // the owner frees the records it reads, and forgets them
    kAny,           // any free in the prefix lets every page go
  };

  StringRecordPages() = default;
  // `maxPages` (a power of two, kFirstPages to kMaxPages) bounds the slots,
  // `maxDense` the direct ones (see m_dense; 0: none).
  explicit StringRecordPages(Frees frees, std::size_t maxPages = kMaxPages, std::size_t maxDense = kMaxDense) noexcept
      : m_frees(frees), m_maxPages(maxPages), m_maxDense(maxDense) {
    assert(maxPages >= kFirstPages && maxPages <= kMaxPages && (maxPages & (maxPages - 1)) == 0);
  }
  StringRecordPages(const StringRecordPages& other) noexcept
      : m_frees(other.m_frees), m_maxPages(other.m_maxPages), m_maxDense(other.m_maxDense) {}
  StringRecordPages& operator=(const StringRecordPages& other) noexcept {
    if (this != &other) {
      clear();
      m_frees = other.m_frees;
      m_maxPages = other.m_maxPages;
      m_maxDense = other.m_maxDense;
    }
    return *this;
  }

  // The text of the record at `address`, valid until the next call on this
  // object; none when the caller must read it with readStringRecord.
  std::optional<std::string_view> read(Memspace& memspace, std::uint64_t address) {
    // The usual read of a walk or a lookup, inline: the record's page kept
    // first in its set at the generations followed last, its length one
    // byte and its text inside the page. Anything else (a generation to
    // follow, a page to map or move up, a longer length) takes the full way,
    // which gives the same answer for these.
    const std::uint64_t pageSize = memspace.getPageSize();
    const std::uint64_t page = address & ~(pageSize - 1);
    // A closed memspace has no prefix: the full way refuses it.
    if (const std::byte* kept = keptData(memspace.getPrefixPtr().get(), page, pageSize)) {
      const std::uint64_t offset = address - page;
      const std::byte* at = kept + offset;
      const std::uint8_t length = std::to_integer<std::uint8_t>(at[0]);
      if (!(length & kLengthContinue) && length < pageSize - offset) {
        return std::string_view(reinterpret_cast<const char*>(at + 1), length);
      }
    }
    return readKept(memspace, address);
  }
  // The whole record at `address` (its length prefix and its content) of a
  // string record, or of a bytes record when `isBytes`, and in `content` the
  // part after the prefix; valid until the next call on this object. None
  // when the caller must read it the checked way (readStringRecord,
  // readBytesRecord): off a kept page, or a length running past the page.
  // Inline for the usual read of a fill: the record's page kept first in
  // its set at the generations followed last.
  [[gnu::always_inline]] std::optional<std::span<const std::byte>> readRecord(Memspace& memspace,
                                                                              std::uint64_t address, bool isBytes,
                                                                              std::span<const std::byte>& content) {
    const std::uint64_t pageSize = memspace.getPageSize();
    const std::uint64_t page = address & ~(pageSize - 1);
    if (const std::byte* kept = keptData(memspace.getPrefixPtr().get(), page, pageSize)) {
      const std::uint64_t offset = address - page;
      return recordAt(kept + offset, pageSize - offset, isBytes, content);
    }
    return readRecordKept(memspace, address, isBytes, content);
  }
  // Ask memory early for what read(address) will touch, so that a walk
  // that knows the records it reads next overlaps their misses: the slot
  // of each record's page (its direct one when it has one), then, once
  // those are on their way, the record's first bytes when its page is
  // kept. Nothing is mapped and nothing changes; a page not kept is left
  // to read. Inline: a walk asks it for
  // every run of members it reads, for `count` records at once (the slots
  // of all first, then the records).
  void prefetch(const Memspace& memspace, const std::uint64_t* addresses, std::size_t count) const noexcept {
    if (m_pages.empty() || m_prefix != memspace.getPrefixPtr().get()) return;
    const std::uint64_t pageSize = memspace.getPageSize();
    auto* self = const_cast<StringRecordPages*>(this);
    const unsigned pageShift = static_cast<unsigned>(std::countr_zero(pageSize));
    constexpr std::size_t kChunk = 32;
    const Page* sets[kChunk];
    for (std::size_t first = 0; first < count; first += kChunk) {
      const std::size_t chunk = std::min(kChunk, count - first);
      const std::uint64_t* chunkAddresses = addresses + first;
      for (std::size_t i = 0; i < chunk; ++i) {
        const std::uint64_t index = (chunkAddresses[i] >> pageShift) - m_denseFirst;
        if (index < m_dense.size()) {
          sets[i] = nullptr;
          prefetchLine(&m_dense[index]);
        } else {
          sets[i] = self->setOf(chunkAddresses[i] & ~(pageSize - 1), pageSize);
          prefetchLine(sets[i]);
        }
      }
      for (std::size_t i = 0; i < chunk; ++i) {
        const std::uint64_t page = chunkAddresses[i] & ~(pageSize - 1);
        const Page* set = sets[i];
        // A stale generation only wastes the hint: read checks it.
        const std::byte* data = nullptr;
        if (!set) {
          data = m_dense[(page >> pageShift) - m_denseFirst];
        } else if (set[0].address == page) {
          data = set[0].data;
        } else if (set[1].address == page) {
          data = set[1].data;
        }
        if (!data) continue;
        const std::uint64_t offset = chunkAddresses[i] - page;
        const std::byte* at = data + offset;
        prefetchLine(at);
        // A record that may run past its page is read with its size noted
        // (readKept): its slot too.
        if (offset + kPrefetchSpan > pageSize && m_across && !m_across->sizes.empty()) {
          prefetchLine(&m_across->sizes[m_across->slotOf(chunkAddresses[i])]);
        }
        // The line after it too when a short record may run into it (a
        // prefetch more costs where misses queue: asked only then).
        const std::uint64_t inLine = reinterpret_cast<std::uintptr_t>(at) & (kCacheLineSize - 1);
        if (inLine + kPrefetchSpan > kCacheLineSize && offset + kCacheLineSize < pageSize) {
          prefetchLine(at + kCacheLineSize);
        }
      }
    }
  }
  // Copies the `size` bytes at `address` into `out` when they start in a
  // page kept first in its set at the generations followed last (as a
  // readRecord that found the record running past the page leaves it) and
  // end in the next page, kept too or kept now: mapped as the part of the
  // range within it, and kept when that lands on the page's own lock.
  // False, `out` unspecified, when the caller must map the range itself.
  // `size` is the record's allocation as the allocator gives it (asked now,
  // or noted at a size generation that still holds): what a freed or
  // damaged record gives is decided as for a mapping.
  bool copyAcross(Memspace& memspace, std::uint64_t address, std::uint64_t size, std::byte* out);
  void clear() noexcept;
  // How many pages are held.
  std::size_t keptPages() const noexcept;
  // Whether the direct stretch holds exactly the table's pages within it
  // (its invariant); for tests.
  bool directSlotsMatch() const noexcept;

private:
  struct Page {
    std::uint64_t address = UINT64_MAX;
    const std::byte* data = nullptr;
    std::shared_ptr<ResourceLock> lock;
  };
  // The first of the two slots of the page's set.
  Page* setOf(std::uint64_t page, std::uint64_t pageSize) noexcept {
    // Scattered by a multiplicative hash: records of one kind often take
    // every second or fourth page, which low bits would fold together.
    // Page sizes are powers of two: a shift, not a division (a read and
    // its two prefetches each take a set).
    assert((pageSize & (pageSize - 1)) == 0);
    return &m_pages[2 * (((page >> std::countr_zero(pageSize)) * 0x9E3779B97F4A7C15ull) >> m_shift)];
  }
  // The bytes of a record prefetch asks for: a short str's record (a
  // 16-byte key takes 17) crosses a cache line one time in four.
  static constexpr std::uint64_t kPrefetchSpan = 24;
  // A string record's packed length continues past a byte with this bit.
  static constexpr std::uint8_t kLengthContinue = 0x80;

  // The page's bytes when it is kept and the generations of `prefix` are
  // those followed last (as keptAt follows them); null otherwise. A page of
  // the direct stretch is answered there; any other is put first in its
  // set as keptAt puts it.
  const std::byte* keptData(const Prefix* prefix, std::uint64_t page, std::uint64_t pageSize) noexcept {
    if (prefix != m_prefix || !prefix || !m_mappings || m_pages.empty()) return nullptr;
    if (m_mappings->load(std::memory_order_acquire) != m_generation ||
        (m_sizes && m_sizes->load(std::memory_order_acquire) != m_sizeGeneration)) {
      return nullptr;
    }
    const std::uint64_t index = (page >> std::countr_zero(pageSize)) - m_denseFirst;
    if (index < m_dense.size()) return m_dense[index];
    Page* set = setOf(page, pageSize);
    if (set[0].address == page && set[0].data) return set[0].data;
    return keptSecond(set, page);
  }
  // The page's bytes when it is second in its set, moved first (as keptAt
  // moves it, without its set-up: a walk in hash order meets the two pages
  // of a set by turns); null otherwise. Out of line, so that read stays
  // small.
  const std::byte* keptSecond(Page* set, std::uint64_t page) noexcept;
  // read's full way.
  std::optional<std::string_view> readKept(Memspace& memspace, std::uint64_t address);
  // readRecord's full way.
  std::optional<std::span<const std::byte>> readRecordKept(Memspace& memspace, std::uint64_t address, bool isBytes,
                                                           std::span<const std::byte>& content);
  // The record whose first byte is `at`, with `room` (at least 1) bytes
  // from there to its page's end, as readRecord gives it. The length and
  // the content must end inside the page; else none, and the checked read
  // decides (and refuses a damaged record). Inline for a bytes record's
  // 4-byte length and a str's one-byte one; a longer packed length goes to
  // packedRecordAt.
  [[gnu::always_inline]] static std::optional<std::span<const std::byte>> recordAt(
      const std::byte* at, std::uint64_t room, bool isBytes, std::span<const std::byte>& content) {
    std::uint64_t lengthSize = 1;
    std::uint64_t length = std::to_integer<std::uint8_t>(at[0]);
    if (isBytes) {
      if (room < 4) return std::nullopt;
      lengthSize = 4;
      length = loadLE<std::uint32_t>(at);
    } else if (length & kLengthContinue) {
      return packedRecordAt(at, room, content);
    }
    if (length > room - lengthSize) return std::nullopt;
    content = {at + lengthSize, static_cast<std::size_t>(length)};
    return std::span<const std::byte>(at, lengthSize + static_cast<std::size_t>(length));
  }
  // The bytes a str record's packed length at `at` takes, `room` bytes
  // before its page's end; 0 when it does not end inside the page.
  static std::size_t packedLengthSize(const std::byte* at, std::uint64_t room) noexcept;
  // recordAt of a str record whose packed length takes more than a byte.
  static std::optional<std::span<const std::byte>> packedRecordAt(const std::byte* at, std::uint64_t room,
                                                                  std::span<const std::byte>& content);
  // Puts a page first in its set; the set's second page goes (and its
  // direct slot with it).
  void insertFirst(Page&& page, std::uint64_t pageSize) noexcept;
  // Notes a page just kept in its direct slot, the stretch moved or widened
  // to take it when it stays within its bound (kMinDense, kDensePerPage).
  void keepDense(std::uint64_t page, const std::byte* data, std::uint64_t pageSize);
  void grow(std::uint64_t pageSize);
  // The record's first byte in its kept page (kept now when it can be), and
  // in `room` the bytes from there to the page's end; null when the caller
  // must map the record itself.
  const std::byte* keptAt(Memspace& memspace, std::uint64_t address, std::uint64_t& room);
  // Maps `size` bytes at `address` (within `page`) for reading and keeps the
  // page put first in its set when the mapping lands on the page's own lock
  // and the generations held still meanwhile; false otherwise. The
  // generations are those of `prefix`, followed already.
  bool mapAndKeep(Prefix& prefix, std::uint64_t page, std::uint64_t pageSize, std::uint64_t address,
                  std::uint64_t size);

  std::vector<Page> m_pages;
  std::size_t m_taken = 0;
  // The kept pages again, by page number, over one stretch of page numbers
  // (m_denseFirst on): each slot the data of its page when the table keeps
  // it, null when it does not. The table's sets are scattered by a hash,
  // one cache line each, so a million 16-byte keys on 8,400 pages touch a
  // megabyte of slots; the same pages mostly lie close together in the
  // file, and 8 bytes a page, neighbours sharing lines, keep a walk's
  // look-ups in the processor's near caches. A page outside the stretch is
  // found in its set. The stretch widens (a power of two of slots, rebuilt
  // from the table) to take a page kept outside it, while it stays within
  // kMinDense slots or kDensePerPage for each kept page, and within
  // m_maxDense. Hits here leave
  // the sets' order alone: the page a set lets go first is then the one met
  // first through the set, not the one met first at all.
  // Invariant: for every slot, m_dense[i] is the data of the page numbered
  // m_denseFirst + i when the table keeps it, else null.
  std::vector<const std::byte*> m_dense;
  std::uint64_t m_denseFirst = 0;
  static constexpr std::size_t kMinDense = 1024;
  static constexpr std::size_t kDensePerPage = 16;
  // 64 less the log2 of the table's number of sets.
  unsigned m_shift = 64;
  const Prefix* m_prefix = nullptr;
  // The generations of m_prefix (valid while it lives: clear() forgets them
  // with it); m_sizes null unless Frees::kAny.
  const std::atomic<std::uint64_t>* m_mappings = nullptr;
  const std::atomic<std::uint64_t>* m_sizes = nullptr;
  std::uint64_t m_generation = 0;
  // The size generation the pages were kept at (Frees::kAny only).
  std::uint64_t m_sizeGeneration = 0;
  Frees m_frees = Frees::kOwnerForgets;
  std::size_t m_maxPages = kMaxPages;
  std::size_t m_maxDense = kMaxDense;
  // What readKept keeps of the records it reads across two pages: the copy,
  // and the allocation sizes the allocator gave for them. A million 16-byte
  // keys lie across about 4,000 page ends, met in hash order: asking the
  // allocator afresh for each, at random places in its tree, was a fifth of
  // a walk's instructions. A size holds while the prefix's size generation
  // does (a free moves it, so no address in the map was freed and allocated
  // anew meanwhile); the map goes when it moves, and when it grows past
  // kMaxAcrossSizes. Made at the first such read (every loaded dict and set
  // holds a table).
  // The sizes lie in one array, by address (linear probing, at most half
  // full, address 0 for a free slot: no record starts there), so that
  // prefetch can ask for the slot of a record that may run past its page
  // with the record itself: a node-based map cost two dependent misses per
  // such record, the slowest reads of a walk.
  struct AcrossSize {
    std::uint64_t address = 0;
    std::uint64_t size = 0;
  };
  struct Across {
    std::array<std::byte, kMaxAcross> copy;
    std::vector<AcrossSize> sizes;  // empty, or a power of two slots
    std::size_t used = 0;
    const std::atomic<std::uint64_t>* sizesOf = nullptr;
    std::uint64_t generation = 0;
    std::size_t slotOf(std::uint64_t address) const noexcept {
      assert(!sizes.empty());
      return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15ull) >> 32) & (sizes.size() - 1);
    }
    // The size noted for `address`, 0 when none is.
    std::uint64_t find(std::uint64_t address) const noexcept;
    // Notes a size for an address not noted yet (the table grows first when
    // half full; throws bad_alloc, the table unchanged, when it cannot).
    void add(std::uint64_t address, std::uint64_t size);
    void clear() noexcept {
      sizes = {};
      used = 0;
    }
  };
  static constexpr std::size_t kFirstAcrossSizes = 256;
  static constexpr std::size_t kMaxAcrossSizes = 1 << 16;
  // The allocation size of the record at `address`, of the map when known.
  std::uint64_t acrossSize(Memspace& memspace, std::uint64_t address);
  std::unique_ptr<Across> m_across;
};

// The table of kept pages a fixture's memo objects read their str and bytes
// members through when first filled (Object::fillCachedMembers): one per
// fixture, installed with its object model, every page let go when the
// fixture closes (before its page cache goes). The table lives as long as
// its fixture (a dependency it holds).
//
// `of` remembers the fixture it answered last and its table: a fill asks
// once per object, and a walk reads one fixture's objects, so the resource
// table is searched once per fixture met in turn. A table's destructor
// forgets itself there before its fixture's memory can hold another one.
// Thread safety: `of` is called with the GIL held; a destructor may run on
// any thread (it only clears what `of` remembered of it).
class MemberRecordPages {
public:
  MemberRecordPages() = default;
  MemberRecordPages(const MemberRecordPages&) = delete;
  MemberRecordPages& operator=(const MemberRecordPages&) = delete;
  ~MemberRecordPages();

  // Installs the table as the fixture's resource.
  static void install(Fixture& fixture);
  // The fixture's table; null when none was installed.
  static StringRecordPages* of(Fixture& fixture);

  // The pages stay held past the page cache's own budget until the next
  // free, commit, refresh or section step; a read-only walk over a large
  // prefix meets no such step, so the table is kept to 4 MiB of 4 KiB pages
  // (more than the str and bytes records of 10^4 objects of a 100-byte
  // member span).
  static constexpr std::size_t kMaxPages = 1024;

  StringRecordPages pages{StringRecordPages::Frees::kAny, kMaxPages};
};

// Frees a record of any of the three kinds.
void freeMemberRecord(Memspace& memspace, std::uint64_t address);

}  // namespace kvl::object_model
