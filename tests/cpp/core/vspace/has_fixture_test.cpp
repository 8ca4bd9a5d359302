/*
 * Checks how objects living in a fixture's memory are tied to that fixture. Each bound object
 * holds one weak unit on the fixture's control block, which lets it find the fixture without
 * keeping it alive. The tests follow that unit through creating, opening by address, copying,
 * moving, failed opening and invalidation, by reading the weak count after each step. Once the
 * binding or the fixture is gone, getFixture() throws.
 */
#include "core/vspace/has_fixture.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/vspace/v_object.hpp"
#include "support/TestMemspace.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

// Two 32-bit fields make 8 bytes, the size named in the message expected when an opening is
// refused.
struct o_counter {
  std::uint32_t m_count;
  std::uint32_t m_limit;
};

using Counter = has_fixture<v_object<o_counter>, test::TestFixture>;

// Weak units beyond the strong holders' one.
std::uint64_t boundObjects(const swine_ptr<test::TestFixture>& fixture) { return fixture.weak_count() - 1; }

TEST(HasFixture, BindsWeaklyAndReachesTheFixture) {
  auto fixture = test::makeTestFixture();
  Counter created(fixture, AccessFlags{}, o_counter{3, 10});
  EXPECT_EQ(1u, boundObjects(fixture));
  EXPECT_EQ(1u, fixture.use_count());
  EXPECT_EQ(fixture.get(), created.getFixture().get());
  EXPECT_EQ(static_cast<Memspace*>(fixture.get()), created.getMemspacePtr());

  Counter opened(fixture, created.getAddress());
  EXPECT_EQ(2u, boundObjects(fixture));
  EXPECT_EQ(3u, opened->m_count);
  EXPECT_FALSE(opened.isGCRegistered());

  {
    Counter copy(opened);
    EXPECT_EQ(3u, boundObjects(fixture));
    // A move hands over the weak unit instead of adding one, so the count stays at 3 and the
    // source no longer reaches the fixture.
    Counter moved(std::move(copy));
    EXPECT_EQ(3u, boundObjects(fixture));
    EXPECT_EQ("Object instance inaccessible\n", test::messageOf<InternalException>([&] { copy.getFixture(); }));
    Counter assigned;
    assigned = moved;
    EXPECT_EQ(4u, boundObjects(fixture));
  }
  EXPECT_EQ(2u, boundObjects(fixture));
}

TEST(HasFixture, FailedOpeningLeavesTheWeakCountUnchanged) {
  auto fixture = test::makeTestFixture();
  // The temporary ends with this statement and returns its weak unit, so the count is back at 0
  // before the failing attempt.
  const std::uint64_t address = Counter(fixture).getAddress();
  // Makes mapping throw, so that opening fails partway and must give back anything it took.
  fixture->prefix().setMapHook([](std::uint64_t, std::uint64_t, AccessFlags) { THROWF(IOException) << "bad page"; });
  EXPECT_THROW(Counter(fixture, address), IOException);
  EXPECT_EQ(0u, boundObjects(fixture));
}

TEST(HasFixture, OpeningChecksTheAllocationHoldsTheType) {
  // Without the test space's strict mapping, as over a real prefix.
  test::TestSpaceOptions options;
  options.strict_mapping = false;
  auto fixture = test::makeTestFixture(options);
  const std::uint64_t short_one = fixture->alloc(4);
  const std::uint64_t fitting = fixture->alloc(sizeof(o_counter));
  // The first address has only 4 bytes allocated; the second lies 32 past the start of an 8-byte
  // allocation.
  for (std::uint64_t address : {short_one, fitting + 4 * sizeof(o_counter)}) {
    SCOPED_TRACE(address);
    EXPECT_EQ("No record of 8 bytes at address " + std::to_string(address) + "\n",
              test::messageOf<InputException>([&] { Counter(fixture, address); }));
    EXPECT_EQ(0u, boundObjects(fixture));
  }
  Counter opened(fixture, fitting);
  EXPECT_EQ(1u, boundObjects(fixture));
}

TEST(HasFixture, ObjectOutlivingItsFixture) {
  auto fixture = test::makeTestFixture();
  // Held by pointer so that the test can destroy it after the fixture.
  auto object = std::make_unique<Counter>(fixture);
  weak_swine_ptr<test::TestFixture> watcher(fixture);
  fixture->close();
  fixture.reset();  // the fixture is destroyed; its block stays for the object
  EXPECT_TRUE(watcher.expired());
  // One unit belongs to the watcher and one to the object; the strong holders' unit went with the
  // last of them.
  EXPECT_EQ(2u, watcher.weak_count());
  EXPECT_EQ("Object instance inaccessible\n", test::messageOf<InternalException>([&] { object->getFixture(); }));
  object.reset();
  EXPECT_EQ(1u, watcher.weak_count());
}

TEST(HasFixture, InvalidateDropsTheBindingOnce) {
  auto fixture = test::makeTestFixture();
  Counter object(fixture);
  Counter other(fixture);
  EXPECT_EQ(2u, boundObjects(fixture));
  object.invalidate();
  EXPECT_TRUE(object.isInvalid());
  EXPECT_TRUE(object.isNull());
  EXPECT_EQ(1u, boundObjects(fixture));
  // A repeated call must not return a second unit, which would be the one that other still holds.
  object.invalidate();
  EXPECT_EQ(1u, boundObjects(fixture));
  EXPECT_FALSE(other.isInvalid());
  EXPECT_EQ("Object instance inaccessible\n", test::messageOf<InternalException>([&] { object.getFixture(); }));
}

}  // namespace
}  // namespace kvl
