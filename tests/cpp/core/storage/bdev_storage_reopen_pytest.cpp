// A prefix file committed to, reopened and followed at random points, with
// meta checkpoints of every spacing (the opener loads the DRAM space from the
// DRAM change log's records since the last one): every open, by a writer or
// a reader, and every reader's refresh gives exactly the committed bytes of
// every page at every state. Commits are cut after random steps (the
// writer's process going on as if it had died there), and readers are
// opened in the middle of commits. Rounds: KVL_TEST_ROUNDS, else 4.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/storage/BDevStorage.hpp"
#include "support/PageHistory.hpp"
#include "support/RecordWorkload.hpp"
#include "support/TempDir.hpp"

namespace kvl {
namespace {

using Step = BDevStorage::FlushStep;

constexpr std::uint32_t kPage = 4096;

struct Stop {};

class ReopenRound {
public:
  // Rounds of many pages grow a DRAM space of many pages.
  ReopenRound(std::uint64_t seed, bool many_pages)
      : m_rng(seed), m_ext(m_rng() % 2 == 0), m_history(kPage, many_pages ? 160 : 8 + m_rng() % 40, seed) {
    m_path = m_dir.file("p.kvl");
    // Blocks of 4 KiB or 16 KiB: small DRAM pages make a DRAM stream of
    // more chunks.
    const std::uint32_t dram_page = m_rng() % 2 == 0 ? 4064 : 16128;
    const std::uint64_t block = dram_page + 32;
    BDevStorage::create(m_path, kPage, dram_page, m_ext ? std::optional<std::uint64_t>(3 * block) : std::nullopt);
  }

  void run(std::uint32_t states) {
    m_writer = openWriter();
    auto follower = open(AccessType::READ_ONLY);
    while (m_committed < states) {
      const unsigned pick = m_rng() % 16;
      if (pick == 0) {
        m_writer->close();
        m_writer = openWriter();
        expectSame(*m_writer);
      } else if (pick == 1) {
        cutCommit();
      } else if (pick == 2) {
        readerInsideCommit();
      } else if (pick == 3) {
        expectSame(*open(AccessType::READ_ONLY));
      } else {
        ASSERT_TRUE(m_history.commit(*m_writer, m_committed + 1));
        ++m_committed;
      }
      if (m_rng() % 4 == 0 && follower->beginRefresh()) {
        follower->completeRefresh(nullptr);
        expectSame(*follower);
      }
      if (::testing::Test::HasFatalFailure()) return;
    }
    m_writer->close();
    m_writer.reset();
    auto last = open(AccessType::READ_WRITE);
    expectSame(*last, true);
    if (follower->beginRefresh()) follower->completeRefresh(nullptr);
    expectSame(*follower, true);
  }

private:
  // Meta steps from a checkpoint at every commit to none in a round.
  std::optional<std::uint64_t> randomStep() {
    switch (m_rng() % 5) {
      case 0: return 1;
      case 1: return 200;
      case 2: return 3000;
      case 3: return 40000;
      default: return std::nullopt;
    }
  }

  std::unique_ptr<BDevStorage> open(AccessType access) {
    return std::make_unique<BDevStorage>(m_path, access, LockFlags(), randomStep());
  }
  std::unique_ptr<BDevStorage> openWriter() { return open(AccessType::READ_WRITE); }

  // The next commit stopped after a random step; the writer is reopened.
  void cutCommit() {
    static constexpr Step kSteps[] = {Step::meta,      Step::diff_pages,  Step::dp_record,
                                      Step::dram_pages, Step::dp_log,     Step::ext_space,
                                      Step::first_sync, Step::commit_point, Step::second_sync};
    const Step stop = kSteps[m_rng() % std::size(kSteps)];
    m_writer->setFlushHook([&](Step at) {
      if (at == stop) throw Stop{};
    });
    bool stopped = false;
    try {
      m_history.commit(*m_writer, m_committed + 1);
    } catch (const Stop&) {
      stopped = true;
    }
    // Past the commit point, or never stopped (a file without the ext
    // space has no ext step), the state is committed.
    if (!stopped || stop == Step::commit_point || stop == Step::second_sync) ++m_committed;
    m_writer->close();
    m_writer = openWriter();
    ASSERT_EQ(m_committed, m_writer->getMaxStateNum()) << "stopped after step " << int(stop);
    expectSame(*m_writer);
  }

  // A reader opened after a random step of a commit holds the state before
  // it or, past the commit point, the new one.
  void readerInsideCommit() {
    const auto stop = static_cast<Step>(m_rng() % 9);
    std::unique_ptr<BDevStorage> reader;
    m_writer->setFlushHook([&](Step at) {
      if (at == stop && !reader) reader = open(AccessType::READ_ONLY);
    });
    ASSERT_TRUE(m_history.commit(*m_writer, m_committed + 1));
    m_writer->setFlushHook(nullptr);
    ++m_committed;
    if (reader) {
      const std::uint32_t seen = reader->getMaxStateNum();
      ASSERT_TRUE(seen == m_committed || seen + 1 == m_committed) << seen;
      expectSame(*reader, false, seen);
      if (reader->beginRefresh()) reader->completeRefresh(nullptr);
      expectSame(*reader);
    }
  }

  // Every page at the storage's state and at a few earlier ones (every
  // state with `all`) reads as committed.
  void expectSame(BDevStorage& storage, bool all = false, std::optional<std::uint32_t> at = std::nullopt) {
    const std::uint32_t top = at.value_or(m_committed);
    ASSERT_EQ(top, storage.getMaxStateNum());
    std::vector<std::uint32_t> states{top};
    if (all) {
      for (std::uint32_t s = 1; s < top; ++s) states.push_back(s);
    } else if (top > 1) {
      for (int i = 0; i < 3; ++i) states.push_back(1 + static_cast<std::uint32_t>(m_rng() % top));
    }
    std::vector<std::byte> bytes(kPage);
    for (std::uint32_t state : states) {
      for (std::uint64_t page = 0; page < m_history.pageCount(); ++page) {
        if (!m_history.exists(page, state)) continue;
        storage.read(page * kPage, state, kPage, bytes.data(), AccessOptions::read);
        ASSERT_EQ(m_history.image(page, state), bytes) << "page " << page << " state " << state;
      }
    }
  }

  std::mt19937_64 m_rng;
  bool m_ext;
  test::PageHistory m_history;
  test::TempDir m_dir;
  std::string m_path;
  std::unique_ptr<BDevStorage> m_writer;
  std::uint32_t m_committed = 0;
};

TEST(BDevStorageReopen, EveryOpenAndRefreshReadsTheCommittedBytes) {
  const unsigned rounds = test::roundCount(4);
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ReopenRound(round + 1, round % 3 == 2).run(150);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kvl
