// FailingAllocator: an allocator over a TestAllocator whose allocations
// fail from a chosen one on (tryAlloc gives none, so alloc throws
// "Allocator: out of memory"), for the tests of what a failed allocation
// leaves behind.
#pragma once

#include <cstdint>
#include <optional>

#include "support/TestAllocator.hpp"

namespace kvl::test {

// An allocator whose allocations fail from a chosen one on.
class FailingAllocator : public Allocator {
public:
  explicit FailingAllocator(TestAllocator& base) : m_base(base) {}
  void failAfter(std::optional<std::uint64_t> n) { m_left = n; }

  std::optional<std::uint64_t> tryAlloc(std::uint64_t size, std::uint32_t slot, bool aligned, std::uint8_t realm,
                                        std::uint8_t locality) override {
    if (m_left && (*m_left)-- == 0) {
      m_left = 0;
      return std::nullopt;
    }
    return m_base.tryAlloc(size, slot, aligned, realm, locality);
  }
  std::optional<UniqueAddress> tryAllocUnique(std::uint64_t size, std::uint32_t slot, bool aligned, std::uint8_t realm,
                                              std::uint8_t locality) override {
    return m_base.tryAllocUnique(size, slot, aligned, realm, locality);
  }
  void free(std::uint64_t address) override { m_base.free(address); }
  std::uint64_t getAllocSize(std::uint64_t address) override { return m_base.getAllocSize(address); }
  bool isAllocated(std::uint64_t address, std::uint64_t* size) override { return m_base.isAllocated(address, size); }
  Allocation findAllocation(std::uint64_t address) override { return m_base.findAllocation(address); }
  void commit() override { m_base.commit(); }
  void detach() override { m_base.detach(); }
  void flush() override { m_base.flush(); }
  bool inRange(std::uint64_t address) override { return m_base.inRange(address); }
  void close() override {}

private:
  TestAllocator& m_base;
  std::optional<std::uint64_t> m_left;
};

}  // namespace kvl::test
