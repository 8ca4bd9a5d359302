// DP_Lock: the page lock of one data page (or of any range that is written
// back as one piece) at one state number.
//
// Construction with `read` reads the range from storage at the read state;
// with `write` set, unless `no_cow` or `create` is set or a diff base lock was
// given, the content read becomes the private diff base. A lock without
// `write` has none (its memory usage is counted as if it had): should it be
// made dirty, flush refuses and it is written whole. Without `read` the buffer stays
// zero-filled. The lock's state number is the larger of the read state and
// its own state.
//
// flush(method):
//   - `atomic` set: true, nothing done (the lock belongs to an atomic layer);
//   - method 2: the whole range is written at the lock's state;
//   - any other method: a diff against the diff base is written, nothing when
//     the content did not change. False, with the lock left dirty and
//     unchanged, when there is no diff base, the ranges are in overflow, the
//     diff is too large or the storage refuses it: the caller then writes the
//     lock whole with flushAll (method 2).
// A successful flush cleans the lock. Storage failures propagate out of the
// constructor (no lock is made) or out of flush (BUSY released, still dirty).
//
// updateStateNum moves an unshared, clean lock to a newer state in place: the
// current content becomes its diff base (or, in an atomic layer, the lock
// becomes atomic) and the lock is dirty at the new state.
//
// Thread safety: as PageLock; the state number changes only through
// setStateNum and updateStateNum, which the page cache calls under its
// exclusive map lock.
#pragma once

#include <cstdint>
#include <memory>

#include "core/memory/cache/PageLock.hpp"

namespace kvl {

class DP_Lock : public PageLock {
public:
  DP_Lock(const StorageContext& context, std::uint64_t address, std::uint64_t size, AccessFlags access,
          std::uint32_t read_state, std::uint32_t own_state, std::shared_ptr<PageLock> diff_base);
  // A new version of `source` at `state_num`, with `source` as its diff base.
  DP_Lock(const std::shared_ptr<DP_Lock>& source, std::uint32_t state_num, AccessFlags access);
  ~DP_Lock() override;

  bool flush(std::uint8_t method) override;
  bool flushAll() override { return flush(2); }

  std::uint32_t getStateNum() const noexcept { return m_state_num; }
  void setStateNum(std::uint32_t state_num) noexcept { m_state_num = state_num; }
  void updateStateNum(std::uint32_t state_num, bool atomic);

protected:
  // Builds the base without reading anything (the wide lock reads itself).
  struct NoRead {};
  DP_Lock(NoRead, const StorageContext& context, std::uint64_t address, std::uint64_t size, AccessFlags access,
          std::uint32_t read_state, std::uint32_t own_state, std::shared_ptr<PageLock> diff_base,
          bool zero = true);

  // The diff-base rule applied after reading at construction.
  void takeDiffBaseAfterRead();

  std::uint32_t m_state_num;
};

}  // namespace kvl
