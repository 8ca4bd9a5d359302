// WideLock: the page lock of a range of several pages that starts at a page
// boundary. Its buffer has the requested size; when that size is not a
// multiple of the page size the last page is partial and a residual lock (the
// DP_Lock of that last page) is always given: the partial page's bytes are
// copied from the residual at construction and handed back to it, with their
// modified ranges, at write-back. A wide lock whose size is a whole number of
// pages may hold a residual too; the part handed over is then empty.
//
// flush(method) writes the whole pages only (the partial page goes to the
// residual, which the page-lock dirty cache writes afterwards):
//   - method 2: one storage write of all whole pages;
//   - other methods: page by page, a diff against the diff base where the
//     page's diff is small enough, the page whole otherwise. Pages before the
//     first diffable one are written together in one write; when no page is
//     diffable (or there is no diff base, or the ranges are in overflow) the
//     flush returns false, writes nothing and leaves the lock dirty.
// Making the residual dirty registers it with its own (page-lock) dirty
// cache, so a wide lock's dirty cache must be another one.
//
// syncResidual hands the partial page to the residual without cleaning the
// wide lock (before an atomic layer opens).
//
// Thread safety: as DP_Lock.
#pragma once

#include <cstdint>
#include <memory>

#include "core/memory/cache/DP_Lock.hpp"

namespace kvl {

class WideLock : public DP_Lock {
public:
  WideLock(const StorageContext& context, std::uint64_t address, std::uint64_t size, AccessFlags access,
           std::uint32_t read_state, std::uint32_t own_state, std::shared_ptr<DP_Lock> residual,
           std::shared_ptr<PageLock> diff_base);
  WideLock(const std::shared_ptr<WideLock>& source, std::uint32_t state_num, AccessFlags access,
           std::shared_ptr<DP_Lock> residual);
  ~WideLock() override;

  bool flush(std::uint8_t method) override;
  bool flushAll() override { return flush(2); }

  const std::shared_ptr<DP_Lock>& getResidual() const noexcept { return m_residual; }
  void syncResidual();
  // The caller holds BUSY.
  void flushResidual();
  void updateStateNum(std::uint32_t state_num, bool atomic, std::shared_ptr<DP_Lock> residual);

private:
  // Bytes written by the wide lock itself: whole pages only when there is a
  // residual.
  std::uint64_t ownLength() const noexcept;
  // Writes page by page, diffs where possible; false when no page could be
  // diffed (nothing written).
  bool writePagesAsDiffs(const std::byte* base, std::uint64_t length);

  std::uint64_t m_page_size;
  std::shared_ptr<DP_Lock> m_residual;
};

}  // namespace kvl
