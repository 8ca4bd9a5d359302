// Allocation facts (is an address allocated, and with what size) as a
// follower reads them from a prefix file while a writer frees records and
// hands their places out again with other sizes: the slabs remember the
// sizes they found, and each refresh must let go of what the writer's
// commits changed.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>

#include "bindings/python/PyScope.hpp"
#include "support/TempDir.hpp"
#include "workspace/WorkspaceStandIns.hpp"

namespace kvl {
namespace {

TEST(AllocationFacts, AFollowerSeesTheWritersFreesAndReusesAfterEachRefresh) {
  test::PyScope py;
  test::TempDir dir;
  const std::string path = dir.file("facts.kvl");
  test::FileFixture::create(path);
  test::FileFixture writer(path, AccessType::READ_WRITE);
  test::FileFixture reader(path, AccessType::READ_ONLY);
  Fixture& w = *writer.fixture();
  Fixture& r = *reader.fixture();

  std::mt19937_64 rng(7);
  const std::uint64_t sizes[] = {16, 24, 40, 48, 64, 100, 256, 1000, 5000};
  std::map<std::uint64_t, std::uint64_t> live;  // as committed
  std::set<std::uint64_t> ever;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    // Frees first, so that the allocations after the commit's flush may take
    // the freed places with other sizes.
    for (int k = 0; k < 20 && !live.empty(); ++k) {
      auto it = std::next(live.begin(), static_cast<std::ptrdiff_t>(rng() % live.size()));
      w.free(it->first);
      live.erase(it);
    }
    w.onUpdated();
    w.commit();
    for (int k = 0; k < 30; ++k) {
      const std::uint64_t size = sizes[rng() % std::size(sizes)];
      const std::uint64_t address = w.alloc(size);
      live[address] = size;
      ever.insert(address);
    }
    w.onUpdated();
    w.commit();

    ASSERT_TRUE(r.refresh());
    // Every place asked, twice: the second answer comes from what the
    // slabs remember.
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::uint64_t address : ever) {
        std::uint64_t size = 0;
        const bool allocated = r.getAllocator().isAllocated(address, &size);
        const auto it = live.find(address);
        if (it == live.end()) {
          ASSERT_FALSE(allocated) << address << " was freed";
          continue;
        }
        ASSERT_TRUE(allocated) << address;
        ASSERT_EQ(it->second, size) << address;
        ASSERT_EQ(it->second, r.getAllocator().getAllocSize(address));
      }
    }
  }
}

}  // namespace
}  // namespace kvl
