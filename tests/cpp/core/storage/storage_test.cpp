// The storage interface's own behaviour and the null storage.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/storage/BaseStorage.hpp"
#include "core/utils/Exception.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using test::messageOf;

// Writes are accepted and dropped: the flush has nothing to do, and the highest state stays 1
// although states 5 and 6 were written.
TEST(Storage0Test, ReadsZerosAndKeepsNothing) {
  Storage0 storage(4096);
  EXPECT_EQ(storage.getPageSize(), 4096u);
  EXPECT_EQ(storage.getAccessType(), AccessType::READ_WRITE);
  EXPECT_EQ(storage.getMaxStateNum(), 1u);

  const std::vector<std::uint8_t> page(3 * 4096, 0xab);
  storage.write(0, 5, page.size(), page.data());
  EXPECT_FALSE(storage.writeDiffs(0, 6, 4096, page.data(), {12, 40}, 32));
  EXPECT_FALSE(storage.flush());
  EXPECT_EQ(storage.getMaxStateNum(), 1u);
  for (AccessFlags flags : {AccessFlags(AccessOptions::read), AccessFlags()}) {
    // The buffer starts as 0xab bytes, so finding zeros proves that read fills the whole of it,
    // both with the read flag and with none.
    std::vector<std::uint8_t> buffer(page);
    storage.read(4096, 6, buffer.size(), buffer.data(), flags);
    EXPECT_EQ(buffer, std::vector<std::uint8_t>(page.size(), 0));
  }

  // With no history to search, the state asked for is itself the answer, and the search always
  // succeeds.
  EXPECT_EQ(storage.findMutation(17, 9), 9u);
  std::uint32_t mutation = 0;
  EXPECT_TRUE(storage.tryFindMutation(17, 9, mutation));
  EXPECT_EQ(mutation, 9u);
  EXPECT_EQ(storage.getLastModified(), 0u);
  EXPECT_FALSE(storage.beginRefresh());
  int stats = 0;
  storage.getStats([&](const std::string&, std::uint64_t) { ++stats; });
  EXPECT_EQ(stats, 0);
  storage.close();
}

TEST(Storage0Test, RefusesWhatNeedsAFile) {
  Storage0 storage(4096);
  EXPECT_EQ(messageOf<InternalException>([&] { storage.asFile(); }), "Storage is not file-based\n");
  // Stays false if the refusal comes before any change log reaches the callback.
  bool called = false;
  EXPECT_EQ(messageOf<InternalException>([&] {
              storage.fetchDP_ChangeLogs(1, 5, [&](const o_change_log<o_dp_changelog_header>&) { called = true; });
            }),
            "Operation not supported: fetchChangeLog\n");
  EXPECT_FALSE(called);
}

// A storage whose news are scripted, to see what refresh does with them.
class ScriptedStorage : public Storage0 {
public:
  ScriptedStorage() : Storage0(4096) {}
  bool beginRefresh() override { return news; }
  std::uint64_t completeRefresh(UpdatedPageSink sink) override {
    ++completions;
    sink_given = static_cast<bool>(sink);
    return 77;
  }
  bool news = false;
  int completions = 0;
  // Starts true so that the test sees it turn false only through completeRefresh.
  bool sink_given = true;
};

// Without news refresh returns 0 and does not call completeRefresh; with news it passes on the
// result, here 77. The caller's sink is not handed over, so no page is reported.
TEST(BaseStorageTest, RefreshCompletesOnlyWhenThereIsNews) {
  ScriptedStorage storage;
  int pages = 0;
  auto sink = [&](std::uint64_t, std::uint32_t) { ++pages; };
  EXPECT_EQ(storage.refresh(sink), 0u);
  EXPECT_EQ(storage.completions, 0);
  storage.news = true;
  EXPECT_EQ(storage.refresh(sink), 77u);
  EXPECT_EQ(storage.completions, 1);
  EXPECT_FALSE(storage.sink_given);  // completed without a sink
  EXPECT_EQ(pages, 0);
}

}  // namespace
}  // namespace kvl
