// A writer stopped after each step of a commit, by an exception or by the
// death of its process: the reopened prefix holds exactly the last committed
// state, nothing of the interrupted commit, and commits on from there.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/storage/BDevStorage.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/PrefixConfig.hpp"
#include "core/utils/Exception.hpp"
#include "support/PageHistory.hpp"
#include "support/PyChildProcess.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using Step = BDevStorage::FlushStep;

constexpr std::uint32_t kPage = 4096;
constexpr std::uint32_t kDramPage = 16128;
constexpr std::uint64_t kBlock = 16384;
constexpr std::uint64_t kPages = 12;
// Pages that only the interrupted commit writes.
constexpr std::uint64_t kStrayPages[] = {40, 41, 57};

const char* nameOf(Step step) {
  switch (step) {
    case Step::meta: return "meta";
    case Step::diff_pages: return "diff_pages";
    case Step::dp_record: return "dp_record";
    case Step::dram_pages: return "dram_pages";
    case Step::dp_log: return "dp_log";
    case Step::ext_space: return "ext_space";
    case Step::first_sync: return "first_sync";
    case Step::commit_point: return "commit_point";
    case Step::second_sync: return "second_sync";
  }
  return "?";
}

// Whether a commit stopped after the step is committed.
bool committedAfter(Step step) { return step == Step::commit_point || step == Step::second_sync; }

class CrashTest : public ::testing::TestWithParam<std::tuple<bool, Step>> {
protected:
  bool ext() const { return std::get<0>(GetParam()); }
  Step step() const { return std::get<1>(GetParam()); }

  void SetUp() override {
    m_path = m_dir.file("p.kvl");
    BDevStorage::create(m_path, kPage, kDramPage, ext() ? std::optional<std::uint64_t>(3 * kBlock) : std::nullopt);
  }

  std::unique_ptr<BDevStorage> open(AccessType access = AccessType::READ_WRITE) {
    // A small meta step: the interrupted commit also writes a checkpoint.
    return std::make_unique<BDevStorage>(m_path, access, LockFlags(), 200);
  }

  // The commit that gets interrupted: state 4 with the history's pages and
  // pages of its own.
  static void startStrayCommit(test::PageHistory& history, BDevStorage& storage) {
    for (std::uint64_t page : kStrayPages) {
      storage.write(page * kPage, 4, kPage, std::vector<std::byte>(kPage, std::byte{0x77}).data());
    }
    history.commit(storage, 4);
  }

  // The file holds the history up to `state` and nothing more.
  void expectState(std::uint32_t state) {
    auto storage = open(AccessType::READ_ONLY);
    EXPECT_EQ(state, storage->getMaxStateNum());
    std::vector<std::byte> bytes(kPage);
    for (std::uint32_t s = 1; s <= state + 1; ++s) {
      for (std::uint64_t page = 0; page < kPages; ++page) {
        const std::uint32_t at = std::min(s, state);
        if (!m_history.exists(page, at)) continue;
        storage->read(page * kPage, s, kPage, bytes.data(), AccessOptions::read);
        ASSERT_EQ(m_history.image(page, at), bytes) << "page " << page << " state " << s;
        std::uint32_t mutation = 0;
        ASSERT_TRUE(storage->tryFindMutation(page, s, mutation));
        EXPECT_LE(mutation, state);
      }
    }
    // The pages of the interrupted commit exist only when it was committed.
    const bool strays = committedAfter(step());
    for (std::uint64_t page : kStrayPages) {
      std::uint32_t mutation = 0;
      EXPECT_EQ(strays, storage->tryFindMutation(page, state + 1, mutation)) << page;
    }
    std::vector<std::uint32_t> records;
    storage->fetchDP_ChangeLogs(0, std::nullopt, [&](const o_change_log<o_dp_changelog_header>& record) {
      records.push_back(record.getStateNum());
      for (std::uint64_t page : record) {
        EXPECT_TRUE(page < kPages || (strays && record.getStateNum() == 4))
            << "state " << record.getStateNum() << " page " << page;
      }
    });
    std::vector<std::uint32_t> expected;
    for (std::uint32_t s = 1; s <= state; ++s) expected.push_back(s);
    EXPECT_EQ(expected, records);
  }

  // After the interruption: reopen, check, commit on, check again. A reader
  // that followed the writer before the interruption hears of exactly the
  // pages of the commits it missed.
  void recoverAndGoOn(BDevStorage* reader) {
    const std::uint32_t committed = committedAfter(step()) ? 4 : 3;
    SCOPED_TRACE(nameOf(step()));
    expectState(committed);
    {
      auto storage = open();
      EXPECT_EQ(committed, storage->getMaxStateNum());
      for (std::uint32_t state = committed + 1; state <= 6; ++state) ASSERT_TRUE(m_history.commit(*storage, state));
      storage->close();
    }
    expectState(6);
    if (reader) {
      ASSERT_TRUE(reader->beginRefresh());
      reader->completeRefresh(hear());
      std::set<std::pair<std::uint64_t, std::uint32_t>> expected;
      for (std::uint32_t state = 4; state <= 6; ++state) {
        for (std::uint64_t page : m_history.changedIn(state)) expected.emplace(page, state);
      }
      if (committedAfter(step())) {
        for (std::uint64_t page : kStrayPages) expected.emplace(page, 4);
      }
      EXPECT_EQ(expected, m_heard);
      EXPECT_EQ(6u, reader->getMaxStateNum());
    }
  }

  // A refresh sink noting the pages a reader hears of.
  BaseStorage::UpdatedPageSink hear() {
    return [this](std::uint64_t page, std::uint32_t state) { m_heard.emplace(page, state); };
  }

  test::TempDir m_dir;
  std::string m_path;
  test::PageHistory m_history{kPage, kPages, 5};
  std::set<std::pair<std::uint64_t, std::uint32_t>> m_heard;
};

std::string caseName(const ::testing::TestParamInfo<std::tuple<bool, Step>>& info) {
  return std::string(std::get<0>(info.param) ? "ext_" : "plain_") + nameOf(std::get<1>(info.param));
}

// Every step of a commit, with and without the ext space (whose step only
// files with it have).
std::vector<std::tuple<bool, Step>> everyStep() {
  std::vector<std::tuple<bool, Step>> cases;
  for (bool ext : {false, true}) {
    for (Step step : {Step::meta, Step::diff_pages, Step::dp_record, Step::dram_pages, Step::dp_log, Step::ext_space,
                      Step::first_sync, Step::commit_point, Step::second_sync}) {
      if (ext || step != Step::ext_space) cases.emplace_back(ext, step);
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, CrashTest, ::testing::ValuesIn(everyStep()), caseName);

struct Stop {};

TEST_P(CrashTest, ThrownAfterStep) {
  std::unique_ptr<BDevStorage> reader;
  {
    auto storage = open();
    for (std::uint32_t state = 1; state <= 3; ++state) ASSERT_TRUE(m_history.commit(*storage, state));
    reader = open(AccessType::READ_ONLY);
    ASSERT_EQ(3u, reader->getMaxStateNum());
    bool committed_during_stop = false;
    storage->setFlushHook([&](Step at) {
      if (at != step()) return;
      // A reader refreshing now sees the state only past the commit point.
      if (reader->beginRefresh()) {
        reader->completeRefresh(hear());
        committed_during_stop = reader->getMaxStateNum() == 4;
      }
      throw Stop{};
    });
    EXPECT_THROW(startStrayCommit(m_history, *storage), Stop);
    EXPECT_EQ(committedAfter(step()), committed_during_stop);
    // The storage refuses to go on until it is reopened.
    const std::string refused = "BDevStorage: a commit failed; close and reopen the prefix\n";
    EXPECT_EQ(refused, test::messageOf<IOException>([&] { storage->flush(); }));
    EXPECT_EQ(refused, test::messageOf<IOException>([&] {
      storage->write(0, 4, kPage, std::vector<std::byte>(kPage).data());
    }));
    // The change log as the failed commit left it: a record it appended but
    // did not write is refused, never flushed after the failure; a log it
    // wrote, or never reached, reads.
    const auto fetchLogs = [&] {
      storage->fetchDP_ChangeLogs(0, std::nullopt, [](const o_change_log<o_dp_changelog_header>&) {});
    };
    if (step() == Step::dp_record || step() == Step::dram_pages) {
      EXPECT_EQ("BDevStorage::fetchChangeLogs: dp-changelog is modified and needs to be flushed first\n",
                test::messageOf<IOException>(fetchLogs));
    } else {
      EXPECT_NO_THROW(fetchLogs());
    }
    storage->close();
  }
  recoverAndGoOn(reader.get());
}

TEST_P(CrashTest, ProcessDiesAfterStep) {
  const Step stop_at = step();
  const std::string path = m_path;
  test::PyChildProcess writer([&](const test::PyChildProcess::Channel&) {
    test::PageHistory history(kPage, kPages, 5);
    BDevStorage storage(path, AccessType::READ_WRITE, LockFlags(), 200);
    for (std::uint32_t state = 1; state <= 3; ++state) history.commit(storage, state);
    storage.setFlushHook([&](Step at) {
      if (at == stop_at) ::_exit(0);
    });
    startStrayCommit(history, storage);
    return 3;  // the hook was never called
  });
  ASSERT_EQ(0, writer.wait());
  recoverAndGoOn(nullptr);
}

// The interrupted commit's rewrite of the DP change log's block was cut
// between its two writes: the new record arrived, the checksum word did not.
// The recovering writer reads the torn block's whole records and drops the
// uncommitted one; it once went on reading from the log's start (or its
// last checkpoint) taking every record for one out of order after the
// dropped one, cut the log there and lost the records of every committed
// state (readers following it were left in blocks no longer chained).
class TornDPLogTest : public CrashTest {};

TEST_P(TornDPLogTest, RecoveryKeepsEveryCommittedRecord) {
  std::unique_ptr<BDevStorage> reader;
  std::uint64_t checksum_at = 0;
  std::uint64_t checksum = 0;
  {
    auto storage = open();
    for (std::uint32_t state = 1; state <= 3; ++state) ASSERT_TRUE(m_history.commit(*storage, state));
    reader = open(AccessType::READ_ONLY);
    std::vector<std::uint8_t> header(PrefixConfig::kHeaderSize);
    CFile file(m_path, AccessType::READ_ONLY);
    file.read(0, header.size(), header.data());
    checksum_at = PrefixConfig(header).getDpChangeLogFirstBlock() + kBlock - 8;
    file.read(checksum_at, 8, &checksum);
    storage->setFlushHook([&](Step at) {
      if (at == step()) throw Stop{};
    });
    EXPECT_THROW(startStrayCommit(m_history, *storage), Stop);
    storage->close();
  }
  {
    CFile file(m_path, AccessType::READ_WRITE);
    std::uint64_t now = 0;
    file.read(checksum_at, 8, &now);
    ASSERT_NE(now, checksum) << "the interrupted commit did not rewrite the block";
    file.write(checksum_at, 8, &checksum);
  }
  // A reader opening now reads the committed records of the torn block (it
  // once could not fetch change logs until a writer rewrote the block).
  recoverAndGoOn(reader.get());
}

// The steps after the DP change log's block was written and before the
// commit point.
INSTANTIATE_TEST_SUITE_P(Steps, TornDPLogTest,
                         ::testing::Values(std::make_tuple(false, Step::dp_log), std::make_tuple(false, Step::first_sync),
                                           std::make_tuple(true, Step::dp_log), std::make_tuple(true, Step::ext_space),
                                           std::make_tuple(true, Step::first_sync)),
                         caseName);

}  // namespace
}  // namespace kvl
