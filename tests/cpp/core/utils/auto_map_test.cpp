#include "core/utils/auto_map.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace kvl {
namespace {

TEST(AutoMap, IdsFromOneAndStablePerKey) {
  auto_map<std::string, std::uint16_t> ids;
  const struct {
    const char* key;
    std::uint16_t id;
  } steps[] = {{"a", 1}, {"b", 2}, {"a", 1}, {"b", 2}, {"c", 3}, {"a", 1}};
  for (const auto& step : steps) EXPECT_EQ(step.id, ids.addUnique(step.key)) << step.key;
}

// Fills a map to its last id, then checks that one more key is refused and
// leaves the map as it was.
template <typename V>
void checkCapacity() {
  constexpr unsigned kLastId = std::numeric_limits<V>::max() - 1u;
  auto_map<unsigned, V> ids;
  for (unsigned key = 0; key < kLastId; ++key) ASSERT_EQ(key + 1, ids.addUnique(key));
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      ids.addUnique(kLastId);
      ADD_FAILURE() << "no exception";
    } catch (const InternalException& e) {
      EXPECT_EQ("auto_map: capacity exceeded\n", e.getMessage());
    }
  }
  for (unsigned key = 0; key < kLastId; ++key) ASSERT_EQ(key + 1, ids.addUnique(key));
}

TEST(AutoMap, CapacityExceededLeavesMapUnchanged) {
  checkCapacity<std::uint8_t>();
  checkCapacity<std::uint16_t>();
}

}  // namespace
}  // namespace kvl
