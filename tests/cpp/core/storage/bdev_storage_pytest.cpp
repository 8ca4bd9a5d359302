#include "core/storage/BDevStorage.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/dram/DRAM_IOStream.hpp"
#include "core/memory/cache/diff_utils.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/ChangeLogIOStream.hpp"
#include "core/storage/MetaIOStream.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/hash.hpp"
#include "support/PageHistory.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

constexpr std::uint32_t kPage = 4096;
constexpr std::uint32_t kDramPage = 16128;  // block size 16384
constexpr std::uint64_t kBlock = 16384;

using Page = std::vector<std::byte>;
const AccessFlags kRead = AccessFlags(AccessOptions::read);

Page filled(std::uint8_t value) { return Page(kPage, std::byte{value}); }

// A page with a few bytes of `value` at `at`, the rest as in `base`.
Page patched(Page base, std::size_t at, std::uint8_t value, std::size_t n = 16) {
  std::memset(base.data() + at, value, n);
  return base;
}

std::vector<std::uint16_t> diffLengths(const Page& after, const Page& before) {
  std::vector<std::uint16_t> lengths;
  DiffRange none;
  EXPECT_TRUE(getDiffs(after.data(), before.data(), kPage, lengths, 0, std::nullopt, DiffRange::View(none)));
  return lengths;
}

std::string withNewline(const std::string& text) { return text + "\n"; }

class StorageTest : public ::testing::TestWithParam<bool> {
protected:
  // The parameter: whether the file has the ext space.
  bool ext() const { return GetParam(); }

  void SetUp() override {
    m_path = m_dir.file("p.kvl");
    BDevStorage::create(m_path, kPage, kDramPage,
                        ext() ? std::optional<std::uint64_t>(4 * kBlock) : std::nullopt);
  }

  std::unique_ptr<BDevStorage> open(AccessType access = AccessType::READ_WRITE,
                                    std::optional<std::uint64_t> meta_step = std::nullopt) {
    return std::make_unique<BDevStorage>(m_path, access, LockFlags(), meta_step);
  }

  Page read(BDevStorage& storage, std::uint64_t page, std::uint32_t state, std::uint32_t* diffs = nullptr) {
    Page bytes(kPage);
    storage.read(page * kPage, state, kPage, bytes.data(), kRead, diffs);
    return bytes;
  }

  test::TempDir m_dir;
  std::string m_path;
};

INSTANTIATE_TEST_SUITE_P(ExtSpace, StorageTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ext" : "plain"; });

TEST_P(StorageTest, NewFileHasNoPage) {
  EXPECT_EQ(withNewline("File already exists: " + m_path),
            test::messageOf<IOException>([&] { BDevStorage::create(m_path, kPage, kDramPage); }));
  auto storage = open(AccessType::READ_ONLY);
  EXPECT_EQ(0u, storage->getMaxStateNum());
  EXPECT_EQ(kPage, storage->getPageSize());
  EXPECT_EQ(kBlock - 32, storage->getDRAMPageSize());
  EXPECT_EQ(withNewline("BDevStorage::read: page not found: 3, state: 1"),
            test::messageOf<IOException>([&] { read(*storage, 3, 1); }));
  Page bytes = filled(7);
  storage->read(3 * kPage, 1, kPage, bytes.data(), AccessFlags());
  EXPECT_EQ(filled(0), bytes);
  EXPECT_EQ(withNewline("BDevStorage::read: invalid write fiag to access read-only resource"),
            test::messageOf<IOException>([&] {
              storage->read(0, 1, kPage, bytes.data(), AccessOptions::read | AccessOptions::write);
            }));
  EXPECT_EQ(withNewline("BDevStorage::flush error: read-only stream"),
            test::messageOf<IOException>([&] { storage->flush(); }));
  auto writer = open();
  EXPECT_EQ(withNewline("BDevStorage::refresh allowed only in read-only mode"),
            test::messageOf<IOException>([&] { writer->beginRefresh(); }));
}

TEST_P(StorageTest, FlushWithNothingWrittenWritesNothing) {
  auto storage = open();
  const auto size = CFile(m_path, AccessType::READ_ONLY).getSize();
  EXPECT_FALSE(storage->flush());
  EXPECT_EQ(size, CFile(m_path, AccessType::READ_ONLY).getSize());
  std::uint64_t written = 0;
  storage->getStats([&](const std::string& name, std::uint64_t value) {
    if (name == "file_bytes_written") written = value;
  });
  EXPECT_EQ(0u, written);
  storage->write(0, 1, kPage, filled(1).data());
  EXPECT_TRUE(storage->flush());
  EXPECT_FALSE(storage->flush());
}

TEST_P(StorageTest, ReadsReplayTheDiffsAfterTheNewestWholeVersion) {
  auto storage = open();
  const Page v3 = filled(3), v4 = patched(v3, 100, 4), v6 = patched(v4, 2000, 6);
  storage->write(5 * kPage, 3, kPage, v3.data());
  ASSERT_TRUE(storage->writeDiffs(5 * kPage, 4, kPage, v4.data(), diffLengths(v4, v3), 32));
  ASSERT_TRUE(storage->writeDiffs(5 * kPage, 6, kPage, v6.data(), diffLengths(v6, v4), 32));
  // A page whose first version is a diff against zeros.
  const Page d2 = patched(filled(0), 10, 2);
  ASSERT_TRUE(storage->writeDiffs(8 * kPage, 2, kPage, d2.data(), diffLengths(d2, filled(0)), 32));

  // Readable before and after the commit, and after reopening.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::uint32_t diffs = 99;
    EXPECT_EQ(v3, read(*storage, 5, 3, &diffs));
    EXPECT_EQ(0u, diffs);
    EXPECT_EQ(v4, read(*storage, 5, 5, &diffs));
    EXPECT_EQ(1u, diffs);
    EXPECT_EQ(v6, read(*storage, 5, 6, &diffs));
    EXPECT_EQ(2u, diffs);
    EXPECT_EQ(d2, read(*storage, 8, 9));
    EXPECT_THROW(read(*storage, 8, 1), IOException);
    if (round == 0) {
      EXPECT_TRUE(storage->flush());
    }
    if (round == 1) {
      storage->close();
      storage = open();
    }
  }
  EXPECT_EQ(6u, storage->getMaxStateNum());
}

TEST_P(StorageTest, WritingTwiceInOneStateOverwritesInPlace) {
  auto storage = open();
  storage->write(2 * kPage, 1, kPage, filled(1).data());
  std::uint64_t bytes_before = 0, bytes_after = 0;
  storage->getStats([&](const std::string& name, std::uint64_t v) {
    if (name == "page_io_total_bytes") bytes_before = v;
  });
  storage->write(2 * kPage, 1, kPage, filled(2).data());
  storage->getStats([&](const std::string& name, std::uint64_t v) {
    if (name == "page_io_total_bytes") bytes_after = v;
  });
  EXPECT_EQ(bytes_before, bytes_after);  // no page appended
  EXPECT_EQ(filled(2), read(*storage, 2, 1));
  // A diff in a state where the page was written whole is refused.
  const Page changed = patched(filled(2), 0, 9);
  EXPECT_FALSE(storage->writeDiffs(2 * kPage, 1, kPage, changed.data(), diffLengths(changed, filled(2)), 32));
  ASSERT_TRUE(storage->flush());

  // The DP record lists the page once.
  std::vector<std::uint64_t> pages;
  storage->fetchDP_ChangeLogs(1, std::nullopt, [&](const o_change_log<o_dp_changelog_header>& record) {
    pages.assign(record.begin(), record.end());
  });
  EXPECT_EQ(std::vector<std::uint64_t>{2}, pages);
}

TEST_P(StorageTest, AfterMaxChainDiffsThePageIsWrittenWhole) {
  auto storage = open();
  Page current = filled(0);
  storage->write(0, 1, kPage, current.data());
  for (std::uint32_t state = 2; state <= 33; ++state) {
    const Page next = patched(current, state * 8, static_cast<std::uint8_t>(state));
    ASSERT_TRUE(storage->writeDiffs(0, state, kPage, next.data(), diffLengths(next, current), 32)) << state;
    current = next;
  }
  Page next = patched(current, 300, 0xee);
  EXPECT_FALSE(storage->writeDiffs(0, 34, kPage, next.data(), diffLengths(next, current), 32));
  storage->write(0, 34, kPage, next.data());
  current = next;
  next = patched(current, 400, 0xef);
  EXPECT_TRUE(storage->writeDiffs(0, 35, kPage, next.data(), diffLengths(next, current), 32));
  std::uint32_t diffs = 0;
  EXPECT_EQ(next, read(*storage, 0, 35, &diffs));
  EXPECT_EQ(1u, diffs);
  EXPECT_EQ(current, read(*storage, 0, 34, &diffs));
  EXPECT_EQ(0u, diffs);
  read(*storage, 0, 33, &diffs);
  EXPECT_EQ(32u, diffs);
}

// Empty diff lengths (the page did not change) store nothing: such an entry,
// followed by others in its diff page, made reads of its page fail.
TEST_P(StorageTest, AnEmptyDiffIsRefused) {
  auto storage = open();
  const Page a = filled(1), b = filled(2);
  storage->write(0, 1, kPage, a.data());
  storage->write(kPage, 1, kPage, b.data());
  const Page a2 = patched(a, 10, 5);
  ASSERT_TRUE(storage->writeDiffs(0, 2, kPage, a2.data(), diffLengths(a2, a), 32));
  EXPECT_FALSE(storage->writeDiffs(kPage, 2, kPage, b.data(), {}, 32));
  const Page a3 = patched(a2, 20, 6);
  ASSERT_TRUE(storage->writeDiffs(0, 3, kPage, a3.data(), diffLengths(a3, a2), 32));
  ASSERT_TRUE(storage->flush());
  EXPECT_EQ(b, read(*storage, 1, 2));
  EXPECT_EQ(b, read(*storage, 1, 3));
  EXPECT_EQ(a2, read(*storage, 0, 2));
  EXPECT_EQ(a3, read(*storage, 0, 3));
}

// The chain limit counts the diffs already in the file after a reopen, and
// starts again after a whole write, whether the writer learnt the chain from
// the indexes or kept it from its own writes: pages whose chains start at
// different states, the storage committed and reopened in between, every
// page read back at every state.
TEST_P(StorageTest, ChainLimitHoldsAcrossReopens) {
  constexpr std::uint32_t kPages = 3, kLast = 80;
  auto storage = open();
  std::vector<Page> current(kPages);
  std::vector<std::uint32_t> chain(kPages, 0);
  std::vector<std::vector<Page>> history(kPages, std::vector<Page>(kLast + 1));
  for (std::uint32_t p = 0; p < kPages; ++p) {
    current[p] = filled(static_cast<std::uint8_t>(p + 1));
    storage->write(p * kPage, 1, kPage, current[p].data());
    history[p][1] = current[p];
  }
  for (std::uint32_t state = 2; state <= kLast; ++state) {
    for (std::uint32_t p = 0; p < kPages; ++p) {
      // Sixteen bytes changed, every one of them.
      Page next = current[p];
      const std::size_t at = (state * 8 + p * 100) % (kPage - 16);
      for (std::size_t i = at; i < at + 16; ++i) next[i] ^= std::byte{0x5a};
      const bool whole = p == 1 && state == 12;
      const bool want = !whole && chain[p] < 32;
      if (!whole) {
        ASSERT_EQ(want, storage->writeDiffs(p * kPage, state, kPage, next.data(), diffLengths(next, current[p]), 32))
            << "page " << p << " state " << state;
      }
      if (!want) storage->write(p * kPage, state, kPage, next.data());
      chain[p] = want ? chain[p] + 1 : 0;
      current[p] = next;
      history[p][state] = next;
    }
    if (state == 5 || state == 20 || state == 33 || state == 50) {
      ASSERT_TRUE(storage->flush());
      storage->close();
      storage = open();
    }
  }
  for (std::uint32_t p = 0; p < kPages; ++p) {
    for (std::uint32_t state = 1; state <= kLast; ++state) {
      ASSERT_EQ(history[p][state], read(*storage, p, state)) << "page " << p << " state " << state;
    }
  }
}

// A page flushed as a diff and changed again within the same state (the
// page cache writes dirty pages early under memory pressure) has a second
// diff computed against the same older base: it cannot be replayed after the
// first, so the storage takes the page whole instead.
TEST_P(StorageTest, SecondDiffInOneStateIsRefused) {
  auto storage = open();
  const Page base = filled(1);
  storage->write(0, 1, kPage, base.data());
  const Page first = patched(base, 10, 2);
  ASSERT_TRUE(storage->writeDiffs(0, 2, kPage, first.data(), diffLengths(first, base), 32));
  const Page second = patched(patched(base, 10, 1), 900, 3);  // byte 10 back to its base value
  EXPECT_FALSE(storage->writeDiffs(0, 2, kPage, second.data(), diffLengths(second, base), 32));
  storage->write(0, 2, kPage, second.data());
  EXPECT_EQ(second, read(*storage, 0, 2));
  EXPECT_EQ(base, read(*storage, 0, 1));
}

TEST_P(StorageTest, FindsTheStateOfTheLastChange) {
  auto storage = open();
  const Page v3 = filled(3), v7 = patched(v3, 5, 7);
  storage->write(4 * kPage, 3, kPage, v3.data());
  ASSERT_TRUE(storage->writeDiffs(4 * kPage, 7, kPage, v7.data(), diffLengths(v7, v3), 32));
  std::uint32_t state = 0;
  EXPECT_TRUE(storage->tryFindMutation(4, 5, state));
  EXPECT_EQ(3u, state);
  EXPECT_TRUE(storage->tryFindMutation(4, 9, state));
  EXPECT_EQ(7u, state);
  EXPECT_EQ(7u, storage->findMutation(4, 7));
  EXPECT_FALSE(storage->tryFindMutation(4, 2, state));
  EXPECT_EQ(withNewline("BDevStorage::findMutation: page_num 4 not found, state: 2"),
            test::messageOf<IOException>([&] { storage->findMutation(4, 2); }));
}

TEST_P(StorageTest, ReopenedWriterContinuesWhereTheDataPagesEnd) {
  std::uint64_t next_page = 0;
  {
    auto storage = open();
    for (std::uint32_t state = 1; state <= 3; ++state) {
      storage->write(state * kPage, state, kPage, filled(static_cast<std::uint8_t>(state)).data());
      ASSERT_TRUE(storage->flush());
    }
    storage->close();
  }
  {
    auto storage = open();
    EXPECT_EQ(3u, storage->getMaxStateNum());
    for (std::uint32_t state = 1; state <= 3; ++state) {
      EXPECT_EQ(filled(static_cast<std::uint8_t>(state)), read(*storage, state, 3));
    }
    storage->write(9 * kPage, 4, kPage, filled(9).data());
    ASSERT_TRUE(storage->flush());
    std::uint64_t file_size = 0;
    storage->getStats([&](const std::string& name, std::uint64_t v) {
      if (name == "prefix_size") file_size = v;
    });
    next_page = file_size;
    storage->close();
  }
  auto storage = open(AccessType::READ_ONLY);
  EXPECT_EQ(4u, storage->getMaxStateNum());
  EXPECT_EQ(filled(9), read(*storage, 9, 4));
  EXPECT_EQ(filled(3), read(*storage, 3, 4));
  EXPECT_GT(next_page, 0u);
}

TEST_P(StorageTest, FetchesTheChangeLogsOfAStateRange) {
  // A small meta step: a checkpoint at nearly every commit.
  auto storage = open(AccessType::READ_WRITE, 60);
  // Nothing committed yet: nothing to fetch.
  storage->fetchDP_ChangeLogs(0, std::nullopt, [](const auto&) { ADD_FAILURE() << "a record"; });
  for (std::uint32_t state = 1; state <= 10; ++state) {
    storage->write(state * kPage, state, kPage, filled(1).data());
    storage->write((state + 100) * kPage, state, kPage, filled(1).data());
    ASSERT_TRUE(storage->flush());
  }
  auto fetch = [&](BDevStorage& s, std::uint32_t begin, std::optional<std::uint32_t> end) {
    std::vector<std::uint32_t> states;
    s.fetchDP_ChangeLogs(begin, end, [&](const o_change_log<o_dp_changelog_header>& record) {
      states.push_back(record.getStateNum());
      const std::vector<std::uint64_t> pages(record.begin(), record.end());
      EXPECT_EQ((std::vector<std::uint64_t>{record.getStateNum(), record.getStateNum() + 100u}), pages);
    });
    return states;
  };
  using States = std::vector<std::uint32_t>;
  EXPECT_EQ((States{5, 6, 7, 8}), fetch(*storage, 5, 9));
  EXPECT_EQ((States{9, 10}), fetch(*storage, 9, std::nullopt));
  EXPECT_EQ((States{1, 2}), fetch(*storage, 0, 3));
  // The log stays where it was: the next commit appends after the last record.
  storage->write(11 * kPage, 11, kPage, filled(1).data());
  storage->write(111 * kPage, 11, kPage, filled(1).data());
  ASSERT_TRUE(storage->flush());
  EXPECT_EQ((States{10, 11}), fetch(*storage, 10, 12));
  storage->close();
  // Without checkpoints the log is read from its start.
  auto reader = open(AccessType::READ_ONLY);
  EXPECT_EQ((States{5, 6, 7, 8}), fetch(*reader, 5, 9));
}

TEST_P(StorageTest, StatisticsInTheirOrder) {
  auto storage = open();
  storage->write(0, 1, kPage, filled(1).data());
  const Page changed = patched(filled(1), 7, 2);
  ASSERT_TRUE(storage->writeDiffs(0, 2, kPage, changed.data(), diffLengths(changed, filled(1)), 32));
  ASSERT_TRUE(storage->flush());
  std::vector<std::pair<std::string, std::uint64_t>> stats;
  storage->getStats([&](const std::string& name, std::uint64_t v) { stats.emplace_back(name, v); });
  std::vector<std::string> names;
  for (const auto& entry : stats) names.push_back(entry.first);
  std::vector<std::string> expected = {"dram_io_rand_ops",    "dram_io_size",       "file_rand_read_ops",
                                       "file_rand_write_ops", "file_bytes_read",    "file_bytes_written",
                                       "dp_size_total",       "prefix_size",        "page_io_total_bytes",
                                       "page_io_diff_bytes"};
  if (ext()) expected.push_back("ext_dram_io_size");
  EXPECT_EQ(expected, names);
  std::map<std::string, std::uint64_t> value(stats.begin(), stats.end());
  EXPECT_EQ(2u * kPage, value["dp_size_total"]);
  EXPECT_EQ(2u * kPage, value["page_io_total_bytes"]);  // one whole page, one diff page
  EXPECT_EQ(kPage, value["page_io_diff_bytes"]);
  EXPECT_EQ(CFile(m_path, AccessType::READ_ONLY).getSize(), value["prefix_size"]);
  EXPECT_GT(value["dram_io_size"], 0u);
  EXPECT_EQ(0u, value["dram_io_size"] % (kBlock - 32));
}

// The look-up made for a page about to be read serves that read; a write of
// the page in between (whole or as a diff, in the state asked for) must not
// leave the read with the version found before it.
TEST_P(StorageTest, ALookUpForTheNextReadFollowsWritesInBetween) {
  const Page a = filled(1), b = patched(a, 300, 2);
  const std::vector<std::pair<const char*, std::function<void(BDevStorage&)>>> routes = {
      {"whole", [&](BDevStorage& s) { s.write(4 * kPage, 2, kPage, b.data()); }},
      {"diff", [&](BDevStorage& s) { ASSERT_TRUE(s.writeDiffs(4 * kPage, 2, kPage, b.data(), diffLengths(b, a), 32)); }},
  };
  for (const auto& [name, route] : routes) {
    SCOPED_TRACE(name);
    auto storage = open();
    storage->write(4 * kPage, 1, kPage, a.data());
    ASSERT_TRUE(storage->flush());
    std::uint32_t mutation = 0;
    ASSERT_TRUE(storage->tryFindMutationToRead(4, 2, mutation));
    EXPECT_EQ(1u, mutation);
    route(*storage);
    EXPECT_EQ(b, read(*storage, 4, 2));
    EXPECT_EQ(a, read(*storage, 4, 1));
    // Found again after the write, the look-up serves the read at either state.
    ASSERT_TRUE(storage->tryFindMutationToRead(4, 2, mutation));
    EXPECT_EQ(2u, mutation);
    EXPECT_EQ(b, read(*storage, 4, 2));
    storage->close();
    std::remove(m_path.c_str());
    BDevStorage::create(m_path, kPage, kDramPage, ext() ? std::optional<std::uint64_t>(4 * kBlock) : std::nullopt);
  }
}

// Version look-ups remember where they went down to in each index, for the
// next page. New pages written afterwards (whole or as diffs) or taken in by
// a reader's refresh split the index nodes remembered: the pages must still
// read back whole. Enough pages are written to split a node of either index.
TEST_P(StorageTest, ReadsAfterIndexNodesSplitFindEveryPage) {
  constexpr std::uint64_t kPages = 2500;
  auto image = [](std::uint64_t page) {
    Page bytes(kPage, std::byte{0});
    storeLE<std::uint64_t>(bytes.data() + 8 * (page % 500), page + 1);
    return bytes;
  };
  const Page zero(kPage, std::byte{0});
  auto writeWhole = [&](BDevStorage& s, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t page = from; page < to; ++page) s.write(page * kPage, 1, kPage, image(page).data());
  };
  auto writeDiffs = [&](BDevStorage& s, std::uint64_t from, std::uint64_t to) {
    for (std::uint64_t page = from; page < to; ++page) {
      const Page bytes = image(page);
      ASSERT_TRUE(s.writeDiffs(page * kPage, 1, kPage, bytes.data(), diffLengths(bytes, zero), 32));
    }
  };
  auto readAll = [&](BDevStorage& s, std::uint64_t to) {
    for (std::uint64_t page = 0; page < to; ++page) {
      std::uint32_t mutation = 0;
      ASSERT_TRUE(s.tryFindMutationToRead(page, 1, mutation)) << "page " << page;
      ASSERT_EQ(image(page), read(s, page, 1)) << "page " << page;
    }
  };
  const std::vector<std::pair<const char*, std::function<void(BDevStorage&, std::uint64_t, std::uint64_t)>>>
      kinds = {{"whole", writeWhole}, {"diff", writeDiffs}};
  for (const auto& [name, write] : kinds) {
    for (const bool by_refresh : {false, true}) {
      SCOPED_TRACE(testing::Message() << name << (by_refresh ? " refresh" : " write"));
      auto storage = open();
      write(*storage, 0, 2);
      ASSERT_TRUE(storage->flush());
      auto reader = open(AccessType::READ_ONLY);
      BDevStorage& s = by_refresh ? *reader : *storage;
      readAll(s, 2);
      write(*storage, 2, kPages);
      ASSERT_TRUE(storage->flush());
      if (by_refresh) {
        ASSERT_TRUE(reader->beginRefresh());
        reader->completeRefresh([](std::uint64_t, std::uint32_t) {});
      }
      readAll(s, kPages);
      reader->close();
      storage->close();
      std::remove(m_path.c_str());
      BDevStorage::create(m_path, kPage, kDramPage, ext() ? std::optional<std::uint64_t>(4 * kBlock) : std::nullopt);
    }
  }
}

// Over a random history, the look-up made for a read answers as the plain
// one does, and the read it serves (at the state asked for or at the state
// found) gives the page's image.
TEST_P(StorageTest, LookUpsForTheNextReadAgreeWithThePlainOnes) {
  test::PageHistory history(kPage, 16, ext() ? 21 : 22);
  const std::uint32_t states = 40;
  auto storage = open();
  for (std::uint32_t state = 1; state <= states; ++state) ASSERT_TRUE(history.commit(*storage, state));
  auto reader = open(AccessType::READ_ONLY);
  std::mt19937 random(7);
  for (auto* s : {storage.get(), reader.get()}) {
    for (std::uint32_t state = 1; state <= states + 1; ++state) {
      for (std::uint64_t page = 0; page < history.pageCount(); ++page) {
        SCOPED_TRACE(testing::Message() << "page " << page << " state " << state);
        std::uint32_t plain = 0, kept = 0;
        const bool found = s->tryFindMutation(page, state, plain);
        ASSERT_EQ(found, s->tryFindMutationToRead(page, state, kept));
        if (!found) continue;
        ASSERT_EQ(plain, kept);
        const std::uint32_t at = random() % 2 ? state : kept;
        ASSERT_EQ(history.image(page, std::min(at, states)), read(*s, page, at));
      }
    }
  }
}

TEST_P(StorageTest, ReaderFollowsTheWriter) {
  auto writer = open();
  auto reader = open(AccessType::READ_ONLY);
  EXPECT_FALSE(reader->beginRefresh());
  writer->write(3 * kPage, 1, kPage, filled(3).data());
  writer->write(4 * kPage, 1, kPage, filled(4).data());
  ASSERT_TRUE(writer->flush());
  writer->write(4 * kPage, 2, kPage, filled(5).data());
  ASSERT_TRUE(writer->flush());

  ASSERT_TRUE(reader->beginRefresh());
  std::vector<std::pair<std::uint64_t, std::uint32_t>> updated;
  EXPECT_NE(0u, reader->completeRefresh([&](std::uint64_t page, std::uint32_t state) {
    updated.emplace_back(page, state);
  }));
  EXPECT_EQ((std::vector<std::pair<std::uint64_t, std::uint32_t>>{{3, 1}, {4, 1}, {4, 2}}), updated);
  EXPECT_EQ(2u, reader->getMaxStateNum());
  EXPECT_EQ(filled(5), read(*reader, 4, 2));
  EXPECT_EQ(filled(4), read(*reader, 4, 1));
  EXPECT_FALSE(reader->beginRefresh());

  // A reader opened while a commit is between its two syncs sees the state
  // before it, and the commit once it is complete.
  writer->write(5 * kPage, 3, kPage, filled(6).data());
  std::unique_ptr<BDevStorage> early;
  writer->setFlushHook([&](BDevStorage::FlushStep step) {
    if (step == BDevStorage::FlushStep::first_sync) early = open(AccessType::READ_ONLY);
  });
  ASSERT_TRUE(writer->flush());
  ASSERT_TRUE(early);
  EXPECT_EQ(2u, early->getMaxStateNum());
  EXPECT_THROW(read(*early, 5, 3), IOException);
  ASSERT_TRUE(early->beginRefresh());
  updated.clear();
  early->completeRefresh([&](std::uint64_t page, std::uint32_t state) { updated.emplace_back(page, state); });
  EXPECT_EQ(3u, early->getMaxStateNum());
  EXPECT_EQ(filled(6), read(*early, 5, 3));
  EXPECT_EQ((std::vector<std::pair<std::uint64_t, std::uint32_t>>{{5, 3}}), updated);
}

// Random whole and diff writes over many commits and reopenings, against
// the images they stand for, at every committed state.
TEST_P(StorageTest, RandomHistoryReadsBackAtEveryState) {
  test::PageHistory history(kPage, 24, ext() ? 11 : 12);
  const std::uint32_t states = 60;
  auto storage = open();
  for (std::uint32_t state = 1; state <= states; ++state) {
    ASSERT_TRUE(history.commit(*storage, state));
    if (state % 17 == 0) {
      storage->close();
      storage = open();
    }
  }
  auto reader = open(AccessType::READ_ONLY);
  for (auto* s : {storage.get(), reader.get()}) {
    for (std::uint32_t state = 1; state <= states; state += 3) {
      for (std::uint64_t page = 0; page < history.pageCount(); ++page) {
        if (!history.exists(page, state)) continue;
        ASSERT_EQ(history.image(page, state), read(*s, page, state)) << "page " << page << " state " << state;
      }
    }
  }
}

// --- the bytes of a commit ------------------------------------------------------------

// The streams of a committed file, read back with the stream classes alone.
TEST(BDevStorageFormat, CommitAppendsItsRecordsInOrder) {
  test::TempDir dir;
  const std::string path = dir.file("p.kvl");
  BDevStorage::create(path, kPage, kDramPage);
  std::vector<std::uint64_t> data_pages;
  {
    // A meta step of 1 byte: a checkpoint is due once the DP log grew at all.
    BDevStorage storage(path, AccessType::READ_WRITE, LockFlags(), 1);
    storage.write(3 * kPage, 1, kPage, filled(0x31).data());
    storage.write(4 * kPage, 1, kPage, filled(0x41).data());
    ASSERT_TRUE(storage.flush());
    storage.write(9 * kPage, 2, kPage, filled(0x92).data());
    ASSERT_TRUE(storage.flush());
  }  // not closed: nothing written beyond the two commits

  CFile file(path, AccessType::READ_ONLY);
  std::array<std::uint8_t, 4096> header{};
  file.read(0, header.size(), header.data());
  const PrefixConfig config(header);
  auto noTail = [] { return std::uint64_t{0}; };

  DP_ChangeLogStream dp(file, config.getDpChangeLogFirstBlock(), config.getBlockSize(), noTail,
                        AccessType::READ_ONLY);
  const auto* r1 = dp.readNext();
  ASSERT_TRUE(r1);
  const std::uint64_t r1_size = r1->sizeOf();
  EXPECT_EQ(1u, r1->getStateNum());
  EXPECT_TRUE(r1->isRunList());
  EXPECT_EQ((std::vector<std::uint64_t>{3, 4}), std::vector<std::uint64_t>(r1->begin(), r1->end()));
  // The end page: where the next data page goes. The first data pages begin
  // a step after the streams' first blocks.
  const std::uint64_t first_page = loadLE<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(r1) + 4) - 2;
  EXPECT_GE(first_page, (config.getFirstBlocksEnd() - 4096) / kPage);
  EXPECT_EQ(0u, first_page * kPage % kBlock);
  const auto* r2 = dp.readNext();
  ASSERT_TRUE(r2);
  EXPECT_EQ(2u, r2->getStateNum());
  EXPECT_EQ(std::vector<std::uint64_t>{9}, std::vector<std::uint64_t>(r2->begin(), r2->end()));
  EXPECT_EQ(first_page + 3, loadLE<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(r2) + 4));
  EXPECT_FALSE(dp.readNext());

  // The data pages at the numbers the records imply.
  for (const auto& [page, fill] : std::vector<std::pair<std::uint64_t, std::uint8_t>>{
           {first_page, 0x31}, {first_page + 1, 0x41}, {first_page + 2, 0x92}}) {
    Page bytes(kPage);
    file.read(4096 + page * kPage, kPage, bytes.data());
    EXPECT_EQ(filled(fill), bytes);
  }

  // DRAM records of states 0 (the file's creation), 1 and 2, each naming
  // the chunks it wrote, at block starts; the last state's chunks hold its
  // versions (older ones may have been reused since).
  DRAM_ChangeLogStream dram_log(file, config.getDramChangeLogFirstBlock(), config.getBlockSize(), noTail,
                                AccessType::READ_ONLY);
  std::vector<std::uint64_t> dram_ends;  // where each record ends in the log
  for (std::uint32_t state = 0; state <= 2; ++state) {
    const auto* record = dram_log.readNext();
    ASSERT_TRUE(record) << state;
    dram_ends.push_back((dram_ends.empty() ? 0 : dram_ends.back()) + record->sizeOf() + 4);
    EXPECT_EQ(state, record->getStateNum());
    EXPECT_FALSE(record->isRunList());
    ASSERT_NE(record->begin(), record->end());
    for (const std::uint64_t address : *record) {
      std::vector<std::byte> chunk(4 + 20 + config.getDramPageSize());
      file.read(address, chunk.size(), chunk.data());
      EXPECT_EQ(20u + config.getDramPageSize(), loadLE<std::uint32_t>(chunk.data()));
      o_dram_chunk_header chunk_header;
      std::memcpy(&chunk_header, chunk.data() + 4, 20);
      if (state == 2) {
        EXPECT_EQ(state, chunk_header.m_state_num) << address;
      } else {
        EXPECT_LE(state, chunk_header.m_state_num) << address;
      }
      EXPECT_EQ(0u, (address - config.getDramFirstBlock()) % config.getBlockSize());
      EXPECT_TRUE(isDRAM_ChunkValid(config.getDramPageSize(), chunk_header, chunk.data() + 24,
                                    chunk.data() + chunk.size()));
    }
  }
  EXPECT_FALSE(dram_log.readNext());

  // A checkpoint at each commit: where the DP log and the DRAM log stood
  // before that commit's records (the first one, of a log that grew from
  // nothing, is due at once).
  MetaIOStream meta(file, {}, config.getMetaFirstBlock(), config.getBlockSize(), noTail, AccessType::READ_ONLY);
  for (std::uint32_t state = 1; state <= 2; ++state) {
    ASSERT_NE(0u, meta.readChunk());
    const o_meta_record* checkpoint = meta.getLastItem();
    EXPECT_EQ(state, checkpoint->getStateNum());
    ASSERT_EQ(2u, checkpoint->getCount());
    EXPECT_EQ(std::make_pair(config.getDpChangeLogFirstBlock(), state == 1 ? 0 : r1_size + 4),
              checkpoint->getEntry(0));
    EXPECT_EQ(std::make_pair(config.getDramChangeLogFirstBlock(), dram_ends[state - 1]), checkpoint->getEntry(1));
  }
  EXPECT_EQ(0u, meta.readChunk());
}

TEST(BDevStorageOpen, RefusesWhatItCannotOpen) {
  test::TempDir dir;
  const std::string path = dir.file("p.kvl");
  const std::vector<std::uint8_t> junk(8192, 0x5a);
  CFile::create(path, junk, false);
  EXPECT_EQ(withNewline("Not a kovrel file: " + path),
            test::messageOf<IOException>([&] { BDevStorage(path, AccessType::READ_ONLY); }));
  const std::string short_path = dir.file("short.kvl");
  CFile::create(short_path, std::vector<std::uint8_t>(100, 0), false);
  EXPECT_EQ(withNewline("Not a kovrel file: " + short_path),
            test::messageOf<IOException>([&] { BDevStorage(short_path, AccessType::READ_ONLY); }));

  const std::string good = dir.file("good.kvl");
  BDevStorage::create(good, kPage, kDramPage);
  EXPECT_EQ(withNewline("Cannot open prefix in READ_WRITE mode with NO_LOAD option"),
            test::messageOf<IOException>([&] {
              BDevStorage(good, AccessType::READ_WRITE, LockFlags(), std::nullopt,
                          StorageFlags(StorageOptions::NO_LOAD));
            }));
  // The lock was released with the failed open.
  BDevStorage(good, AccessType::READ_WRITE).close();
  BDevStorage unloaded(good, AccessType::READ_ONLY, LockFlags(), std::nullopt, StorageFlags(StorageOptions::NO_LOAD));
  EXPECT_EQ(0u, unloaded.getMaxStateNum());
}

TEST(BDevStorageOpen, DPChangeLogBehindTheIndexes) {
  test::TempDir dir;
  const std::string path = dir.file("p.kvl");
  BDevStorage::create(path, kPage, kDramPage);
  std::uint64_t dp_block = 0;
  std::vector<std::uint8_t> after_first(kBlock);
  {
    BDevStorage storage(path, AccessType::READ_WRITE);
    dp_block = storage.getConfig().getDpChangeLogFirstBlock();
    storage.write(0, 1, kPage, filled(1).data());
    ASSERT_TRUE(storage.flush());
    CFile(path, AccessType::READ_ONLY).read(dp_block, kBlock, after_first.data());
    storage.write(0, 2, kPage, filled(2).data());
    ASSERT_TRUE(storage.flush());
    storage.close();
  }
  // The DP change log loses its last record: the indexes know state 2.
  {
    CFile file(path, AccessType::READ_WRITE);
    file.write(dp_block, kBlock, after_first.data());
  }
  EXPECT_EQ(withNewline("Inconsistent state: DRAM state number 2 exceeds DP changelog state number 1"),
            test::messageOf<IOException>([&] { BDevStorage(path, AccessType::READ_ONLY); }));
}

}  // namespace
}  // namespace kvl

namespace kvl {
namespace {

// With the ext space the indexes number storage pages densely; a diff page
// whose last entry spills into the next page uses two numbers, and the
// numbering goes on after both (the recorded end of the pages too), also
// when the next page opens a new step.
TEST(BDevStorageRelative, SpilledDiffPageTakesTwoRelativeNumbers) {
  test::TempDir dir;
  const std::string path = dir.file("p.kvl");
  BDevStorage::create(path, kPage, kDramPage, 2 * kBlock);  // steps of 8 pages
  BDevStorage storage(path, AccessType::READ_WRITE);
  for (std::uint64_t page = 0; page < 6; ++page) storage.write(page * kPage, 1, kPage, filled(1).data());
  // Two diffs of about 2500 bytes: the second begins in the step's seventh
  // page and spills into its eighth.
  std::vector<Page> images;
  for (std::uint64_t page : {10, 11}) {
    images.push_back(patched(filled(0), 100, static_cast<std::uint8_t>(page), 2500));
    ASSERT_TRUE(storage.writeDiffs(page * kPage, 1, kPage, images.back().data(),
                                   diffLengths(images.back(), filled(0)), 32));
  }
  ASSERT_TRUE(storage.flush());
  storage.write(20 * kPage, 2, kPage, filled(2).data());
  ASSERT_TRUE(storage.flush());

  std::vector<std::uint64_t> end_pages;
  storage.fetchDP_ChangeLogs(1, std::nullopt, [&](const o_change_log<o_dp_changelog_header>& record) {
    end_pages.push_back(loadLE<std::uint64_t>(reinterpret_cast<const std::uint8_t*>(&record) + 4));
  });
  // Pages 1 to 6 whole, 7 and 8 the diff pages: the next is 9. (The next
  // step then began past the blocks the commit appended, so the page of
  // state 2 opened a run of its own after it.)
  ASSERT_EQ(2u, end_pages.size());
  EXPECT_EQ(9u, end_pages[0]);
  EXPECT_GT(end_pages[1], 9u);
  Page bytes(kPage);
  storage.read(11 * kPage, 1, kPage, bytes.data(), kRead);
  EXPECT_EQ(images[1], bytes);
  storage.read(20 * kPage, 2, kPage, bytes.data(), kRead);
  EXPECT_EQ(filled(2), bytes);
}

}  // namespace
}  // namespace kvl
