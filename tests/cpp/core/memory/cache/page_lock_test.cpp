/*
 * Checks how page, boundary and wide locks track modified bytes and bring them to storage, against
 * a storage that records each write as a diff or a whole write. Most tests follow one path: build
 * a lock, change bytes and mark them, call flush(1) or flushAll(), then compare the recorded
 * operations and stored bytes with the lock's buffer. flush(1) needs a base to diff against, and
 * returns false with the lock still dirty where a diff will not do; flushAll() then writes whole
 * content. Boundary and wide locks pass changes on to page locks, which are queued in their own
 * dirty cache and written from there, so that cache has to be flushed after the wide one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "core/memory/cache/BoundaryLock.hpp"
#include "core/memory/cache/DP_Lock.hpp"
#include "core/memory/cache/DirtyCache.hpp"
#include "core/memory/cache/WideLock.hpp"
#include "core/utils/Exception.hpp"
#include "support/RecordingStorage.hpp"
#include "support/Threads.hpp"

namespace kvl {
namespace {

using test::RecordingStorage;
using Bytes = std::vector<std::byte>;

constexpr std::uint64_t kPage = 256;
constexpr AccessOptions kRead = AccessOptions::read;
constexpr AccessOptions kWrite = AccessOptions::write;
constexpr AccessOptions kCreate = AccessOptions::create;

// The values run from 1 to 251 and are never zero, so stored content cannot be mistaken for a
// zero-filled buffer. The sequence repeats after 251 bytes, not 256, so neighbouring pages differ:
// with seed 1, page 0 starts with 2 and page 1 with 37.
Bytes pattern(std::uint64_t size, int seed) {
  Bytes out(size);
  for (std::uint64_t i = 0; i < size; ++i) out[i] = static_cast<std::byte>((i * 7 + static_cast<std::uint64_t>(seed)) % 251 + 1);
  return out;
}

// Returns a copy, so a result kept in a variable still shows the old bytes after the lock changes.
Bytes bytesOf(const PageLock& lock) { return Bytes(lock.getBuffer(), lock.getBuffer() + lock.getSize()); }

// The ranges are offsets from the lock's own start with an exclusive end, not storage addresses:
// four bytes changed at the start of page 1 come out as {0, 4}.
std::vector<DiffRange::Range> rangesOf(const PageLock& lock) {
  DiffRange ranges = lock.getModifiedRanges();
  return ranges.getData();
}

// Writes `length` bytes of `value` at `offset` of the lock and records them.
void change(PageLock& lock, std::uint64_t offset, std::uint64_t length, std::uint8_t value) {
  std::memset(lock.getBuffer() + offset, value, length);
  // markModified takes storage addresses, while the buffer is indexed by offset. For page 3,
  // offset 10 and length 5 it gets 778 and 783, the end being exclusive.
  lock.markModified(lock.getAddress() + offset, lock.getAddress() + offset + length);
}

// Fixture with one storage behind two dirty caches, so a test can flush wide locks and page locks
// separately and see which of them wrote. The members depend on their order: the caches take the
// meter's address, and the contexts take those of the caches and the storage.
class PageLocks : public ::testing::Test {
protected:
  // The same number goes in for both state arguments. Without kRead the stored bytes are not
  // loaded, and without kRead | kWrite or kCreate the lock has no base for a diff.
  std::shared_ptr<DP_Lock> page(std::uint64_t page_num, AccessFlags access, std::uint32_t state = 1,
                                std::shared_ptr<PageLock> base = nullptr) {
    return std::make_shared<DP_Lock>(page_context, page_num * kPage, kPage, access, state, state, std::move(base));
  }

  RecordingStorage storage{kPage};
  std::atomic<std::uint64_t> meter{0};
  DirtyCache page_cache{kPage, &meter};
  // Both caches add to the same meter, so it equals one cache's size only while the other cache is
  // empty.
  DirtyCache wide_cache{kPage, &meter};
  StorageContext page_context{&page_cache, &storage};
  StorageContext wide_context{&wide_cache, &storage};
};

TEST_F(PageLocks, MarkModifiedRecordsRangesAndRegistersOnce) {
  auto lock = page(3, kWrite);
  // An empty range, with begin equal to end, must not make the lock dirty or queue it.
  lock->markModified(lock->getAddress() + 10, lock->getAddress() + 10);
  EXPECT_FALSE(lock->isDirty());
  EXPECT_EQ(0u, page_cache.count());

  change(*lock, 10, 5, 1);
  change(*lock, 40, 5, 1);
  // The lock is dirty already, so this must not queue it a second time; the count below stays 1.
  lock->setDirty();
  EXPECT_TRUE(lock->isDirty());
  EXPECT_EQ(1u, page_cache.count());
  // Two changes still count the lock once, at its full memory usage: 2 * 256 + 160 = 672 bytes,
  // however few bytes were modified.
  EXPECT_EQ(2u * kPage + PageLock::kLockOverhead, page_cache.getSize());
  EXPECT_EQ(page_cache.getSize(), meter.load());

  // A range ending 0xffff bytes or more past the lock's start cannot be held
  // as offsets: the whole lock counts as modified, and it is dirty.
  auto wide = std::make_shared<DP_Lock>(page_context, 0, 0x10000, AccessFlags(kWrite), 1, 1, nullptr);
  // The lock starts at address 0, so 0xffff is also the offset of the end. Only 15 bytes are
  // marked: the position overflows here, not the length.
  wide->markModified(0xfff0, 0xffff);
  EXPECT_TRUE(wide->getModifiedRanges().isOverflow());
  EXPECT_TRUE(wide->isDirty());
}

// Locks of a pooled size take slots other locks just gave back, bytes and
// all: a lock that reads whole pages has every byte from storage, one that
// does not read starts zero-filled, whatever the slot held.
TEST_F(PageLocks, ReusedBuffersHoldTheStoredBytesOrZeros) {
  constexpr std::uint64_t kSize = 4096;
  // Were this size not pooled, the locks below would take no slots from the arena and the test
  // would pass without checking any reuse.
  ASSERT_TRUE(PageBufferArena::isPooledSize(kSize));
  const Bytes stored = pattern(kSize, 5);
  storage.setContent(0, stored);
  const Bytes zeros(kSize);
  const struct {
    AccessFlags access;
    const Bytes& want;
  } cases[] = {{kRead, stored}, {kCreate, zeros}, {AccessFlags(kWrite) | kCreate, zeros},
               {AccessFlags(kRead) | kWrite, stored}};
  for (const auto& c : cases) {
    // A lock in a later round can get the slot that the round before left full of 0xa5 bytes, so
    // each kind of access meets a used buffer.
    for (int round = 0; round < 3; ++round) {
      auto lock = std::make_shared<DP_Lock>(page_context, 0, kSize, c.access, 1, 1, nullptr);
      EXPECT_EQ(c.want, bytesOf(*lock)) << "access " << c.access.value() << " round " << round;
      // Left behind for the next lock to find in its slot.
      std::memset(lock->getBuffer(), 0xa5, kSize);
      // The 0xa5 bytes must not reach storage, or the reading cases that follow would find them
      // there in place of `stored`.
      lock->discard();
    }
  }
}

// With 256-byte pages these are 672 and 416 bytes. The second page is counted by access, not by
// whether a base exists: a lock made with kWrite alone has none and is still charged for it.
TEST_F(PageLocks, MemoryUsageCountsTheDiffBaseCopyUnlessNoCow) {
  EXPECT_EQ(2 * kPage + 160, page(0, kWrite)->memoryUsage());
  EXPECT_EQ(kPage + 160, page(0, kWrite | AccessOptions::no_cow)->memoryUsage());
}

// Which base a lock diffs against decides how flush(1) writes it.
TEST_F(PageLocks, FlushWritesDiffsAgainstItsBaseOrNothingWithoutOne) {
  storage.setContent(0, pattern(4 * kPage, 1));

  // Read from storage: the content read is the base.
  auto read = page(0, kRead | kWrite, 2);
  EXPECT_TRUE(read->hasDiffBase());
  change(*read, 100, 4, 0xee);
  ASSERT_TRUE(read->flush(1));
  ASSERT_EQ(1u, storage.ops.size());
  EXPECT_EQ(RecordingStorage::kDiff, storage.ops[0].kind);
  EXPECT_EQ(2u, storage.ops[0].state);
  EXPECT_EQ(bytesOf(*read), storage.content(0, kPage));
  EXPECT_FALSE(read->isDirty());
  EXPECT_TRUE(read->getModifiedRanges().isEmpty());

  // Dirty but unchanged: cleaned without writing.
  auto unchanged = page(1, kRead | kWrite, 2);
  // The lock is dirty but has no recorded range. flush(1) takes that as nothing to write and
  // returns true, which is why bytes changed without markModified would be lost here.
  unchanged->setDirty();
  ASSERT_TRUE(unchanged->flush(1));
  EXPECT_FALSE(unchanged->isDirty());
  EXPECT_EQ(1u, storage.ops.size());

  // Created: diffs against zeros.
  auto created = page(5, kCreate | kWrite);
  EXPECT_EQ(PageLock::zeroBase(), created->getDiffBase());
  change(*created, 3, 2, 0x11);
  ASSERT_TRUE(created->flush(1));
  EXPECT_EQ(RecordingStorage::kDiff, storage.ops.back().kind);
  // The last two numbers are the change itself, offset 3 and length 2.
  EXPECT_EQ((std::vector<std::uint16_t>{0, 0, 0, 3, 2}), storage.ops.back().diff);  // zero-fill, then the bytes
  EXPECT_EQ(bytesOf(*created), storage.content(5 * kPage, kPage));

  // Made to read: the content read is no base (a write builds a version
  // over it or moves it, taking the base then), so dirty anyway it is
  // written whole, never as a diff against nothing.
  auto reader = page(3, kRead, 2);
  EXPECT_FALSE(reader->hasDiffBase());
  EXPECT_EQ(bytesOf(*reader), storage.content(3 * kPage, kPage));
  EXPECT_EQ(2 * kPage + 160, reader->memoryUsage());
  change(*reader, 9, 3, 0x44);
  const std::size_t before_reader = storage.ops.size();
  EXPECT_FALSE(reader->flush(1));
  EXPECT_EQ(before_reader, storage.ops.size());
  ASSERT_TRUE(reader->flushAll());
  EXPECT_EQ(RecordingStorage::kWhole, storage.ops.back().kind);
  EXPECT_EQ(bytesOf(*reader), storage.content(3 * kPage, kPage));

  // Neither a base nor `create`: only a whole write will do.
  auto bare = page(6, kWrite);
  EXPECT_FALSE(bare->hasDiffBase());
  change(*bare, 0, 1, 0x22);
  const std::size_t ops = storage.ops.size();
  EXPECT_FALSE(bare->flush(1));
  EXPECT_TRUE(bare->isDirty());
  EXPECT_EQ(ops, storage.ops.size());
  ASSERT_TRUE(bare->flushAll());
  EXPECT_EQ(RecordingStorage::kWhole, storage.ops.back().kind);
  EXPECT_EQ(bytesOf(*bare), storage.content(6 * kPage, kPage));

  // A newer version diffs against the version it was copied from.
  auto v3 = std::make_shared<DP_Lock>(read, 3, AccessFlags(kWrite));
  // The base is the older lock's own buffer, not a copy of it, so changing that buffer while the
  // newer version is dirty would change what the diff compares with.
  EXPECT_EQ(read->getBuffer(), v3->getDiffBase());
  EXPECT_EQ(bytesOf(*read), bytesOf(*v3));
  change(*v3, 200, 8, 0x33);
  ASSERT_TRUE(v3->flush(1));
  EXPECT_EQ(RecordingStorage::kDiff, storage.ops.back().kind);
  EXPECT_EQ(3u, storage.ops.back().state);
  // `read` was flushed before, so page 0 in storage equalled the base, and the diff for state 3
  // applied on top of it gives the new version's bytes.
  EXPECT_EQ(bytesOf(*v3), storage.content(0, kPage));
}

// Each case makes flush(1) decline for another reason and then expects flushAll() to write the
// page once, whole.
TEST_F(PageLocks, UndiffableLocksStayDirtyUntilWrittenWhole) {
  struct Case {
    const char* name;
    void (*dirty)(PageLock& lock);
    bool refuse_diffs;
  };
  const Case cases[] = {
      {"65 ranges overflow",
       [](PageLock& lock) {
         // One range more than a lock can hold; the last one lies at offset 192, still inside the
         // page.
         for (std::uint64_t i = 0; i < 65; ++i) change(lock, i * 3, 1, 0x44);
       },
       false},
      {"a diff above three quarters of the page",
       [](PageLock& lock) { change(lock, 0, kPage * 3 / 4 + 1, 0x55); }, false},
      {"the storage refuses the diff", [](PageLock& lock) { change(lock, 0, 1, 0x66); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lock and the operations are new for each case, but the stored content carries over, so
    // results are compared with the lock's bytes and not with a fixed pattern.
    storage.ops.clear();
    storage.refuseDiffs = c.refuse_diffs;
    auto lock = page(1, kRead | kWrite, 4);
    c.dirty(*lock);
    // Taken after the change, to show that the declined flush leaves the buffer as it was and that
    // the later whole write stores just these bytes.
    const Bytes before = bytesOf(*lock);
    EXPECT_FALSE(lock->flush(1));
    EXPECT_TRUE(lock->isDirty());
    EXPECT_EQ(before, bytesOf(*lock));
    EXPECT_TRUE(storage.ops.empty());
    ASSERT_TRUE(lock->flushAll());
    ASSERT_EQ(1u, storage.ops.size());
    EXPECT_EQ(RecordingStorage::kWhole, storage.ops[0].kind);
    EXPECT_EQ(before, storage.content(kPage, kPage));
    EXPECT_FALSE(lock->isDirty());
  }
  // The 64th range still fits.
  auto lock = page(2, kRead | kWrite);
  for (std::uint64_t i = 0; i < 64; ++i) change(*lock, i * 3, 1, 0x44);
  EXPECT_FALSE(lock->getModifiedRanges().isOverflow());
}

TEST_F(PageLocks, AtomicLockIsNeitherRegisteredNorWritten) {
  auto lock = page(0, kWrite | kCreate | AccessOptions::atomic);
  change(*lock, 0, 4, 1);
  EXPECT_EQ(0u, page_cache.count());
  // True means here that there is nothing to do for now, not that the lock is clean: it stays
  // dirty and storage sees no operation.
  EXPECT_TRUE(lock->flush(1));
  EXPECT_TRUE(lock->flushAll());
  EXPECT_TRUE(lock->isDirty());
  EXPECT_TRUE(storage.ops.empty());

  // Leaving the layer hands it to the dirty cache, once.
  lock->leaveAtomic();
  // A second call must not queue the lock again.
  lock->leaveAtomic();
  EXPECT_EQ(1u, page_cache.count());
  EXPECT_TRUE(lock->flush(1));
  EXPECT_FALSE(lock->isDirty());
  EXPECT_EQ(1u, storage.ops.size());
}

TEST_F(PageLocks, UpdateStateNumMakesTheCurrentContentTheBase) {
  storage.setContent(kPage, pattern(kPage, 2));
  auto lock = page(1, kRead | AccessOptions::no_cow, 4);
  EXPECT_FALSE(lock->hasDiffBase());
  // The second argument tells whether the lock enters an atomic layer. Without one the lock turns
  // dirty and is queued at once, before any byte changes.
  lock->updateStateNum(6, false);
  EXPECT_EQ(6u, lock->getStateNum());
  EXPECT_TRUE(lock->isDirty());
  EXPECT_EQ(1u, page_cache.count());
  // Changed after the update, so these three bytes differ from the base taken there and the diff
  // has something to carry.
  change(*lock, 9, 3, 0x77);
  ASSERT_TRUE(lock->flush(1));
  EXPECT_EQ(RecordingStorage::kDiff, storage.ops.back().kind);
  EXPECT_EQ(6u, storage.ops.back().state);
  EXPECT_EQ(bytesOf(*lock), storage.content(kPage, kPage));

  // In an atomic layer it becomes atomic instead, and stays unregistered.
  const std::size_t registered = page_cache.count();
  auto other = page(2, kRead, 4);
  other->updateStateNum(7, true);
  EXPECT_TRUE(other->getAccessOptions()[AccessOptions::atomic]);
  EXPECT_TRUE(other->isDirty());
  EXPECT_EQ(registered, page_cache.count());
}

TEST_F(PageLocks, CopyFromTakesContentAndRangesAndCleansTheOther) {
  auto older = page(0, kCreate | kWrite);
  auto newer = std::make_shared<DP_Lock>(older, 2, kWrite | AccessOptions::atomic);
  change(*newer, 20, 4, 0x12);
  // The ranges have to come along with the content: a dirty lock without ranges is cleaned by
  // flush(1) without a write, and the copied bytes would never reach storage.
  older->copyFrom(*newer);
  EXPECT_EQ(bytesOf(*newer), bytesOf(*older));
  EXPECT_TRUE(older->isDirty());
  EXPECT_FALSE(newer->isDirty());
  EXPECT_TRUE(newer->getModifiedRanges().isEmpty());
  ASSERT_TRUE(older->flush(1));
  EXPECT_EQ(bytesOf(*older), storage.content(0, kPage));
}

TEST_F(PageLocks, DiscardAndResetDirtyDropChanges) {
  auto lock = page(0, kCreate | kWrite);
  // The result tells whether the lock was dirty, so a clean lock gives false.
  EXPECT_FALSE(lock->resetDirty());
  change(*lock, 0, 4, 1);
  EXPECT_TRUE(lock->resetDirty());
  EXPECT_FALSE(lock->isDirty());
  EXPECT_TRUE(lock->getModifiedRanges().isEmpty());
  change(*lock, 0, 4, 1);
  lock->discard();
  EXPECT_FALSE(lock->isDirty());
  EXPECT_TRUE(lock->flush(1));
  EXPECT_TRUE(storage.ops.empty());
}

TEST_F(PageLocks, FailedWriteLeavesTheLockDirtyAndNotBusy) {
  auto lock = page(0, kCreate | kWrite);
  change(*lock, 0, 4, 1);
  storage.failWrites = true;
  EXPECT_THROW(lock->flush(1), IOException);
  EXPECT_THROW(lock->flushAll(), IOException);
  // One comparison checks both flags after the two failures: DIRTY is still set and BUSY is
  // cleared.
  EXPECT_EQ(ResourceLock::DIRTY, lock->getFlags() & (ResourceLock::DIRTY | ResourceLock::BUSY));
  storage.failWrites = false;
  // The retry writes the full change, so the failed attempts must have kept the modified ranges
  // too.
  EXPECT_TRUE(lock->flush(1));
  EXPECT_EQ(bytesOf(*lock), storage.content(0, kPage));
}

TEST_F(PageLocks, ConcurrentSetDirtyRegistersOnce) {
  // Whether two threads meet inside setDirty depends on timing, hence the many rounds. The queue
  // keeps the locks of earlier rounds alive, so the count grows by exactly one per round, from 1
  // to 50.
  for (int round = 0; round < 50; ++round) {
    auto lock = page(static_cast<std::uint64_t>(round), kWrite);
    test::runThreads(8, [&](std::size_t) { lock->setDirty(); });
    ASSERT_EQ(static_cast<std::size_t>(round + 1), page_cache.count());
  }
}

// Adds nothing to the fixture; it only groups the boundary lock tests under their own name.
class BoundaryLocks : public PageLocks {};

TEST_F(BoundaryLocks, LastUserCopiesChangesIntoBothPages) {
  storage.setContent(0, pattern(2 * kPage, 3));
  // The parts of a range mapped to write are mapped to write as well.
  auto first = page(0, kRead | kWrite, 2);
  auto second = page(1, kRead | kWrite, 2);
  // The lock covers addresses 240 to 288: the last 16 bytes of page 0 and the first 32 of page 1.
  const std::uint64_t address = kPage - 16;
  {
    auto boundary = std::make_shared<BoundaryLock>(page_context, address, first, 16, second, 32,
                                                   AccessFlags(kRead | kWrite));
    // The boundary lock stays out of the dirty cache, so no cache flush will write it. Its changes
    // reach the pages when its last user lets go or through flushAll().
    EXPECT_TRUE(boundary->getAccessOptions()[AccessOptions::no_dirty_cache]);
    EXPECT_EQ(storage.content(address, 48), bytesOf(*boundary));
    // Offsets 12 to 20 straddle the seam at 16: the first half becomes 252 to 256 in page 0, the
    // second 0 to 4 in page 1.
    change(*boundary, 12, 8, 0x99);  // 4 bytes in each page
    EXPECT_EQ(0u, page_cache.count());

    // Method 1 never writes a boundary lock: everything stays as it was.
    EXPECT_FALSE(boundary->flush(1));
    EXPECT_TRUE(boundary->isDirty());
    EXPECT_FALSE(first->isDirty());
    EXPECT_FALSE(second->isDirty());
  }
  // The only reference ended with the scope above, and that alone copied the bytes, marked the
  // ranges and queued both pages.
  EXPECT_TRUE(first->isDirty());
  EXPECT_TRUE(second->isDirty());
  EXPECT_EQ(2u, page_cache.count());
  EXPECT_EQ((std::vector<DiffRange::Range>{{kPage - 4, kPage}}),
            rangesOf(*first));
  EXPECT_EQ((std::vector<DiffRange::Range>{{0, 4}}), rangesOf(*second));
  for (std::uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(std::byte{0x99}, first->getBuffer()[kPage - 4 + i]);
    EXPECT_EQ(std::byte{0x99}, second->getBuffer()[i]);
  }
  page_cache.flush(1);
  EXPECT_EQ(0u, page_cache.count());
  EXPECT_EQ(2u, storage.ops.size());
  EXPECT_EQ(bytesOf(*first), storage.content(0, kPage));
  EXPECT_EQ(bytesOf(*second), storage.content(kPage, kPage));
}

TEST_F(BoundaryLocks, OverflowMarksBothPiecesWhole) {
  auto first = page(0, kCreate | kWrite);
  auto second = page(1, kCreate | kWrite);
  auto boundary = std::make_shared<BoundaryLock>(page_context, kPage - 8, first, 8, second, 8, AccessFlags(kWrite));
  // The 65 changes hit the same 16 bytes again and again. The number of recorded changes causes
  // the overflow, not the area they cover.
  for (std::uint64_t i = 0; i < 65; ++i) change(*boundary, i % 16, 1, 1);
  ASSERT_TRUE(boundary->flushAll());
  EXPECT_FALSE(boundary->isDirty());
  // One write per page: the content goes out through the two page locks, and the boundary lock
  // adds no write of its own.
  EXPECT_EQ(2u, storage.ops.size());
  EXPECT_EQ(bytesOf(*first), storage.content(0, kPage));
  EXPECT_EQ(bytesOf(*second), storage.content(kPage, kPage));
  EXPECT_EQ(std::byte{1}, storage.content(kPage - 1, 1)[0]);
  EXPECT_EQ(std::byte{1}, storage.content(kPage, 1)[0]);
}

// Adds wide locks, which queue in wide_cache, while the residual given to them is a page lock that
// queues in page_cache.
class WideLocks : public PageLocks {
protected:
  // Wide locks start at address 0 here, so offsets in them are storage addresses too. A size that
  // is not a multiple of kPage needs a residual for the page it ends in.
  std::shared_ptr<WideLock> wide(std::uint64_t size, AccessFlags access, std::shared_ptr<DP_Lock> residual,
                                 std::uint32_t state = 1) {
    return std::make_shared<WideLock>(wide_context, 0, size, access, state, state, std::move(residual), nullptr);
  }
};

// 2.5 pages: the two whole pages are written by the wide lock, the half page
// goes to the residual with its ranges shifted by two pages, and the residual
// is written by the page-lock dirty cache afterwards.
TEST_F(WideLocks, WritesWholePagesAndHandsTheRestToTheResidual) {
  storage.setContent(0, pattern(3 * kPage, 4));
  // Both methods must end in the same content and the same split between the caches; how many
  // writes they use is left open.
  for (std::uint8_t method : {1, 2}) {
    SCOPED_TRACE(static_cast<int>(method));
    storage.ops.clear();
    auto residual = page(2, kRead | kWrite, 3);
    auto lock = wide(2 * kPage + kPage / 2, kRead | kWrite, residual, 3);
    EXPECT_EQ(storage.content(0, lock->getSize()), bytesOf(*lock));
    change(*lock, 10, 2, 0xa1);
    // Offset 517 less the two whole pages, 512, is 5 in the residual, giving {5, 8}; the next
    // change, at 552, gives {40, 41}.
    change(*lock, 2 * kPage + 5, 3, 0xa2);
    change(*lock, 2 * kPage + 40, 1, 0xa3);
    EXPECT_EQ(1u, wide_cache.count());
    wide_cache.flush(method);
    EXPECT_EQ(0u, wide_cache.count());
    EXPECT_FALSE(lock->isDirty());

    ASSERT_FALSE(storage.ops.empty());
    // No write may reach past address 512, since the half page belongs to the residual.
    for (const auto& op : storage.ops) EXPECT_LE(op.address + op.size, 2 * kPage);
    EXPECT_EQ(Bytes(lock->getBuffer(), lock->getBuffer() + 2 * kPage), storage.content(0, 2 * kPage));

    EXPECT_TRUE(residual->isDirty());
    EXPECT_EQ(1u, page_cache.count());
    EXPECT_EQ((std::vector<DiffRange::Range>{{5, 8}, {40, 41}}),
              rangesOf(*residual));
    EXPECT_EQ(Bytes(lock->getBuffer() + 2 * kPage, lock->getBuffer() + lock->getSize()),
              Bytes(residual->getBuffer(), residual->getBuffer() + kPage / 2));
    // This also empties the queue for the second method, whose check again expects exactly one
    // queued page.
    page_cache.flush(1);
    EXPECT_EQ(bytesOf(*residual), storage.content(2 * kPage, kPage));
  }
}

TEST_F(WideLocks, PagesBeforeTheFirstDiffableOneAreWrittenTogether) {
  storage.setContent(0, pattern(4 * kPage, 5));
  auto lock = wide(4 * kPage, kRead | kWrite, nullptr);
  change(*lock, 0, kPage, 0xb1);            // page 0: whole page changed
  change(*lock, kPage, kPage, 0xb2);        // page 1: likewise
  change(*lock, 2 * kPage + 7, 2, 0xb3);    // page 2: small diff
  change(*lock, 3 * kPage, kPage, 0xb4);    // page 3: whole again
  // One page that can be diffed is enough for flush(1) to write the whole lock, with the fully
  // changed pages going out whole beside it.
  ASSERT_TRUE(lock->flush(1));
  // Three operations for four pages: 512 bytes at 0 for pages 0 and 1, a diff at 512, and 256
  // bytes at 768. Page 3 cannot join the first write because the diff lies between them.
  ASSERT_EQ(3u, storage.ops.size());
  EXPECT_EQ(RecordingStorage::kWhole, storage.ops[0].kind);
  EXPECT_EQ(0u, storage.ops[0].address);
  EXPECT_EQ(2 * kPage, storage.ops[0].size);
  EXPECT_EQ(RecordingStorage::kDiff, storage.ops[1].kind);
  EXPECT_EQ(2 * kPage, storage.ops[1].address);
  EXPECT_EQ(RecordingStorage::kWhole, storage.ops[2].kind);
  EXPECT_EQ(3 * kPage, storage.ops[2].address);
  EXPECT_EQ(kPage, storage.ops[2].size);
  EXPECT_EQ(bytesOf(*lock), storage.content(0, 4 * kPage));
}

TEST_F(WideLocks, NoDiffablePageMeansNothingWritten) {
  struct Case {
    const char* name;
    AccessFlags access;
    void (*dirty)(PageLock& lock);
  };
  const Case cases[] = {
      {"every page changed whole", kRead | kWrite,
       [](PageLock& lock) { change(lock, 0, lock.getSize(), 0xc1); }},
      {"ranges in overflow", kRead | kWrite,
       [](PageLock& lock) {
         // These bytes adjoin, yet each call counts as a range of its own, so 65 single bytes
         // overflow.
         for (std::uint64_t i = 0; i < 65; ++i) change(lock, i, 1, 0xc2);
       }},
      {"no diff base", AccessFlags(kWrite), [](PageLock& lock) { change(lock, 0, 1, 0xc3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage.ops.clear();
    auto lock = wide(3 * kPage, c.access, nullptr);
    c.dirty(*lock);
    // It must decline before writing anything, even though whole writes of the pages would be
    // possible; those are left to flushAll().
    EXPECT_FALSE(lock->flush(1));
    EXPECT_TRUE(lock->isDirty());
    EXPECT_TRUE(storage.ops.empty());
    ASSERT_TRUE(lock->flushAll());
    ASSERT_EQ(1u, storage.ops.size());
    EXPECT_EQ(3 * kPage, storage.ops[0].size);
  }
}

TEST_F(WideLocks, CreatedLockDiffsEveryPageAgainstZeros) {
  auto residual = page(1, kCreate | kWrite);
  // 384 bytes: one whole page and 128 bytes for the residual. The change below lies in the whole
  // page, so a single diff is expected.
  auto lock = wide(kPage + kPage / 2, kCreate | kWrite, residual);
  change(*lock, 30, 2, 0xd1);
  ASSERT_TRUE(lock->flush(1));
  ASSERT_EQ(1u, storage.ops.size());
  EXPECT_EQ(RecordingStorage::kDiff, storage.ops[0].kind);
  EXPECT_EQ(Bytes(lock->getBuffer(), lock->getBuffer() + kPage), storage.content(0, kPage));
}

TEST_F(WideLocks, SyncResidualKeepsTheWideLockDirty) {
  auto residual = page(2, kCreate | kWrite);
  auto lock = wide(2 * kPage + 16, kCreate | kWrite, residual);
  change(*lock, 2 * kPage + 1, 2, 0xe1);
  // Copies the tail into the residual and marks it there without writing. The wide lock stays
  // dirty although its only change lay in that tail, at 513, which is offset 1 of the residual.
  lock->syncResidual();
  EXPECT_TRUE(lock->isDirty());
  EXPECT_TRUE(residual->isDirty());
  EXPECT_EQ(std::byte{0xe1}, residual->getBuffer()[1]);
  EXPECT_EQ((std::vector<DiffRange::Range>{{1, 3}}), rangesOf(*residual));
  EXPECT_TRUE(storage.ops.empty());
}

TEST_F(WideLocks, CopyForNewerStateDiffsAgainstTheSource) {
  storage.setContent(0, pattern(2 * kPage, 6));
  auto v1 = wide(2 * kPage, AccessFlags(kRead), nullptr);
  auto v2 = std::make_shared<WideLock>(v1, 2, AccessFlags(kWrite), nullptr);
  EXPECT_EQ(v1->getBuffer(), v2->getDiffBase());
  // Only page 1 differs from the source, so page 0 gets no write and the single diff goes to
  // address 256 with the new state, 2.
  change(*v2, kPage + 3, 1, 0xf1);
  ASSERT_TRUE(v2->flush(1));
  ASSERT_EQ(1u, storage.ops.size());
  EXPECT_EQ(RecordingStorage::kDiff, storage.ops[0].kind);
  EXPECT_EQ(kPage, storage.ops[0].address);
  EXPECT_EQ(2u, storage.ops[0].state);
  EXPECT_EQ(bytesOf(*v2), storage.content(0, 2 * kPage));
}

}  // namespace
}  // namespace kvl
