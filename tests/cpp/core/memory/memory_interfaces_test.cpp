// Access types, page arithmetic, the base-class defaults of Prefix and
// Allocator, the decoding-failure handler, and the page-lock contract
// (ResourceLock / MemLock) that the record handles rely on.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/address/Alignment.hpp"
#include "core/memory/alloc/Allocator.hpp"
#include "core/memory/cache/Prefix.hpp"
#include "core/memory/cache/ResourceLock.hpp"
#include "core/memory/address/Settings.hpp"
#include "core/utils/Exception.hpp"
#include "support/Threads.hpp"
#include "support/throws.hpp"

namespace kvl::memtest {

// A single w makes the result read-write, whether it stands alone, before or after an r. Text
// without one, including the empty string and a repeated r, gives read-only.
TEST(AccessType, ParsesOpenModes) {
  const std::pair<const char*, AccessType> rows[] = {
      {"", AccessType::READ_ONLY},  {"r", AccessType::READ_ONLY},   {"rr", AccessType::READ_ONLY},
      {"w", AccessType::READ_WRITE}, {"rw", AccessType::READ_WRITE}, {"wr", AccessType::READ_WRITE},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(expected, parseAccessType(text)) << text;

  // The r in front is valid, so this fails only if the letters after the first are checked too.
  // The next case shows that upper case is refused. The expected texts end in a newline because
  // the message is compared whole.
  EXPECT_EQ("Invalid access type: rx\n", test::messageOf<InternalException>([] { parseAccessType("rx"); }));
  EXPECT_EQ("Invalid access type: W\n", test::messageOf<InternalException>([] { parseAccessType("W"); }));
}

TEST(PageArithmetic, PageShift) {
  struct Row {
    std::uint64_t size;
    // Zero is ambiguous here: it is the right shift for a page size of 1 and also the answer for a
    // size that is no power of 2. A caller that must tell them apart has to ask for the exception.
    std::uint32_t shift;  // without throwing
    bool throws;          // when asked to throw
  };
  // Size 0 gives shift 0 and is not refused even when throwing is asked for. The row 1 << 40 needs
  // the full 64-bit value, since its low 32 bits are all zero.
  const Row rows[] = {
      {0, 0, false}, {1, 0, false},    {2, 1, false},     {4096, 12, false}, {1ull << 40, 40, false},
      {3, 0, true},  {6, 0, true},     {12, 0, true},     {4097, 0, true},   {~0ull, 0, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.shift, getPageShift(row.size, false)) << row.size;
    if (row.throws) {
      EXPECT_EQ("Page size is not a power of 2: " + std::to_string(row.size) + "\n",
                test::messageOf<InternalException>([&] { getPageShift(row.size, true); }));
    } else {
      EXPECT_EQ(row.shift, getPageShift(row.size, true)) << row.size;
    }
  }
}

TEST(PageArithmetic, AlignUpAndAlignIfLarge) {
  struct Row {
    std::uint64_t value, alignment;
    // Positive rounds up; zero and negative both round down, as the three rows for 4097 show:
    // 8192, 4096, 4096.
    int direction;
    std::uint64_t expected;
  };
  // Alignment need not be a power of 2: 100 with 24 goes up to 120, five times 24, which bit
  // masking would not give. Alignment 0 returns the value as it is, so it must not reach a
  // division.
  const Row align_up[] = {
      {4096, 4096, 1, 4096}, {4097, 4096, 1, 8192}, {4097, 4096, 0, 4096}, {4097, 4096, -1, 4096},
      {0, 4096, 1, 0},       {1, 16, 1, 16},        {31, 16, 0, 16},       {100, 24, 1, 120},
      {5, 0, 1, 5},
  };
  for (const Row& row : align_up) {
    EXPECT_EQ(row.expected, alignUp(row.value, row.alignment, row.direction))
        << row.value << " " << row.alignment << " " << row.direction;
  }
  struct LargeRow {
    std::uint64_t value, size, alignment;
    int direction;
    std::uint64_t expected;
  };
  // The limit is strict: with alignment 64, size 128 leaves address 100 alone, while 129 moves it
  // to 128 going up or to 64 going down. An address already on a boundary stays put however large
  // the size is.
  const LargeRow align_if_large[] = {
      {100, 64, 64, 1, 100},  // the size is not above twice the alignment
      {100, 128, 64, 1, 100},
      {100, 129, 64, 1, 128},
      {100, 129, 64, 0, 64},
      {128, 4096, 64, 1, 128},
  };
  for (const LargeRow& row : align_if_large) {
    EXPECT_EQ(row.expected, alignIfLarge(row.value, row.size, row.alignment, row.direction))
        << row.value << " " << row.size << " " << row.alignment;
  }
}

TEST(Settings, DecodingHandlerThrowsIOException) {
  try {
    Settings::m_decode_error_callback();
    // Reached only if the handler returns normally. An exception of another type is not caught
    // below and fails the test by leaving it.
    FAIL();
  } catch (const IOException& e) {
    EXPECT_EQ("Data decoding error: corrupt data detected\n", e.getMessage());
    EXPECT_EQ(2, e.getCode());
  }
}

// Only what a derived class must provide; everything else is the base's.
class MinimalPrefix : public Prefix {
public:
  MinimalPrefix() : Prefix("minimal") {}
  // Hands out an empty lock with no memory behind it, so tests on this class must not read or
  // write through a mapping.
  MemLock mapRange(std::uint64_t, std::uint64_t, AccessFlags) override { return {}; }
  std::uint64_t getPageSize() const override { return 4096; }
  std::uint32_t getStateNum(bool) const override { return 0; }
  std::uint32_t commit(ProcessTimer*) override { return 0; }
  void close(ProcessTimer*) override {}
  std::int64_t getLastUpdated() const override { return 0; }
  AccessType getAccessType() const override { return AccessType::READ_ONLY; }
  BaseStorage* getStorage() const override { return nullptr; }
  std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t>) const override { return nullptr; }
  std::uint64_t getDirtySize() const override { return 0; }
  std::uint64_t flushDirty(std::uint64_t) override { return 0; }
};

// Makes the two steps of a refresh visible from outside: completeRefresh has a result of 42 that
// cannot be confused with the base's 0, and m_news decides what beginRefresh answers.
class NewsPrefix : public MinimalPrefix {
public:
  bool beginRefresh() override { return m_news; }
  std::uint64_t completeRefresh() override { return 42; }
  bool m_news = false;
};

TEST(PrefixBase, Defaults) {
  MinimalPrefix prefix;
  EXPECT_EQ("minimal", prefix.getName());
  // The three members share one signature, so pointers to them fit in one list. The call through
  // the pointer is still virtual and would reach an override if MinimalPrefix had one.
  for (auto step : {&Prefix::beginAtomic, &Prefix::endAtomic, &Prefix::cancelAtomic}) {
    EXPECT_EQ("Atomic operations not supported by this prefix implementation\n",
              test::messageOf<InternalException>([&] { (prefix.*step)(); }));
  }
  EXPECT_FALSE(prefix.beginRefresh());
  EXPECT_EQ(0u, prefix.completeRefresh());
  int reported = 0;
  prefix.getStats([&](const std::string&, std::uint64_t) { ++reported; });
  EXPECT_EQ(0, reported);

  NewsPrefix news;
  // With beginRefresh answering false, refresh gives 0 rather than the 42 that completeRefresh
  // would return. Once it answers true, that 42 is passed on.
  EXPECT_EQ(0u, news.refresh());
  news.m_news = true;
  EXPECT_EQ(42u, news.refresh());
}

// Answers the plain forms and records what reached it.
class MinimalAllocator : public Allocator {
public:
  std::optional<std::uint64_t> tryAlloc(std::uint64_t size, std::uint32_t, bool, std::uint8_t,
                                        std::uint8_t) override {
    // The empty result is how an allocation fails here; alloc turns it into the out-of-memory
    // exception. Sizes up to and including 1000 succeed.
    if (size > 1000) return std::nullopt;
    return 64;
  }
  void free(std::uint64_t) override {}
  // This and the two lookups below answer with different offsets from the address (+1, +2, -1), so
  // a result tells which one was reached and with what address.
  std::uint64_t getAllocSize(std::uint64_t address) override { return address + 1; }
  bool isAllocated(std::uint64_t address, std::uint64_t* size) override {
    // The size pointer is optional, so it is tested before the write.
    if (size) *size = address + 2;
    return true;
  }
  Allocation findAllocation(std::uint64_t address) override { return {address - 1, 3}; }
  void commit() override {}
  void detach() override {}
  void flush() override {}
  bool inRange(std::uint64_t) override { return true; }
  void close() override {}

  using Allocator::findAllocation;
  using Allocator::getAllocSize;
  using Allocator::isAllocated;
};

TEST(AllocatorBase, Defaults) {
  MinimalAllocator allocator;
  // The message holds the name of the derived class with its namespaces, so renaming or moving
  // MinimalAllocator changes the expected text.
  EXPECT_EQ("Allocator: unique allocation not supported by: class kvl::memtest::MinimalAllocator\n",
            test::messageOf<InternalException>([&] { allocator.allocUnique(8, 0, false, 0, 0); }));
  EXPECT_EQ("Allocator: out of memory\n",
            test::messageOf<InternalException>([&] { allocator.alloc(2000, 0, false, 0, 0); }));
  EXPECT_EQ(64u, allocator.alloc(8, 0, false, 0, 0));

  // The realm-taking forms ignore the realm.
  Allocator& base = allocator;
  // Address 10 comes back as 11, so the call with realm 1 ended in the override that takes an
  // address alone.
  EXPECT_EQ(11u, base.getAllocSize(10, 1));
  std::uint64_t size = 0;
  EXPECT_TRUE(base.isAllocated(10, 1, &size));
  EXPECT_EQ(12u, size);
  EXPECT_EQ((Allocator::Allocation{9, 3}), base.findAllocation(10, 1));

  // Slot 0 starts at 0 and has no end, which the empty optional expresses.
  EXPECT_EQ((Allocator::Range{0, std::nullopt}), base.getRange(0));
  EXPECT_EQ("Invalid / unsupported slot number\n", test::messageOf<InternalException>([&] { base.getRange(2); }));
}

// A lock over a plain buffer that records what the base class asks of it.
class RecordingLock : public ResourceLock {
public:
  // The lock is given a pointer into the caller's buffer. The tests therefore declare the buffer
  // before the lock, so that it is destroyed later, and do not resize it.
  RecordingLock(std::uint64_t address, std::vector<std::byte>& buffer, AccessFlags access)
      : ResourceLock(address, buffer.size(), access, buffer.data()) {}
  bool flush(std::uint8_t) override { return true; }
  bool flushAll() override { return true; }

  // Atomic because the concurrent test may reach registerDirty from several threads. The other two
  // records are plain, so markModified is called from one thread only.
  std::atomic<int> m_registered{0};
  std::vector<std::pair<std::uint16_t, std::uint16_t>> m_ranges;
  int m_overflows = 0;

protected:
  void registerDirty() override { ++m_registered; }
  void addModifiedRange(std::uint16_t begin, std::uint16_t end) override { m_ranges.emplace_back(begin, end); }
  void setModifiedOverflow() override { ++m_overflows; }
};

TEST(ResourceLock, SetDirtyRegistersOncePerDirtyPeriod) {
  std::vector<std::byte> buffer(64);
  // Atomic and no_dirty_cache locks still get the DIRTY flag but are not registered, hence the
  // count of 0.
  const std::pair<AccessFlags, int> rows[] = {
      {AccessOptions::read | AccessOptions::write, 1},
      {AccessOptions::write | AccessOptions::atomic, 0},
      {AccessOptions::write | AccessOptions::no_dirty_cache, 0},
  };
  for (const auto& [access, registrations] : rows) {
    // A new lock for each row, since one already dirty would not register again.
    auto lock = std::make_shared<RecordingLock>(4096, buffer, access);
    EXPECT_FALSE(lock->isDirty());
    lock->setDirty();
    lock->setDirty();
    EXPECT_TRUE(lock->isDirty());
    // Equality, not a bit test: no other flag may be set along with DIRTY.
    EXPECT_EQ(ResourceLock::DIRTY, lock->getFlags());
    EXPECT_EQ(registrations, lock->m_registered) << access.value();
  }
}

TEST(ResourceLock, ConcurrentSetDirtyRegistersOnce) {
  std::vector<std::byte> buffer(64);
  // A race shows up only with some timings, so it is tried 50 times, with a clean lock each time
  // because only the change from clean to dirty registers.
  for (int round = 0; round < 50; ++round) {
    auto lock = std::make_shared<RecordingLock>(0, buffer, AccessOptions::write);
    test::runThreads(8, [&](std::size_t) { lock->setDirty(); });
    EXPECT_EQ(1, lock->m_registered);
  }
}

TEST(ResourceLock, MarkModifiedRecordsOffsetsOrTheWholeLock) {
  std::vector<std::byte> buffer(0x20000);
  // The lock starts at a nonzero address so that offsets and addresses differ: 0x10010 must be
  // recorded as 0x10.
  auto lock = std::make_shared<RecordingLock>(0x10000, buffer, AccessOptions::write);

  lock->markModified(0x10010, 0x10010);  // empty: nothing at all
  EXPECT_FALSE(lock->isDirty());
  EXPECT_TRUE(lock->m_ranges.empty());

  lock->markModified(0x10010, 0x10020);
  EXPECT_TRUE(lock->isDirty());
  EXPECT_EQ(1, lock->m_registered);

  // The last range that 16-bit offsets hold, then the first that they don't.
  lock->markModified(0x10000, 0x10000 + 0xfffe);
  // An end offset of 0xffff adds no pair to m_ranges; it calls setModifiedOverflow instead.
  lock->markModified(0x10000, 0x10000 + 0xffff);
  EXPECT_EQ((std::vector<std::pair<std::uint16_t, std::uint16_t>>{{0x10, 0x20}, {0, 0xfffe}}), lock->m_ranges);
  EXPECT_EQ(1, lock->m_overflows);
}

// In the test above the lock was already dirty when the overflow came. Here the overflow is the
// first change, so it alone has to set the flag and register the lock.
TEST(ResourceLock, OverflowRangeStillMakesTheLockDirty) {
  // Without DIRTY the next commit would not see the lock at all.
  std::vector<std::byte> buffer(0x10000);
  auto lock = std::make_shared<RecordingLock>(0, buffer, AccessOptions::write);
  lock->markModified(0x100, 0x100 + 0xffff);
  EXPECT_EQ(1, lock->m_overflows);
  EXPECT_TRUE(lock->isDirty());
  EXPECT_EQ(1, lock->m_registered);
}

TEST(MemLock, SubRangeSetDirtyAndReset) {
  std::vector<std::byte> buffer(256);
  auto lock = std::make_shared<RecordingLock>(8192, buffer, AccessOptions::write);
  MemLock whole(buffer.data(), lock);
  EXPECT_EQ(8192u + 100, lock->addressOf(buffer.data() + 100));

  MemLock part = whole.subRange(100);
  EXPECT_EQ(buffer.data() + 100, part.data());
  // Three owners: the local pointer, whole and part. A sub-range shares the lock, so it stays
  // valid after the mapping it came from is gone.
  EXPECT_EQ(3, lock.use_count());

  part.setDirtyRange(part.data() + 4, 8);
  // Offsets count from the start of the lock, not of the sub-range: 100 + 4 = 104, and 8 bytes
  // more give the exclusive end 112.
  EXPECT_EQ((std::vector<std::pair<std::uint16_t, std::uint16_t>>{{104, 112}}), lock->m_ranges);
  EXPECT_TRUE(lock->isDirty());

  // Returns the data pointer, here on a lock that is already dirty.
  EXPECT_EQ(buffer.data(), whole.setDirty());

  MemLock moved;
  moved = std::move(part);
  EXPECT_EQ(buffer.data() + 100, moved.data());
  moved.reset();
  EXPECT_EQ(nullptr, moved.data());
  EXPECT_FALSE(moved);
  // Only the local pointer and whole are left. A count of 3 would mean that the move left a share
  // behind in part or that reset did not release its own.
  EXPECT_EQ(2, lock.use_count());
}

}  // namespace kvl::memtest
