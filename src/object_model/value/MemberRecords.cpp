#include "object_model/value/MemberRecords.hpp"

#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "core/serialization/packed_int.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "core/vspace/v_object.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {
namespace {

using PackedLength = o_packed_int<std::uint32_t, 0>;

// A record of the allocation's size; the creators fill its bytes.
struct o_member_record {
  static constexpr bool is_variable_size = true;
  std::byte m_first;
};

std::byte* createRecord(Memspace& memspace, std::uint64_t size, AccessFlags access, v_object<o_member_record>& record) {
  record.createNew(memspace, size, access);
  return &record.modify()->m_first;
}

// The whole allocation mapped for reading; its size in `size`.
const std::byte* mapRecord(Memspace& memspace, std::uint64_t address, MemLock& lock, std::uint64_t& size,
                          std::optional<std::uint64_t> allocSize = std::nullopt) {
  size = allocSize ? *allocSize : memspace.getAllocator().getAllocSize(address);
  lock = memspace.getPrefix().mapRange(address, size, AccessOptions::read);
  return lock.data();
}

std::uint32_t checkedLength(std::size_t size, const char* what) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    THROWF(InputException) << what << " of " << size << " bytes is too long to be stored";
  }
  return static_cast<std::uint32_t>(size);
}

}  // namespace

std::uint64_t createStringRecord(Memspace& memspace, std::string_view text, AccessFlags access) {
  const std::uint32_t length = checkedLength(text.size(), "A string");
  v_object<o_member_record> record;
  std::byte* at = createRecord(memspace, PackedLength::sizeOf(length) + length, access, record);
  at = PackedLength::encode(at, length);
  if (length) std::memcpy(at, text.data(), length);
  return record.getAddress();
}

std::uint64_t createBytesRecord(Memspace& memspace, std::span<const std::byte> bytes, AccessFlags access) {
  const std::uint32_t length = checkedLength(bytes.size(), "A bytes value");
  v_object<o_member_record> record;
  std::byte* at = createRecord(memspace, 4 + std::uint64_t{length}, access, record);
  storeLE(at, length);
  if (length) std::memcpy(at + 4, bytes.data(), length);
  return record.getAddress();
}

std::uint64_t createLongWeakRef(Memspace& memspace, const LongWeakRef& ref) {
  v_object<o_member_record> record;
  std::byte* at = createRecord(memspace, 16, AccessFlags{}, record);
  storeLE(at, ref.m_prefix_uuid);
  storeLE(at + 8, ref.m_unique_address);
  return record.getAddress();
}

std::string_view readStringRecord(Memspace& memspace, std::uint64_t address, MemLock& lock,
                                  std::optional<std::uint64_t> allocSize) {
  std::uint64_t size = 0;
  const std::byte* at = mapRecord(memspace, address, lock, size, allocSize);
  return stringRecordContent(at, size);
}

std::string_view stringRecordContent(const std::byte* at, std::uint64_t size) {
  // The packed length is measured inside the allocation before it is read.
  std::size_t lengthSize = 0;
  while (lengthSize < size && lengthSize < PackedLength::kMaxSize &&
         (std::to_integer<std::uint8_t>(at[lengthSize]) & PackedLength::kContinue)) {
    ++lengthSize;
  }
  if (lengthSize >= size || lengthSize == PackedLength::kMaxSize) {
    THROWF(InputException) << "Failed to convert to string";
  }
  ++lengthSize;
  const std::uint32_t length = PackedLength::value(at);
  if (length > size - lengthSize) THROWF(InputException) << "Failed to convert to string";
  return std::string_view(reinterpret_cast<const char*>(at + lengthSize), length);
}

const std::byte* StringRecordPages::keptSecond(Page* set, std::uint64_t page) noexcept {
  if (set[1].address != page || !set[1].data) return nullptr;
  std::swap(set[0], set[1]);
  return set[0].data;
}

const std::byte* StringRecordPages::keptAt(Memspace& memspace, std::uint64_t address, std::uint64_t& room) {
  Prefix& prefix = memspace.getPrefix();
  const std::atomic<std::uint64_t>* generations = prefix.getMappingGeneration();
  if (!generations) return nullptr;
  const std::uint64_t generation = generations->load(std::memory_order_acquire);
  // Null exactly when the mapping generation is: never here.
  const std::atomic<std::uint64_t>* sizes = m_frees == Frees::kAny ? prefix.getSizeGeneration() : nullptr;
  const std::uint64_t sizeGeneration = sizes ? sizes->load(std::memory_order_acquire) : 0;
  if (&prefix != m_prefix || generation != m_generation || sizeGeneration != m_sizeGeneration) {
    clear();
    m_prefix = &prefix;
    m_mappings = generations;
    m_sizes = sizes;
    m_generation = generation;
    m_sizeGeneration = sizeGeneration;
  }
  const std::uint64_t pageSize = memspace.getPageSize();
  const std::uint64_t page = address & ~(pageSize - 1);
  const std::uint64_t offset = address - page;
  if (m_pages.empty()) {
    m_pages.resize(kFirstPages);
    m_shift = 64 - std::countr_zero(kFirstPages / 2);
  }
  Page* set = setOf(page, pageSize);
  if (set[0].address != page) {
    if (set[1].address == page) {
      std::swap(set[0], set[1]);
    } else {
      // Mapped as the checked read maps it, the allocation's size asked of
      // the allocator, but only up to the page's end: a record running into
      // the next page would map through a range lock of its own, which is
      // never kept (its page is then read at copyAcross).
      const std::uint64_t size = memspace.getAllocator().getAllocSize(address);
      if (!mapAndKeep(prefix, page, pageSize, address, std::min(size, pageSize - offset))) return nullptr;
      set = setOf(page, pageSize);
    }
  }
  room = pageSize - offset;
  return set[0].data + offset;
}

bool StringRecordPages::mapAndKeep(Prefix& prefix, std::uint64_t page, std::uint64_t pageSize,
                                   std::uint64_t address, std::uint64_t size) {
  MemLock lock = prefix.mapRange(address, size, AccessOptions::read);
  const bool onPageLock = lock.lock() && lock.lock()->getAddress() == page && lock.lock()->getSize() == pageSize;
  if (!onPageLock || m_mappings->load(std::memory_order_acquire) != m_generation ||
      (m_sizes && m_sizes->load(std::memory_order_acquire) != m_sizeGeneration)) {
    return false;
  }
  Page* set = setOf(page, pageSize);
  if (set[1].lock && 4 * m_taken > m_pages.size() && m_pages.size() < m_maxPages) grow(pageSize);
  const std::byte* data = lock.data() - (address - page);
  insertFirst(Page{page, data, lock.lock()}, pageSize);
  keepDense(page, data, pageSize);
  return true;
}

bool StringRecordPages::copyAcross(Memspace& memspace, std::uint64_t address, std::uint64_t size, std::byte* out) {
  const std::uint64_t pageSize = memspace.getPageSize();
  const std::uint64_t page = address & ~(pageSize - 1);
  const std::uint64_t next = page + pageSize;
  if (address + size <= next || address + size > next + pageSize) return false;
  Prefix* prefix = memspace.getPrefixPtr().get();
  const std::byte* first = keptData(prefix, page, pageSize);
  if (!first) return false;
  // The first part is copied before the next page is looked up: keeping
  // that one may let this one go.
  const std::uint64_t head = next - address;
  std::memcpy(out, first + (address - page), head);
  const std::byte* second = keptData(prefix, next, pageSize);
  if (!second) {
    // The generations are those followed (keptData held for the first page).
    if (!mapAndKeep(*prefix, next, pageSize, next, address + size - next)) return false;
    second = setOf(next, pageSize)->data;
  }
  std::memcpy(out + head, second, size - head);
  return true;
}

std::optional<std::string_view> StringRecordPages::readKept(Memspace& memspace, std::uint64_t address) {
  std::span<const std::byte> content;
  if (readRecord(memspace, address, false, content)) {
    return std::string_view(reinterpret_cast<const char*>(content.data()), content.size());
  }
  // A short record running from a kept page into the next (one short str
  // in a few hundred) is copied out of the two pages rather than mapped
  // through a range lock of its own. Its allocation is checked as the
  // mapped read checks it: a length damaged to run past its page is
  // refused, as that read would refuse it, never read as other bytes.
  const std::uint64_t size = acrossSize(memspace, address);
  if (size > kMaxAcross) return std::nullopt;
  if (!copyAcross(memspace, address, size, m_across->copy.data())) return std::nullopt;
  try {
    return stringRecordContent(m_across->copy.data(), size);
  } catch (const InputException&) {
    // A damaged record: the checked read refuses it.
    return std::nullopt;
  }
}

std::uint64_t StringRecordPages::acrossSize(Memspace& memspace, std::uint64_t address) {
  if (!m_across) m_across = std::make_unique<Across>();
  const std::atomic<std::uint64_t>* sizes = memspace.getPrefix().getSizeGeneration();
  // A prefix without one keeps no page either: nothing to remember.
  if (!sizes) return memspace.getAllocator().getAllocSize(address);
  const std::uint64_t generation = sizes->load(std::memory_order_acquire);
  Across& known = *m_across;
  if (sizes != known.sizesOf || generation != known.generation || known.used >= kMaxAcrossSizes) {
    // Its slots stay when it only filled up: the walk that filled it goes on.
    if (sizes != known.sizesOf || generation != known.generation) {
      known.clear();
    } else {
      std::fill(known.sizes.begin(), known.sizes.end(), AcrossSize{});
      known.used = 0;
    }
    known.sizesOf = sizes;
    known.generation = generation;
  }
  if (const std::uint64_t size = known.find(address)) return size;
  // Asked before it is noted: an address the allocator refuses is not kept.
  const std::uint64_t size = memspace.getAllocator().getAllocSize(address);
  // Unnoted when no room can be had: asked again next time.
  if (size != 0) {
    try {
      known.add(address, size);
    } catch (const std::bad_alloc&) {
    }
  }
  return size;
}

std::uint64_t StringRecordPages::Across::find(std::uint64_t address) const noexcept {
  if (sizes.empty()) return 0;
  for (std::size_t at = slotOf(address);; at = (at + 1) & (sizes.size() - 1)) {
    if (sizes[at].address == address) return sizes[at].size;
    // At most half full: a free slot ends every probe.
    if (sizes[at].address == 0) return 0;
  }
}

void StringRecordPages::Across::add(std::uint64_t address, std::uint64_t size) {
  assert(address != 0 && size != 0 && find(address) == 0);
  if (2 * (used + 1) > sizes.size()) {
    std::vector<AcrossSize> old(std::max(kFirstAcrossSizes, 2 * sizes.size()));
    old.swap(sizes);
    for (const AcrossSize& entry : old) {
      if (entry.address == 0) continue;
      std::size_t at = slotOf(entry.address);
      while (sizes[at].address != 0) at = (at + 1) & (sizes.size() - 1);
      sizes[at] = entry;
    }
  }
  std::size_t at = slotOf(address);
  while (sizes[at].address != 0) at = (at + 1) & (sizes.size() - 1);
  sizes[at] = AcrossSize{address, size};
  ++used;
}

std::optional<std::span<const std::byte>> StringRecordPages::readRecordKept(Memspace& memspace,
                                                                            std::uint64_t address, bool isBytes,
                                                                            std::span<const std::byte>& content) {
  std::uint64_t room = 0;
  const std::byte* at = keptAt(memspace, address, room);
  if (!at) return std::nullopt;
  return recordAt(at, room, isBytes, content);
}

std::size_t StringRecordPages::packedLengthSize(const std::byte* at, std::uint64_t room) noexcept {
  std::size_t lengthSize = 0;
  while (lengthSize < room && lengthSize < PackedLength::kMaxSize &&
         (std::to_integer<std::uint8_t>(at[lengthSize]) & PackedLength::kContinue)) {
    ++lengthSize;
  }
  if (lengthSize >= room || lengthSize == PackedLength::kMaxSize) return 0;
  return lengthSize + 1;
}

std::optional<std::span<const std::byte>> StringRecordPages::packedRecordAt(const std::byte* at, std::uint64_t room,
                                                                            std::span<const std::byte>& content) {
  const std::size_t lengthSize = packedLengthSize(at, room);
  if (lengthSize == 0) return std::nullopt;
  const std::uint64_t length = PackedLength::value(at);
  if (length > room - lengthSize) return std::nullopt;
  content = {at + lengthSize, static_cast<std::size_t>(length)};
  return std::span<const std::byte>(at, lengthSize + static_cast<std::size_t>(length));
}

void StringRecordPages::insertFirst(Page&& page, std::uint64_t pageSize) noexcept {
  Page* set = setOf(page.address, pageSize);
  if (!set[1].lock) {
    ++m_taken;
  } else if (set[0].lock) {
    // The second page goes: its direct slot too.
    const std::uint64_t index = (set[1].address >> std::countr_zero(pageSize)) - m_denseFirst;
    if (index < m_dense.size()) m_dense[index] = nullptr;
  }
  if (!set[0].lock) {
    // set[1] is empty too: a set fills from its first slot.
    set[0] = std::move(page);
    return;
  }
  set[1] = std::move(set[0]);
  set[0] = std::move(page);
}

void StringRecordPages::grow(std::uint64_t pageSize) {
  std::vector<Page> old = std::exchange(m_pages, std::vector<Page>(2 * m_pages.size()));
  --m_shift;
  m_taken = 0;
  // Second slots first, so that each set keeps the page met last first (a
  // set's pages go to one set of the doubled table, which holds them both).
  for (std::size_t way = 2; way-- > 0;) {
    for (std::size_t at = way; at < old.size(); at += 2) {
      if (old[at].lock) insertFirst(std::move(old[at]), pageSize);
    }
  }
}

void StringRecordPages::keepDense(std::uint64_t page, const std::byte* data, std::uint64_t pageSize) {
  const unsigned shift = static_cast<unsigned>(std::countr_zero(pageSize));
  const std::uint64_t number = page >> shift;
  const std::uint64_t index = number - m_denseFirst;
  if (index < m_dense.size()) {
    m_dense[index] = data;
    return;
  }
  // Widened upward from its first slot, or downward from its end, to a
  // power of two of slots; a first page starts a stretch of kMinDense.
  std::uint64_t first = number;
  std::uint64_t size = std::min<std::uint64_t>(kMinDense, std::bit_floor(std::max<std::size_t>(m_maxDense, 1)));
  if (!m_dense.empty()) {
    const std::uint64_t end = m_denseFirst + m_dense.size();
    if (number >= end) {
      first = m_denseFirst;
      size = std::bit_ceil(number + 1 - first);
    } else {
      size = std::bit_ceil(end - number);
      first = end >= size ? end - size : 0;
    }
  }
  if (size > std::min<std::uint64_t>(m_maxDense, std::max<std::uint64_t>(kMinDense, kDensePerPage * m_taken))) {
    return;
  }
  std::vector<const std::byte*> dense(size, nullptr);
  for (const Page& kept : m_pages) {
    if (!kept.lock) continue;
    const std::uint64_t at = (kept.address >> shift) - first;
    if (at < size) dense[at] = kept.data;
  }
  m_dense = std::move(dense);
  m_denseFirst = first;
  assert(m_dense[number - first] == data);
}

bool StringRecordPages::directSlotsMatch() const noexcept {
  std::size_t inStretch = 0;
  for (const Page& kept : m_pages) {
    if (!kept.lock) continue;
    // Page sizes are powers of two: any kept page's size gives the shift.
    const std::uint64_t pageSize = kept.lock->getSize();
    const std::uint64_t index = (kept.address >> std::countr_zero(pageSize)) - m_denseFirst;
    if (index >= m_dense.size()) continue;
    if (m_dense[index] != kept.data) return false;
    ++inStretch;
  }
  std::size_t direct = 0;
  for (const std::byte* data : m_dense) direct += data ? 1 : 0;
  return direct == inStretch;
}

std::size_t StringRecordPages::keptPages() const noexcept {
  std::size_t kept = 0;
  for (const Page& page : m_pages) kept += page.lock ? 1 : 0;
  return kept;
}

void StringRecordPages::clear() noexcept {
  // The sizes go with the pages (a map's clear keeps its buckets).
  if (m_across) {
    m_across->clear();
    m_across->sizesOf = nullptr;
  }
  m_pages.clear();
  m_pages.shrink_to_fit();
  m_dense.clear();
  m_dense.shrink_to_fit();
  m_denseFirst = 0;
  m_taken = 0;
  m_prefix = nullptr;
  m_mappings = nullptr;
  m_sizes = nullptr;
}

static_assert(PackedLength::kContinue == 0x80, "StringRecordPages::read reads one-byte lengths inline");

std::span<const std::byte> readBytesRecord(Memspace& memspace, std::uint64_t address, MemLock& lock,
                                           std::optional<std::uint64_t> allocSize) {
  std::uint64_t size = 0;
  const std::byte* at = mapRecord(memspace, address, lock, size, allocSize);
  return bytesRecordContent(at, size);
}

std::span<const std::byte> bytesRecordContent(const std::byte* at, std::uint64_t size) {
  if (size < 4) THROWF(InputException) << "Failed to convert to bytes";
  const std::uint32_t length = loadLE<std::uint32_t>(at);
  if (length > size - 4) THROWF(InputException) << "Failed to convert to bytes";
  return {at + 4, length};
}

LongWeakRef readLongWeakRef(Memspace& memspace, std::uint64_t address) {
  MemLock lock;
  std::uint64_t size = 0;
  const std::byte* at = mapRecord(memspace, address, lock, size);
  if (size < 16) THROWF(InputException) << "Invalid long weak reference";
  return {loadLE<std::uint64_t>(at), loadLE<std::uint64_t>(at + 8)};
}

void freeMemberRecord(Memspace& memspace, std::uint64_t address) { memspace.free(address); }

void MemberRecordPages::install(Fixture& fixture) {
  MemberRecordPages& installed = fixture.addResource(std::make_shared<MemberRecordPages>());
  // A close drops the page cache after its commit handlers ran: no page is
  // held past it.
  fixture.addCommitHandler([&installed](bool commit) {
    if (!commit) installed.pages.clear();
  });
}

namespace {

// What `of` answered last (see MemberRecordPages): the fixture, and its
// table. The fixture is cleared before the table is set and set after it,
// so a fixture read here never comes with another fixture's table.
std::atomic<const Fixture*> g_lastFixture{nullptr};
std::atomic<MemberRecordPages*> g_lastPages{nullptr};

}  // namespace

MemberRecordPages::~MemberRecordPages() {
  MemberRecordPages* self = this;
  if (g_lastPages.load() != self) return;
  g_lastFixture.store(nullptr);
  g_lastPages.compare_exchange_strong(self, nullptr);
}

StringRecordPages* MemberRecordPages::of(Fixture& fixture) {
  if (g_lastFixture.load(std::memory_order_acquire) == &fixture) {
    if (MemberRecordPages* last = g_lastPages.load(std::memory_order_acquire)) return &last->pages;
  }
  MemberRecordPages* installed = fixture.getResourceManager().trySelect<MemberRecordPages>();
  if (!installed) return nullptr;
  g_lastFixture.store(nullptr);
  g_lastPages.store(installed);
  g_lastFixture.store(&fixture);
  return &installed->pages;
}

}  // namespace kvl::object_model
