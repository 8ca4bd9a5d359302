// A writer process commits a known sequence of page contents while a reader
// process follows it: at every state the reader reaches, every page reads as
// the writer wrote it at that state, and the reader keeps up to the last one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/BDevStorage.hpp"
#include "core/utils/Exception.hpp"
#include "support/PageHistory.hpp"
#include "support/PyChildProcess.hpp"
#include "support/TempDir.hpp"

namespace kvl {
namespace {

constexpr std::uint32_t kPage = 4096;
constexpr std::uint64_t kBlock = 16384;
constexpr std::uint64_t kPages = 20;
constexpr std::uint32_t kStates = 80;
constexpr std::uint64_t kSeed = 31;

class WriterAndReader : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(ExtSpace, WriterAndReader, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ext" : "plain"; });

TEST_P(WriterAndReader, ReaderSeesEveryCommittedStateAsWritten) {
  test::TempDir dir;
  const std::string path = dir.file("p.kvl");
  BDevStorage::create(path, kPage, 16128, GetParam() ? std::optional<std::uint64_t>(2 * kBlock) : std::nullopt);

  test::PyChildProcess writer([&](const test::PyChildProcess::Channel& channel) {
    test::PageHistory history(kPage, kPages, kSeed);
    BDevStorage storage(path, AccessType::READ_WRITE, LockFlags(), 4096);
    channel.send("open");
    std::mt19937 rng(5);
    for (std::uint32_t state = 1; state <= kStates; ++state) {
      if (!history.commit(storage, state)) return 2;
      if (rng() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 3));
    }
    storage.close();
    return 0;
  });
  ASSERT_EQ("open", writer.receive());

  test::PageHistory history(kPage, kPages, kSeed);
  BDevStorage reader(path, AccessType::READ_ONLY);
  const std::uint32_t opened_at = reader.getMaxStateNum();
  std::uint32_t seen = opened_at;
  std::set<std::pair<std::uint64_t, std::uint32_t>> heard;
  std::vector<std::uint32_t> states_checked;
  std::vector<std::byte> bytes(kPage);
  std::mt19937 rng(9);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen < kStates) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the reader stopped at state " << seen;
    if (!reader.beginRefresh()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    // (A commit that ended while the reader was opening may be heard of
    // again: hearing of a page once more only costs a reload.)
    reader.completeRefresh([&](std::uint64_t page, std::uint32_t state) { heard.emplace(page, state); });
    const std::uint32_t state = reader.getMaxStateNum();
    ASSERT_GE(state, seen);
    if (state == seen) continue;
    seen = state;
    states_checked.push_back(state);
    // Every page at the new state, and at an older one.
    for (std::uint32_t at : {state, 1 + static_cast<std::uint32_t>(rng() % state)}) {
      for (std::uint64_t page = 0; page < kPages; ++page) {
        if (!history.exists(page, at)) continue;
        reader.read(page * kPage, at, kPage, bytes.data(), AccessOptions::read);
        ASSERT_EQ(history.image(page, at), bytes) << "page " << page << " at " << at << " (state " << state << ")";
      }
    }
  }
  EXPECT_EQ(0, writer.wait());
  EXPECT_EQ(kStates, seen);
  // The reader heard of the pages of every state after the one it opened at.
  for (const auto& [page, state] : heard) {
    const auto changed = history.changedIn(state);
    EXPECT_NE(changed.end(), std::find(changed.begin(), changed.end(), page)) << page << " " << state;
  }
  std::set<std::uint32_t> heard_states;
  for (const auto& entry : heard) heard_states.insert(entry.second);
  for (std::uint32_t state = opened_at + 1; state <= kStates; ++state) EXPECT_TRUE(heard_states.count(state)) << state;
  EXPECT_GT(states_checked.size(), 1u);
}

}  // namespace
}  // namespace kvl
