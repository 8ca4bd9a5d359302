/*
 * Builds a prefix and an allocator that agree on page size and address range, and hands both to
 * the Memspace base. In strict mode it also links them, so that the prefix asks the allocator for
 * the bounds of a record on each non-empty mapping.
 */
#include "support/TestMemspace.hpp"

#include "core/utils/Exception.hpp"

namespace kvl::test {

namespace {

std::shared_ptr<TestAllocator> makeAllocator(const TestSpaceOptions& options) {
  TestAllocatorOptions allocator = options.allocator;
  allocator.page_size = options.prefix.page_size;
  // Otherwise the allocator could hand out addresses that the prefix refuses to map.
  if (allocator.end() > options.prefix.capacity) {
    THROWF(InternalException) << "TestMemspace: allocator regions end at " << allocator.end()
                              << ", past the prefix capacity " << options.prefix.capacity;
  }
  return std::make_shared<TestAllocator>(allocator);
}

}  // namespace

TestMemspace::TestMemspace(TestSpaceOptions options)
    : TestMemspace(std::make_shared<TestPrefix>(options.prefix), makeAllocator(options), options.uuid) {
  if (!options.strict_mapping) return;
  // The prefix may outlive the allocator (copies of its shared pointer).
  m_test_prefix->setRecordBounds([allocator = std::weak_ptr<TestAllocator>(m_test_allocator)](std::uint64_t address) {
    const auto owner = allocator.lock();
    // Without an allocator no bounds are known, and mapRange then leaves out the check.
    return owner ? owner->tryFindAllocation(address) : std::nullopt;
  });
}

// The base is initialised before the members, so Memspace receives both pointers before they are
// moved from.
TestMemspace::TestMemspace(std::shared_ptr<TestPrefix> prefix, std::shared_ptr<TestAllocator> allocator,
                           std::optional<std::uint64_t> uuid)
    : Memspace(prefix, allocator, uuid), m_test_prefix(std::move(prefix)), m_test_allocator(std::move(allocator)) {}

TestMemspace::~TestMemspace() = default;

}  // namespace kvl::test
