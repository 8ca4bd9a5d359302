// A prefix in a test space (or, with formatOverCache, a prefix over the page
// cache and in-memory versioned storage) with a meta allocator over it, and
// the steps a fixture takes around commits and atomic sections.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/alloc/MetaAllocator.hpp"
#include "core/memory/cache/PrefixImpl.hpp"
#include "support/TestPrefix.hpp"
#include "support/VersionedStorage.hpp"

namespace kvl::test {

class MetaAllocatorTest : public ::testing::Test {
protected:
  static constexpr std::uint64_t kPage = 4096;

  void format(std::uint64_t slab_size, bool deferred = false, std::uint64_t capacity = std::uint64_t{1} << 30) {
    TestPrefixOptions options;
    options.capacity = capacity;
    m_prefix = std::make_shared<TestPrefix>(options);
    MetaAllocator::formatPrefix(m_prefix, kPage, slab_size);
    m_deferred = deferred;
    open();
  }
  // The allocator over the page cache of a prefix of `kPage` pages, with a
  // cache of `cache_bytes` (the recycler evicting and writing back early
  // when small); reopen then also closes and reopens the prefix.
  void formatOverCache(std::uint64_t slab_size, bool deferred, std::uint64_t cache_bytes) {
    m_storage = std::make_shared<VersionedStorage>(kPage);
    m_recycler = std::make_unique<CacheRecycler>(cache_bytes, &m_meter, kPage, [this](std::uint64_t bytes) {
      if (m_real) m_real->flushDirty(bytes);
    });
    m_real = std::make_shared<PrefixImpl>("meta", &m_meter, m_recycler.get(), m_storage);
    MetaAllocator::formatPrefix(m_real, kPage, slab_size);
    m_deferred = deferred;
    open();
  }
  Prefix& base() { return m_real ? static_cast<Prefix&>(*m_real) : *m_prefix; }
  void open() {
    std::shared_ptr<Prefix> prefix = m_real;
    if (!prefix) prefix = m_prefix;
    m_meta = std::make_unique<MetaAllocator>(std::move(prefix), m_cache, m_deferred);
  }
  void reopen() {
    commit();
    m_meta->close();
    m_meta.reset();
    if (m_real) {
      m_real->close(nullptr);
      m_real.reset();
      m_recycler->clear();
      m_cache = std::make_shared<SlabCache>();
      m_real = std::make_shared<PrefixImpl>("meta", &m_meter, m_recycler.get(), m_storage);
    }
    open();
  }
  void commit() {
    m_meta->commit();
    base().commit(nullptr);
  }
  void beginAtomic() {
    m_meta->beginAtomic();
    m_meta->commit();  // drops every mapping taken before the section
    base().beginAtomic();
  }
  void endAtomic() {
    m_meta->endAtomic();
    m_meta->detach();
    base().endAtomic();
  }
  void cancelAtomic() {
    m_meta->cancelAtomic();
    m_meta->detach();
    base().cancelAtomic();
  }

  std::uint64_t alloc(std::uint64_t size, std::uint8_t realm = 0, std::uint8_t locality = 0) {
    return m_meta->alloc(size, 0, size > kPage, realm, locality);
  }
  std::uint32_t nextSlabId(std::uint8_t realm = 0) { return m_meta->getSlabManager(realm).getNextSlabId(); }
  SlabAllocator& slab(std::uint32_t id) { return *m_meta->getSlabManager(id & 1).find(id)->m_slab; }

  template <typename T>
  T read(std::uint64_t address) const {
    const auto bytes = m_prefix->readCurrent(address, sizeof(T));
    T value;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
  }

  std::shared_ptr<TestPrefix> m_prefix;
  std::shared_ptr<VersionedStorage> m_storage;
  std::atomic<std::uint64_t> m_meter{0};
  std::unique_ptr<CacheRecycler> m_recycler;
  std::shared_ptr<PrefixImpl> m_real;
  std::shared_ptr<SlabCache> m_cache = std::make_shared<SlabCache>();
  std::unique_ptr<MetaAllocator> m_meta;
  bool m_deferred = false;
};

}  // namespace kvl::test
