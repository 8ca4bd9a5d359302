/*
 * Hands out addresses from a fixed grid of regions without touching any memory behind them. Each
 * region has its own map of free extents; an allocation moves bytes from there into the map of
 * live allocations, and free moves them back and joins them with their neighbours. The lookups by
 * address work on the live map alone. The mutex guards the extents, the live and freed addresses
 * and the next instance id, while the counters are atomics.
 */
#include "support/TestAllocator.hpp"

#include "core/memory/address/Alignment.hpp"
#include "core/utils/Exception.hpp"

namespace kvl::test {

TestAllocator::TestAllocator(TestAllocatorOptions options) : m_options(options) {
  const std::size_t regions = std::size_t{options.realm_count} * options.slot_count;
  // Regions run realm by realm, so realm * slot_count + slot is the index of a region; with four
  // slots, realm 1 and slot 2 give index 6. Each starts as one extent covering all of it.
  m_free.resize(regions);
  for (std::size_t i = 0; i < regions; ++i) {
    const std::uint64_t begin = options.first_address + i * options.region_size;
    m_free[i].emplace(begin, begin + options.region_size);
  }
}

TestAllocator::~TestAllocator() = default;

// First-fit search in address order over the extents of one region. The caller holds m_mutex. A
// slot or realm outside the layout throws before the call is counted, while a request that finds
// no room is counted and gives no value.
std::optional<std::uint64_t> TestAllocator::place(std::uint64_t size, std::uint32_t slot, bool aligned,
                                                  std::uint8_t realm, std::uint8_t locality,
                                                  std::uint16_t instance_id) {
  if (slot >= m_options.slot_count) THROWF(InternalException) << "Invalid / unsupported slot number";
  if (realm >= m_options.realm_count) THROWF(InternalException) << "TestAllocator: invalid realm " << unsigned{realm};
  ++m_alloc_count;
  // A size of 0 still takes one alignment unit, so that two empty allocations never share an
  // address. With alignment 16, a size of 20 takes 32 bytes; the size recorded stays 20.
  const std::uint64_t span = alignUp(size == 0 ? 1 : size, m_options.alignment, 1);
  const std::uint64_t alignment = aligned ? m_options.page_size : m_options.alignment;
  auto& extents = m_free[std::size_t{realm} * m_options.slot_count + slot];
  for (auto it = extents.begin(); it != extents.end(); ++it) {
    // The bounds are copied, because the extent is erased below while they are still needed.
    const auto [begin, end] = *it;
    const std::uint64_t start = alignUp(begin, alignment, 1);
    if (start >= end || end - start < span) continue;
    extents.erase(it);
    // What lies before and after the span stays free. A page-aligned request in an extent starting
    // at 4112 begins at 8192 with 4096-byte pages, and 4112 to 8192 goes back as an extent of its
    // own.
    if (begin < start) extents.emplace(begin, start);
    if (start + span < end) extents.emplace(start + span, end);
    m_live.emplace(start, Placed{Info{size, realm, slot, locality, aligned, instance_id}, span});
    // The address is live again, so its next free is a proper one and not a double free.
    m_freed.erase(start);
    return start;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> TestAllocator::tryAlloc(std::uint64_t size, std::uint32_t slot, bool aligned,
                                                     std::uint8_t realm, std::uint8_t locality) {
  std::lock_guard guard(m_mutex);
  return place(size, slot, aligned, realm, locality, 0);
}

std::optional<UniqueAddress> TestAllocator::tryAllocUnique(std::uint64_t size, std::uint32_t slot, bool aligned,
                                                           std::uint8_t realm, std::uint8_t locality) {
  std::lock_guard guard(m_mutex);
  const std::uint16_t id = m_next_instance_id;
  auto address = place(size, slot, aligned, realm, locality, id);
  if (!address) return std::nullopt;
  // The id moves on only after a successful placement. It wraps from the mask value to 1, because
  // 0 marks plain allocations.
  m_next_instance_id = static_cast<std::uint16_t>(id == UniqueAddress::kInstanceIdMask ? 1 : id + 1);
  return UniqueAddress(Address(*address), id);
}

void TestAllocator::free(std::uint64_t address) {
  std::lock_guard guard(m_mutex);
  ++m_free_count;
  auto it = m_live.find(address);
  if (it == m_live.end()) {
    if (m_freed.count(address)) THROWF(InternalException) << "TestAllocator: double free of address " << address;
    THROWF(InternalException) << "TestAllocator: free of an address never allocated: " << address;
  }
  // Copied before the erase, which ends the life of the entry.
  const Placed placed = it->second;
  m_live.erase(it);
  m_freed.insert(address);
  // Give the span back, merged with the free neighbours.
  auto& extents = m_free[std::size_t{placed.info.realm} * m_options.slot_count + placed.info.slot];
  std::uint64_t begin = address;
  std::uint64_t end = address + placed.span;
  // The span was not in the extents, so this finds the first free extent after it. Freeing 64 to
  // 96 between the extents 32 to 64 and 96 to 128 leaves the single extent 32 to 128. Extents of
  // neighbouring regions stay apart, since each region has its own map.
  auto next = extents.lower_bound(begin);
  if (next != extents.end() && next->first == end) {
    end = next->second;
    next = extents.erase(next);
  }
  if (next != extents.begin()) {
    auto previous = std::prev(next);
    if (previous->second == begin) {
      begin = previous->first;
      extents.erase(previous);
    }
  }
  extents.emplace(begin, end);
}

// Works from the layout alone, so it answers for free addresses too and needs no lock. With four
// slots, region index 6 belongs to realm 6 / 4 = 1.
std::optional<std::uint8_t> TestAllocator::realmOf(std::uint64_t address) const {
  if (address < m_options.first_address || address >= m_options.end()) return std::nullopt;
  const std::uint64_t region = (address - m_options.first_address) / m_options.region_size;
  return static_cast<std::uint8_t>(region / m_options.slot_count);
}

// An address outside the layout passes; the lookup that follows in the caller decides what happens
// to it.
void TestAllocator::checkRealm(std::uint64_t address, std::uint8_t realm) const {
  auto actual = realmOf(address);
  if (actual && *actual != realm) THROWF(BadAddressException) << "Invalid address accessed";
}

std::uint64_t TestAllocator::getAllocSize(std::uint64_t address, std::uint8_t realm) {
  checkRealm(address, realm);
  return getAllocSize(address);
}

std::uint64_t TestAllocator::getAllocSize(std::uint64_t address) {
  std::lock_guard guard(m_mutex);
  ++m_size_count;
  auto it = m_live.find(address);
  if (it == m_live.end()) THROWF(BadAddressException) << "TestAllocator: no allocation at " << address;
  return it->second.info.size;
}

bool TestAllocator::isAllocated(std::uint64_t address, std::uint8_t realm, std::uint64_t* size) {
  checkRealm(address, realm);
  return isAllocated(address, size);
}

bool TestAllocator::isAllocated(std::uint64_t address, std::uint64_t* size) {
  std::lock_guard guard(m_mutex);
  auto it = m_live.find(address);
  if (it == m_live.end()) return false;
  if (size) *size = it->second.info.size;
  return true;
}

// Finds the last allocation starting at or before the address and checks that the address lies
// within its size. The caller holds m_mutex. The padding up to the span does not count: for a size
// of 20, offset 19 is found and offset 20 is not. An empty allocation holds just its own first
// address.
std::optional<Allocator::Allocation> TestAllocator::findLocked(std::uint64_t address) const {
  auto it = m_live.upper_bound(address);
  if (it == m_live.begin()) return std::nullopt;
  --it;
  const std::uint64_t size = it->second.info.size;
  if (address - it->first >= (size == 0 ? 1 : size)) return std::nullopt;
  return Allocation{it->first, size};
}

Allocator::Allocation TestAllocator::findAllocation(std::uint64_t address, std::uint8_t realm) {
  checkRealm(address, realm);
  return findAllocation(address);
}

Allocator::Allocation TestAllocator::findAllocation(std::uint64_t address) {
  std::lock_guard guard(m_mutex);
  auto found = findLocked(address);
  if (!found) THROWF(BadAddressException) << "TestAllocator: no allocation contains address " << address;
  return found.value_or(Allocation{});
}

void TestAllocator::commit() { ++m_commit_count; }

void TestAllocator::detach() { ++m_detach_count; }

void TestAllocator::flush() {}

bool TestAllocator::inRange(std::uint64_t address) { return realmOf(address).has_value(); }

// Adding no realm offset gives the region in realm 0; the end returned is one past its last
// address.
Allocator::Range TestAllocator::getRange(std::uint32_t slot) {
  if (slot >= m_options.slot_count) THROWF(InternalException) << "Invalid / unsupported slot number";
  const std::uint64_t begin = m_options.first_address + slot * m_options.region_size;
  return {begin, begin + m_options.region_size};
}

void TestAllocator::close() { ++m_close_count; }

std::optional<TestAllocator::Info> TestAllocator::getInfo(std::uint64_t address) const {
  std::lock_guard guard(m_mutex);
  auto it = m_live.find(address);
  if (it == m_live.end()) return std::nullopt;
  return it->second.info;
}

std::optional<Allocator::Allocation> TestAllocator::tryFindAllocation(std::uint64_t address) const {
  std::lock_guard guard(m_mutex);
  return findLocked(address);
}

std::size_t TestAllocator::getLiveCount() const {
  std::lock_guard guard(m_mutex);
  return m_live.size();
}

}  // namespace kvl::test
