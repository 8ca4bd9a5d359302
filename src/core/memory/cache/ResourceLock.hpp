// ResourceLock: the lock that owns the in-memory bytes of one range of a
// prefix's address space while anybody maps it; MemLock: what a mapping
// request returns (a data pointer into the range plus a shared reference to
// its lock).
//
// This header fixes what the layers above the page cache rely on:
//   - the 16-bit atomic state word, whose bit DIRTY (0x100) tells that the
//     buffer holds changes not yet written back; BUSY (0x10) is the spin bit
//     of write-back, RECYCLED, USED and VIEW_SHARED belong to the page cache;
//   - the lock's prefix address and the address of its buffer's first byte;
//   - setDirty: sets DIRTY once per dirty period with a compare-and-swap
//     loop; the one call that makes the transition registers the lock for
//     write-back (registerDirty) unless its access options hold `atomic` or
//     `no_dirty_cache`. A later call on a dirty lock does nothing;
//   - markModified(first, end): records the prefix byte range [first, end) in
//     the lock's change tracker, then makes the lock dirty. An empty range
//     does nothing. A range ending 0xffff or more bytes past the lock's start
//     cannot be held as 16-bit offsets: the whole lock is recorded as
//     modified instead, and the lock is made dirty all the same (otherwise
//     the next commit would miss it).
//
// Concrete locks (the page cache's page, wide and boundary locks, the DRAM
// space's locks, the in-memory test space) own the buffer, implement the
// change tracker, the registration and the write-back. A lock is always
// owned by a std::shared_ptr: registration hands shared_from_this() on.
//
// Thread safety: the state word changes only by atomic operations, so any
// thread may call setDirty; the change tracker is called by the threads that
// write the buffer, which the fixture locks serialize.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/memory/address/AccessOptions.hpp"

namespace kvl {

class ResourceLock : public std::enable_shared_from_this<ResourceLock> {
public:
  static constexpr std::uint16_t BUSY = 0x0010;
  static constexpr std::uint16_t DIRTY = 0x0100;
  static constexpr std::uint16_t RECYCLED = 0x0200;
  static constexpr std::uint16_t VIEW_SHARED = 0x0400;
  static constexpr std::uint16_t USED = 0x0800;

  // Ranges ending this many bytes or more past the lock's start mark the
  // whole lock.
  static constexpr std::uint64_t kMaxRangeEnd = 0xffff;

  ResourceLock(const ResourceLock&) = delete;
  ResourceLock& operator=(const ResourceLock&) = delete;
  virtual ~ResourceLock();

  // Write-back of the buffer: method 2 writes it whole, other methods may
  // write a diff; false when the lock could not be written that way and
  // stays dirty.
  virtual bool flush(std::uint8_t method) = 0;
  virtual bool flushAll() = 0;

  std::uint64_t getAddress() const noexcept { return m_address; }
  std::uint64_t getSize() const noexcept { return m_size; }
  std::byte* getBuffer() const noexcept { return m_buffer; }
  AccessFlags getAccessOptions() const noexcept { return m_access; }
  std::uint16_t getFlags() const noexcept { return m_flags.load(std::memory_order_acquire); }
  bool isDirty() const noexcept { return (getFlags() & DIRTY) != 0; }

  // Prefix address of a pointer into the buffer.
  std::uint64_t addressOf(const void* ptr) const noexcept {
    return m_address + static_cast<std::uint64_t>(static_cast<const std::byte*>(ptr) - m_buffer);
  }

  void setDirty();
  void markModified(std::uint64_t first, std::uint64_t end);

protected:
  ResourceLock(std::uint64_t address, std::uint64_t size, AccessFlags access, std::byte* buffer) noexcept
      : m_address(address), m_size(size), m_access(access), m_buffer(buffer) {}

  // Called once per dirty period, by the thread that set DIRTY, unless the
  // access options hold `atomic` or `no_dirty_cache`.
  virtual void registerDirty() = 0;
  // The change tracker: a range as offsets from the lock's start (end below
  // kMaxRangeEnd), or the whole lock.
  virtual void addModifiedRange(std::uint16_t begin, std::uint16_t end) = 0;
  virtual void setModifiedOverflow() = 0;

  std::atomic<std::uint16_t> m_flags{0};
  std::uint64_t m_address;
  std::uint64_t m_size;
  AccessFlags m_access;
  std::byte* m_buffer;
};

class MemLock {
public:
  MemLock() noexcept = default;
  MemLock(std::byte* data, std::shared_ptr<ResourceLock> lock) noexcept
      : m_buffer(data), m_lock(std::move(lock)) {}

  std::byte* data() const noexcept { return m_buffer; }
  const std::shared_ptr<ResourceLock>& lock() const noexcept { return m_lock; }
  explicit operator bool() const noexcept { return m_lock != nullptr; }

  // A MemLock for data + offset sharing this one's lock.
  MemLock subRange(std::size_t offset) const { return MemLock(m_buffer + offset, m_lock); }

  // Marks the whole lock changed; returns the data pointer.
  std::byte* setDirty() {
    if (m_lock) m_lock->setDirty();
    return m_buffer;
  }
  // Marks [ptr, ptr + length) changed; ptr points into the mapped data.
  void setDirtyRange(const void* ptr, std::size_t length) {
    if (m_lock) m_lock->markModified(m_lock->addressOf(ptr), m_lock->addressOf(ptr) + length);
  }

  void reset() noexcept {
    m_buffer = nullptr;
    m_lock.reset();
  }

private:
  std::byte* m_buffer = nullptr;
  std::shared_ptr<ResourceLock> m_lock;
};

}  // namespace kvl
