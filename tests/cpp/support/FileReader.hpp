// FileReader: a prefix file opened read-only, as a reader process opens
// it, with its own page cache and allocator (test::FilePrefix's readers have
// no allocator), for tests whose structures ask the allocator for record
// sizes while they read.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/alloc/MetaAllocator.hpp"
#include "core/memory/cache/PrefixImpl.hpp"
#include "core/memory/alloc/SlabCache.hpp"
#include "core/storage/BDevStorage.hpp"

namespace kvl::test {

class FileReader {
public:
  FileReader(const std::string& path, std::uint64_t cache_bytes)
      : m_storage(std::make_shared<BDevStorage>(path, AccessType::READ_ONLY, LockFlags())),
        m_recycler(std::make_unique<CacheRecycler>(cache_bytes, &m_dirty, std::nullopt,
                                                   [this](std::uint64_t bytes) { m_prefix->flushDirty(bytes); })),
        m_prefix(std::make_shared<PrefixImpl>("reader", &m_dirty, m_recycler.get(), m_storage)),
        m_memspace(std::make_unique<Memspace>(m_prefix, std::make_shared<MetaAllocator>(
                                                            m_prefix, std::make_shared<SlabCache>()))) {}
  ~FileReader() {
    m_memspace->close();
    m_storage->close();
  }

  Memspace& memspace() { return *m_memspace; }
  // As a fixture refreshes: the allocator lets go of what it read (the
  // writer may have added slabs) between the two steps.
  bool refresh() {
    if (!m_memspace->beginRefresh()) return false;
    m_memspace->detach();
    return m_memspace->completeRefresh() != 0;
  }

private:
  std::atomic<std::uint64_t> m_dirty{0};
  std::shared_ptr<BDevStorage> m_storage;
  std::unique_ptr<CacheRecycler> m_recycler;
  std::shared_ptr<PrefixImpl> m_prefix;
  std::unique_ptr<Memspace> m_memspace;
};

}  // namespace kvl::test
