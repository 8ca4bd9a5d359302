// Memspace: one Prefix bound to one Allocator, with the prefix UUID and the
// page size; the base of a fixture. Persistent records, block vectors, string
// pools and the search trees all live in a Memspace.
//
// Besides forwarding to its prefix and allocator it keeps two lists between
// commits:
//   - the modified list: every record handle made writable since the last
//     commit (the handles append themselves, once per mapping). Every entry
//     names a live handle: a handle is unlisted when it is destroyed, and a
//     move carries its entries to the handle moved to;
//   - the flush list (the fixture's "pending list"): identities of instances
//     that hold in-memory changes to flush before the next commit; their
//     owners append to it.
// Both are emptied by commit (first, so also by a commit that fails) and by
// close. An atomic section marks their lengths; cancelling it cuts them back
// and returns the handles made writable inside it, for the caller to detach.
// A commit inside an open section is refused ("Memspace: cannot commit
// inside an atomic section"); a section the prefix refuses to open leaves no
// mark. While a section is open, alloc and allocUnique also list the address
// of every allocation (getAtomicAllocations: the innermost section's, with
// those of the sections it approved), so that the owner of what caches
// objects by address can forget, at a cancel, the records the cancel frees -
// by what the section made, never by a walk over the cache.
//
// alloc and allocUnique ask for page alignment exactly when the size is
// larger than half a page: such a record placed anywhere would most likely
// cross a page boundary, and every mapping of it would then go through a
// boundary lock (a staging copy of both pages, reconciled with them) instead
// of the page's own lock. What follows it in its last page stays free for
// other records.
//
// Thread safety: none of its own. The lists are changed by the threads that
// change records, which the fixture locks serialize; Prefix and Allocator
// take their own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/address/UniqueAddress.hpp"
#include "core/memory/alloc/Allocator.hpp"
#include "core/memory/cache/Prefix.hpp"

namespace kvl {

class BaseStorage;
class ProcessTimer;
class vtypeless;

class Memspace {
public:
  // An empty memspace: valid, unusable until init().
  Memspace() = default;
  Memspace(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> allocator,
           std::optional<std::uint64_t> uuid = std::nullopt);
  // Over an allocator owned elsewhere, which the memspace does not keep alive.
  Memspace(std::shared_ptr<Prefix> prefix, Allocator* allocator, std::optional<std::uint64_t> uuid = std::nullopt);
  Memspace(const Memspace&) = default;
  Memspace& operator=(const Memspace&) = default;
  virtual ~Memspace();

  // Binds a prefix and an allocator to a memspace built empty.
  void init(std::shared_ptr<Prefix> prefix, std::shared_ptr<Allocator> allocator);

  std::uint64_t alloc(std::uint64_t size, std::uint32_t slot = 0, std::uint8_t realm = 0, std::uint8_t locality = 0);
  UniqueAddress allocUnique(std::uint64_t size, std::uint32_t slot = 0, std::uint8_t realm = 0,
                            std::uint8_t locality = 0);
  // Frees the allocation and tells the prefix (Prefix::noteFree), so that
  // no record size kept from before is taken for the address again.
  void free(std::uint64_t address);
  bool isAllocated(std::uint64_t address, std::uint8_t realm = 0, std::uint64_t* size = nullptr);
  Allocator::Allocation findAllocation(std::uint64_t address, std::uint8_t realm = 0);
  // Maps a whole allocation for reading; the mapping is kept in `lock`.
  std::byte* mapAllocation(std::uint64_t address, MemLock& lock);

  std::uint64_t getPageSize() const noexcept { return m_page_size; }
  std::uint32_t getPageShift() const noexcept { return m_page_shift; }
  std::uint32_t getStateNum() const;
  AccessType getAccessType() const;
  // Throws InternalException "Memspace.UUID is not set" when there is none.
  std::uint64_t getUUID() const;
  // After close both throw InternalException "Memspace: closed".
  Prefix& getPrefix() const;
  const std::shared_ptr<Prefix>& getPrefixPtr() const noexcept { return m_prefix; }
  Allocator& getAllocator() const;
  BaseStorage* getStorage() const noexcept { return m_storage; }
  std::int32_t getAtomicDepth() const noexcept { return m_atomic_depth; }

  bool beginRefresh();
  std::uint64_t completeRefresh();
  // The allocator drops what it cached.
  void detach();

  // True when the commit wrote something (the state number changed).
  bool commit(ProcessTimer* timer = nullptr);
  void close(ProcessTimer* timer = nullptr);
  bool isClosed() const noexcept { return !m_allocator || !m_prefix; }

  void beginAtomic();
  void endAtomic();
  // The handles made writable inside the cancelled section, in list order.
  std::vector<vtypeless*> cancelAtomic();
  // The plain addresses allocated since the innermost open section began
  // (InternalException "Memspace: no atomic section is open" outside one);
  // valid until the next allocation or section step.
  std::span<const std::uint64_t> getAtomicAllocations() const;
  // The handles made writable since the innermost open section began, with
  // those of the sections it approved (same error); valid until the next
  // listing or section step.
  std::span<vtypeless* const> getAtomicModified() const;

  // Lists the handle (again, when it is listed already inside an atomic
  // section; outside sections a listed handle keeps its one entry). A listed handle is
  // unlisted when it is destroyed, and its entries follow it when it is
  // moved, so that every entry names a live handle.
  void addModified(vtypeless* handle);
  void unlist(vtypeless* handle);
  void relist(vtypeless* from, vtypeless* to);
  const std::vector<vtypeless*>& getModified() const noexcept { return m_modified; }
  void addToFlushList(std::uint64_t instance) { m_flush_list.push_back(instance); }
  std::vector<std::uint64_t>& getFlushList() noexcept { return m_flush_list; }
  // Empties both lists without committing: a memspace over a prefix that
  // another memspace commits (a fixture's string pool) calls it at the
  // owner's commit, as if it had committed itself.
  void clearLists() noexcept {
    m_flush_list.clear();
    m_modified.clear();
  }

private:
  void takePrefixProperties();
  void checkAtomicOpen() const;
  // Drops the entries from index `from` on.
  void unlistAll(std::size_t from);

  std::shared_ptr<Prefix> m_prefix;
  BaseStorage* m_storage = nullptr;
  std::shared_ptr<Allocator> m_allocator_owner;
  Allocator* m_allocator = nullptr;
  std::optional<std::uint64_t> m_uuid;
  std::int32_t m_atomic_depth = 0;
  std::uint64_t m_page_size = 0;
  std::uint32_t m_page_shift = 0;
  std::vector<std::uint64_t> m_flush_list;
  std::vector<vtypeless*> m_modified;
  // Per open atomic section: lengths of the flush list and the modified list.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> m_atomic_marks;
  // The addresses allocated inside the open sections, and per section the
  // length of the list at its begin.
  std::vector<std::uint64_t> m_atomic_allocations;
  std::vector<std::size_t> m_allocation_marks;
};

}  // namespace kvl
