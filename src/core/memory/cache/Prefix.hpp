// core/memory/cache: the page cache. Prefix is the paged address space the
// layers above map ranges through; its implementations over storage (the
// prefix of a file and its snapshot views) keep every mapped page in page,
// boundary and wide locks, versioned by state number, in their lookup tables,
// with the dirty list, the recycler and the page buffer arena. It may include
// core/memory/address, core/storage and core/utils; never the allocators
// (core/memory/alloc), which are built on it.

// Prefix: the abstract paged address space of one prefix, as the layers above
// the storage engine see it. Implementations: the prefix of an open file and
// its read-only snapshot views, and the in-memory DRAM prefix (storage
// engine).
//
// Contract that the callers rely on:
//   - mapRange(address, size, options) returns a MemLock whose data pointer
//     addresses the first requested byte; the covering pages stay resident
//     for as long as any copy of the MemLock lives;
//   - any range may be mapped, also a part of a range mapped before and
//     ranges that overlap at one state: a mapping shows every byte written
//     through any mapping before it was made, and a part of a range that is
//     mapped (held, or kept by the cache) shares that range's bytes, so both
//     see each other's writes at once. Two writable mappings of overlapping
//     ranges of which neither contains the other keep the bytes written
//     through either of them; the same byte written through both after the
//     later one was made (and after the last mapping or commit since) has
//     no known last writer: the next mapRange or commit throws
//     InputException ("Conflicting writes at address ..."), once, and the
//     byte keeps one of the two values;
//   - a writable mapping is written through until the next commit or step
//     of an atomic section at the latest (owners map anew after them, see
//     vtypeless.hpp); the page cache relies on it: the holders of a
//     committed version agreed at that commit and are not compared again;
//   - getStateNum(false) is the current state number; commit returns the state
//     number after the commit, which differs from getStateNum(false) read just
//     before exactly when the commit wrote something;
//   - beginAtomic / endAtomic / cancelAtomic nest and are matched one to one;
//     the base class refuses them ("Atomic operations not supported by this
//     prefix implementation");
//   - refresh is beginRefresh() ? completeRefresh() : 0 and is not replaced;
//   - getStorage stays valid while the prefix is open; close ends all use;
//   - getMappingGeneration, when not null, is a counter that changes
//     whenever a record within one page, mapped whole for reading onto the
//     page's lock, may stop showing what a new mapping of it would show: a
//     new version of a page, a new page lock holding one, a lock dropped
//     from the page cache's maps, a commit, a refresh, a step of an atomic
//     section, a range lock mapped for writing inside a section (the
//     section holds it, so its bytes reach the page locks only when the
//     section ends or a mapping of the page has its holders agree, and a
//     kept page would show old bytes where the range starts). While it
//     stays the same, every write to such a record through
//     a mapping of the whole record lands in that page lock, so the read
//     mapping shows it at once (records never overlap, so a range lock made
//     for another record holds none of its bytes). Owners may keep such read
//     mappings across operations while it holds still (sg_node_mappings.hpp);
//     null (the default) keeps nothing;
//   - getSizeGeneration, null exactly when getMappingGeneration is, is a
//     counter that changes whenever an allocation size asked of the
//     allocator may stop being the size of the allocation at that address:
//     every free noted by noteFree (a memspace notes each of its frees: the
//     address may come back as an allocation of another size), every commit,
//     refresh and atomic section step (a cancelled section undoes the
//     allocations made in it), every lock dropped from the page cache's maps.
//     It does not change with the page versions' own changes (a new version,
//     a new holder), which come with every first write to a page and alter
//     no allocation. Owners may keep the sizes of records they open while it
//     holds still.
// A Prefix is owned by shared pointers (shared-from-this). Implementations
// take their own locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/cache/ResourceLock.hpp"

namespace kvl {

class BaseStorage;
class ProcessTimer;

class Prefix : public std::enable_shared_from_this<Prefix> {
public:
  using StatsCallback = std::function<void(const std::string& name, std::uint64_t value)>;

  explicit Prefix(std::string name) : m_name(std::move(name)) {}
  Prefix(const Prefix&) = delete;
  Prefix& operator=(const Prefix&) = delete;
  virtual ~Prefix();

  const std::string& getName() const noexcept { return m_name; }

  virtual MemLock mapRange(std::uint64_t address, std::uint64_t size, AccessFlags options) = 0;
  virtual std::uint64_t getPageSize() const = 0;
  virtual std::uint32_t getStateNum(bool finalized) const = 0;
  virtual std::uint32_t commit(ProcessTimer* timer) = 0;
  virtual void close(ProcessTimer* timer) = 0;
  // Last-write time of the prefix file, in nanoseconds.
  virtual std::int64_t getLastUpdated() const = 0;
  // True when the storage has news to apply.
  virtual bool beginRefresh();
  // The state number reached.
  virtual std::uint64_t completeRefresh();
  virtual std::uint64_t refresh();
  virtual AccessType getAccessType() const = 0;
  virtual BaseStorage* getStorage() const = 0;
  // An owned read-only view of the given state (the latest when absent).
  virtual std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t> stateNum) const = 0;
  // Bytes of changed, unflushed pages.
  virtual std::uint64_t getDirtySize() const = 0;
  virtual void beginAtomic();
  virtual void endAtomic();
  virtual void cancelAtomic();
  // Lets go of cached pages nobody uses.
  virtual void cleanup(bool flag);
  // Writes dirty pages back until about `limit` bytes were written; returns
  // the bytes written.
  virtual std::uint64_t flushDirty(std::uint64_t limit) = 0;
  virtual void getStats(const StatsCallback& callback) const;
  // See the contract above; valid while the prefix lives.
  virtual const std::atomic<std::uint64_t>* getMappingGeneration() const noexcept { return nullptr; }
  virtual const std::atomic<std::uint64_t>* getSizeGeneration() const noexcept { return nullptr; }
  // For an owner of kept read mappings that followed the mapping generation
  // up to `since` and reads `now`: calls visit(begin, end) for the byte
  // range of every change counted in (since, now] and returns true when
  // each concerned those bytes alone (a new version or page lock of their
  // pages), so that only the mappings within them need to go. False (the
  // default) when a change since may concern any mapping, or is no longer
  // known: every kept mapping goes.
  virtual bool pageChangesSince(std::uint64_t since, std::uint64_t now,
                                const std::function<void(std::uint64_t begin, std::uint64_t end)>& visit) const {
    (void)since;
    (void)now;
    (void)visit;
    return false;
  }
  // An allocation in the prefix was freed (see getSizeGeneration).
  virtual void noteFree() noexcept {}

private:
  std::string m_name;
};

}  // namespace kvl
