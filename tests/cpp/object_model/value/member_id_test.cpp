// MemberID: the per-fidelity member indexes of a class field.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "object_model/value/MemberID.hpp"

namespace kvl::object_model {
namespace {

TEST(MemberID, PairsKeepTheGreaterFidelityFirstAndMissingOnesAreRefused) {
  MemberID empty;
  EXPECT_TRUE(empty.empty());
  // The empty slot is told by its fidelity, 0xFFFFFFFF, since 0 is a fidelity that real pairs use
  // below.
  EXPECT_EQ(empty.primary(), (MemberID::Pair{0, 0xFFFFFFFF}));
  // A missing fidelity gives index 0 here rather than an exception, so 0 has to be read as "none".
  EXPECT_EQ(empty.tryGetIndex(0), 0u);

  // True first (PACK_2, fidelity 2), then 5 (INT64, fidelity 0).
  MemberID field;
  field.add(3, 2);
  field.add(7, 0);
  EXPECT_EQ(field.primary(), (MemberID::Pair{3, 2}));
  EXPECT_EQ(field.secondary(), (MemberID::Pair{7, 0}));
  EXPECT_EQ(field.get(0).m_index, 7u);
  EXPECT_EQ(field.get(2).m_index, 3u);

  // The other order ends the same.
  MemberID swapped;
  swapped.add(7, 0);
  // Fidelity 2 arrives second and must push {7, 0} from primary to secondary for the two objects
  // to compare equal.
  swapped.add(3, 2);
  EXPECT_EQ(swapped, field);

  std::vector<std::uint32_t> visited;
  field.forEach([&](const MemberID::Pair& pair) { visited.push_back(pair.m_index); });
  EXPECT_EQ(visited, (std::vector<std::uint32_t>{3, 7}));

  MemberID single(4, 0);
  visited.clear();
  // The unfilled secondary must be skipped, or its index would follow the 4.
  single.forEach([&](const MemberID::Pair& pair) { visited.push_back(pair.m_index); });
  EXPECT_EQ(visited, (std::vector<std::uint32_t>{4}));
  EXPECT_EQ(single.tryGetIndex(2), 0u);
  try {
    single.get(2);
    // Reached only when get returns; without it a get that no longer throws would pass unnoticed.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "MemberID::get: fidelity not found");
  }
}

}  // namespace
}  // namespace kvl::object_model
