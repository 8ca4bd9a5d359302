// The storage engine as one piece: a prefix file formatted and opened as the
// workspace opens it (BDevStorage, PrefixImpl, MetaAllocator, Memspace),
// records of many sizes written through record handles over several commits,
// and every committed state read back through snapshot views after the file
// was closed and opened again; then part of the records freed, committed,
// and everything checked once more.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <cstring>
#include <string>
#include <vector>

#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/cache/Prefix.hpp"
#include "core/storage/BDevStorage.hpp"

#include "support/FilePrefix.hpp"
#include "support/RecordWorkload.hpp"
#include "support/TempDir.hpp"

namespace kvl {
namespace {

using test::FilePrefix;
using test::FilePrefixOptions;
using test::RecordModel;
using test::RecordOp;
using test::RecordWorkload;

class StorageEngineTest : public ::testing::Test {
protected:
  // Every committed state reads as its model, through a view.
  void checkAllStates(FilePrefix& prefix) {
    for (const auto& [state, model] : m_states) {
      if (state == 0) continue;
      EXPECT_EQ("", prefix.compareAt(state, model)) << "at state " << state;
    }
  }

  test::TempDir m_dir;
  std::map<std::uint32_t, RecordModel> m_states;  // committed state -> content
};

TEST_F(StorageEngineTest, EveryCommittedStateReadsBackAfterReopening) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> page_io_step;
  };
  const Case cases[] = {{"no ext space", std::nullopt}, {"ext space", 4 * 16384}};
  std::uint64_t seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_states.clear();
    FilePrefixOptions options;
    options.page_io_step_size = c.page_io_step;
    const std::string path = m_dir.file(std::string(c.name) + ".kvl");
    FilePrefix::create(path, options);

    test::WorkloadOptions workload_options;
    workload_options.min_ops = 10;
    workload_options.max_ops = 60;
    RecordWorkload workload(seed++, workload_options);
    RecordModel model;
    bool over_a_page = false;
    bool across_pages = false;
    {
      FilePrefix prefix(path, AccessType::READ_WRITE, options);
      m_states[prefix.committedState()] = model;
      for (int commit = 0; commit < 12; ++commit) {
        const auto batch = workload.nextBatch(model);
        prefix.apply(batch);
        model.apply(batch);
        const std::uint32_t state = prefix.commit();
        ASSERT_EQ(m_states.rbegin()->first + 1, state);
        m_states[state] = model;
        for (const auto& [address, size] : prefix.records()) {
          over_a_page = over_a_page || size > 4096;
          across_pages = across_pages || (size < 4096 && address / 4096 != (address + size - 1) / 4096);
        }
      }
      // While still open: the views of the states before.
      checkAllStates(prefix);
      prefix.close();
    }
    EXPECT_TRUE(over_a_page);
    EXPECT_TRUE(across_pages);
    {
      FilePrefix reader(path, AccessType::READ_ONLY, options);
      EXPECT_EQ(m_states.rbegin()->first, reader.committedState());
      EXPECT_EQ("", reader.compare(model));
      checkAllStates(reader);
    }

    // Free every other record.
    {
      FilePrefix prefix(path, AccessType::READ_WRITE, options);
      EXPECT_EQ("", prefix.compareAt(prefix.committedState(), model));
      std::vector<RecordOp> frees;
      bool odd = false;
      for (const auto& [slot, bytes] : model.records()) {
        if ((odd = !odd)) frees.push_back(RecordOp{RecordOp::Kind::Free, slot, 0, 0, 0, 0});
      }
      prefix.apply(frees);
      model.apply(frees);
      m_states[prefix.commit()] = model;
      // New records take the freed space.
      const auto batch = workload.nextBatch(model);
      prefix.apply(batch);
      model.apply(batch);
      m_states[prefix.commit()] = model;
      prefix.close();
    }
    FilePrefix prefix(path, AccessType::READ_WRITE, options);
    EXPECT_EQ(m_states.rbegin()->first, prefix.committedState());
    checkAllStates(prefix);
  }
}

// A record of several pages whose last page is partial, read through a view,
// then changed only in that last page: a view of the new state reads the
// change (the pages before it were last written at an older state, which
// must not make the view take the older version of the last page too).
TEST_F(StorageEngineTest, ViewOfAWideRecordChangedInItsLastPartialPage) {
  const std::string path = m_dir.file("wide.kvl");
  FilePrefix::create(path);
  FilePrefix prefix(path, AccessType::READ_WRITE);
  RecordModel model;
  auto commit = [&](std::vector<RecordOp> batch) {
    prefix.apply(batch);
    model.apply(batch);
    return prefix.commit();
  };
  commit({RecordOp{RecordOp::Kind::Create, 1, 19733, 0, 0, 5}, RecordOp{RecordOp::Kind::Create, 2, 50, 0, 0, 6}});
  const std::uint32_t before = commit({RecordOp{RecordOp::Kind::Modify, 2, 0, 0, 50, 7}});
  EXPECT_EQ("", prefix.compareAt(before, model));
  const std::uint32_t after = commit({RecordOp{RecordOp::Kind::Modify, 1, 0, 19431, 91, 8}});
  EXPECT_EQ("", prefix.compare(model));
  EXPECT_EQ("", prefix.compareAt(after, model));
}

// The space of a freed record of several pages taken by a record of another
// size: views of the states before and after read each record whole.
TEST_F(StorageEngineTest, ViewsOfAnAddressReusedByARecordOfAnotherSize) {
  const std::string path = m_dir.file("reused.kvl");
  FilePrefix::create(path);
  FilePrefix prefix(path, AccessType::READ_WRITE);
  RecordModel model;
  auto commit = [&](std::vector<RecordOp> batch) {
    prefix.apply(batch);
    model.apply(batch);
    m_states[prefix.commit()] = model;
  };
  commit({RecordOp{RecordOp::Kind::Create, 1, 9000, 0, 0, 5}});
  const auto first = prefix.records();
  checkAllStates(prefix);
  commit({RecordOp{RecordOp::Kind::Free, 1, 0, 0, 0, 0}});
  commit({RecordOp{RecordOp::Kind::Create, 2, 4170, 0, 0, 6}});
  ASSERT_EQ(first.front().first, prefix.records().front().first) << "the address was not reused";
  checkAllStates(prefix);
}

// A page changed through a small mapping, then rewritten whole as part of a
// wide range, then changed through a small mapping again: the last change
// starts from the wide range's version, in the prefix and in the file.
TEST_F(StorageEngineTest, PageChangedAfterAWideRangeRewroteIt) {
  const std::string path = m_dir.file("pages.kvl");
  BDevStorage::create(path, 4096, 16128);
  constexpr std::uint64_t kPage = 40;
  std::vector<std::uint8_t> expected(4096, 0);
  {
    FilePrefix prefix(path, AccessType::READ_WRITE);
    Prefix& raw = prefix.memspace().getPrefix();
    auto write = [&](std::uint64_t address, std::uint64_t size, std::uint64_t seed, AccessFlags access) {
      MemLock lock = raw.mapRange(address, size, access);
      std::vector<std::uint8_t> bytes(size);
      test::fillPattern(seed, bytes);
      std::memcpy(lock.setDirty(), bytes.data(), size);
      for (std::uint64_t i = 0; i < size; ++i) {
        if (address + i >= kPage * 4096 && address + i < (kPage + 1) * 4096) expected[address + i - kPage * 4096] = bytes[i];
      }
    };
    const AccessFlags read_write = AccessOptions::read | AccessOptions::write;
    write(kPage * 4096 + 100, 10, 1, read_write);
    raw.commit(nullptr);
    write((kPage - 1) * 4096, 2 * 4096, 2, AccessFlags(AccessOptions::write));
    raw.commit(nullptr);
    write(kPage * 4096 + 200, 10, 3, read_write);
    raw.commit(nullptr);
    MemLock page = raw.mapRange(kPage * 4096, 4096, AccessFlags(AccessOptions::read));
    EXPECT_EQ(0, std::memcmp(page.data(), expected.data(), 4096)) << "in the prefix";
    prefix.close();
  }
  BDevStorage storage(path, AccessType::READ_ONLY);
  std::vector<std::uint8_t> stored(4096);
  storage.read(kPage * 4096, storage.getMaxStateNum(), 4096, stored.data(), AccessFlags(AccessOptions::read));
  EXPECT_EQ(expected, stored) << "in the file";
}

}  // namespace
}  // namespace kvl
