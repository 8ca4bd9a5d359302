// PrefixViewImpl: the Prefix of a snapshot, a read-only view of an open
// prefix as it was at one state number V (made by PrefixImpl::getSnapshot).
//
// Every mapping is a read at V, whatever access is asked for; committing,
// refreshing, nested snapshots and atomic sections are refused. The view has
// a page cache of its own (no dirty meter, the prefix's recycler) and borrows
// a lock of the prefix's cache when that lock holds exactly the version the
// view needs: the newest mutation at or below V, as the storage tells it. A
// borrowed lock is marked VIEW_SHARED, so the prefix never moves it to a
// newer state in place; a write by the prefix copies it instead.
//
// The view keeps the prefix's storage and page cache alive; it keeps no
// reference to the prefix itself.
//
// Thread safety: no lock of its own; both caches lock their own maps.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/memory/cache/Prefix.hpp"

namespace kvl {

class BaseStorage;
class BoundaryLock;
class DP_Lock;
class PrefixCache;
class WideLock;

class PrefixViewImpl final : public Prefix {
public:
  PrefixViewImpl(std::string name, std::shared_ptr<BaseStorage> storage, std::shared_ptr<PrefixCache> shared_cache,
                 std::uint32_t state_num);
  ~PrefixViewImpl() override;

  MemLock mapRange(std::uint64_t address, std::uint64_t size, AccessFlags access) override;
  std::uint64_t getPageSize() const override { return m_page_size; }
  std::uint32_t getStateNum(bool) const override { return m_state_num; }
  std::uint32_t commit(ProcessTimer*) override;
  // The recycler lets go of the locks the view built.
  void close(ProcessTimer*) override;
  std::int64_t getLastUpdated() const override;
  AccessType getAccessType() const override { return AccessType::READ_ONLY; }
  BaseStorage* getStorage() const override { return m_storage_ptr; }
  std::shared_ptr<Prefix> getSnapshot(std::optional<std::uint32_t> state_num) const override;
  std::uint64_t getDirtySize() const override { return 0; }
  void cleanup(bool) override {}
  std::uint64_t flushDirty(std::uint64_t) override { return 0; }

  PrefixCache& getCache() const noexcept { return *m_cache; }

private:
  std::shared_ptr<DP_Lock> mapPage(std::uint64_t page);
  std::shared_ptr<BoundaryLock> mapBoundaryRange(std::uint64_t first_page, std::uint64_t address,
                                                 std::uint64_t size);
  std::shared_ptr<BoundaryLock> mapSpanRange(std::uint64_t first_page, std::uint64_t last_page,
                                             std::uint64_t address, std::uint64_t size);
  std::shared_ptr<WideLock> mapWideRange(std::uint64_t first_page, std::uint64_t end_page, std::uint64_t size);

  std::shared_ptr<BaseStorage> m_storage;
  BaseStorage* m_storage_ptr;
  std::shared_ptr<PrefixCache> m_shared_cache;
  std::unique_ptr<PrefixCache> m_cache;
  std::uint32_t m_state_num;
  std::uint64_t m_page_size;
  std::uint32_t m_page_shift;
};

}  // namespace kvl
