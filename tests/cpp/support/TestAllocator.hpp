// TestAllocator: an Allocator for the engine's tests, with realms, slots and
// unique addresses like the real ones, exact bookkeeping and counters.
//
// Layout: realm r, slot s own the region
//     [first_address + (r * slot_count + s) * region_size, ... + region_size)
// so address 0 is never handed out and every address tells its realm.
// Allocations are placed first-fit at `alignment` (page-aligned when asked),
// so freed addresses come back soon: a stale handle then meets another
// record. The size recorded (getAllocSize, isAllocated, findAllocation) is
// the size asked for.
//
//   - tryAlloc gives no value when the region has no room (alloc then throws
//     "Allocator: out of memory"); a slot or realm beyond the layout throws;
//   - tryAllocUnique: address << 14 | instance id, ids cycling 1..16383;
//   - the realm-taking forms throw BadAddressException "Invalid address
//     accessed" for an address of another realm (as the meta allocator does);
//   - free of an address that is not a live allocation throws
//     InternalException: "TestAllocator: double free of address N" when it
//     was freed before, "TestAllocator: free of an address never allocated:
//     N" otherwise;
//   - getRange(slot) is the slot's region in realm 0.
// Counters: getAllocCount, getSizeCount (getAllocSize calls, both forms),
// getFreeCount (free calls, bad ones included), getCommitCount,
// getDetachCount, getCloseCount. getInfo(address) tells how a live
// allocation was made (realm, slot, locality, aligned, instance id);
// tryFindAllocation is findAllocation that gives none instead of throwing.
//
// Thread safety: every operation takes the allocator's mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/memory/alloc/Allocator.hpp"

namespace kvl::test {

struct TestAllocatorOptions {
  std::uint64_t page_size = 4096;
  std::uint64_t first_address = 4096;
  std::uint64_t region_size = std::uint64_t{64} << 20;
  std::uint32_t slot_count = 4;
  std::uint8_t realm_count = 2;
  std::uint64_t alignment = 16;

  // One past the last address any region may hold.
  std::uint64_t end() const { return first_address + region_size * slot_count * realm_count; }
};

class TestAllocator : public Allocator {
public:
  struct Info {
    std::uint64_t size;
    std::uint8_t realm;
    std::uint32_t slot;
    std::uint8_t locality;
    bool aligned;
    std::uint16_t instance_id;  // 0 for plain allocations
  };

  explicit TestAllocator(TestAllocatorOptions options = {});
  ~TestAllocator();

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
  Range getRange(std::uint32_t slot) override;
  void close() override;

  std::optional<Info> getInfo(std::uint64_t address) const;
  // The live allocation holding the address (findAllocation without the
  // throw); none when no allocation holds it.
  std::optional<Allocation> tryFindAllocation(std::uint64_t address) const;
  std::size_t getLiveCount() const;
  std::uint64_t getAllocCount() const noexcept { return m_alloc_count.load(); }
  std::uint64_t getSizeCount() const noexcept { return m_size_count.load(); }
  std::uint64_t getFreeCount() const noexcept { return m_free_count.load(); }
  std::uint64_t getCommitCount() const noexcept { return m_commit_count.load(); }
  std::uint64_t getDetachCount() const noexcept { return m_detach_count.load(); }
  std::uint64_t getCloseCount() const noexcept { return m_close_count.load(); }

private:
  struct Placed {
    Info info;
    std::uint64_t span;  // bytes taken from the region
  };

  std::optional<std::uint64_t> place(std::uint64_t size, std::uint32_t slot, bool aligned, std::uint8_t realm,
                                     std::uint8_t locality, std::uint16_t instance_id);
  // The realm of the region holding the address; none outside every region.
  std::optional<std::uint8_t> realmOf(std::uint64_t address) const;
  void checkRealm(std::uint64_t address, std::uint8_t realm) const;
  std::optional<Allocation> findLocked(std::uint64_t address) const;

  const TestAllocatorOptions m_options;
  mutable std::mutex m_mutex;
  // Free extents per region: first address -> end.
  std::vector<std::map<std::uint64_t, std::uint64_t>> m_free;
  std::map<std::uint64_t, Placed> m_live;
  std::set<std::uint64_t> m_freed;
  std::uint16_t m_next_instance_id = 1;
  std::atomic<std::uint64_t> m_alloc_count{0};
  std::atomic<std::uint64_t> m_size_count{0};
  std::atomic<std::uint64_t> m_free_count{0};
  std::atomic<std::uint64_t> m_commit_count{0};
  std::atomic<std::uint64_t> m_detach_count{0};
  std::atomic<std::uint64_t> m_close_count{0};
};

}  // namespace kvl::test
