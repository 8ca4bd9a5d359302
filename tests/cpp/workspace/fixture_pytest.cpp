// The fixture over an in-memory prefix: its root record, refusal of damaged
// ones, handlers, modification marks and locked-section logs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/memory/address/MetaAddressLayout.hpp"
#include "core/memory/alloc/SlotAllocator.hpp"
#include "core/pools/RC_LimitedStringPool.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "core/vspace/v_object.hpp"
#include "support/throws.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/WorkspaceStandIns.hpp"

namespace kvl {
namespace {

using test::MemoryFixtures;
using test::messageOf;

// Reads eight little-endian bytes without a bounds check, so offset + 8 must not exceed the
// buffer. The last field read below starts at 146 and ends at 154, exactly the length that is
// loaded.
std::uint64_t u64At(const std::vector<std::byte>& bytes, std::size_t offset) {
  return loadLE<std::uint64_t>(bytes.data() + offset);
}

TEST(Fixture, TheRootRecordIsTheFirstAllocationWithItsFieldsInPlace) {
  MemoryFixtures fixtures;
  auto fixture = fixtures.open();
  MetaAllocator& meta = fixture->getMetaAllocator();
  // The layout is computed from the same header, page and slab sizes as the prefix, so the
  // expected addresses do not come from the fixture under test.
  const MetaAddressLayout layout(MetaAllocator::kHeaderSize, test::kFixturePage, test::kFixtureSlab);
  const std::uint64_t root = meta.getFirstAddress();
  ASSERT_EQ(root, layout.slabAddress(0));
  std::uint64_t size = 0;
  ASSERT_TRUE(meta.isAllocated(root, 0, &size));
  // The allocation may be larger than the record, so only a lower bound is checked.
  EXPECT_GE(size, 154u);

  const std::vector<std::byte> bytes = fixtures.prefix().readCommitted(root, 154);
  // The first field takes two bytes, which puts the eight-byte fields after it at 2, 10, 18 and so
  // on, not at multiples of eight. They are therefore loaded from bytes, not through a cast
  // pointer.
  EXPECT_EQ(loadLE<std::uint16_t>(bytes.data()), 0);
  EXPECT_EQ(u64At(bytes, 2), fixture->getUUID());
  EXPECT_NE(fixture->getUUID(), 0u);
  EXPECT_EQ(u64At(bytes, 10), fixture->getObjectCatalogue().getAddress());
  EXPECT_EQ(fixture->getObjectCatalogue().size(), 0u);
  // The two reserved slabs are the next two slabs of realm 0 (ids 2 and 4).
  EXPECT_EQ(u64At(bytes, 18), layout.slabAddress(2));
  EXPECT_EQ(u64At(bytes, 26), test::kFixtureSlab);
  EXPECT_EQ(u64At(bytes, 34), layout.slabAddress(4));
  EXPECT_EQ(u64At(bytes, 42), test::kFixtureSlab);
  // The 96 bytes between the second slab's size and the string pool's address must be zero.
  for (std::size_t i = 50; i < 146; ++i) EXPECT_EQ(bytes[i], std::byte{0}) << "byte " << i;
  EXPECT_EQ(u64At(bytes, 146), fixture->getStringPool().getAddress());
  // The string pool's root lies in the first reserved slab: at or after its start and before its
  // end.
  EXPECT_GE(u64At(bytes, 146), layout.slabAddress(2));
  EXPECT_LT(u64At(bytes, 146), layout.slabAddress(2) + test::kFixtureSlab);

  // Slot 2 is the second reserved slab; slot 0 and unknown slots are refused.
  EXPECT_EQ(fixture->getSlotAddress(16, 2), layout.slabAddress(4) + 16);
  // The offset is the inverse of the slot address: 40 bytes into the slab of slot 2 gives back 40.
  EXPECT_EQ(fixture->getSlotOffset(layout.slabAddress(4) + 40, 2), 40u);
  // The second argument of alloc names the slot, so the 64 bytes must come out of the second
  // reserved slab.
  const std::uint64_t in_slot = fixture->alloc(64, 2);
  EXPECT_GE(in_slot, layout.slabAddress(4));
  EXPECT_LT(in_slot, layout.slabAddress(4) + test::kFixtureSlab);
  EXPECT_EQ(messageOf<InternalException>([&] { fixture->getSlotAddress(0, 0); }), "slot 0 not found\n");
  EXPECT_EQ(messageOf<InternalException>([&] { fixture->getSlotAddress(0, 3); }), "slot 3 not found\n");
}

TEST(Fixture, TheUUIDIsRandomAndKeptAcrossReopeningAndTheStringPoolToo) {
  MemoryFixtures one;
  MemoryFixtures two;
  std::uint64_t uuid = 0;
  pools::RC_LimitedStringPool::PtrT key = 0;
  {
    auto fixture = one.open();
    uuid = fixture->getUUID();
    // The other fixture is a temporary that lives until the end of this statement. The two UUIDs
    // are drawn at random, so they differ except by a negligible chance.
    EXPECT_NE(uuid, two.open()->getUUID());
    key = fixture->getStringPool().add("kept");
    // The address is just a number here; the test looks only at whether the catalogue gives it
    // back after reopening.
    fixture->getObjectCatalogue().insert("kvl::Something", 1234);
    fixture->commit();
  }
  auto reopened = one.open();
  EXPECT_EQ(reopened->getUUID(), uuid);
  // The static reader gets the UUID from the prefix and an allocator, without a fixture of its
  // own, and must agree with the opened one.
  EXPECT_EQ(Fixture::readUUID(one.prefixPtr(), reopened->getMetaAllocator()), uuid);
  EXPECT_EQ(reopened->getStringPool().find("kept"), key);
  const auto node = reopened->getObjectCatalogue().find("kvl::Something");
  ASSERT_NE(node, reopened->getObjectCatalogue().end());
  EXPECT_EQ(reopened->getObjectCatalogue().value(node), 1234u);
}

TEST(Fixture, FormattingAMemspaceThatHoldsAnAllocationIsRefusedBeforeWriting) {
  auto prefix = std::make_shared<test::TestPrefix>();
  MetaAllocator::formatPrefix(prefix, test::kFixturePage, test::kFixtureSlab);
  auto meta = std::make_shared<MetaAllocator>(prefix, nullptr, true);
  Memspace memspace(prefix, meta);
  const std::uint64_t first = memspace.alloc(40);
  // Committing leaves no dirty pages, so any dirty page found after the refusal would have to come
  // from formatFixture.
  memspace.commit();
  const auto before = prefix->readCommitted(0, 8 * test::kFixturePage);
  EXPECT_EQ(messageOf<InternalException>([&] { Fixture::formatFixture(memspace, *meta); }),
            "Cannot initialize new fixture because the memspace is not empty\n");
  // Three views of the same rule: no page was touched, the earlier allocation is still there, and
  // the first eight pages read as before.
  EXPECT_TRUE(prefix->getDirtyPages().empty());
  EXPECT_EQ(meta->findAllocation(first).first, first);
  EXPECT_EQ(prefix->readCurrent(0, 8 * test::kFixturePage), before);
}

// Every damaged root record is refused with the prefix's name, and the open
// writes nothing.
TEST(Fixture, ADamagedRootRecordIsRefusedAndNothingIsWritten) {
  const MetaAddressLayout layout(MetaAllocator::kHeaderSize, test::kFixturePage, test::kFixtureSlab);
  const std::uint64_t slab1 = layout.slabAddress(2);
  const std::uint64_t slab2 = layout.slabAddress(4);
  // Each case overwrites one eight-byte field of an intact record. Several values are real
  // addresses in the wrong place, such as slabAddress(1), which belongs to realm 1 while the
  // reserved slabs are in realm 0. The far out slab 2 is 2^64 - 8, where adding a slab size would
  // wrap past zero.
  const struct {
    const char* what;
    std::size_t offset;
    std::uint64_t value;  // written over the field
  } cases[] = {
      {"slab 1 at 0", 18, 0},
      {"slab 1 beyond the slabs made", 18, layout.slabAddress(40)},
      {"slab 1 inside a slab", 18, slab1 + test::kFixturePage},
      {"slab 1 in realm 1", 18, layout.slabAddress(1)},
      {"slab 1 is the root's slab", 18, layout.slabAddress(0)},
      {"slab 1 of another size", 26, test::kFixtureSlab * 2},
      {"slab 2 is slab 1", 34, slab1},
      {"slab 2 in the meta pages", 34, layout.poolAddress(0)},
      {"slab 2 far out", 34, ~std::uint64_t{0} - 7},
      {"pool at 0", 146, 0},
      {"pool outside its slab", 146, slab2 + 64},
      {"pool inside no allocation", 146, slab1 + test::kFixtureSlab / 2},
      {"catalogue at 0", 10, 0},
      {"catalogue far out", 10, std::uint64_t{1} << 50},
      {"catalogue is the pool root (too small)", 10, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a new prefix, so damage does not add up. The open on the next line
    // formats it and yields the root address.
    MemoryFixtures fixtures;
    const std::uint64_t root = fixtures.open()->getMetaAllocator().getFirstAddress();
    {
      // The damage is written through a separate allocator and memspace, because the test needs to
      // change the record without going through a fixture.
      auto meta = std::make_shared<MetaAllocator>(fixtures.prefixPtr(), nullptr, true);
      Memspace memspace(fixtures.prefixPtr(), meta);
      v_object<o_fixture> record(memspace, root);
      std::uint64_t value = c.value;
      // The value in the table for this case is only a placeholder. The string pool's address
      // differs from the table's constants in being known only once the prefix exists, so it is
      // read from the record. It is a real allocation, but too small for a catalogue.
      if (std::string(c.what).find("pool root") != std::string::npos) value = record->get(o_fixture::kStringPool);
      record.modify()->set(c.offset, value);
      memspace.commit();
    }
    // Taken after the damage is committed, so a later difference can only come from the refused
    // open.
    const auto before = fixtures.prefix().readCommitted(0, 8 * test::kFixturePage);
    const std::string message = messageOf<IOException>([&] { fixtures.open(); });
    // Finding the text at position 0 means the message starts with it. The rest depends on which
    // field is damaged and is left open.
    EXPECT_EQ(message.rfind("Damaged root record of prefix test: ", 0), 0u) << message;
    EXPECT_TRUE(fixtures.prefix().getDirtyPages().empty());
    EXPECT_EQ(fixtures.prefix().readCurrent(0, 8 * test::kFixturePage), before);
  }
}

TEST(Fixture, APrefixWithoutARootRecordIsRefused) {
  auto prefix = std::make_shared<test::TestPrefix>();
  // The allocator's structures are in place but nothing has been allocated, so there is no first
  // allocation to read as the root record.
  MetaAllocator::formatPrefix(prefix, test::kFixturePage, test::kFixtureSlab);
  auto meta = std::make_shared<MetaAllocator>(prefix, nullptr, true);
  const std::string message = messageOf<IOException>([&] { Fixture::readUUID(prefix, *meta); });
  EXPECT_EQ(message.rfind("Damaged root record of prefix test: no root record", 0), 0u) << message;
}

TEST(Fixture, FixtureLockMarksTheFixtureAndRefusesInsideAReadOnlySection) {
  MemoryFixtures fixtures;
  auto fixture = fixtures.open();
  EXPECT_FALSE(fixture->isModified());
  {
    FixtureLock lock(fixture);
    EXPECT_TRUE(fixture->isModified());
    EXPECT_EQ(fixture->getFixtureLock().try_lock(), false);  // held shared
    // This extra shared hold must be given back, or the exclusive try after the block would fail.
    EXPECT_TRUE(fixture->getFixtureLock().try_lock_shared());
    fixture->getFixtureLock().unlock_shared();
  }
  EXPECT_TRUE(fixture->getFixtureLock().try_lock());
  fixture->getFixtureLock().unlock();
  // Returns true because the mark was set, and clears it. Without this, the check after the
  // refusal could not tell whether the refused lock had marked the fixture.
  EXPECT_TRUE(fixture->clearModified());

  // The check is set through the class, not on one fixture, so it must be reset below or later
  // locks in this process would be refused too.
  FixtureLock::setReadOnlyCheck([] { return true; });
  EXPECT_EQ(messageOf<InputException>([&] { FixtureLock lock(fixture); }),
            "kovrel read_only context forbids mutation\n");
  FixtureLock::setReadOnlyCheck(nullptr);
  EXPECT_FALSE(fixture->isModified());
  EXPECT_TRUE(fixture->getFixtureLock().try_lock());  // released on the refusal
  fixture->getFixtureLock().unlock();
}

TEST(Fixture, MutationsMarkTheActiveLockedSectionsOnce) {
  MemoryFixtures fixtures;
  auto fixture = fixtures.open(2);  // sections 0 and 1 active
  // A new collection log takes over the sections open at that moment, here 0 and 1, hence its size
  // of 2.
  auto collection = fixture->createMutationLog();
  EXPECT_EQ(collection->size(), 2u);
  // The result tells whether the fixture was marked already: false for the first change, true for
  // the second.
  EXPECT_FALSE(fixture->onUpdated());
  EXPECT_TRUE(fixture->onUpdated());
  // A section opened after the mutation starts unmodified; one open during
  // it ends modified. The collection's own change counts for its sections.
  fixture->setLockedSection(3);
  // Section 3 was opened in the collection's log as well, so this marks 0, 1 and 3 there, while
  // the fixture's own log has only 0 and 1 marked.
  collection->onDirty();
  // Asking about a section also releases it. After 3 and 1 are released, only slot 0 is left in
  // the fixture's log, which is why its size drops to 1.
  EXPECT_FALSE(fixture->isLockedSectionModified(2));  // never opened
  EXPECT_TRUE(fixture->isLockedSectionModified(3));   // the collection marked it
  EXPECT_TRUE(fixture->isLockedSectionModified(1));
  EXPECT_EQ(fixture->getMutationLog().size(), 1u);    // trailing unwatched slots trimmed

  // Draining reports each log's marks (the fixture's: 0; the collection's:
  // 0 and 5), and lets go of the logs whose collections are gone.
  fixture->setLockedSection(5);
  collection->onDirty();
  const std::weak_ptr<MutationLog> watched = collection;
  // The collection is gone, but its marks for sections 0 and 5 are not: the fixture keeps the log
  // until it is drained. The weak pointer shows afterwards that the drain let it go.
  collection.reset();
  std::vector<std::uint32_t> drained;
  fixture->updateLockedSections([&](std::uint32_t id) { drained.push_back(id); });
  // Section 0 appears twice because each log reports its own marks and the drain does not merge
  // them. Section 5 was open in the fixture's log too, but only the collection changed after it
  // was opened.
  EXPECT_EQ(drained, (std::vector<std::uint32_t>{0, 0, 5}));
  EXPECT_EQ(fixture->getMutationLog().size(), 0u);
  EXPECT_TRUE(watched.expired());

  // A collection gone while two sections watch it: the first release drops
  // its log and moves its other mark into the fixture's own log.
  auto short_lived = fixture->createMutationLog();
  fixture->setLockedSection(1);
  fixture->setLockedSection(2);
  short_lived->onDirty();
  short_lived.reset();
  // The abandoned log had marks for 1 and 2. Releasing 1 answers from that log and moves the mark
  // for 2 over, so section 2 can still be reported as modified afterwards.
  EXPECT_TRUE(fixture->isLockedSectionModified(1));
  EXPECT_EQ(fixture->getMutationLog().at(2), MutationLog::kModified);
  EXPECT_TRUE(fixture->isLockedSectionModified(2));
}

TEST(MutationLog, OpenReleaseMergeAndDrain) {
  // The count opens sections 0 and 1, and the next change marks both.
  MutationLog log(2);
  log.onDirty();
  // Opening an id past the end grows the log to id + 1 slots. Slots 2 and 3 are filled in as
  // unwatched, and later changes must skip them.
  log.open(4);
  EXPECT_EQ(log.size(), 5u);
  EXPECT_EQ(log.at(3), MutationLog::kUnwatched);
  EXPECT_EQ(log.at(4), MutationLog::kActive);
  log.onDirty();
  EXPECT_EQ(log.at(4), MutationLog::kModified);
  EXPECT_EQ(log.at(3), MutationLog::kUnwatched);

  // Release returns whether the section was modified. Slot 4 is still watched, so nothing can be
  // trimmed yet and the size stays 5.
  EXPECT_TRUE(log.release(1));
  EXPECT_EQ(log.size(), 5u);
  EXPECT_TRUE(log.release(4));
  EXPECT_EQ(log.size(), 1u);  // slots 1 to 4 all unwatched now
  // An id beyond the end is answered with false and is no error.
  EXPECT_FALSE(log.release(9));

  MutationLog other;
  other.open(3);
  other.onDirty();
  // Opened after the change, so slot 1 is active but unmarked while slot 3 is modified.
  other.open(1);
  // The merge goes slot by slot: the log holds only a modified slot 0, and the other one has 1
  // active and 3 modified. The result is modified, active, unwatched, modified, and the log grows
  // from 1 to 4 slots.
  log.merge(other);
  EXPECT_EQ(log.size(), 4u);
  EXPECT_EQ(log.at(0), MutationLog::kModified);
  EXPECT_EQ(log.at(1), MutationLog::kActive);
  EXPECT_EQ(log.at(2), MutationLog::kUnwatched);
  EXPECT_EQ(log.at(3), MutationLog::kModified);
  // Merged slots are watched again: the next change marks slot 1.
  log.onDirty();
  std::vector<std::uint32_t> drained;
  log.drain([&](std::uint32_t id) { drained.push_back(id); });
  EXPECT_EQ(drained, (std::vector<std::uint32_t>{0, 1, 3}));
  EXPECT_EQ(log.size(), 0u);
}

TEST(Fixture, PostFlushHandlersRunOncePerOuterOperationAndAtEveryCallOutside) {
  MemoryFixtures fixtures;
  auto fixture = fixtures.open();
  EXPECT_EQ(fixture->onPostFlush(), 0u);  // no handler: nothing counted
  EXPECT_EQ(fixture->getPostFlushSequence(), 0u);
  std::vector<std::uint64_t> seen;
  // Handlers receive the sequence number of the run, starting at 1, and return a count.
  // onPostFlush adds the counts up, so these two give 2 + 3 = 5.
  fixture->addPostFlushHandler([&](std::uint64_t n) {
    seen.push_back(n);
    return std::size_t{2};
  });
  fixture->addPostFlushHandler([](std::uint64_t) { return std::size_t{3}; });
  {
    // Two nested operations count as one: the first call runs the handlers, and the others return
    // 0 until the outer operation ends.
    auto outer = fixture->beginOperation();
    auto inner = fixture->beginOperation();
    EXPECT_EQ(fixture->onPostFlush(), 5u);
    EXPECT_EQ(fixture->onPostFlush(), 0u);
    EXPECT_EQ(fixture->onPostFlush(), 0u);
  }
  EXPECT_EQ(seen, std::vector<std::uint64_t>{1});
  // Outside an operation nothing holds the handlers back, so three calls make three runs, numbered
  // 2, 3 and 4. The suppressed calls above used up no number.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fixture->onPostFlush(), 5u);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1, 2, 3, 4}));
  {
    auto again = fixture->beginOperation();  // depth back at 0 cleared the mark
    EXPECT_EQ(fixture->onPostFlush(), 5u);
  }
  EXPECT_EQ(fixture->getOperationDepth(), 0);
}

TEST(Fixture, FlushRunsItsHandlersInOrderOutsideACommitOnly) {
  MemoryFixtures fixtures;
  auto fixture = fixtures.open();
  std::vector<int> order;
  // Starts at -1 so that a handler that never ran cannot be mistaken for a depth of 0. The
  // expected 1 shows that flush runs its handlers inside an operation.
  int depth_seen = -1;
  fixture->addFlushHandler([&] {
    order.push_back(1);
    depth_seen = fixture->getOperationDepth();
  });
  fixture->addFlushHandler([&] { order.push_back(2); });
  fixture->flush();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(depth_seen, 1);
  {
    // While this scope lives, flush skips its handlers and cached pages are not released. The
    // order list must still have two entries afterwards, and the release works once the scope has
    // ended.
    Fixture::CommitScope commit(*fixture);
    fixture->flush();
    EXPECT_FALSE(fixture->releaseCachedPages(true));
  }
  EXPECT_EQ(order.size(), 2u);
  EXPECT_TRUE(fixture->releaseCachedPages(true));
  EXPECT_FALSE(fixture->isInCommit());
}

TEST(Fixture, MaskingAndFilterStatesAreSetOnce) {
  MemoryFixtures fixtures;
  auto fixture = fixtures.open();
  const auto masking = test::opaqueState<DataMaskingState>();
  const auto filter = test::opaqueState<DataFilterState>();
  // Null is ignored both before and after a state is set, and setting the same state again is
  // accepted. Only a different state throws, and the first one then stays in place.
  fixture->initMaskingState(nullptr);
  EXPECT_EQ(fixture->getDataMaskingState(), nullptr);
  fixture->initMaskingState(masking);
  fixture->initMaskingState(masking);
  fixture->initMaskingState(nullptr);
  EXPECT_EQ(fixture->getDataMaskingState(), masking);
  EXPECT_EQ(messageOf<InternalException>([&] { fixture->initMaskingState(test::opaqueState<DataMaskingState>()); }),
            "Data masking state is already initialized for fixture\n");
  EXPECT_EQ(fixture->getDataMaskingState(), masking);

  fixture->initFilterState(filter);
  fixture->initFilterState(filter);
  EXPECT_EQ(messageOf<InternalException>([&] { fixture->initFilterState(test::opaqueState<DataFilterState>()); }),
            "Data filter state is already initialized for fixture\n");
  EXPECT_EQ(fixture->getDataFilterState(), filter);
}

// Counts its destructions in an int owned by the test, so the count can be read after the object
// is gone.
struct Singleton {
  explicit Singleton(int* destroyed) : m_destroyed(destroyed) {}
  ~Singleton() { ++*m_destroyed; }
  int* m_destroyed;
};

TEST(Fixture, ResourcesLiveAsLongAsTheFixtureAndAreFoundByType) {
  MemoryFixtures fixtures;
  // Declared outside the block because the resource writes to it when the fixture is destroyed.
  int destroyed = 0;
  {
    auto fixture = fixtures.open();
    Singleton& added = fixture->addResource(std::make_shared<Singleton>(&destroyed));
    // Looking up by type must give the very object that was added, not a copy. For a type that was
    // not added, trySelect returns null.
    EXPECT_EQ(&fixture->getResourceManager().select<Singleton>(), &added);
    EXPECT_EQ(fixture->getResourceManager().trySelect<int>(), nullptr);
    EXPECT_EQ(destroyed, 0);
  }
  EXPECT_EQ(destroyed, 1);
}

TEST(Fixture, HandlersAreKeptInRegistrationOrderAndFixturesCompareByUUID) {
  MemoryFixtures fixtures;
  auto fixture = fixtures.open();
  std::vector<int> calls;
  // The size of each number tells the handler and its sign the approval, so calling both with
  // false gives -1 and -2.
  fixture->addCommitHandler([&](bool approve) { calls.push_back(approve ? 1 : -1); });
  fixture->addCommitHandler([&](bool approve) { calls.push_back(approve ? 2 : -2); });
  fixture->addDetachHandler([&] { calls.push_back(10); });
  fixture->addRollbackHandler([&] { calls.push_back(20); });
  // The test calls the lists itself. It checks the order in which they are kept, not when a commit
  // or rollback would run them.
  for (const auto& handler : fixture->getCommitHandlers()) handler(false);
  for (const auto& handler : fixture->getDetachHandlers()) handler();
  for (const auto& handler : fixture->getRollbackHandlers()) handler();
  EXPECT_EQ(calls, (std::vector<int>{-1, -2, 10, 20}));

  auto again = fixtures.open();  // the same prefix opened twice: equal
  EXPECT_TRUE(*fixture == *again);
  MemoryFixtures others;
  auto other = others.open();
  EXPECT_TRUE(*fixture != *other);
  const weak_swine_ptr<Fixture> weak(fixture);
  EXPECT_TRUE(isSameFixture(weak, weak));
  EXPECT_TRUE(isSameFixture(weak, weak_swine_ptr<Fixture>(again)));
  EXPECT_FALSE(isSameFixtureUUID(weak, *other));
  // The weak pointer has to be made before the reset drops the fixture. Comparing with it
  // afterwards throws instead of answering that the fixtures differ.
  const weak_swine_ptr<Fixture> gone(other);
  other.reset();
  EXPECT_EQ(messageOf<InputException>([&] { isSameFixture(weak, gone); }), "Object no longer available\n");
  EXPECT_EQ(fixture->getPrefixName().get(), "test");
  EXPECT_EQ(&fixture->getSnapshot(), &fixtures.snapshot());
}

}  // namespace
}  // namespace kvl
