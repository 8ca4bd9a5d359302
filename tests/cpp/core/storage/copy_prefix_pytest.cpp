// Prefix copy: a copy reads, at every state up to the copied one, exactly as
// its source; sources with and without the ext space and with several runs
// of relative pages; a copy taken while another process commits; what the
// copy leaves out; the refusals, and the output file a failure removes.
#include "core/storage/copy_prefix.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/dram/DRAM_IOStream.hpp"
#include "core/memory/cache/diff_utils.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/BlockIOStream.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/ChangeLogIOStream.hpp"
#include "core/storage/DiffRange.hpp"
#include "core/storage/PrefixConfig.hpp"
#include "core/utils/Exception.hpp"
#include "support/FileDamage.hpp"
#include "support/PyChildProcess.hpp"
#include "support/RecordWorkload.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

namespace fs = std::filesystem;
using test::messageOf;
using test::PyChildProcess;

constexpr std::uint64_t kPage = 4096;
constexpr std::uint32_t kDramPage = 16128;  // blocks of 16384 bytes, 4 pages
constexpr std::uint64_t kBlock = 16384;

using Page = std::vector<std::uint8_t>;

// Page versions written state by state, drawn from a seed: a second process
// (or a storage that keeps nothing, Storage0) drawing from the same seed
// learns what every page holds at every state.
class History {
public:
  explicit History(std::uint64_t seed, std::uint64_t page_range = 24) : m_rng(seed), m_range(page_range) {}

  // Writes the changes of `state`: a few pages, whole or as small changes
  // that the storage may keep as diffs. Not flushed.
  void writeState(BaseStorage& storage, std::uint32_t state, unsigned changes = 5) {
    for (unsigned i = 0; i < changes; ++i) {
      const std::uint64_t page_num = pick(0, m_range - 1);
      auto& versions = m_pages[page_num];
      const Page* previous = versions.empty() ? nullptr : &std::prev(versions.end())->second;
      Page page = previous ? *previous : Page(kPage, 0);
      const bool small_change = previous && pick(0, 2) != 0;
      if (small_change) {
        const std::uint64_t offset = pick(0, kPage - 1);
        test::fillPattern(m_rng(), std::span(page).subspan(offset, pick(1, std::min<std::uint64_t>(64, kPage - offset))));
      } else {
        test::fillPattern(m_rng(), page);
      }
      bool stored = false;
      std::vector<std::uint16_t> lengths;
      DiffRange none;
      if (small_change &&
          getDiffs(page.data(), previous->data(), kPage, lengths, 0, std::nullopt, DiffRange::View(none)) &&
          !lengths.empty()) {
        stored = storage.writeDiffs(page_num * kPage, state, kPage, page.data(), lengths, 32);
      }
      if (!stored) storage.write(page_num * kPage, state, kPage, page.data());
      versions[state] = std::move(page);
    }
  }

  // Every page at every state from 1 to `last` reads as written, and the
  // storage names the same last change of it; "" or the first difference.
  std::string compare(BaseStorage& storage, std::uint32_t last) const {
    Page read(kPage);
    for (const auto& [page_num, versions] : m_pages) {
      for (std::uint32_t state = 1; state <= last; ++state) {
        auto it = versions.upper_bound(state);
        if (it == versions.begin()) continue;
        --it;
        storage.read(page_num * kPage, state, kPage, read.data(), AccessFlags(AccessOptions::read));
        if (read != it->second) return "page " + std::to_string(page_num) + " at state " + std::to_string(state);
        if (storage.findMutation(page_num, state) != it->first) {
          return "last change of page " + std::to_string(page_num) + " at state " + std::to_string(state);
        }
      }
    }
    return {};
  }

private:
  std::uint64_t pick(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(m_rng);
  }

  std::mt19937_64 m_rng;
  std::uint64_t m_range;
  std::map<std::uint64_t, std::map<std::uint32_t, Page>> m_pages;
};

BDevStorage openNoLoad(const std::string& path) {
  return BDevStorage(path, AccessType::READ_ONLY, LockFlags(), std::nullopt, StorageFlags(StorageOptions::NO_LOAD));
}

// The states of the DRAM chunks of a prefix file's DRAM stream, and whether
// each is intact.
std::vector<std::pair<std::uint32_t, bool>> dramChunks(const std::string& path) {
  CFile file(path, AccessType::READ_ONLY);
  std::vector<std::uint8_t> header(PrefixConfig::kHeaderSize);
  file.read(0, header.size(), header.data());
  const PrefixConfig config(header);
  BlockIOStream stream(file, config.getDramFirstBlock(), config.getBlockSize(), {}, AccessType::READ_ONLY, false);
  std::vector<std::pair<std::uint32_t, bool>> chunks;
  std::vector<std::uint8_t> payload;
  while (const std::uint32_t size = stream.readChunk(payload)) {
    o_dram_chunk_header chunk;
    std::memcpy(&chunk, payload.data(), sizeof(chunk));
    if (chunk.isEmpty()) continue;
    const auto* bytes = reinterpret_cast<const std::byte*>(payload.data() + sizeof(chunk));
    chunks.emplace_back(chunk.m_state_num,
                        isDRAM_ChunkValid(config.getDramPageSize(), chunk, bytes, bytes + (size - sizeof(chunk))));
  }
  return chunks;
}

class PrefixCopyTest : public ::testing::Test {
protected:
  // A source of `states` commits.
  History makeSource(const std::string& path, std::optional<std::uint64_t> step, std::uint32_t states,
                     std::uint64_t seed) {
    History history(seed);
    BDevStorage::create(path, kPage, kDramPage, step);
    BDevStorage storage(path, AccessType::READ_WRITE);
    for (std::uint32_t state = 1; state <= states; ++state) {
      history.writeState(storage, state);
      EXPECT_TRUE(storage.flush());
    }
    storage.close();
    return history;
  }

  test::TempDir m_dir;
};

TEST_F(PrefixCopyTest, CopyReadsAsTheSourceAtEveryState) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> step;  // of the source, in bytes
  };
  const Case cases[] = {
      {"no ext space", std::nullopt},
      {"ext space, one run", 64 * kBlock},
      {"ext space, runs of two blocks", 2 * kBlock},
  };
  std::uint64_t seed = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source_path = m_dir.file(std::string(c.name) + ".kvl");
    const std::string copy_path = m_dir.file(std::string(c.name) + ".copy.kvl");
    History history = makeSource(source_path, c.step, 20, seed++);
    {
      BDevStorage source = openNoLoad(source_path);
      copyPrefix(source, copy_path);
    }
    {
      BDevStorage copy(copy_path, AccessType::READ_ONLY);
      EXPECT_EQ(20u, copy.getMaxStateNum());
      EXPECT_TRUE(copy.getConfig().hasExtSpace());
      EXPECT_EQ(kPage, copy.getPageSize());
      EXPECT_EQ("", history.compare(copy, 20));
    }
    // The copy takes new commits, and copies again.
    {
      BDevStorage copy(copy_path, AccessType::READ_WRITE);
      history.writeState(copy, 21);
      EXPECT_TRUE(copy.flush());
      copy.close();
    }
    const std::string second = m_dir.file(std::string(c.name) + ".copy2.kvl");
    {
      BDevStorage copy = openNoLoad(copy_path);
      copyPrefix(copy, second);
    }
    BDevStorage copy(second, AccessType::READ_ONLY);
    EXPECT_EQ(21u, copy.getMaxStateNum());
    EXPECT_EQ("", history.compare(copy, 21));
  }
}

TEST_F(PrefixCopyTest, NeverCommittedSourceCopiesAsAnEmptyPrefix) {
  const std::string source_path = m_dir.file("new.kvl");
  const std::string copy_path = m_dir.file("copy.kvl");
  BDevStorage::create(source_path, kPage, kDramPage);
  {
    BDevStorage source = openNoLoad(source_path);
    copyPrefix(source, copy_path);
  }
  {
    BDevStorage copy(copy_path, AccessType::READ_ONLY);
    EXPECT_EQ(0u, copy.getMaxStateNum());
    std::uint32_t state = 0;
    EXPECT_FALSE(copy.tryFindMutation(0, 1, state));
  }
  History history(3);
  BDevStorage copy(copy_path, AccessType::READ_WRITE);
  history.writeState(copy, 1);
  EXPECT_TRUE(copy.flush());
  EXPECT_EQ("", history.compare(copy, 1));
}

// A writer in another process commits while the copies are taken: each copy
// holds one committed state whole, whatever was added meanwhile.
TEST_F(PrefixCopyTest, CopyTakenWhileAnotherProcessCommits) {
  const std::string path = m_dir.file("busy.kvl");
  constexpr std::uint64_t kSeed = 77;
  constexpr std::uint32_t kStates = 150;
  BDevStorage::create(path, kPage, kDramPage, 2 * kBlock);
  PyChildProcess writer([&](const PyChildProcess::Channel& channel) {
    History history(kSeed);
    BDevStorage storage(path, AccessType::READ_WRITE);
    for (std::uint32_t state = 1; state <= kStates; ++state) {
      history.writeState(storage, state);
      storage.flush();
      if (state == 1) channel.send("started");
    }
    storage.close();
    return 0;
  });
  ASSERT_EQ("started", writer.receive());
  // What the writer writes, drawn again without a file.
  History history(kSeed);
  Storage0 nowhere(kPage);
  for (std::uint32_t state = 1; state <= kStates; ++state) history.writeState(nowhere, state);

  std::vector<std::uint32_t> copied;
  for (int i = 0; i < 4; ++i) {
    const std::string copy_path = m_dir.file("copy" + std::to_string(i) + ".kvl");
    {
      BDevStorage source = openNoLoad(path);
      copyPrefix(source, copy_path);
    }
    BDevStorage copy(copy_path, AccessType::READ_ONLY);
    copied.push_back(copy.getMaxStateNum());
    EXPECT_GE(copied.back(), 1u);
    EXPECT_EQ("", history.compare(copy, copy.getMaxStateNum())) << "copy at state " << copied.back();
  }
  EXPECT_EQ(0, writer.wait());
  {
    BDevStorage source(path, AccessType::READ_ONLY);
    EXPECT_EQ(kStates, source.getMaxStateNum());
    EXPECT_EQ("", history.compare(source, kStates)) << "the source";
  }
  EXPECT_TRUE(std::is_sorted(copied.begin(), copied.end()));
}

// An interrupted commit leaves DRAM chunks of a state that never became
// committed, one of them torn here: the copy holds the last committed state,
// and neither kind of chunk reaches it.
TEST_F(PrefixCopyTest, NewerAndTornChunksStayBehind) {
  const std::string path = m_dir.file("interrupted.kvl");
  const std::string copy_path = m_dir.file("copy.kvl");
  History history(5);
  BDevStorage::create(path, kPage, kDramPage, 2 * kBlock);
  {
    BDevStorage storage(path, AccessType::READ_WRITE);
    for (std::uint32_t state = 1; state <= 6; ++state) {
      history.writeState(storage, state);
      storage.flush();
    }
    history.writeState(storage, 7, 40);
    storage.setFlushHook([](BDevStorage::FlushStep step) {
      if (step == BDevStorage::FlushStep::dram_pages) throw std::runtime_error("interrupted");
    });
    EXPECT_THROW(storage.flush(), std::runtime_error);
  }
  auto source_chunks = dramChunks(path);
  auto newer = std::find_if(source_chunks.begin(), source_chunks.end(), [](auto& c) { return c.first == 7; });
  ASSERT_NE(newer, source_chunks.end()) << "the interrupted commit wrote no DRAM chunk";
  // Tear one chunk of state 7: a byte of its page.
  {
    CFile file(path, AccessType::READ_ONLY);
    std::vector<std::uint8_t> header(PrefixConfig::kHeaderSize);
    file.read(0, header.size(), header.data());
    const PrefixConfig config(header);
    BlockIOStream stream(file, config.getDramFirstBlock(), config.getBlockSize(), {}, AccessType::READ_ONLY,
                         false);
    std::vector<std::uint8_t> payload;
    std::uint64_t address = 0;
    while (stream.readChunk(payload, 0, &address)) {
      o_dram_chunk_header chunk;
      std::memcpy(&chunk, payload.data(), sizeof(chunk));
      if (chunk.m_state_num == 7) break;
    }
    test::FileDamage{test::FileDamage::Kind::FlipBytes, address + 4 + sizeof(o_dram_chunk_header) + 100, 1, 9}
        .applyTo(path);
  }
  {
    BDevStorage source = openNoLoad(path);
    copyPrefix(source, copy_path);
  }
  for (const auto& [state, valid] : dramChunks(copy_path)) {
    EXPECT_LE(state, 6u);
    EXPECT_TRUE(valid);
  }
  BDevStorage copy(copy_path, AccessType::READ_ONLY);
  EXPECT_EQ(6u, copy.getMaxStateNum());
  EXPECT_EQ("", history.compare(copy, 6));
}

TEST_F(PrefixCopyTest, OutputPathsRefused) {
  const std::string source_path = m_dir.file("source.kvl");
  makeSource(source_path, std::nullopt, 1, 1);
  const std::string existing = m_dir.file("existing.kvl");
  std::ofstream(existing) << "keep";
  fs::create_directory(m_dir.path() / "dir");
  struct Case {
    std::string output;
    std::string message;
  };
  const Case cases[] = {
      {m_dir.file("new") + "/", "Output file points to a directory:  '" + m_dir.file("new") + "/'\n"},
      {existing, "Output file already exists:  '" + existing + "'\n"},
      {m_dir.file("dir"), "Output file already exists:  '" + m_dir.file("dir") + "'\n"},
  };
  for (const Case& c : cases) {
    BDevStorage source = openNoLoad(source_path);
    EXPECT_EQ(c.message, messageOf<IOException>([&] { copyPrefix(source, c.output); }));
  }
  EXPECT_FALSE(fs::exists(m_dir.path() / "new"));
  std::ifstream in(existing);
  EXPECT_EQ("keep", std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_TRUE(fs::is_directory(m_dir.path() / "dir"));
}

TEST_F(PrefixCopyTest, DestinationsRefused) {
  const std::string source_path = m_dir.file("source.kvl");
  makeSource(source_path, std::nullopt, 2, 1);
  struct Case {
    const char* name;
    std::uint64_t page_size;
    std::optional<std::uint64_t> step;
    std::string message;
  };
  const Case cases[] = {
      {"no ext space", kPage, std::nullopt,
       "BDevStorage::copyTo: destination storage must have ext-space initialized\n"},
      {"other page size", 2 * kPage, 4 * kBlock,
       "copyPageIO: page size mismatch between input and output streams\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = m_dir.file(std::string(c.name) + ".kvl");
    BDevStorage::create(path, c.page_size, kDramPage, c.step);
    BDevStorage destination(path, AccessType::READ_WRITE);
    BDevStorage source = openNoLoad(source_path);
    EXPECT_EQ(c.message, messageOf<IOException>([&] { source.copyTo(destination); }));
  }
}

// The DP change log of a source ends before its last committed state (its
// second block is lost): the copy fails, and the output file it created is
// removed.
TEST_F(PrefixCopyTest, SourceWithoutTheLastDPRecordFailsAndLeavesNoOutput) {
  const std::string path = m_dir.file("source.kvl");
  BDevStorage::create(path, kPage, kDramPage, 4 * kBlock);
  {
    // Two states of 1000 pages apart from each other: runs of one page make
    // DP records of about 9 KiB, so the second one runs into a second block.
    BDevStorage storage(path, AccessType::READ_WRITE);
    const Page page(kPage, 1);
    for (std::uint32_t state = 1; state <= 2; ++state) {
      for (std::uint64_t i = 0; i < 1000; ++i) storage.write(2 * i * kPage, state, kPage, page.data());
      storage.flush();
    }
    storage.close();
  }
  {
    CFile file(path, AccessType::READ_ONLY);
    std::vector<std::uint8_t> header(PrefixConfig::kHeaderSize);
    file.read(0, header.size(), header.data());
    const PrefixConfig config(header);
    std::uint64_t second = 0;
    file.read(config.getDpChangeLogFirstBlock() + kBlock - 16, 8, &second);
    ASSERT_NE(0u, second);
    file.close();
    // Bytes changed in the middle of it: the block fails its checksum.
    test::FileDamage{test::FileDamage::Kind::FlipBytes, second + 100, 8, 3}.applyTo(path);
  }
  const std::string output = m_dir.file("copy.kvl");
  BDevStorage source = openNoLoad(path);
  EXPECT_EQ("BDevStorage::copyTo: inconsistent max_state_num in DP changelog: 1 != 2\n",
            messageOf<IOException>([&] { copyPrefix(source, output); }));
  EXPECT_FALSE(fs::exists(output));

  // With its whole DP change log lost (a zeroed block reads as an empty
  // stream), there is nothing to compare with.
  {
    CFile file(path, AccessType::READ_ONLY);
    std::vector<std::uint8_t> header(PrefixConfig::kHeaderSize);
    file.read(0, header.size(), header.data());
    file.close();
    test::FileDamage{test::FileDamage::Kind::ZeroRange, PrefixConfig(header).getDpChangeLogFirstBlock(), kBlock, 0}
        .applyTo(path);
  }
  BDevStorage damaged = openNoLoad(path);
  EXPECT_EQ("BDevStorage::copyTo: failed to copy DP changelog\n",
            messageOf<IOException>([&] { copyPrefix(damaged, output); }));
  EXPECT_FALSE(fs::exists(output));
}

// copyDPStream stops at the record of the given state (copied), or before
// the first record beyond it (not copied).
TEST_F(PrefixCopyTest, DPRecordsCopiedUpToTheState) {
  struct Case {
    std::uint32_t state;
    std::vector<std::uint32_t> copied;
    std::optional<std::uint32_t> last_read;
  };
  const Case cases[] = {
      {2, {1, 2}, 2},
      {5, {1, 2, 4}, 4},
      {3, {1, 2}, 4},
      {0, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const std::string path = m_dir.file("logs" + std::to_string(c.state));
    CFile::create(path, std::vector<std::uint8_t>(PrefixConfig::kHeaderSize, 0), false);
    CFile file(path, AccessType::READ_WRITE);
    std::uint64_t tail = PrefixConfig::kHeaderSize + 2 * kBlock;
    auto tail_function = [&] { return tail; };
    DP_ChangeLogStream source(file, PrefixConfig::kHeaderSize, kBlock, tail_function, AccessType::READ_WRITE);
    DP_ChangeLogStream destination(file, PrefixConfig::kHeaderSize + kBlock, kBlock, tail_function,
                                   AccessType::READ_WRITE);
    for (std::uint32_t state : {1u, 2u, 4u}) {
      o_dp_changelog_header header;
      header.m_state_num = state;
      header.m_end_page = 10 * state;
      source.appendChangeLog(header, o_change_log<o_dp_changelog_header>::Builder({state, state + 1}, true));
    }
    source.flush(true);
    const auto last = copyDPStream(source, destination, c.state);
    ASSERT_EQ(c.last_read.has_value(), last.has_value());
    if (last) {
      // Packed fields: compared by value.
      const std::uint32_t state = last->m_state_num;
      const std::uint64_t end_page = last->m_end_page;
      EXPECT_EQ(*c.last_read, state);
      EXPECT_EQ(10 * *c.last_read, end_page);
    }
    destination.rewind();
    std::vector<std::uint32_t> copied;
    while (const auto* record = destination.readNext()) {
      copied.push_back(record->getStateNum());
      EXPECT_EQ((std::vector<std::uint64_t>{record->getStateNum(), record->getStateNum() + 1u}),
                std::vector<std::uint64_t>(record->begin(), record->end()));
    }
    EXPECT_EQ(c.copied, copied);
  }
}

}  // namespace
}  // namespace kvl
