// The table of kept record pages a fixture's memo objects are filled
// through (MemberRecordPages): `of` remembers the fixture it answered last,
// and must never hand a fixture the table of one that went before it, even
// one that lay at the same address (a fixture closed and another opened,
// as a reopen does).
#include <gtest/gtest.h>

#include <vector>

#include "object_model/value/MemberRecords.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/WorkspaceStandIns.hpp"

namespace kvl::object_model {
namespace {

using test::MemoryFixtures;

StringRecordPages* installedPages(Fixture& fixture) {
  MemberRecordPages* installed = fixture.getResourceManager().trySelect<MemberRecordPages>();
  return installed ? &installed->pages : nullptr;
}

TEST(MemberRecordPages, EachFixtureIsAnsweredItsOwnTableAsFixturesComeAndGo) {
  MemoryFixtures fixtures;
  // Fixtures opened and closed one after another (the allocator hands a new
  // one the memory of the one just gone as a rule), and two open at once
  // asked by turns.
  const Fixture* before = nullptr;
  int sameAddress = 0;
  for (int round = 0; round < 8; ++round) {
    auto fixture = fixtures.open();
    EXPECT_EQ(MemberRecordPages::of(*fixture), nullptr) << "round " << round;
    MemberRecordPages::install(*fixture);
    ASSERT_NE(installedPages(*fixture), nullptr);
    for (int ask = 0; ask < 2; ++ask) {
      EXPECT_EQ(MemberRecordPages::of(*fixture), installedPages(*fixture)) << "round " << round;
    }
    sameAddress += fixture.get() == before ? 1 : 0;
    before = fixture.get();
  }
  std::vector<swine_ptr<Fixture>> open{fixtures.open(), fixtures.open()};
  for (auto& fixture : open) MemberRecordPages::install(*fixture);
  for (int ask = 0; ask < 4; ++ask) {
    Fixture& fixture = *open[ask % 2];
    EXPECT_EQ(MemberRecordPages::of(fixture), installedPages(fixture)) << "ask " << ask;
  }
  // Not a condition of the contract, but of the rounds above exercising it.
  RecordProperty("same_address_rounds", sameAddress);
}

}  // namespace
}  // namespace kvl::object_model
