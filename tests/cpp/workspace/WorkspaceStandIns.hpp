// Test stand-ins for the workspace layers that are not built here: a
// Snapshot that answers only what a fixture asks of it, and fixtures over an
// in-memory test prefix or a prefix file.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/memory/cache/CacheRecycler.hpp"
#include "core/memory/alloc/MetaAllocator.hpp"
#include "core/memory/cache/PrefixImpl.hpp"
#include "core/memory/alloc/SlabCache.hpp"
#include "core/storage/BDevStorage.hpp"
#include "support/TestPrefix.hpp"
#include "workspace/Fixture.hpp"
#include "core/vspace/SharedObjectRing.hpp"
#include "workspace/Snapshot.hpp"

namespace kvl::test {

// Finds no fixture; hands out the masking and filter states it is given.
class StandInSnapshot final : public Snapshot {
public:
  bool prefixExists(const PrefixName&) const override { return false; }
  swine_ptr<Fixture> tryGetFixture(std::uint64_t, std::optional<AccessType>) override { return nullptr; }
  swine_ptr<Fixture> tryGetFixture(const PrefixName&, std::optional<AccessType>) override { return nullptr; }
  swine_ptr<Fixture> getCurrentFixture() override { return nullptr; }
  swine_ptr<Fixture> tryFindFixture(const PrefixName&) const override { return nullptr; }
  void close(bool, ProcessTimer*) override {}
  bool close(const PrefixName&) override { return false; }
  std::shared_ptr<LangCache> getLangCache() const override { return m_lang_cache; }
  bool isMutable() const override { return m_mutable; }
  std::shared_ptr<DataMaskingState> getDataMaskingState(const PrefixName&) const override { return m_masking; }
  std::shared_ptr<DataFilterState> getDataFilterState(const PrefixName&) const override { return m_filter; }
  Snapshot& getHead() override { return *this; }
  std::optional<AccessType> getAccessType() const override { return std::nullopt; }
  std::size_t getFixtureCount() const override { return 0; }

  bool m_mutable = true;
  std::shared_ptr<LangCache> m_lang_cache;
  std::shared_ptr<DataMaskingState> m_masking;
  std::shared_ptr<DataFilterState> m_filter;
};

// A state object of a type the fixture only passes around (never
// dereferenced): a distinct non-null pointer per call.
template <typename T>
std::shared_ptr<T> opaqueState() {
  auto owner = std::make_shared<int>(0);
  return std::shared_ptr<T>(owner, reinterpret_cast<T*>(owner.get()));
}

constexpr std::uint64_t kFixturePage = 4096;
constexpr std::uint64_t kFixtureSlab = 1 << 20;

// A prefix formatted by the workspace's steps: meta allocator, root record.
inline void formatNewPrefix(const std::shared_ptr<Prefix>& prefix) {
  MetaAllocator::formatPrefix(prefix, kFixturePage, kFixtureSlab);
  auto meta = std::make_shared<MetaAllocator>(prefix, nullptr, true);
  Memspace memspace(prefix, meta);
  Fixture::formatFixture(memspace, *meta);
  memspace.commit();
}

// Fixtures over one in-memory test prefix, formatted at construction.
class MemoryFixtures {
public:
  MemoryFixtures() : m_prefix(std::make_shared<TestPrefix>()) { formatNewPrefix(m_prefix); }

  swine_ptr<Fixture> open(int lockedSectionIds = 0) {
    auto meta = std::make_shared<MetaAllocator>(m_prefix, m_slabs, true);
    return make_swine<Fixture>(m_snapshot, m_ring, m_prefix, meta, lockedSectionIds);
  }

  TestPrefix& prefix() { return *m_prefix; }
  const std::shared_ptr<TestPrefix>& prefixPtr() { return m_prefix; }
  StandInSnapshot& snapshot() { return m_snapshot; }
  SharedObjectRing& ring() { return m_ring; }

private:
  std::shared_ptr<TestPrefix> m_prefix;
  std::shared_ptr<SlabCache> m_slabs = std::make_shared<SlabCache>();
  StandInSnapshot m_snapshot;
  SharedObjectRing m_ring;
};

// A prefix file opened as the workspace opens one (storage, page cache,
// meta allocator, fixture). Read/write opens take the lock file, so tests
// using it run in the embedded interpreter.
class FileFixture {
public:
  // A new prefix file, formatted, committed once (state 1), closed.
  static void create(const std::string& path) {
    BDevStorage::create(path, kFixturePage, 16128, std::nullopt);
    auto storage = std::make_shared<BDevStorage>(path, AccessType::READ_WRITE);
    std::atomic<std::uint64_t> dirty{0};
    auto prefix = std::make_shared<PrefixImpl>("new", &dirty, nullptr, storage);
    formatNewPrefix(prefix);
    prefix->close(nullptr);
  }

  // With a language cache, the fixture's Python objects are cached there.
  FileFixture(const std::string& path, AccessType access, const std::string& name = "pfx",
              std::shared_ptr<LangCache> langCache = nullptr)
      : m_storage(std::make_shared<BDevStorage>(path, access)),
        m_prefix(std::make_shared<PrefixImpl>(name, &m_dirty, &m_recycler, m_storage)) {
    m_snapshot.m_lang_cache = std::move(langCache);
    auto meta = std::make_shared<MetaAllocator>(m_prefix, m_slabs, true);
    m_fixture = make_swine<Fixture>(m_snapshot, m_ring, m_prefix, meta, 0);
  }
  ~FileFixture() { close(); }

  const swine_ptr<Fixture>& fixture() const { return m_fixture; }
  StandInSnapshot& snapshot() { return m_snapshot; }
  PrefixImpl& prefix() { return *m_prefix; }
  void close() {
    if (!m_fixture) return;
    m_fixture.reset();
    m_prefix->close(nullptr);
  }

private:
  std::atomic<std::uint64_t> m_dirty{0};
  CacheRecycler m_recycler{16 << 20, &m_dirty};
  std::shared_ptr<SlabCache> m_slabs = std::make_shared<SlabCache>();
  StandInSnapshot m_snapshot;
  SharedObjectRing m_ring;
  std::shared_ptr<BDevStorage> m_storage;
  std::shared_ptr<PrefixImpl> m_prefix;
  swine_ptr<Fixture> m_fixture;
};

}  // namespace kvl::test
