// A prefix file opens at exactly its last committed state with exactly the
// committed bytes, or the open fails with IOException; a writer never commits
// on top of damage it found. Every case here compares every page at every
// state with the history that wrote it.
//
// The file: no ext space, 30 committed states of a PageHistory over 16 pages
// of 4 KiB. Damage is aimed at named structures (DRAM chunks and their
// fields, the DRAM change log), crafted chunks are added, and the writes of
// the last commit are lost or torn between its syncs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/storage/BDevStorage.hpp"
#include "core/storage/BlockIOStream.hpp"
#include "core/storage/CFile.hpp"
#include "core/storage/FileChangeWatch.hpp"
#include "core/storage/copy_prefix.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/hash.hpp"
#include "support/FileDamage.hpp"
#include "support/PageHistory.hpp"
#include "support/PrefixLayout.hpp"
#include "support/PyChildProcess.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kPage = 4096;
constexpr std::uint32_t kDramPage = 16128;
constexpr std::uint64_t kPages = 16;
constexpr std::uint32_t kStates = 30;

// One read of the whole file: taken byte by byte through a stream iterator,
// the images of every commit's syncs cost most of a sanitizer run.
Bytes fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  Bytes bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void patch(const std::string& path, std::uint64_t offset, const void* data, std::size_t length) {
  CFile file(path, AccessType::READ_WRITE);
  file.write(offset, length, data);
}

void flipBit(const std::string& path, std::uint64_t offset, int bit) {
  std::uint8_t byte = 0;
  {
    CFile file(path, AccessType::READ_ONLY);
    file.read(offset, 1, &byte);
  }
  byte ^= static_cast<std::uint8_t>(1u << bit);
  patch(path, offset, &byte, 1);
}

// The DP change log's records a storage hands out: (state, pages) each.
using ChangeLogRecords = std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>>;

ChangeLogRecords changeLogOf(BDevStorage& storage) {
  ChangeLogRecords records;
  storage.fetchDP_ChangeLogs(0, std::nullopt, [&](const o_change_log<o_dp_changelog_header>& record) {
    records.emplace_back(record.getStateNum(), std::vector<std::uint64_t>(record.begin(), record.end()));
  });
  return records;
}

// The last block of a checksummed stream in a file image.
std::uint64_t lastBlockOf(const Bytes& image, std::uint64_t block, std::uint32_t block_size) {
  for (;;) {
    std::uint64_t next = 0;
    std::memcpy(&next, image.data() + block + block_size - 16, 8);
    if (next == 0 || next + block_size > image.size()) return block;
    block = next;
  }
}

// A write of `after`'s bytes over `before` cut short at each byte of
// [begin, end): the file images it may leave (bytes past the cut as they
// were, zeros past the old end), each cut that changes something once.
std::vector<std::pair<std::uint64_t, Bytes>> cutsOfWrite(const Bytes& before, const Bytes& after, std::uint64_t begin,
                                                          std::uint64_t end) {
  std::vector<std::pair<std::uint64_t, Bytes>> images;
  Bytes image = before;
  image.resize(std::max(before.size(), after.size()), 0);
  for (std::uint64_t cut = begin; cut <= end; ++cut) {
    if (cut > begin && image[cut - 1] == after[cut - 1]) continue;
    if (cut > begin) image[cut - 1] = after[cut - 1];
    images.emplace_back(cut, image);
  }
  return images;
}

class PrefixDamageTest : public ::testing::Test {
protected:
  // The file of 30 states; with `keep_images`, the file's bytes at each sync
  // of the last commit (and right before it).
  void makeFile(bool keep_images = false) {
    BDevStorage::create(m_path, kPage, kDramPage);
    // A small meta step: checkpoints all along, from which opens load the
    // DRAM space, damaged or not.
    BDevStorage storage(m_path, AccessType::READ_WRITE, LockFlags(), 200);
    for (std::uint32_t state = 1; state <= kStates; ++state) {
      if (keep_images && state == kStates) {
        m_synced.push_back(fileBytes(m_path));
        storage.setFlushHook([&](BDevStorage::FlushStep step) {
          if (step == BDevStorage::FlushStep::first_sync || step == BDevStorage::FlushStep::second_sync) {
            m_synced.push_back(fileBytes(m_path));
          }
        });
      }
      ASSERT_TRUE(m_history.commit(storage, state));
    }
    storage.close();
  }

  // Opens `path`: "refused" when the open (or a read) fails with
  // IOException; otherwise every page at every state must read as
  // committed, and a writer's next commit must read back as well. The state
  // opened at goes to `state`.
  std::string outcome(const std::string& path, AccessType access, std::uint32_t* state = nullptr) {
    try {
      std::uint32_t opened = 0;
      {
        BDevStorage storage(path, access);
        opened = storage.getMaxStateNum();
        if (state) *state = opened;
        if (const std::string diff = compare(storage, opened); !diff.empty()) return diff;
        if (access == AccessType::READ_WRITE) {
          m_history.commit(storage, opened + 1);
          storage.close();
        }
      }
      if (access == AccessType::READ_WRITE) {
        BDevStorage reader(path, AccessType::READ_ONLY);
        if (reader.getMaxStateNum() != opened + 1) return "the writer's commit is not the next state";
        return compare(reader, opened + 1);
      }
      return "";
    } catch (const IOException&) {
      return "refused";
    }
  }

  std::string compare(BDevStorage& storage, std::uint32_t last, std::uint32_t first = 1) {
    Bytes page(kPage);
    for (std::uint32_t state = first; state <= last; ++state) {
      for (std::uint64_t p = 0; p < kPages; ++p) {
        storage.read(p * kPage, state, kPage, page.data(), AccessFlags());
        const auto& expected = m_history.image(p, state);
        if (std::memcmp(page.data(), expected.data(), kPage) != 0) {
          return "page " + std::to_string(p) + " reads wrong at state " + std::to_string(state);
        }
      }
    }
    return "";
  }

  // A damaged copy for each mode (a writer changes its copy); both must open
  // at the last state exactly, or be refused (unless `must_open`).
  template <typename Damage>
  void expectCommittedOrRefused(const std::string& what, Damage&& damage, bool must_open = false) {
    SCOPED_TRACE(what);
    for (AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
      const std::string copy = m_dir.file("damaged.kvl");
      fs::remove(copy);
      fs::copy_file(m_path, copy);
      damage(copy);
      std::uint32_t state = 0;
      const std::string result = outcome(copy, access, &state);
      if (result == "refused" && !must_open) continue;
      EXPECT_EQ(result, "") << (access == AccessType::READ_ONLY ? "reader" : "writer");
      EXPECT_EQ(state, kStates) << (access == AccessType::READ_ONLY ? "reader" : "writer");
    }
  }

  // Every cut of the commit point's write between the images at the first
  // and the second sync of the commit of state `last`: both modes open the
  // cut file at `last` - 1 or `last` alike, with every page as committed
  // from state `first_checked` on, and a writer commits on.
  void expectEveryCutOfTheCommitPoint(const Bytes& before, const Bytes& after, std::uint32_t last,
                                      std::uint32_t first_checked) {
    std::uint64_t begin = 0;
    while (begin < before.size() && before[begin] == after[begin]) ++begin;
    std::uint64_t end = after.size();
    while (end > begin && end <= before.size() && before[end - 1] == after[end - 1]) --end;
    ASSERT_LT(begin, end);
    std::set<std::uint32_t> opened;
    for (const auto& [cut, image] : cutsOfWrite(before, after, begin, end)) {
      // The cut file, with zeros past the old end (its size arrived) or cut
      // there (it did not).
      std::vector<Bytes> images{image};
      if (cut > before.size()) images.emplace_back(image.begin(), image.begin() + cut);
      for (const Bytes& torn : images) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of [" + std::to_string(begin) + ", " + std::to_string(end) +
                     "), file size " + std::to_string(torn.size()));
        std::uint32_t states[2] = {0, 0};
        for (int writer = 0; writer < 2; ++writer) {
          const std::string path = m_dir.file("torn.kvl");
          writeFile(path, torn);
          const AccessType access = writer ? AccessType::READ_WRITE : AccessType::READ_ONLY;
          try {
            BDevStorage storage(path, access);
            states[writer] = storage.getMaxStateNum();
            ASSERT_TRUE(states[writer] == last - 1 || states[writer] == last) << states[writer];
            ASSERT_EQ(compare(storage, states[writer], first_checked), "");
            if (writer) {
              ASSERT_TRUE(m_history.commit(storage, states[writer] + 1));
              storage.close();
            }
          } catch (const IOException& e) {
            FAIL() << (writer ? "writer: " : "reader: ") << e.getMessage();
          }
          if (writer) {
            BDevStorage reader(path, AccessType::READ_ONLY);
            ASSERT_EQ(reader.getMaxStateNum(), states[1] + 1);
            ASSERT_EQ(compare(reader, states[1] + 1, first_checked), "");
          }
        }
        EXPECT_EQ(states[0], states[1]) << "the reader and the writer disagree on the last state";
        opened.insert(states[0]);
      }
    }
    // The write cut before its end leaves the state before; whole, the new.
    EXPECT_EQ(opened, (std::set<std::uint32_t>{last - 1, last}));
  }

  test::TempDir m_dir;
  std::string m_path = m_dir.file("p.kvl");
  test::PageHistory m_history{kPage, kPages, 5};
  std::vector<Bytes> m_synced;
};

TEST_F(PrefixDamageTest, UndamagedFileReadsAsCommitted) {
  makeFile();
  for (AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
    std::uint32_t state = 0;
    EXPECT_EQ(outcome(m_path, access, &state), "");
    EXPECT_EQ(state, kStates);
  }
}

// Each field of the newest chunk of every DRAM page: its size word, hash,
// state, page number and page bytes. The loader once skipped such a chunk
// and loaded an older version of the page, or took the size word for an
// unfinished chunk and cut the stream back to the state before.
TEST_F(PrefixDamageTest, DamagedNewestDRAMChunksAreRefused) {
  makeFile();
  const test::PrefixLayout layout(m_path);
  std::set<std::uint64_t> pages;
  for (const auto& chunk : layout.dramChunks()) {
    if (chunk.state != 0) pages.insert(chunk.page);
  }
  ASSERT_FALSE(pages.empty());
  struct Field {
    const char* name;
    std::uint64_t offset;  // from the chunk's size word
    int bits[3];
  };
  const Field fields[] = {
      {"size word", 0, {0, 9, 30}},  {"hash", 4, {0, 17, 7}}, {"state", 12, {0, 1, 5}},
      {"state, high", 15, {0, 4, 7}}, {"page number", 16, {0, 3, 7}}, {"page number, high", 21, {0, 2, 7}},
      {"page bytes", 24 + 100, {0, 1, 7}}, {"page bytes, end", 24 + kDramPage - 1, {0, 6, 7}},
  };
  for (std::uint64_t page : pages) {
    const auto chunk = layout.newestChunk(page);
    for (const Field& field : fields) {
      for (int bit : field.bits) {
        expectCommittedOrRefused("DRAM page " + std::to_string(page) + ", " + field.name + ", bit " +
                                     std::to_string(bit),
                                 [&](const std::string& path) { flipBit(path, chunk.address + field.offset, bit); });
      }
    }
  }
}

// Each field of every older version of a DRAM page (a chunk its next
// version goes over). Such a chunk failing its hash is what a rewrite of it
// cut short leaves: damage to its page bytes must not cost the open, and no
// damage to it may get an older version loaded.
TEST_F(PrefixDamageTest, DamagedOlderDRAMChunks) {
  makeFile();
  const test::PrefixLayout layout(m_path);
  std::vector<test::PrefixLayout::Chunk> older;
  for (const auto& chunk : layout.dramChunks()) {
    if (chunk.state != 0 && layout.newestChunk(chunk.page).address != chunk.address) older.push_back(chunk);
  }
  ASSERT_FALSE(older.empty());
  struct Field {
    const char* name;
    std::uint64_t offset;  // from the chunk's size word
    int bits[3];
    bool must_open;
  };
  const Field fields[] = {
      {"size word", 0, {0, 9, 30}, false},
      {"hash", 4, {0, 17, 7}, true},
      {"state", 12, {0, 1, 5}, false},
      {"state, high", 15, {0, 4, 7}, false},
      {"page number", 16, {0, 3, 7}, false},
      {"page bytes", 24 + 100, {0, 1, 7}, true},
      {"page bytes, end", 24 + kDramPage - 1, {0, 6, 7}, true},
  };
  for (const auto& chunk : older) {
    for (const Field& field : fields) {
      for (int bit : field.bits) {
        expectCommittedOrRefused(
            "chunk " + std::to_string(chunk.address) + " of DRAM page " + std::to_string(chunk.page) + " at state " +
                std::to_string(chunk.state) + ", " + field.name + ", bit " + std::to_string(bit),
            [&](const std::string& path) { flipBit(path, chunk.address + field.offset, bit); }, field.must_open);
      }
    }
  }
}

// The DRAM change log's block: a reader once opened such a file empty.
TEST_F(PrefixDamageTest, DamagedDRAMChangeLogIsRefused) {
  makeFile();
  const test::PrefixLayout layout(m_path);
  for (std::uint64_t offset : {0u, 4u, 30u, 200u, 1000u, 3000u}) {
    expectCommittedOrRefused("DRAM change log byte " + std::to_string(offset), [&](const std::string& path) {
      flipBit(path, layout.dramLogBlock() + offset, 2);
    });
  }
  expectCommittedOrRefused("DRAM change log block zeroed", [&](const std::string& path) {
    const Bytes zeros(layout.blockSize(), 0);
    patch(path, layout.dramLogBlock(), zeros.data(), zeros.size());
  });
}

// A chunk added to the DRAM stream with a valid hash and a page number far
// beyond what the file holds: the open once allocated one free-set entry
// per lower page.
TEST_F(PrefixDamageTest, CraftedPageNumbersAreRefused) {
  makeFile();
  for (std::uint64_t page : {std::uint64_t{1} << 26, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(page);
    for (AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
      const std::string copy = m_dir.file("crafted.kvl");
      fs::remove(copy);
      fs::copy_file(m_path, copy);
      {
        const test::PrefixLayout layout(copy);
        CFile file(copy, AccessType::READ_WRITE);
        BlockIOStream stream(file, layout.config().getDramFirstBlock(), layout.blockSize(),
                             [&] { return file.getSize() + layout.blockSize(); }, AccessType::READ_WRITE, false);
        Bytes chunk;
        while (stream.readChunk(chunk) != 0) {
        }
        const Bytes bytes(kDramPage, 0x5a);
        std::uint8_t header[20];
        const std::uint64_t hash = murmurHash64A(bytes.data(), kDramPage, page + 3);
        const std::uint32_t state = 3;
        std::memcpy(header, &hash, 8);
        std::memcpy(header + 8, &state, 4);
        std::memcpy(header + 12, &page, 8);
        stream.addChunk(20 + kDramPage);
        stream.appendToChunk(header, 20);
        stream.appendToChunk(bytes.data(), kDramPage);
        stream.close();
      }
      EXPECT_EQ(outcome(copy, access), "refused");
    }
  }
}

// The writes of the last commit between two syncs reach the disk in any
// subset of 512-byte sectors, or not at all (a grown file reads zeros): the
// file opens at state 29 or 30 with exactly its bytes, in both modes alike,
// and never fails.
TEST_F(PrefixDamageTest, LostAndTornWritesOfTheLastCommit) {
  makeFile(true);
  ASSERT_EQ(m_synced.size(), 3u);  // before the commit, first sync, second sync
  std::mt19937_64 rng(7);
  const unsigned mixes = 12;
  for (std::size_t pair = 0; pair + 1 < m_synced.size(); ++pair) {
    const Bytes& before = m_synced[pair];
    const Bytes& after = m_synced[pair + 1];
    // What each case keeps of `after`, per sector.
    std::vector<std::pair<std::string, std::function<bool(std::size_t)>>> cases;
    cases.emplace_back("nothing", [](std::size_t) { return false; });
    cases.emplace_back("all", [](std::size_t) { return true; });
    for (unsigned i = 0; i < mixes; ++i) {
      const std::uint64_t seed = rng();
      cases.emplace_back("mix " + std::to_string(seed), [seed](std::size_t sector) {
        return (std::mt19937_64(seed ^ (sector * 0x9e3779b97f4a7c15ULL))() & 1) != 0;
      });
    }
    for (const auto& [name, keep] : cases) {
      SCOPED_TRACE("between sync " + std::to_string(pair) + " and " + std::to_string(pair + 1) + ", " + name);
      // The file has the new size; sectors that did not arrive hold the old
      // bytes, or zeros past the old end.
      Bytes image(after.size(), 0);
      for (std::size_t at = 0; at < image.size(); at += 512) {
        const std::size_t n = std::min<std::size_t>(512, image.size() - at);
        const bool arrived = keep(at / 512);
        for (std::size_t i = 0; i < n; ++i) {
          image[at + i] = arrived ? after[at + i] : (at + i < before.size() ? before[at + i] : 0);
        }
      }
      std::uint32_t states[2] = {0, 0};
      int index = 0;
      for (AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
        const std::string copy = m_dir.file("torn.kvl");
        writeFile(copy, image);
        EXPECT_EQ(outcome(copy, access, &states[index]), "") << (index == 0 ? "reader" : "writer");
        EXPECT_TRUE(states[index] == kStates - 1 || states[index] == kStates) << states[index];
        ++index;
      }
      EXPECT_EQ(states[0], states[1]) << "the reader and the writer disagree on the last state";
      if (pair == 0) {
        EXPECT_EQ(states[0], kStates - 1) << "taken before its commit point was written";
      }
    }
  }
}

// The last commit's rewrite of the DP change log's block cut at each byte
// by a crash before its commit point: the block fails its checksum, its
// committed records are whole. A reader opens at state 29 with every page
// and every change-log record as committed (it once could not fetch change
// logs at all until a writer rewrote the block), then follows the next
// writer's commit and hears of exactly its pages.
TEST_F(PrefixDamageTest, ReaderOfATornDPLogBlockOpensAtTheCommittedState) {
  makeFile(true);
  const Bytes& before = m_synced[0];
  const Bytes& after = m_synced[1];  // the commit up to its first sync
  ChangeLogRecords committed;
  {
    writeFile(m_dir.file("committed.kvl"), before);
    BDevStorage storage(m_dir.file("committed.kvl"), AccessType::READ_ONLY);
    committed = changeLogOf(storage);
  }
  ASSERT_EQ(committed.size(), kStates - 1);
  const test::PrefixLayout layout(m_path);
  const std::uint32_t block_size = layout.blockSize();
  const std::uint64_t block = lastBlockOf(after, layout.config().getDpChangeLogFirstBlock(), block_size);
  const auto cuts = cutsOfWrite(before, after, block, block + block_size);
  ASSERT_GT(cuts.size(), 8u) << "the commit should rewrite the DP change log's block";
  for (const auto& [cut, torn_block] : cuts) {
    SCOPED_TRACE("cut at byte " + std::to_string(cut - block));
    // The rest of the commit up to its first sync is in the file.
    Bytes image = after;
    std::copy(torn_block.begin() + block, torn_block.begin() + block + block_size, image.begin() + block);
    const std::string path = m_dir.file("torn.kvl");
    writeFile(path, image);
    BDevStorage reader(path, AccessType::READ_ONLY);
    ASSERT_EQ(reader.getMaxStateNum(), kStates - 1);
    ASSERT_EQ(compare(reader, kStates - 1), "");
    ASSERT_EQ(changeLogOf(reader), committed);
    {
      BDevStorage writer(path, AccessType::READ_WRITE);
      ASSERT_EQ(writer.getMaxStateNum(), kStates - 1);
      ASSERT_EQ(changeLogOf(writer), committed);
      ASSERT_TRUE(m_history.commit(writer, kStates));
      writer.close();
    }
    std::set<std::uint64_t> heard;
    ASSERT_TRUE(reader.beginRefresh());
    reader.completeRefresh([&](std::uint64_t page, std::uint32_t state) {
      EXPECT_EQ(state, kStates);
      heard.insert(page);
    });
    ASSERT_EQ(reader.getMaxStateNum(), kStates);
    EXPECT_EQ(compare(reader, kStates, kStates - 1), "");
    const ChangeLogRecords records = changeLogOf(reader);
    ASSERT_EQ(records.size(), kStates);
    EXPECT_TRUE(std::equal(committed.begin(), committed.end(), records.begin()));
    EXPECT_EQ(heard, std::set<std::uint64_t>(records.back().second.begin(), records.back().second.end()));
  }
}

// The last commit's rewrites of DRAM chunks in place, each cut at every byte
// by a crash before its commit point, with the commit's other writes up to
// its first sync in the file or none of them. A page's new version goes over
// the chunk of its older version, and only the header and the page bytes
// that changed are written. Both modes open at state 29 with exactly its
// bytes, and a writer commits on.
TEST_F(PrefixDamageTest, DRAMChunkRewritesCutAtEveryByte) {
  makeFile(true);
  const Bytes& before = m_synced[0];
  const Bytes& after = m_synced[1];  // the commit up to its first sync
  writeFile(m_dir.file("after.kvl"), after);
  const test::PrefixLayout layout(m_dir.file("after.kvl"));
  const std::uint32_t block_size = layout.blockSize();
  unsigned rewritten = 0;
  for (const auto& chunk : layout.dramChunks()) {
    const std::uint64_t begin = chunk.address;
    const std::uint64_t end = begin + block_size;
    if (end > before.size() || std::equal(before.begin() + begin, before.begin() + end, after.begin() + begin)) {
      continue;
    }
    // A version of the same page was there: the rewrite went in part.
    std::uint64_t page_before = 0;
    std::memcpy(&page_before, before.data() + begin + 16, 8);
    ASSERT_EQ(page_before, chunk.page) << "chunk " << begin;
    ASSERT_EQ(chunk.state, kStates);
    ++rewritten;
    for (const Bytes* rest : {&after, &before}) {
      for (const auto& [cut, torn] : cutsOfWrite(before, after, begin, end)) {
        SCOPED_TRACE("chunk " + std::to_string(begin) + " cut at byte " + std::to_string(cut - begin) +
                     (rest == &after ? ", the rest of the commit written" : ", nothing else written"));
        Bytes image = *rest;
        std::copy(torn.begin() + begin, torn.begin() + end, image.begin() + begin);
        for (AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
          const std::string path = m_dir.file("torn.kvl");
          writeFile(path, image);
          std::uint32_t state = 0;
          ASSERT_EQ(outcome(path, access, &state), "") << (access == AccessType::READ_ONLY ? "reader" : "writer");
          ASSERT_EQ(state, kStates - 1);
        }
      }
    }
  }
  EXPECT_GT(rewritten, 0u) << "the last commit rewrote no DRAM chunk in place";
}

// The commit point, the last commit's write of its DRAM change-log record,
// cut at each byte: a file opens at state 29 or 30 with exactly its bytes,
// alike for readers and writers. A cut inside the record's last chunk
// address leaves a record that looks whole (the address's first bytes as
// written, the rest zero, a plausible address); a writer once refused such
// a file ("chunk ... holds state 30, the change log says ...").
TEST_F(PrefixDamageTest, CommitPointCutAtEveryByte) {
  makeFile(true);
  expectEveryCutOfTheCommitPoint(m_synced[1], m_synced[2], kStates, 1);
}

// The same where the commit's DRAM record crosses into a new block of the
// change log: the block it begins in is written (with the link) before the
// commit point, the new one at it.
TEST_F(PrefixDamageTest, CommitPointCutAtEveryByteAcrossABlockEnd) {
  BDevStorage::create(m_path, kPage, kDramPage);
  const std::uint64_t log_first = test::PrefixLayout(m_path).dramLogBlock();
  const std::uint32_t block_size = test::PrefixLayout(m_path).blockSize();
  std::uint32_t last = 0;
  {
    BDevStorage storage(m_path, AccessType::READ_WRITE);
    bool crossed = false;
    storage.setFlushHook([&](BDevStorage::FlushStep step) {
      if (step != BDevStorage::FlushStep::first_sync && step != BDevStorage::FlushStep::second_sync) return;
      const Bytes image = fileBytes(m_path);
      if (step == BDevStorage::FlushStep::first_sync) {
        // The block the record begins in links the next one already.
        crossed = lastBlockOf(image, log_first, block_size) != log_first;
        m_synced.assign(1, image);
      } else if (crossed) {
        m_synced.push_back(image);
      }
    });
    for (last = 1; last < 2000 && !crossed; ++last) ASSERT_TRUE(m_history.commit(storage, last));
    --last;
    storage.close();
  }
  ASSERT_EQ(m_synced.size(), 2u) << "no commit crossed a block end";
  expectEveryCutOfTheCommitPoint(m_synced[0], m_synced[1], last, last - 3);
}

// Random damage of the structures alone (not of data pages, which carry no
// checksum by format): committed bytes or a refusal, never anything else.
TEST_F(PrefixDamageTest, RandomDamageOfStructures) {
  makeFile();
  const test::PrefixLayout layout(m_path);
  const std::uint64_t size = fs::file_size(m_path);
  std::mt19937_64 rng(3);
  unsigned done = 0;
  for (unsigned tries = 0; done < 60 && tries < 2000; ++tries) {
    const test::FileDamage damage = test::FileDamage::random(rng, size, layout.blockSize());
    if (damage.kind == test::FileDamage::Kind::Truncate || damage.offset < PrefixConfig::kHeaderSize ||
        !layout.onlyStructures(damage.offset, damage.length)) {
      continue;
    }
    ++done;
    expectCommittedOrRefused(damage.describe(), [&](const std::string& path) { damage.applyTo(path); });
  }
  EXPECT_EQ(done, 60u);
}

// A reader cannot tell damage from a block or chunk a writer is rewriting
// by the bytes alone; it reads again only while the file changes. Damage in
// a file that nothing writes is refused (or read as committed) on the first
// try: read-only opens and copies of such files never read again, and so
// never wait.
TEST_F(PrefixDamageTest, DamageInAFileNothingWritesIsRefusedAtOnce) {
  makeFile();
  const test::PrefixLayout layout(m_path);
  const std::uint64_t size = fs::file_size(m_path);
  const std::string copy = m_dir.file("damaged.kvl");
  const std::string copied = m_dir.file("copied.kvl");
  std::mt19937_64 rng(11);
  unsigned done = 0;
  unsigned refused = 0;
  const std::uint64_t retries_before = FileChangeWatch::totalRetries();
  const auto start = std::chrono::steady_clock::now();
  for (unsigned tries = 0; done < 60 && tries < 2000; ++tries) {
    const test::FileDamage damage = test::FileDamage::random(rng, size, layout.blockSize());
    if (damage.offset < PrefixConfig::kHeaderSize || !layout.onlyStructures(damage.offset, damage.length)) continue;
    ++done;
    SCOPED_TRACE(damage.describe());
    fs::remove(copy);
    fs::copy_file(m_path, copy);
    damage.applyTo(copy);
    std::uint32_t state = 0;
    const std::string result = outcome(copy, AccessType::READ_ONLY, &state);
    if (result == "refused") {
      ++refused;
    } else {
      EXPECT_EQ(result, "");
    }
    fs::remove(copied);
    try {
      BDevStorage source(copy, AccessType::READ_ONLY, LockFlags(), std::nullopt,
                         StorageFlags(StorageOptions::NO_LOAD));
      copyPrefix(source, copied);
    } catch (const AbstractException&) {
      // Copies check less than opens (a cut file fails in its streams).
    }
    EXPECT_EQ(FileChangeWatch::totalRetries(), retries_before);
  }
  EXPECT_EQ(done, 60u);
  EXPECT_GT(refused, 0u);
  // Loose: the reads of every page at every state take most of it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Only a commit makes a state: a writer that rewrites every page (more than
// once) and closes without committing leaves the last state as it was.
TEST_F(PrefixDamageTest, CloseWithoutCommitKeepsTheLastState) {
  makeFile();
  {
    BDevStorage storage(m_path, AccessType::READ_WRITE);
    const Bytes junk(kPage, 0xa7);
    for (int round = 0; round < 12; ++round) {
      for (std::uint64_t p = 0; p < kPages + 4; ++p) storage.write(p * kPage, kStates + 1, kPage, junk.data());
    }
    storage.close();
  }
  std::uint32_t state = 0;
  EXPECT_EQ(outcome(m_path, AccessType::READ_ONLY, &state), "");
  EXPECT_EQ(state, kStates);
  EXPECT_EQ(outcome(m_path, AccessType::READ_WRITE, &state), "");
  EXPECT_EQ(state, kStates);
}

// A write that fails part way (the file may not grow past a limit) leaves no
// part of itself to a later commit: the storage refuses to commit, and the
// file reopens at its last state.
TEST_F(PrefixDamageTest, AFailedWriteIsNeverCommittedInPart) {
  makeFile();
  test::PyChildProcess child([&](const test::PyChildProcess::Channel&) {
    BDevStorage storage(m_path, AccessType::READ_WRITE);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{fs::file_size(m_path) + 8 * kPage, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    const Bytes pages(64 * kPage, 0x3c);
    try {
      storage.write(0, kStates + 1, pages.size(), pages.data());
      return 3;  // the limit did not stop it
    } catch (const IOException&) {
    }
    try {
      storage.flush();
      return 4;
    } catch (const IOException& e) {
      if (e.getMessage() != "BDevStorage: a commit failed; close and reopen the prefix\n") return 5;
    }
    storage.close();
    return 0;
  });
  ASSERT_EQ(child.wait(), 0);
  std::uint32_t state = 0;
  EXPECT_EQ(outcome(m_path, AccessType::READ_WRITE, &state), "");
  EXPECT_EQ(state, kStates);
}

// Creation: of several creators of one name exactly one succeeds, an
// existing (even empty) file is refused, and nothing is left behind.
TEST_F(PrefixDamageTest, CreationIsExclusiveAndLeavesNoTemporaryFile) {
  const std::string path = m_dir.file("new.kvl");
  std::atomic<int> created{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> creators;
  for (int i = 0; i < 4; ++i) {
    creators.emplace_back([&] {
      try {
        BDevStorage::create(path, kPage, kDramPage);
        ++created;
      } catch (const IOException& e) {
        if (e.getMessage() == "File already exists: " + path + "\n") ++refused;
      }
    });
  }
  for (auto& creator : creators) creator.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  {
    BDevStorage storage(path, AccessType::READ_WRITE);
    EXPECT_EQ(storage.getMaxStateNum(), 0u);
  }
  const std::string empty = m_dir.file("empty.kvl");
  writeFile(empty, {});
  EXPECT_EQ(test::messageOf<IOException>([&] { BDevStorage::create(empty, kPage, kDramPage); }),
            "File already exists: " + empty + "\n");
  EXPECT_EQ(fs::file_size(empty), 0u);
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(m_dir.path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"new.kvl", "new.kvl.lock", "empty.kvl"}));
}

// One writer per file in a process too: a second read/write open is refused
// as another process's would be, and does not take the first one's lock
// away when it fails.
TEST_F(PrefixDamageTest, OneWriterPerFileInAProcess) {
  makeFile();
  BDevStorage first(m_path, AccessType::READ_WRITE);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(test::messageOf<InternalException>([&] { BDevStorage second(m_path, AccessType::READ_WRITE); }),
              "Failed to aquire lock of: " + m_path + ".lock\n");
  }
  BDevStorage reader(m_path, AccessType::READ_ONLY);
  EXPECT_EQ(reader.getMaxStateNum(), kStates);
}

}  // namespace
}  // namespace kvl
