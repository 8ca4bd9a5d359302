// BoundaryLock: the lock of a range that starts inside one page and ends in
// the next. Its buffer is a staging copy of the two pieces, taken from the
// two page locks (DP_Lock) at construction when `read` is set; copyBack hands
// the pieces back to the page locks, marking them dirty with the modified
// ranges shifted to their own offsets. It never has a diff base and never
// registers with a dirty cache (`no_dirty_cache` is always set): its changes
// reach storage through the page locks.
//
// flush(1) returns false and does nothing (the page cache copies boundary
// locks back before it writes page locks); flush with any other method and
// flushAll copy back and then flush both page locks, true when both succeed.
// The destructor copies back, so no staged change is lost when the last user
// lets the lock go.
//
// Thread safety: as PageLock; copyBack takes BUSY.
#pragma once

#include <cstdint>
#include <memory>

#include "core/memory/cache/DP_Lock.hpp"

namespace kvl {

class BoundaryLock : public PageLock {
public:
  BoundaryLock(const StorageContext& context, std::uint64_t address, std::shared_ptr<DP_Lock> first,
               std::uint64_t first_length, std::shared_ptr<DP_Lock> second, std::uint64_t second_length,
               AccessFlags access);
  // A version for a newer state: the buffer is a copy of `source`'s.
  BoundaryLock(const StorageContext& context, std::uint64_t address, const BoundaryLock& source,
               std::shared_ptr<DP_Lock> first, std::uint64_t first_length, std::shared_ptr<DP_Lock> second,
               std::uint64_t second_length, AccessFlags access);
  ~BoundaryLock() override;

  bool flush(std::uint8_t method) override;
  bool flushAll() override;

  void copyBack();
  // Hands the staged bytes to the parts like copyBack, but the lock stays
  // dirty: its user may go on writing through it.
  void syncParts();

  const std::shared_ptr<DP_Lock>& getFirst() const noexcept { return m_first; }
  const std::shared_ptr<DP_Lock>& getSecond() const noexcept { return m_second; }
  std::uint64_t getFirstLength() const noexcept { return m_first_length; }
  std::uint64_t getSecondLength() const noexcept { return m_second_length; }

private:
  // The copy of copyBack and syncParts; the caller holds BUSY.
  void handToParts();

  std::shared_ptr<DP_Lock> m_first;
  std::uint64_t m_first_length;
  std::shared_ptr<DP_Lock> m_second;
  std::uint64_t m_second_length;
};

}  // namespace kvl
