/*
 * Pins down the numbers and names by which types are identified. An id is looked up with
 * `typeId<T>()`, set with `typeId<T>(id)`, or built for an index template by `initIndexTypeId`.
 * All of them share one registry that lasts for the whole process, so an id set in one test is
 * still there in the next, and the tests rely on running in the order written.
 */
#include "core/serialization/Types.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/memory/address/Address.hpp"
#include "core/memory/address/TagAddress.hpp"
#include "core/memory/address/UniqueAddress.hpp"
#include "core/utils/Exception.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

class SomeClass {};
struct SomeStruct {};
// Must not be given an id anywhere in this program, or the lookup that expects an exception would
// succeed.
struct Unregistered {};
template <typename K, typename V>
struct FakeMorphingIndex {};
struct FakeBIndex {};

// First in this program: the registry is still empty here.
TEST(TypeId, FixedEntriesOnFirstUse) {
  // Asked first although its id is 10: ids handed out in order of first use would give 1 here.
  EXPECT_EQ(10u, serial::typeId<UniqueAddress>());
  EXPECT_EQ(1u, serial::typeId<std::int8_t>());
  EXPECT_EQ(2u, serial::typeId<std::int16_t>());
  EXPECT_EQ(3u, serial::typeId<std::int32_t>());
  EXPECT_EQ(4u, serial::typeId<std::int64_t>());
  EXPECT_EQ(5u, serial::typeId<std::uint8_t>());
  EXPECT_EQ(6u, serial::typeId<std::uint16_t>());
  EXPECT_EQ(7u, serial::typeId<std::uint32_t>());
  EXPECT_EQ(8u, serial::typeId<std::uint64_t>());
  EXPECT_EQ(9u, serial::typeId<Address>());
  EXPECT_EQ(11u, serial::typeId<float>());
  EXPECT_EQ(12u, serial::typeId<double>());
  EXPECT_EQ(13u, serial::typeId<std::string>());
  EXPECT_EQ(14u, serial::typeId<TagAddress>());
}

TEST(TypeId, UnknownTypeHasNoId) {
  EXPECT_EQ("Type ID not found for " + getTypeName<Unregistered>() + "\n",
            test::messageOf<InternalException>([] { serial::typeId<Unregistered>(); }));
}

TEST(TypeId, RegistrationRules) {
  using Index = FakeMorphingIndex<UniqueAddress, Address>;
  // The key type's id sits from bit 32 up, the value type's from bit 16, and a small number in the
  // low bits: 10, 9 and 1 give 0xA00090001. The 10 is widened first because shifting a 32-bit
  // value by 32 is undefined.
  const std::uint64_t composite = (std::uint64_t{10} << 32) | (9u << 16) | 1;
  EXPECT_EQ(composite, serial::initIndexTypeId<Index>());
  EXPECT_EQ(composite, serial::initIndexTypeId<Index>());  // again: allowed
  EXPECT_EQ(composite, serial::typeId<Index>(composite));
  EXPECT_EQ(composite, serial::typeId<Index>());

  EXPECT_EQ("Different type ID already set for " + getTypeName<Index>() + "\n",
            test::messageOf<InternalException>([&] { serial::typeId<Index>(composite + 1); }));
  // The refused call must leave the earlier id in place.
  EXPECT_EQ(composite, serial::typeId<Index>());
  // Fixed entries are protected the same way.
  EXPECT_THROW(serial::typeId<UniqueAddress>(11), InternalException);
  EXPECT_EQ(10u, serial::typeId<UniqueAddress>());

  const std::uint64_t bindex = (serial::typeId<UniqueAddress>() << 32) | (serial::typeId<Address>() << 16) | 2;
  EXPECT_EQ(bindex, serial::typeId<FakeBIndex>(bindex));
  EXPECT_EQ(bindex, serial::typeId<FakeBIndex>());
}

TEST(TypeName, HasNoKeywordPrefix) {
  EXPECT_EQ("kvl::(anonymous namespace)::SomeClass", getTypeName<SomeClass>());
  EXPECT_EQ("kvl::(anonymous namespace)::SomeStruct", getTypeName<SomeStruct>());
  EXPECT_EQ("kvl::UniqueAddress", getTypeName<UniqueAddress>());
  EXPECT_EQ("int", getTypeName<int>());
  // Computed once and kept.
  EXPECT_EQ(&getTypeName<SomeClass>(), &getTypeName<SomeClass>());

  struct Row {
    const char* raw;
    const char* name;
  };
  // The keyword goes only when a space follows it, so "classy::Thing" and "structure" stay whole.
  const Row rows[] = {
      {"class kvl::Fixture", "kvl::Fixture"},
      {"struct kvl::o_enum", "kvl::o_enum"},
      {"classy::Thing", "classy::Thing"},
      {"structure", "structure"},
      {"unsigned int", "unsigned int"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.name, detail::stripTypeKeyword(row.raw));
}

}  // namespace
}  // namespace kvl
