// Opening a morphing index of the object model from a damaged record: each
// damage is refused with an exception before anything is read outside an
// allocation (run under the sanitizers), and the index stays null. The
// undamaged index opens with every item intact.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "object_model/value/item_index_support.hpp"
#include "support/PrefixBytes.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using test::Kind;

// Where the records of an index lie.
struct Records {
  Prefix& prefix;
  std::uint64_t root;      // the record the word names
  std::uint32_t itemSize;

  std::uint64_t word(std::uint64_t address, std::size_t at) const {
    return loadLE<std::uint64_t>(test::get(prefix, address + at, 8).data());
  }
  void put(std::uint64_t address, std::uint64_t value, std::size_t width) const {
    test::put(prefix, address, test::le(value, width));
  }
  std::uint64_t head() const { return word(root, 10); }
  std::uint64_t firstNode() const { return word(head(), 8); }
  std::uint64_t firstBlock() const { return word(firstNode(), 24 + itemSize); }
};

struct Damage {
  const char* name;
  std::uint64_t items;  // the index holds keys 1..items
  // Damages the records; gives the kind to open with.
  std::function<Kind(const Records&)> apply;
  std::string message;  // the start of the refusal
};

const std::string kDamaged = "Corrupted morphing bindex record found at ";

const Damage kDamages[] = {
    {"kind byte above 6", 2, [](const Records&) { return Kind(7); }, "unknown morphing bindex type"},
    {"kind 4 over a record of 3 items", 3, [](const Records&) { return Kind::SortedSequence4; }, kDamaged},
    {"kind 5 over a sequence record", 2, [](const Records&) { return Kind::SortedVector; }, kDamaged},
    {"vector size above its capacity", 10,
     [](const Records& r) {
       r.put(r.root + 4, 17, 4);
       return Kind::SortedVector;
     },
     kDamaged},
    {"vector capacity beyond its allocation", 10,
     [](const Records& r) {
       r.put(r.root, 1000, 4);
       return Kind::SortedVector;
     },
     kDamaged},
    {"kind 6 over a vector", 10, [](const Records&) { return Kind::BIndex; }, kDamaged},
    {"tree head not allocated", 60,
     [](const Records& r) {
       r.put(r.root + 10, r.root + 4096 * 64, 8);
       return Kind::BIndex;
     },
     kDamaged},
    {"tree head naming the container", 60,
     [](const Records& r) {
       r.put(r.root + 10, r.root, 8);
       return Kind::BIndex;
     },
     kDamaged},
    {"node count above the nodes", 60,
     [](const Records& r) {
       r.put(r.head() + 24, 2, 4);
       return Kind::BIndex;
     },
     kDamaged},
    {"node block address not allocated", 60,
     [](const Records& r) {
       r.put(r.firstNode() + 24 + r.itemSize, r.firstBlock() + 12, 8);
       return Kind::BIndex;
     },
     kDamaged},
    {"block size above its capacity", 60,
     [](const Records& r) {
       r.put(r.firstBlock() + 4, 65, 4);
       return Kind::BIndex;
     },
     kDamaged},
    {"block capacity beyond its allocation", 60,
     [](const Records& r) {
       r.put(r.firstBlock(), 4096, 4);
       return Kind::BIndex;
     },
     kDamaged},
    {"empty block", 60,
     [](const Records& r) {
       r.put(r.firstBlock() + 4, 0, 4);
       return Kind::BIndex;
     },
     kDamaged},
    {"node child not allocated", 60,
     [](const Records& r) {
       r.put(r.firstNode() + 16, r.firstBlock() + 8, 8);
       return Kind::BIndex;
     },
     kDamaged},
};

template <typename C>
class DamagedRecords : public ::testing::Test {};
using MorphingCases = ::testing::Types<test::XValueCase, test::TypedCase, test::PairCase>;
TYPED_TEST_SUITE(DamagedRecords, MorphingCases);

TYPED_TEST(DamagedRecords, AreRefusedOnOpen) {
  using C = TypeParam;
  using Index = typename C::Index;
  for (const Damage& damage : kDamages) {
    SCOPED_TRACE(damage.name);
    test::TestMemspace space(test::spaceOptions());
    typename Index::address_type word;
    Kind kind;
    {
      Index index(space, object_model::kMaxSortedVectorSize);
      index.createNew(C::make(1));
      for (std::uint64_t k = 2; k <= damage.items; ++k) index.morphToAndInsert(C::make(k));
      word = index.getAddress();
      kind = index.getIndexType();
    }
    // The undamaged records open whole.
    {
      Index index(space, word, kind, object_model::kMaxSortedVectorSize);
      ASSERT_EQ(damage.items, index.size());
      for (std::uint64_t k = 1; k <= damage.items; ++k) ASSERT_TRUE(index.contains(C::make(k)));
    }
    const Kind opened = damage.apply(Records{space.prefix(), word.address(), sizeof(typename C::T)});
    Index index(space, object_model::kMaxSortedVectorSize);
    const std::string message = test::internalMessage([&] { index.openExisting(word, opened); });
    EXPECT_EQ(damage.message, message.substr(0, damage.message.size())) << message;
    EXPECT_TRUE(index.isNull());
  }
}

// Opened with its blocks left to the first read (how an object's member
// values open): the damaged first block of a b-index of several blocks is
// refused by every path that reads it, each time, before any of its items
// is used; the other blocks read back whole.
struct BlockDamage {
  const char* name;
  std::function<void(const Records&)> apply;
};

const BlockDamage kBlockDamages[] = {
    {"block address not allocated",
     [](const Records& r) { r.put(r.firstNode() + 24 + r.itemSize, r.firstBlock() + 12, 8); }},
    {"block size above its capacity", [](const Records& r) { r.put(r.firstBlock() + 4, 4000, 4); }},
    {"block capacity beyond its allocation", [](const Records& r) { r.put(r.firstBlock(), 4096, 4); }},
    {"empty block", [](const Records& r) { r.put(r.firstBlock() + 4, 0, 4); }},
};

TYPED_TEST(DamagedRecords, BlocksLeftToTheFirstReadAreRefusedThere) {
  using C = TypeParam;
  using Index = typename C::Index;
  using T = typename C::T;
  constexpr std::uint64_t kItems = 2000;  // several blocks; key 1 in the first
  // Each path from a lazily opened index to the first block.
  const std::vector<std::pair<const char*, std::function<void(Index&)>>> reads = {
      {"contains", [](Index& index) { index.contains(C::make(1)); }},
      {"findOne",
       [](Index& index) {
         T item = C::make(1);
         index.findOne(item);
       }},
      {"updateExisting", [](Index& index) { index.updateExisting(C::make(1)); }},
      {"erase", [](Index& index) { index.erase(C::make(1)); }},
      {"copyTo",
       [](Index& index) {
         std::vector<T> out(index.size());
         index.copyTo(out.data());
       }},
      {"join iteration",
       [](Index& index) {
         for (auto it = index.beginJoin(1); !it.isEnd(); ++it) {
         }
       }},
  };
  for (const BlockDamage& damage : kBlockDamages) {
    SCOPED_TRACE(damage.name);
    test::TestMemspace space(test::spaceOptions());
    typename Index::address_type word;
    {
      Index index(space, object_model::kMaxSortedVectorSize);
      index.createNew(C::make(1));
      for (std::uint64_t k = 2; k <= kItems; ++k) index.morphToAndInsert(C::make(k));
      ASSERT_EQ(Kind::BIndex, index.getIndexType());
      word = index.getAddress();
    }
    damage.apply(Records{space.prefix(), word.address(), sizeof(T)});
    {
      // The open reads no block; a key of another block reads back as stored.
      Index index(space, object_model::kMaxSortedVectorSize);
      index.openExisting(word, Kind::BIndex, bindex::BlockChecks::whenRead);
      for (std::uint64_t k : {kItems / 2, kItems}) {
        T item = C::make(k);
        ASSERT_TRUE(index.findOne(item)) << k;
        const T stored = C::make(k);
        EXPECT_EQ(0, std::memcmp(&item, &stored, sizeof(T))) << k;
      }
    }
    for (const auto& [what, read] : reads) {
      SCOPED_TRACE(what);
      Index index(space, object_model::kMaxSortedVectorSize);
      index.openExisting(word, Kind::BIndex, bindex::BlockChecks::whenRead);
      // Refused again on a second try: a refused block is never taken as checked.
      for (int attempt = 0; attempt < 2; ++attempt) {
        const std::string message = test::messageOf<CriticalException>([&] { read(index); });
        EXPECT_FALSE(message.empty()) << attempt;
      }
    }
    // Opened with every block checked, the same records are refused at open.
    Index index(space, object_model::kMaxSortedVectorSize);
    EXPECT_EQ(kDamaged, test::internalMessage([&] { index.openExisting(word, Kind::BIndex); }).substr(0, kDamaged.size()));
  }
}

}  // namespace
}  // namespace kvl
