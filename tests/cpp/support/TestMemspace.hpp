// TestMemspace: a Memspace over a TestPrefix and a TestAllocator, sized to
// fit each other; TestFixture: the same living in a swine_ptr block, for
// fixture-bound objects (has_fixture<T, test::TestFixture>).
//
//     kvl::test::TestMemspace space;
//     kvl::v_object<o_node> node(space);          // allocated, writable
//     space.commit();                             // throws on lost writes
//     space.prefix().readCommitted(node.getAddress(), sizeof(o_node));
//     space.allocator().getSizeCount();
//
// See TestPrefix.hpp and TestAllocator.hpp for what they check and count;
// By default (TestSpaceOptions::strict_mapping) a mapping that runs past the
// end of its allocation throws; tests that map raw address ranges turn it off.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "support/TestAllocator.hpp"
#include "support/TestPrefix.hpp"

namespace kvl::test {

struct TestSpaceOptions {
  TestPrefixOptions prefix;
  TestAllocatorOptions allocator;
  std::optional<std::uint64_t> uuid;
  // Every mapping must end within the allocation holding its first byte
  // (TestPrefix::setRecordBounds over the allocator).
  bool strict_mapping = true;
};

class TestMemspace : public Memspace {
public:
  // The allocator takes the prefix's page size; its regions must fit the
  // prefix's capacity.
  explicit TestMemspace(TestSpaceOptions options = {});
  TestMemspace(const TestMemspace&) = default;
  ~TestMemspace() override;

  TestPrefix& prefix() const noexcept { return *m_test_prefix; }
  TestAllocator& allocator() const noexcept { return *m_test_allocator; }
  const std::shared_ptr<TestPrefix>& prefixPtr() const noexcept { return m_test_prefix; }
  const std::shared_ptr<TestAllocator>& allocatorPtr() const noexcept { return m_test_allocator; }

private:
  TestMemspace(std::shared_ptr<TestPrefix> prefix, std::shared_ptr<TestAllocator> allocator,
               std::optional<std::uint64_t> uuid);

  std::shared_ptr<TestPrefix> m_test_prefix;
  std::shared_ptr<TestAllocator> m_test_allocator;
};

class TestFixture : public TestMemspace {
public:
  using TestMemspace::TestMemspace;
};

inline swine_ptr<TestFixture> makeTestFixture(TestSpaceOptions options = {}) {
  return make_swine<TestFixture>(std::move(options));
}

}  // namespace kvl::test
