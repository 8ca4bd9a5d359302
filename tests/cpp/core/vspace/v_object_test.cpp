// Record handles over the in-memory test space: lazy mapping, the modified
// list, copies and moves, unique records, kvl_ptr, failures and threads.
#include "core/vspace/v_object.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/utils/Exception.hpp"
#include "core/vspace/kvl_ptr.hpp"
#include "support/TestMemspace.hpp"
#include "support/Threads.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

// Two 32-bit fields after a 64-bit one leave no padding, so the type is 16 bytes. The size limits
// quoted in the refusal messages further down depend on that.
struct o_point {
  std::uint64_t m_x;
  std::uint32_t m_y;
  std::uint32_t m_z;
};

// Unlike o_point, a record of this type may be longer than the type itself, so the handle cannot
// take its length from sizeof and has to ask the allocator.
struct o_blob {
  static constexpr bool is_variable_size = true;
  std::uint32_t m_count;
};

// A memo-object record: the instance word at offset 10.
struct o_memo {
  // Ten bytes put m_instance at offset 10 and m_value at 12, which makes the type 16 bytes.
  std::uint8_t m_header[10];
  std::uint16_t m_instance;
  std::uint32_t m_value;
};
static_assert(offsetof(o_memo, m_instance) == 10);

// gtest builds a new fixture object for each test, so the space, its counters and its modified
// list start fresh. That is why some tests compare with absolute counts, while others take a count
// first and check the difference.
class HandleTest : public ::testing::Test {
protected:
  test::TestMemspace m_space;
  test::TestPrefix& prefix() { return m_space.prefix(); }
  test::TestAllocator& allocator() { return m_space.allocator(); }
};

TEST_F(HandleTest, OpeningMapsNothingUntilFirstUse) {
  // The creating handle is a temporary that dies with this statement; just the address is kept, so
  // the handle opened below starts with no mapping of its own.
  const std::uint64_t address = v_object<o_point>(m_space).getAddress();
  m_space.commit();
  // Taken after the creation, because creating a record maps it too.
  const auto maps = prefix().getMapCount();
  v_ptr<o_point> handle(m_space, address);
  EXPECT_EQ(0u, handle.getFlags());
  EXPECT_EQ(maps, prefix().getMapCount());
  EXPECT_EQ(0u, handle->m_x);
  EXPECT_EQ(vtypeless::LOADED, handle.getFlags());
  // The arrow access above has already mapped the record, so this fetch must reuse that mapping:
  // the count rises by one for both uses together.
  handle.fetch();
  EXPECT_EQ(maps + 1, prefix().getMapCount());
}

TEST_F(HandleTest, VariableSizeRecordAsksTheAllocatorOnce) {
  const std::uint64_t address = m_space.alloc(100);
  v_ptr<o_blob> handle(m_space, address);
  // For a handle opened by address the size is unknown, not zero: the optional stays empty until a
  // fetch has asked the allocator.
  EXPECT_FALSE(handle.getSize());
  const auto sizes = allocator().getSizeCount();
  const auto maps = prefix().getMapCount();

  handle.fetch();
  EXPECT_EQ(sizes + 1, allocator().getSizeCount());
  EXPECT_EQ(100u, handle.getMemLock().lock()->getSize());
  EXPECT_EQ(100u, handle.getSize().value_or(0));

  // Detaching drops the mapping but keeps the remembered size. The next fetch therefore maps a
  // second time (maps + 2), while the allocator's count stays at sizes + 1.
  handle.detach();
  EXPECT_EQ(0u, handle.getFlags());
  handle.fetch();
  EXPECT_EQ(maps + 2, prefix().getMapCount());
  EXPECT_EQ(sizes + 1, allocator().getSizeCount());
  EXPECT_EQ(100u, handle.getMemLock().lock()->getSize());
}

TEST_F(HandleTest, FixedSizeRecordNeverAsksTheAllocator) {
  const std::uint64_t address = m_space.alloc(sizeof(o_point));
  v_object<o_point> handle(m_space, address);
  handle.fetch();
  handle.modify();
  // Both the read and the write mapping took their 16 bytes from the type.
  EXPECT_EQ(0u, allocator().getSizeCount());
  EXPECT_EQ(sizeof(o_point), handle.getMemLock().lock()->getSize());
}

TEST_F(HandleTest, ModifyListsTheHandleOnce) {
  const std::uint64_t address = v_object<o_point>(m_space).getAddress();
  m_space.commit();
  v_object<o_point> handle(m_space, address);
  // Kept across the change to a writable mapping below, to show that both pointers reach the same
  // memory.
  const o_point* read = handle.fetch();
  EXPECT_TRUE(m_space.getModified().empty());

  o_point* write = handle.modify();
  write->m_y = 5;
  EXPECT_EQ(vtypeless::LOADED | vtypeless::WRITABLE, handle.getFlags());
  EXPECT_TRUE(handle.getMemLock().lock()->isDirty());
  EXPECT_TRUE(handle.getMemLock().lock()->getAccessOptions()[AccessOptions::write]);
  EXPECT_EQ(5u, read->m_y);  // the old read pointer sees the same bytes
  EXPECT_EQ(write, handle.modify());
  EXPECT_EQ(write, handle.fetch());
  // Comparing the whole vector also catches duplicates: two modify() calls must leave one entry.
  EXPECT_EQ((std::vector<vtypeless*>{&handle}), m_space.getModified());

  // After a commit the owner detaches; the next change lists the handle
  // again, once however often it is mapped anew (outside atomic sections).
  m_space.commit();
  handle.detach();
  handle.modify()->m_y = 6;
  handle.detach();
  handle.modify()->m_z = 7;
  EXPECT_EQ((std::vector<vtypeless*>{&handle}), m_space.getModified());
  m_space.commit();
  // The 6 was written through a mapping that the second detach dropped, so reading it back shows
  // that detaching gives up the mapping and not the change.
  EXPECT_EQ(6u, handle->m_y);
}

TEST_F(HandleTest, ChangesReachTheCommittedImage) {
  v_object<o_point> handle(m_space, AccessFlags{}, o_point{1, 2, 3});
  m_space.commit();
  handle.detach();
  handle.modify()->m_z = 30;
  // Read while the change is still uncommitted: the mapping holds 30 in m_z, but the committed
  // image must still show 3.
  const auto committed_before = prefix().readCommitted(handle.getAddress(), sizeof(o_point));
  m_space.commit();
  const auto committed = prefix().readCommitted(handle.getAddress(), sizeof(o_point));
  o_point before, after;
  std::memcpy(&before, committed_before.data(), sizeof before);
  std::memcpy(&after, committed.data(), sizeof after);
  EXPECT_EQ(3u, before.m_z);
  EXPECT_EQ(30u, after.m_z);
  EXPECT_EQ(1u, after.m_x);
}

TEST_F(HandleTest, CreationZeroFillsListsAndUsesLocality) {
  // Reused memory still holds the old bytes; a new record must not.
  const std::uint64_t old_address = m_space.alloc(sizeof(o_point));
  {
    // The inner scope releases this lock before the range is freed.
    MemLock lock = prefix().mapRange(old_address, sizeof(o_point), AccessOptions::write);
    std::memset(lock.setDirty(), 0xAB, sizeof(o_point));
  }
  m_space.free(old_address);

  v_object<o_point> plain(m_space);
  // The zero checks below prove something just because the allocator handed out the same address
  // again; on untouched memory they could pass without any zero fill.
  EXPECT_EQ(old_address, plain.getAddress());
  EXPECT_EQ(0u, plain->m_x);
  EXPECT_EQ(0u, plain->m_z);
  EXPECT_EQ(vtypeless::LOADED | vtypeless::WRITABLE, plain.getFlags());
  EXPECT_EQ(0u, allocator().getInfo(plain.getAddress())->locality);
  EXPECT_FALSE(plain.getSize());  // a fixed-size record's size is its type's

  v_object<o_point> uncached(m_space, AccessOptions::no_cache);
  // The no_cache option given at creation selects locality 1, where the plain record above got 0.
  EXPECT_EQ(1u, allocator().getInfo(uncached.getAddress())->locality);
  EXPECT_EQ(AccessFlags(AccessOptions::no_cache), uncached.getAccessMode());

  // The second template argument chooses the allocator slot.
  v_object<o_point, 2> in_slot(m_space, AccessFlags{}, o_point{4, 5, 6});
  EXPECT_EQ(2u, allocator().getInfo(in_slot.getAddress())->slot);
  EXPECT_EQ(5u, in_slot->m_y);

  v_object<o_blob> blob;
  // The record gets 64 bytes although o_blob needs 4; the initial value fills just the start.
  blob.createNew(m_space, 64, AccessFlags{}, o_blob{3});
  EXPECT_EQ(64u, allocator().getInfo(blob.getAddress())->size);
  EXPECT_EQ(3u, blob->m_count);

  // The order counts as well: handles are listed in the order in which their records were created.
  EXPECT_EQ((std::vector<vtypeless*>{&plain, &uncached, &in_slot, &blob}), m_space.getModified());
}

TEST_F(HandleTest, CopyKeepsThePagesLockedAfterItsSourceDies) {
  const std::uint64_t address = v_object<o_point>(m_space, AccessFlags{}, o_point{11, 0, 0}).getAddress();
  m_space.commit();  // from here on only the handles hold the page lock
  v_object<o_point> source(m_space, address);
  source.fetch();
  // A weak pointer watches the page lock without keeping it alive, so expired() tells when the
  // last owner has let go.
  std::weak_ptr<ResourceLock> lock = source.getMemLock().lock();
  // Held on the heap so that the test can end the copy's life at a chosen point, with reset().
  auto copy = std::make_unique<v_object<o_point>>(source);
  EXPECT_EQ(source.fetch(), copy->fetch());
  EXPECT_EQ(source.getFlags(), copy->getFlags());
  source = v_object<o_point>();  // the source lets go of its mapping
  EXPECT_FALSE(lock.expired());
  EXPECT_EQ(11u, (*copy)->m_x);

  v_object<o_point> assigned;
  assigned = *copy;
  copy.reset();
  EXPECT_FALSE(lock.expired());
  // By now source and copy have let go, so this handle is the last owner and the lock must expire
  // at once.
  assigned.detach();
  EXPECT_TRUE(lock.expired());
}

TEST_F(HandleTest, MovedFromHandleIsNull) {
  v_object<o_point> source(m_space, AccessFlags{}, o_point{12, 0, 0});
  const std::uint64_t address = source.getAddress();
  v_object<o_point> target(std::move(source));
  // Using the source after the move is intended: a moved-from handle has a defined state, with no
  // address, no space and no flags.
  EXPECT_TRUE(source.isNull());
  EXPECT_EQ(nullptr, source.getMemspacePtr());
  EXPECT_EQ(0u, source.getFlags());
  EXPECT_EQ(address, target.getAddress());
  EXPECT_EQ(12u, target->m_x);

  v_object<o_point> assigned;
  assigned = std::move(target);
  EXPECT_TRUE(target.isNull());
  EXPECT_EQ(0u, target.getFlags());
  // Asked before any access through the new handle, so the flags came over with the two moves and
  // not from a new mapping.
  EXPECT_EQ(vtypeless::LOADED | vtypeless::WRITABLE, assigned.getFlags());
}

TEST_F(HandleTest, ResetAndDestroy) {
  v_object<o_point> handle(m_space);
  const std::uint64_t address = handle.getAddress();
  v_object<o_point> other(handle);
  // Resetting a copy clears that handle alone; the record and the first handle stay usable, as
  // destroy() below needs.
  other.reset();
  EXPECT_TRUE(other.isNull());
  EXPECT_FALSE(other.getSize());
  EXPECT_EQ(0u, other.getFlags());
  EXPECT_EQ("Use of the uninitialized v_object\n", test::messageOf<InternalException>([&] { other.fetch(); }));

  handle.destroy();
  EXPECT_TRUE(handle.isNull());
  EXPECT_FALSE(allocator().getInfo(address));
  // One free in all: destroy() released the record, and the earlier reset() released nothing.
  EXPECT_EQ(1u, allocator().getFreeCount());
}

TEST_F(HandleTest, FetchRangeDoesNotRecordTheSize) {
  const std::uint64_t address = m_space.alloc(300);
  v_ptr<o_blob> handle(m_space, address);
  // Maps the first 40 of 300 bytes. Were that length remembered as the record's size, a later full
  // fetch would come out too short.
  handle.fetchRange(40);
  EXPECT_EQ(40u, handle.getMemLock().lock()->getSize());
  EXPECT_FALSE(handle.getSize());
  EXPECT_EQ(0u, allocator().getSizeCount());
}

TEST_F(HandleTest, MappingFailuresLeaveTheHandleUnmapped) {
  const std::uint64_t address = v_object<o_point>(m_space, AccessFlags{}, o_point{21, 0, 0}).getAddress();
  m_space.commit();
  v_object<o_point> handle(m_space, address);
  // The hook runs when a range is mapped, so throwing from it plays the part of a failed read.
  prefix().setMapHook([](std::uint64_t, std::uint64_t, AccessFlags) { THROWF(IOException) << "read error"; });
  EXPECT_EQ("read error\n", test::messageOf<IOException>([&] { handle.fetch(); }));
  EXPECT_EQ(0u, handle.getFlags());

  prefix().setMapHook(nullptr);
  EXPECT_EQ(21u, handle->m_x);
  // Refuses write mappings only. The handle is already mapped for reading, so the failure hits the
  // step from reading to writing.
  prefix().setMapHook([](std::uint64_t, std::uint64_t, AccessFlags options) {
    if (options[AccessOptions::write]) THROWF(IOException) << "no space";
  });
  EXPECT_THROW(handle.modify(), IOException);
  EXPECT_EQ(0u, handle.getFlags());  // its read mapping was given up first
  EXPECT_TRUE(m_space.getModified().empty());

  // A record that cannot be mapped after its allocation is given back.
  const auto live = allocator().getLiveCount();
  // Creation allocates first and maps afterwards. The mapping fails here, so an unchanged live
  // count shows that the allocation was undone.
  EXPECT_THROW(v_object<o_point> lost(m_space), IOException);
  EXPECT_EQ(live, allocator().getLiveCount());
  EXPECT_TRUE(m_space.getModified().empty());

  prefix().setMapHook(nullptr);
  // The same handle works again once mapping does; the failures left nothing behind in it.
  EXPECT_EQ(21u, handle.modify()->m_x);
}

TEST_F(HandleTest, OutOfMemoryAtCreation) {
  EXPECT_EQ("Allocator: out of memory\n", test::messageOf<InternalException>([&] {
              v_object<o_blob> huge;
              // 3 << 30 is 3221225472, still below 2^32, so the request passes the size check and
              // it is the allocator that refuses it. The 64-bit operand keeps the shift from
              // overflowing an int.
              huge.createNew(m_space, std::uint64_t{3} << 30, AccessFlags{});
            }));
  EXPECT_TRUE(m_space.getModified().empty());
}

TEST_F(HandleTest, SizesARecordCannotHaveAreRefusedBeforeAllocating) {
  // Below the type (the type is constructed in the first bytes), and above
  // what a handle remembers (32 bits).
  struct Case {
    std::uint64_t size;
    const char* message;
  };
  // The type needs 16 bytes, so 15 is the largest size that is too small; 1 << 32 is 4294967296,
  // one more than 32 bits can hold.
  for (Case c : {Case{sizeof(o_point) - 1, "Record of 15 bytes cannot hold its type (16 bytes)\n"},
                 Case{0, "Record of 0 bytes cannot hold its type (16 bytes)\n"},
                 Case{std::uint64_t{1} << 32, "Record size too large: 4294967296 bytes\n"}}) {
    SCOPED_TRACE(c.size);
    v_object<o_point> handle;
    EXPECT_EQ(c.message, test::messageOf<InputException>([&] { handle.createNew(m_space, c.size, AccessFlags{}); }));
    EXPECT_EQ(c.message,
              test::messageOf<InputException>([&] { handle.createNewUnique(m_space, c.size, AccessFlags{}); }));
    EXPECT_TRUE(handle.isNull());
  }
  EXPECT_TRUE(m_space.getModified().empty());
  // No allocation was even attempted, so a refusal has nothing to give back.
  EXPECT_EQ(0u, allocator().getAllocCount());
}

TEST_F(HandleTest, TryOpenUnique) {
  using memo_object = v_object<o_memo, 0, 1>;
  memo_object memo;
  const std::uint16_t id = memo.createNewUnique(m_space, sizeof(o_memo), AccessFlags{});
  // Zero is what tryOpenUnique takes as "any id", so a real id must differ from it. A fatal
  // assertion, since the rows below rely on the id.
  ASSERT_NE(0u, id);
  EXPECT_EQ(1u, allocator().getInfo(memo.getAddress())->realm);
  // Bits above the 14-bit id belong to the record, not to the id.
  memo.modify()->m_instance = static_cast<std::uint16_t>(id | 0xC000);
  memo.modify()->m_value = 77;
  const std::uint64_t address = memo.getAddress();

  struct Row {
    std::uint64_t address;
    std::uint16_t id;
    bool found;
  };
  // The stored word has its two top bits set, for example 0xC005 for id 5, yet the plain id must
  // match. The last row's address lies just past the 16-byte record.
  const Row rows[] = {
      {address, id, true},
      {address, 0, true},  // any allocated address
      {address, static_cast<std::uint16_t>(id + 1), false},
      {address + 16, 0, false},  // not the start of an allocation
  };
  for (const Row& row : rows) {
    // A wrong id or address gives a null handle and no exception, unlike the realm mismatch at the
    // end of this test.
    memo_object opened = memo_object::tryOpenUnique(m_space, row.address, row.id);
    EXPECT_EQ(row.found, !opened.isNull()) << row.address << " " << row.id;
    if (row.found) {
      EXPECT_EQ(77u, opened->m_value);
      // Handles opened this way know their size even for a fixed-size type, whereas a plainly
      // created o_point reports none.
      EXPECT_EQ(sizeof(o_memo), opened.getSize().value_or(0));
    }
  }

  // An address of realm 0 is refused by the allocator's realm check.
  const std::uint64_t plain = v_object<o_memo>(m_space).getAddress();
  EXPECT_EQ("Invalid address accessed\n",
            test::messageOf<BadAddressException>([&] { memo_object::tryOpenUnique(m_space, plain, 0); }));
}

struct o_holder {
  // Holds 8 bytes and no reference to a space, so each opening has to be given the space.
  kvl_ptr<v_object<o_point>> m_point;
};
static_assert(sizeof(kvl_ptr<v_object<o_point>>) == 8);

TEST_F(HandleTest, KvlPtr) {
  v_object<o_holder> holder(m_space);
  const auto maps = prefix().getMapCount();
  // The holder was zero-filled at creation, so its pointer is null. Opening it fails before
  // anything is mapped, as the unchanged count shows.
  EXPECT_EQ("Use of the uninitialized v_object\n",
            test::messageOf<InternalException>([&] { holder->m_point(m_space); }));
  EXPECT_EQ(maps, prefix().getMapCount());

  // Goes through modify() because create() stores the new address inside the holder's own record.
  v_object<o_point> point = holder.modify()->m_point.create(m_space, AccessFlags{}, o_point{5, 6, 7});
  const std::uint64_t address = holder->m_point.getAddress();
  EXPECT_EQ(point.getAddress(), address);
  EXPECT_EQ("recreating of the v_object is not supported\n",
            test::messageOf<InternalException>([&] { holder.modify()->m_point.create(m_space); }));
  EXPECT_EQ(address, holder->m_point.getAddress());
  // The holder and one point: the refused second create() left no stray allocation.
  EXPECT_EQ(2u, allocator().getLiveCount());

  v_object<o_point> opened = holder->m_point(m_space);
  EXPECT_EQ(0u, opened.getFlags());
  EXPECT_EQ(6u, opened->m_y);
}

TEST_F(HandleTest, ThreadsFetchingOneHandleMapItOnce) {
  const std::uint64_t address = v_object<o_point>(m_space, AccessFlags{}, o_point{3, 0, 0}).getAddress();
  m_space.commit();
  // A slow mapping widens the window in which the threads meet.
  prefix().setMapHook([](std::uint64_t, std::uint64_t, AccessFlags) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  for (int round = 0; round < 20; ++round) {
    // A new handle each round, so that the threads start from an unmapped one every time.
    v_object<o_point> handle(m_space, address);
    const auto maps = prefix().getMapCount();
    std::vector<const o_point*> seen(8);
    // Each thread writes its own element, so the vector needs no lock.
    test::runThreads(seen.size(), [&](std::size_t i) { seen[i] = handle.fetch(); });
    EXPECT_EQ(maps + 1, prefix().getMapCount());
    for (const o_point* data : seen) EXPECT_EQ(seen[0], data);

    std::vector<o_point*> written(8);
    test::runThreads(written.size(), [&](std::size_t i) { written[i] = handle.modify(); });
    // One mapping for reading and one for writing, however many of the eight threads arrived at
    // the same time.
    EXPECT_EQ(maps + 2, prefix().getMapCount());
    for (o_point* data : written) EXPECT_EQ(written[0], data);
    EXPECT_EQ(1u, m_space.getModified().size());
    // Empties the modified list, so the next round can again expect exactly one entry.
    m_space.commit();
  }
}

TEST_F(HandleTest, CopiesTakenWhileOtherThreadsFetch) {
  const std::uint64_t address = v_object<o_point>(m_space, AccessFlags{}, o_point{9, 0, 0}).getAddress();
  m_space.commit();
  for (int round = 0; round < 50; ++round) {
    v_ptr<o_point> shared(m_space, address);
    test::runThreads(6, [&](std::size_t i) {
      // Threads 0, 2 and 4 map the shared handle while 1, 3 and 5 copy it, so a copy may be taken
      // before, during or after the mapping.
      if (i % 2 == 0) {
        EXPECT_EQ(9u, shared->m_x);
      } else {
        // A copy is either unmapped or shares the mapping, never half of it.
        v_ptr<o_point> copy(shared);
        EXPECT_TRUE(copy.getFlags() == 0 || copy.getMemLock().data() != nullptr);
        // Must work in both cases: a copy taken unmapped maps the record itself on this access.
        EXPECT_EQ(9u, copy->m_x);
      }
    });
  }
}

}  // namespace
}  // namespace kvl
