// Opening a morphing index of the object model from a damaged record: each
// damage is refused with an exception before anything is read outside an
// allocation (run under the sanitizers), and the index stays null. The
// undamaged index opens with every item intact.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "object_model/value/item_index_support.hpp"
#include "support/PrefixBytes.hpp"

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

}  // namespace
}  // namespace kvl
