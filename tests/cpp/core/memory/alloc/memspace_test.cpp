// Memspace over the in-memory test space: allocation alignment, commit
// results and lists, nested atomic sections, ownership and close.
#include "core/memory/alloc/Memspace.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/cache/PrefixImpl.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/ProcessTimer.hpp"
#include "core/vspace/v_object.hpp"
#include "support/PrefixBytes.hpp"
#include "support/TestAllocator.hpp"
#include "support/TestMemspace.hpp"
#include "support/VersionedStorage.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

// Checks a memory space that sits on a paged prefix and an allocator: it forwards allocations,
// keeps a list of modified handles and a list of addresses to flush, and hands both to a commit.
// Atomic sections nest by a depth counter, and cancelling one cuts both lists back to what they
// held when it began. The two-field record here is the payload whose handles enter the modified
// list on construction. Most tests use a fresh in-memory space, so allocator counts start at zero.
struct o_pair {
  std::uint64_t m_first;
  std::uint64_t m_second;
};

// The rows straddle the threshold for 4096-byte pages: 2048 is exactly half and stays unaligned,
// 2049 is the first size to be aligned. The limit is strict, so changing it to "at least half"
// would fail the second row.
TEST(Memspace, AlignsOnlyAllocationsLargerThanHalfAPage) {
  test::TestMemspace space;
  ASSERT_EQ(4096u, space.getPageSize());
  ASSERT_EQ(12u, space.getPageShift());
  const std::pair<std::uint64_t, bool> rows[] = {{16, false}, {2048, false}, {2049, true}, {4092, true},
                                                 {4096, true},  {4097, true},  {3 * 4096, true}};
  for (const auto& [size, aligned] : rows) {
    const std::uint64_t address = space.alloc(size);
    EXPECT_EQ(aligned, space.allocator().getInfo(address)->aligned) << size;
    if (aligned) {
      EXPECT_EQ(0u, address % 4096) << size;
    }
    // The owning variant must apply the same rule as the plain one, so each size is tried through
    // both.
    const UniqueAddress unique = space.allocUnique(size);
    EXPECT_EQ(aligned, space.allocator().getInfo(unique.getAddress().getValue())->aligned) << size;
  }
}

TEST(Memspace, ForwardsSlotRealmAndLocality) {
  test::TestMemspace space;
  const std::uint64_t address = space.alloc(94, 2, 1, 1);
  const auto info = space.allocator().getInfo(address);
  EXPECT_EQ(2u, info->slot);
  EXPECT_EQ(1u, info->realm);
  EXPECT_EQ(1u, info->locality);
  std::uint64_t size = 0;
  EXPECT_TRUE(space.isAllocated(address, 1, &size));
  EXPECT_EQ(94u, size);
  // An address inside the allocation resolves to its start and full size, here offset 50 of 94
  // bytes.
  EXPECT_EQ((Allocator::Allocation{address, 94}), space.findAllocation(address + 50, 1));
  space.free(address);
  EXPECT_FALSE(space.isAllocated(address, 1));
}

// The boolean result follows the state number: true goes with an increase of one, false with no
// change.
TEST(Memspace, CommitReportsWhetherTheStateChanged) {
  test::TestMemspace space;
  EXPECT_FALSE(space.commit());  // nothing written

  v_object<o_pair> record(space);
  record.modify()->m_first = 7;
  // Constructing the handle and then modifying it leaves one entry, not two.
  EXPECT_EQ(1u, space.getModified().size());
  const std::uint32_t before = space.getStateNum();
  EXPECT_TRUE(space.commit());
  EXPECT_EQ(before + 1, space.getStateNum());
  EXPECT_TRUE(space.getModified().empty());
  // Both commits reached the allocator, including the first one, which returned false.
  EXPECT_EQ(2u, space.allocator().getCommitCount());

  record.detach();
  EXPECT_FALSE(space.commit());
  // The value is still readable after the detach because it was committed before.
  EXPECT_EQ(7u, record->m_first);
}

// The hook makes the prefix commit throw. The error reaches the caller unchanged, yet both lists
// are empty afterwards, so a second commit would find no entries left over from the failed one.
TEST(Memspace, FailedCommitStillEmptiesItsLists) {
  test::TestMemspace space;
  v_object<o_pair> record(space);
  space.addToFlushList(1234);
  space.prefix().setCommitHook([] { THROWF(IOException) << "disk full"; });
  EXPECT_EQ("disk full\n", test::messageOf<IOException>([&] { space.commit(); }));
  EXPECT_TRUE(space.getModified().empty());
  EXPECT_TRUE(space.getFlushList().empty());
}

TEST(Memspace, CancelledInnerSectionReturnsOnlyItsOwnHandles) {
  test::TestMemspace space;
  v_object<o_pair> before(space);
  space.addToFlushList(1);

  space.beginAtomic();
  v_object<o_pair> outer(space);
  space.addToFlushList(2);

  space.beginAtomic();
  EXPECT_EQ(2, space.getAtomicDepth());
  v_object<o_pair> inner_a(space);
  v_object<o_pair> inner_b(space);
  space.addToFlushList(3);
  // Four handles are listed at this point. Cancelling takes off the two registered since the inner
  // begin, returns them in registration order, and drops flush address 3 while keeping 1 and 2.
  const std::vector<vtypeless*> cancelled = space.cancelAtomic();

  EXPECT_EQ((std::vector<vtypeless*>{&inner_a, &inner_b}), cancelled);
  EXPECT_EQ((std::vector<vtypeless*>{&before, &outer}), space.getModified());
  EXPECT_EQ((std::vector<std::uint64_t>{1, 2}), space.getFlushList());
  EXPECT_EQ(1, space.getAtomicDepth());

  space.endAtomic();  // the outer section's entries stay for the commit
  EXPECT_EQ(0, space.getAtomicDepth());
  EXPECT_EQ((std::vector<vtypeless*>{&before, &outer}), space.getModified());
  // begin commits the allocator, end and cancel detach it.
  EXPECT_EQ(2u, space.allocator().getCommitCount());
  // One detach comes from the inner cancel and one from the outer end.
  EXPECT_EQ(2u, space.allocator().getDetachCount());

  EXPECT_EQ("Memspace: no atomic section is open\n",
            test::messageOf<InternalException>([&] { space.endAtomic(); }));
  // An unmatched end throws before touching the depth, which stays at 0 instead of going negative.
  EXPECT_EQ(0, space.getAtomicDepth());
}

TEST(Memspace, UUID) {
  test::TestMemspace without;
  EXPECT_EQ("Memspace.UUID is not set\n", test::messageOf<InternalException>([&] { without.getUUID(); }));
  test::TestSpaceOptions options;
  options.uuid = 0x1234;
  test::TestMemspace with(options);
  EXPECT_EQ(0x1234u, with.getUUID());
}

TEST(Memspace, MapAllocationMapsTheWholeAllocationForReading) {
  test::TestMemspace space;
  v_object<o_pair> record(space);
  record.modify()->m_second = 99;
  MemLock lock;
  const std::byte* data = space.mapAllocation(record.getAddress(), lock);
  // The caller passes only an address; the length comes from the allocation itself, 16 bytes for
  // two 64-bit fields.
  EXPECT_EQ(sizeof(o_pair), lock.lock()->getSize());
  EXPECT_FALSE(lock.lock()->getAccessOptions()[AccessOptions::write]);
  EXPECT_EQ(99u, reinterpret_cast<const o_pair*>(data)->m_second);
}

TEST(Memspace, OwnershipAndClose) {
  auto prefix = std::make_shared<test::TestPrefix>();
  auto allocator = std::make_shared<test::TestAllocator>();
  // Weak pointers observe the lifetimes without adding to the use counts checked below.
  std::weak_ptr<test::TestAllocator> allocator_alive = allocator;
  std::weak_ptr<test::TestPrefix> prefix_alive = prefix;
  {
    // Over a borrowed allocator: the memspace keeps the prefix, not the allocator.
    Memspace borrowed(prefix, allocator.get());
    EXPECT_EQ(1, allocator.use_count());
    // One reference is the local variable and the other belongs to the memspace; the allocator,
    // passed as a raw pointer, stays at one.
    EXPECT_EQ(2, prefix.use_count());
  }

  // Moving both pointers in leaves the memspace as sole owner, so closing it must destroy both
  // objects and expire the weak pointers.
  Memspace space(std::move(prefix), std::move(allocator));
  space.addToFlushList(5);
  ProcessTimer root("root");
  space.close(&root);
  EXPECT_TRUE(space.isClosed());
  EXPECT_TRUE(allocator_alive.expired());
  EXPECT_TRUE(prefix_alive.expired());
  EXPECT_TRUE(space.getFlushList().empty());
  EXPECT_EQ(1u, root.getChildren().count("Memspace::close"));
  // A late access is an error, not a null dereference.
  for (auto late : std::vector<std::function<void()>>{[&] { space.getPrefix(); }, [&] { space.getAllocator(); },
                                                      [&] { space.alloc(16); }, [&] { space.commit(); },
                                                      [&] { space.beginAtomic(); }}) {
    EXPECT_EQ("Memspace: closed\n", test::messageOf<InternalException>(late));
  }
  // The refused begin above did not raise the depth.
  EXPECT_EQ(0, space.getAtomicDepth());
}

TEST(Memspace, CopySharesPrefixAndAllocator) {
  test::TestMemspace space;
  space.addToFlushList(8);
  Memspace copy(space);
  EXPECT_EQ(&space.getPrefix(), &copy.getPrefix());
  EXPECT_EQ(&space.getAllocator(), &copy.getAllocator());
  EXPECT_EQ(space.getFlushList(), copy.getFlushList());
  // The flush list is copied by value: the copy now holds 8 and 9, the source still only 8.
  copy.addToFlushList(9);
  EXPECT_EQ(1u, space.getFlushList().size());

  // A default-constructed memspace counts as closed until init gives it a prefix and an allocator.
  Memspace empty;
  EXPECT_TRUE(empty.isClosed());
  empty.init(space.getPrefixPtr(), space.allocatorPtr());
  EXPECT_FALSE(empty.isClosed());
  EXPECT_EQ(4096u, empty.getPageSize());
}

TEST(Memspace, ACommitInsideASectionIsRefusedAndTheSectionStaysUsable) {
  test::TestMemspace space;
  v_object<o_pair> before(space);
  space.beginAtomic();
  v_object<o_pair> inside(space);
  EXPECT_EQ("Memspace: cannot commit inside an atomic section\n",
            test::messageOf<InternalException>([&] { space.commit(); }));
  EXPECT_EQ(1, space.getAtomicDepth());
  // The refused commit left the section open with its handle still listed, so cancelling returns
  // exactly that handle and a commit outside then succeeds.
  EXPECT_EQ((std::vector<vtypeless*>{&inside}), space.cancelAtomic());
  EXPECT_EQ(0, space.getAtomicDepth());
  EXPECT_EQ((std::vector<vtypeless*>{&before}), space.getModified());
  space.commit();
  EXPECT_TRUE(space.getModified().empty());
}

TEST(Memspace, ASectionThePrefixRefusesLeavesNoMark) {
  // A read-only snapshot view refuses atomic sections.
  auto storage = std::make_shared<test::VersionedStorage>(4096);
  // Declared ahead of the recycler and the prefix, which both take its address, so that it is
  // destroyed after them.
  std::atomic<std::uint64_t> meter{0};
  CacheRecycler recycler(1 << 20, &meter);
  auto prefix = std::make_shared<PrefixImpl>("pfx", &meter, &recycler, storage);
  test::put(*prefix, 0, test::pattern(16, 1));
  prefix->commit(nullptr);
  Memspace space(prefix->getSnapshot(std::nullopt), std::make_shared<test::TestAllocator>());
  EXPECT_THROW(space.beginAtomic(), InternalException);
  // Since the begin threw, no section was recorded, and both end and cancel report that none is
  // open.
  EXPECT_EQ(0, space.getAtomicDepth());
  EXPECT_EQ("Memspace: no atomic section is open\n", test::messageOf<InternalException>([&] { space.endAtomic(); }));
  EXPECT_EQ("Memspace: no atomic section is open\n",
            test::messageOf<InternalException>([&] { space.cancelAtomic(); }));
}

// The list holds raw pointers to handles, so a handle that moves must replace its old address and
// one that is destroyed must remove it; otherwise the list would dangle.
TEST(Memspace, TheModifiedListNamesOnlyLiveHandles) {
  test::TestMemspace space;
  v_object<o_pair> kept(space);
  space.beginAtomic();
  std::vector<v_object<o_pair>> handles;
  for (int i = 0; i < 5; ++i) {
    handles.emplace_back(space);  // moved as the vector grows
  }
  {
    v_object<o_pair> gone(space);
  }
  // Built only after the vector has stopped growing, because each reallocation changes the
  // addresses of its elements.
  std::vector<vtypeless*> live{&kept};
  for (auto& handle : handles) live.push_back(&handle);
  EXPECT_EQ(live, space.getModified());
  // The new handle takes over the list position of the old one, and destroying the emptied source
  // then removes nothing.
  v_object<o_pair> moved_to(std::move(handles.back()));
  handles.pop_back();
  live.pop_back();
  live.push_back(&moved_to);
  EXPECT_EQ(live, space.getModified());
  const std::vector<vtypeless*> cancelled = space.cancelAtomic();
  // Of six live handles, the first predates the section, so the cancel returns the other five.
  EXPECT_EQ(std::vector<vtypeless*>(live.begin() + 1, live.end()), cancelled);
  handles.clear();
  EXPECT_EQ((std::vector<vtypeless*>{&kept}), space.getModified());
}

}  // namespace
}  // namespace kvl
