// TestPrefix: an in-memory, paged Prefix for the engine's tests, which
// catches the faults that lose data silently at commit.
//
// The address space is one memory file seen through several views:
//   - read mappings (mapRange without `write`) point into a view that is
//     write-protected: a write through a pointer obtained by fetch that
//     skipped modify crashes on the spot, with
//       "kvl test space: write through a read-only mapping at prefix address 0x..."
//     on standard error (the test program dies; EXPECT_DEATH can check it);
//   - write mappings point into the current writable view. Each commit,
//     beginAtomic and cancelAtomic retires that view (write-protects it) and
//     opens a new one, so a write through a writable mapping taken before
//     that boundary - a handle that was not detached after commit - crashes
//     the same way ("... through a writable mapping taken before the last
//     commit or atomic boundary ...");
//   - every view shows the same bytes, so a record mapped for reading sees
//     what a writable mapping of it wrote.
// commit compares every page ever mapped with the image of the last commit
// (the "file"): changed pages that a dirty lock covers are committed; a
// changed page that no dirty lock covers throws InternalException
// "TestPrefix: page N changed but was never marked dirty" (a mapping made
// with `write` whose lock was never set dirty). The state number grows by one
// when the commit had dirty locks to write.
//
// Page locks are TestLocks, one per mapRange call, holding the DIRTY bit and
// the modified ranges (merged, as 16-bit offsets, or the whole lock).
// Atomic sections nest: cancelAtomic restores the bytes of every page as they
// were at the matching beginAtomic and discards the dirty locks registered
// since; endAtomic keeps everything.
//
// Counters and hooks for tests: getMapCount (mapRange calls), getCommitCount,
// setMapHook (runs first in every mapRange; may throw to simulate a mapping
// failure), setCommitHook (runs first in every commit; may throw).
// readCurrent / readCommitted give the bytes of a range now and as of the
// last commit.
//
// Strict mapping (setRecordBounds, off by default; TestMemspace turns it on
// with TestSpaceOptions::strict_mapping): a mapping whose first byte lies in
// a record must end within that record, else mapRange throws
// InternalException "TestPrefix: mapping of N bytes at A runs past the end of
// the record at B (S bytes)". The real page cache would hand out bytes of a
// neighbouring record there, and a writable mapping of them could write back
// stale bytes over the neighbour's.
//
// Not provided: snapshots (getSnapshot throws), storage (getStorage is
// null), refresh, flushDirty (writes nothing).
//
// Thread safety: mapRange, the locks and the counters may be used from any
// thread; commit and the atomic operations run while no other thread maps.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/memory/cache/Prefix.hpp"
#include "core/memory/cache/ResourceLock.hpp"

namespace kvl::test {

struct TestPrefixOptions {
  std::uint64_t page_size = 4096;
  // Bytes of address space (reserved, not committed to memory).
  std::uint64_t capacity = std::uint64_t{1} << 30;
  AccessType access_type = AccessType::READ_WRITE;
  std::string name = "test";
};

struct TestSpaceCore;
struct TestView;

class TestLock : public ResourceLock {
public:
  using Range = std::pair<std::uint16_t, std::uint16_t>;

  TestLock(std::shared_ptr<TestSpaceCore> core, std::shared_ptr<TestView> view, std::uint64_t address,
           std::uint64_t size, AccessFlags access, std::byte* buffer);
  ~TestLock() override;

  bool flush(std::uint8_t method) override;
  bool flushAll() override;

  // Modified ranges as [begin, end) offsets from the lock's start, sorted
  // and merged; empty while the whole lock is marked (see isOverflow).
  std::vector<Range> getModifiedRanges() const;
  bool isOverflow() const;
  // Clears DIRTY and the modified ranges.
  void clean();

protected:
  void registerDirty() override;
  void addModifiedRange(std::uint16_t begin, std::uint16_t end) override;
  void setModifiedOverflow() override;

private:
  std::shared_ptr<TestSpaceCore> m_core;
  std::shared_ptr<TestView> m_view;  // write mappings keep their view mapped
  std::vector<Range> m_ranges;
  bool m_overflow = false;
};

class TestPrefix : public Prefix {
public:
  using MapHook = std::function<void(std::uint64_t address, std::uint64_t size, AccessFlags options)>;
  // The record holding an address: its first address and its size; none
  // when no record holds it.
  using RecordBounds = std::function<std::optional<std::pair<std::uint64_t, std::uint64_t>>(std::uint64_t address)>;

  explicit TestPrefix(TestPrefixOptions options = {});
  ~TestPrefix() override;

  MemLock mapRange(std::uint64_t address, std::uint64_t size, AccessFlags options) override;
  std::uint64_t getPageSize() const override;
  std::uint32_t getStateNum(bool finalized) const override;
  std::uint32_t commit(ProcessTimer* timer) override;
  void close(ProcessTimer* timer) override;
  std::int64_t getLastUpdated() const override;
  AccessType getAccessType() const override;
  BaseStorage* getStorage() const override;
  std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t> stateNum) const override;
  std::uint64_t getDirtySize() const override;
  void beginAtomic() override;
  void endAtomic() override;
  void cancelAtomic() override;
  std::uint64_t flushDirty(std::uint64_t limit) override;

  std::uint64_t getMapCount() const noexcept { return m_map_count.load(); }
  std::uint64_t getCommitCount() const noexcept { return m_commit_count.load(); }
  bool isClosed() const noexcept { return m_closed.load(); }
  // Page numbers covered by the dirty locks waiting for the next commit.
  std::vector<std::uint64_t> getDirtyPages() const;
  std::vector<std::byte> readCurrent(std::uint64_t address, std::uint64_t size) const;
  std::vector<std::byte> readCommitted(std::uint64_t address, std::uint64_t size) const;

  void setMapHook(MapHook hook) { m_map_hook = std::move(hook); }
  void setCommitHook(std::function<void()> hook) { m_commit_hook = std::move(hook); }
  // Strict mapping (see the top of this file); an empty function turns it off.
  void setRecordBounds(RecordBounds bounds) { m_record_bounds = std::move(bounds); }

private:
  std::shared_ptr<TestSpaceCore> m_core;
  std::atomic<std::uint64_t> m_map_count{0};
  std::atomic<std::uint64_t> m_commit_count{0};
  std::atomic<bool> m_closed{false};
  MapHook m_map_hook;
  std::function<void()> m_commit_hook;
  RecordBounds m_record_bounds;
};

}  // namespace kvl::test
