// Helpers of the range query tests and of the query readers' fuzz target
// (no GoogleTest here): index records over range trees, the tag index of a
// test fixture, and a Snapshot over in-memory fixtures.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/collections/full_text/FT_BaseIndex.hpp"
#include "core/collections/range_tree/IndexBase.hpp"
#include "core/memory/alloc/MetaAllocator.hpp"
#include "core/memory/alloc/SlabCache.hpp"
#include "core/storage/ByteOrder.hpp"
#include "object_model/prefix/ObjectModelInitializer.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "support/TestPrefix.hpp"
#include "workspace/Fixture.hpp"
#include "core/vspace/SharedObjectRing.hpp"
#include "workspace/Snapshot.hpp"

namespace kvl::test {

inline UniqueAddress ua(std::uint64_t value) { return UniqueAddress::fromValue(value); }

template <typename K>
struct IndexContent {
  std::vector<BlockItemT<K>> pairs;
  std::vector<std::uint64_t> nulls;
};

// A new index record in the memspace holding `content`: no tree when the
// content is empty (unless withTree), else a tree with blocks of at most
// maxBlockSize pairs.
template <typename K>
IndexHandle makeIndex(Memspace& memspace, IndexContent<K> content, std::uint32_t maxBlockSize = 0,
                      bool withTree = false) {
  IndexHandle index(memspace);
  storeLE<std::uint16_t>(index.modify()->bytes + index_record::kIndexTypeOffset, 1);
  storeLE<std::uint16_t>(index.modify()->bytes + index_record::kDataTypeOffset, dataTypeOf<K>());
  if (content.pairs.empty() && content.nulls.empty() && !withTree) return index;
  RangeTree<K> tree(memspace);
  if (maxBlockSize) tree.setMaxBlockSize(maxBlockSize);
  tree.bulkInsert(content.pairs.begin(), content.pairs.end());
  if (!content.nulls.empty()) {
    std::vector<UniqueAddress> items;
    for (std::uint64_t a : content.nulls) items.push_back(ua(a));
    auto nulls = tree.nullIndex(true);
    tree.adjustSize(nulls->bulkInsert(std::span<UniqueAddress>(items), true, false).second);
  }
  storeLE<std::uint64_t>(index.modify()->bytes + index_record::kTreeOffset, tree.getAddress());
  return index;
}

// The fixture's tag index, made as every new prefix gets it: by the object
// model's initializer (which registers it for the query readers too).
inline object_model::TagIndex& addObjectModel(swine_ptr<Fixture>& fixture) {
  object_model::initializeFixture(fixture, true, false, false);
  return fixture->getResourceManager().select<object_model::TagIndex>();
}

// Tags `objects` with the short tag `key` and flushes.
inline void tagObjects(object_model::TagIndex& tags, std::uint64_t key, const std::vector<std::uint64_t>& objects) {
  auto batch = tags.getShortIndex().makeBatchOperation();
  const TagAddress tagKey(key);
  for (std::uint64_t a : objects) batch->add(PendingItem{ua(a), nullptr}, std::span<const TagAddress>(&tagKey, 1));
  batch->flush(nullptr, nullptr, nullptr, nullptr);
}

// A Snapshot over fixtures of in-memory test prefixes, found by UUID (0:
// the first one).
class MemoryView final : public Snapshot {
public:
  MemoryView() = default;
  ~MemoryView() override {
    m_aliases.clear();
    for (auto& space : m_spaces) space.fixture.reset();
  }

  // A new formatted prefix and its fixture.
  swine_ptr<Fixture> addFixture(std::uint64_t pageSize = 4096) {
    Space space;
    TestPrefixOptions options;
    options.page_size = pageSize;
    space.prefix = std::make_shared<TestPrefix>(options);
    MetaAllocator::formatPrefix(space.prefix, pageSize, 1 << 20);
    {
      auto meta = std::make_shared<MetaAllocator>(space.prefix, nullptr, true);
      Memspace memspace(space.prefix, meta);
      Fixture::formatFixture(memspace, *meta);
      memspace.commit();
    }
    auto meta = std::make_shared<MetaAllocator>(space.prefix, space.slabs, true);
    space.fixture = make_swine<Fixture>(*this, m_ring, space.prefix, meta, 0);
    m_spaces.push_back(std::move(space));
    return m_spaces.back().fixture;
  }

  bool prefixExists(const PrefixName&) const override { return false; }
  // `uuid` names `fixture` too (fixed names for inputs kept across runs).
  void addAlias(std::uint64_t uuid, const swine_ptr<Fixture>& fixture) { m_aliases[uuid] = fixture; }

  swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType>) override {
    if (const auto it = m_aliases.find(uuid); it != m_aliases.end()) return it->second;
    for (auto& space : m_spaces) {
      if (uuid == 0 || space.fixture->getUUID() == uuid) return space.fixture;
    }
    return nullptr;
  }
  swine_ptr<Fixture> tryGetFixture(const PrefixName&, std::optional<AccessType>) override { return nullptr; }
  swine_ptr<Fixture> getCurrentFixture() override { return tryGetFixture(0, std::nullopt); }
  swine_ptr<Fixture> tryFindFixture(const PrefixName&) const override { return nullptr; }
  void close(bool, ProcessTimer*) override {}
  bool close(const PrefixName&) override { return false; }
  std::shared_ptr<LangCache> getLangCache() const override { return nullptr; }
  bool isMutable() const override { return true; }
  std::shared_ptr<DataMaskingState> getDataMaskingState(const PrefixName&) const override { return nullptr; }
  std::shared_ptr<DataFilterState> getDataFilterState(const PrefixName&) const override { return nullptr; }
  Snapshot& getHead() override { return *this; }
  std::optional<AccessType> getAccessType() const override { return std::nullopt; }
  std::size_t getFixtureCount() const override { return m_spaces.size(); }

private:
  struct Space {
    std::shared_ptr<TestPrefix> prefix;
    std::shared_ptr<SlabCache> slabs = std::make_shared<SlabCache>();
    swine_ptr<Fixture> fixture;
  };
  SharedObjectRing m_ring;
  std::vector<Space> m_spaces;
  std::map<std::uint64_t, swine_ptr<Fixture>> m_aliases;
};

// Every key of a stream, stepping with next.
template <typename Iterator>
std::vector<std::uint64_t> drain(Iterator& it) {
  std::vector<std::uint64_t> out;
  while (!it.isEnd()) {
    UniqueAddress key;
    it.next(&key);
    out.push_back(key.getValue());
  }
  return out;
}

// The address-ordered stream of the same range: every pair in range and
// (when the null side is open) every null key, by descending object.
template <typename K>
std::vector<std::uint64_t> expectedJoin(const IndexContent<K>& content, const KeyRange<K>& range, bool nullsFirst) {
  std::vector<std::uint64_t> out;
  for (const auto& p : content.pairs) {
    if (range.contains(p.key)) out.push_back(p.value.getValue());
  }
  if (nullsFirst ? !range.min : !range.max) out.insert(out.end(), content.nulls.begin(), content.nulls.end());
  std::sort(out.rbegin(), out.rend());
  return out;
}

// Sort of (key, object) pairs: key order, ties by object in the same
// direction; null keys (as nullopt) first or last by nullsFirst == ascending,
// by descending object.
template <typename K>
std::vector<std::uint64_t> expectedSort(std::vector<std::pair<std::optional<K>, std::uint64_t>> pairs,
                                        bool ascending, bool nullsFirst) {
  std::stable_sort(pairs.begin(), pairs.end(), [&](const auto& a, const auto& b) {
    if (!a.first || !b.first) {
      if (a.first.has_value() == b.first.has_value()) return a.second > b.second;
      // a null before a key when null keys lead in this direction
      return !a.first ? nullsFirst == ascending : nullsFirst != ascending;
    }
    const K ka = *a.first, kb = *b.first;
    if (ka != kb) return ascending ? ka < kb : ka > kb;
    return ascending ? a.second < b.second : a.second > b.second;
  });
  std::vector<std::uint64_t> out;
  for (const auto& p : pairs) out.push_back(p.second);
  return out;
}

}  // namespace kvl::test
