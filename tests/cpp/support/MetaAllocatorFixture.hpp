// A prefix in a test space with a meta allocator over it, and the steps a
// fixture takes around commits and atomic sections.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "core/memory/MetaAllocator.hpp"
#include "support/TestPrefix.hpp"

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
  void open() { m_meta = std::make_unique<MetaAllocator>(m_prefix, m_cache, m_deferred); }
  void reopen() {
    commit();
    m_meta->close();
    m_meta.reset();
    open();
  }
  void commit() {
    m_meta->commit();
    m_prefix->commit(nullptr);
  }
  void beginAtomic() {
    m_meta->beginAtomic();
    m_meta->commit();  // drops every mapping taken before the section
    m_prefix->beginAtomic();
  }
  void endAtomic() {
    m_meta->endAtomic();
    m_meta->detach();
    m_prefix->endAtomic();
  }
  void cancelAtomic() {
    m_meta->cancelAtomic();
    m_meta->detach();
    m_prefix->cancelAtomic();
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
  std::shared_ptr<SlabCache> m_cache = std::make_shared<SlabCache>();
  std::unique_ptr<MetaAllocator> m_meta;
  bool m_deferred = false;
};

}  // namespace kvl::test
