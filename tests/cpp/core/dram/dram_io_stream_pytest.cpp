// The DRAM stream on a file: chunks and their checks, loading the newest
// committed versions, reusing chunks without ever destroying the last
// committed version of a page (crashes before the commit point, readers that
// follow the writer).
#include "core/dram/DRAM_IOStream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/storage/CFile.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/hash.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using test::messageOf;
using Page = std::vector<std::byte>;

// A block holds one chunk: 4 + 20 + page + 8 (next-block word) bytes.
constexpr std::uint32_t kBlock = 4096;
constexpr std::uint32_t kPage = kBlock - 32;
constexpr std::uint64_t kDramAt = 4096;
constexpr std::uint64_t kLogAt = 4096 + kBlock;
constexpr std::uint64_t kReservedEnd = 4096 + 2 * kBlock;

Page filled(std::uint8_t value) { return Page(kPage, std::byte{value}); }

o_dram_chunk_header headerFor(const Page& page, std::uint64_t page_num, std::uint32_t state) {
  o_dram_chunk_header header;
  header.m_hash = murmurHash64A(page.data(), page.size(), page_num + state);
  header.m_state_num = state;
  header.m_page_num = page_num;
  return header;
}

// The DRAM stream and its change log over one file, as the storage opens
// them. Dropping it without close() is a crash: what the streams hold in
// memory is lost, what they wrote stays.
class Opened {
public:
  Opened(const std::string& path, AccessType access) : m_file(path, access) {
    auto tail = [this] {
      std::uint64_t end = kReservedEnd;
      if (m_access == AccessType::READ_WRITE) end = std::max({end, dram->tail(), log->tail(), others_end});
      return end;
    };
    m_access = access;
    log = std::make_unique<DRAM_IOStream::ChangeLog>(m_file, kLogAt, kBlock, tail, access);
    dram = std::make_unique<DRAM_IOStream>(m_file, kDramAt, kBlock, tail, access, kPage);
  }

  DRAM_Prefix& prefix() { return *dram->getDRAMPair().prefix; }
  DRAM_Allocator& allocator() { return *dram->getDRAMPair().allocator; }

  void setPage(std::uint64_t page_num, const Page& page) {
    std::memcpy(prefix().getPage(page_num, true), page.data(), kPage);
  }
  Page page(std::uint64_t page_num) {
    const std::byte* bytes = prefix().getPage(page_num, false);
    return Page(bytes, bytes + kPage);
  }
  // The DRAM part of a storage flush: the chunks, then the commit point.
  void commit(std::uint32_t state) {
    dram->flushUpdates(state, *log);
    log->flush(true);
  }
  void close() {
    dram->close();
    log->close();
    m_file.close();
  }
  CFile& file() { return m_file; }

  std::unique_ptr<DRAM_IOStream::ChangeLog> log;
  std::unique_ptr<DRAM_IOStream> dram;
  // Where the file's other contents end (data pages, other streams): new
  // blocks go past it.
  std::uint64_t others_end = 0;

private:
  CFile m_file;
  AccessType m_access = AccessType::READ_ONLY;
};

class DramStream : public ::testing::Test {
protected:
  DramStream() : path(dir.file("p.kvl")) { CFile::create(path, std::vector<std::uint8_t>(4096, 0), false); }

  std::unique_ptr<Opened> open(AccessType access, bool load = true,
                               std::optional<std::pair<std::uint64_t, std::uint64_t>> checkpoint = std::nullopt) {
    auto opened = std::make_unique<Opened>(path, access);
    if (load) opened->dram->load(*opened->log, std::nullopt, checkpoint);
    return opened;
  }

  // The chunk header stored at a chunk address.
  o_dram_chunk_header storedHeader(std::uint64_t address) {
    CFile file(path, AccessType::READ_ONLY);
    o_dram_chunk_header header;
    file.read(address + 4, sizeof header, &header);
    return header;
  }
  void storeChunk(std::uint64_t address, const o_dram_chunk_header& header, const Page& page) {
    CFile file(path, AccessType::READ_WRITE);
    file.write(address + 4, sizeof header, &header);
    file.write(address + 4 + sizeof header, page.size(), page.data());
  }
  std::vector<std::uint64_t> lastItem(Opened& opened) {
    const auto* item = opened.log->getLastItem();
    return item ? std::vector<std::uint64_t>(item->begin(), item->end()) : std::vector<std::uint64_t>{};
  }

  test::TempDir dir;
  std::string path;
};

TEST(DramChunk, ValidOnlyWhenTheHashMatchesItsPage) {
  Page page = filled(7);
  const o_dram_chunk_header header = headerFor(page, 3, 5);
  const std::byte* end = page.data() + page.size();
  EXPECT_TRUE(isDRAM_ChunkValid(kPage, header, page.data(), end));

  struct Case {
    const char* name;
    std::uint64_t page_num;
    std::uint32_t state;
    bool zero_header;
    std::size_t flip;  // byte changed after hashing, or kPage for none
  };
  const Case cases[] = {
      {"byte changed after hashing", 3, 5, false, 100},
      {"another page number", 4, 5, false, kPage},
      {"another state", 3, 6, false, kPage},
      {"all-zero chunk", 0, 0, true, kPage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Page bytes = c.zero_header ? Page(kPage) : page;
    o_dram_chunk_header h = c.zero_header ? o_dram_chunk_header{} : header;
    h.m_page_num = c.page_num;
    h.m_state_num = c.state;
    if (c.flip < kPage) bytes[c.flip] ^= std::byte{1};
    EXPECT_FALSE(isDRAM_ChunkValid(kPage, h, bytes.data(), bytes.data() + bytes.size()));
  }
  EXPECT_EQ("isDRAM_ChunkValid: invalid chunk size\n",
            messageOf<IOException>([&] { isDRAM_ChunkValid(kPage, header, page.data(), end - 1); }));
}

TEST_F(DramStream, CommittedPagesLoadAgain) {
  {
    auto w = open(AccessType::READ_WRITE);
    EXPECT_TRUE(w->prefix().isEmpty());
    Memspace space;
    DRAMSpace::create(space, w->dram->getDRAMPair());
    const std::uint64_t root = space.alloc(64);
    EXPECT_EQ(kPage, root);
    MemLock lock = space.getPrefix().mapRange(root, 8, AccessFlags(AccessOptions::write));
    std::memcpy(lock.setDirty(), "rootnode", 8);
    w->setPage(space.alloc(64) / kPage, filled(2));
    w->setPage(5, filled(5));  // not allocated: loaded all the same
    w->commit(1);
    EXPECT_EQ(3u, lastItem(*w).size());
    w->close();
  }
  for (AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
    auto r = open(access);
    EXPECT_EQ(0, std::memcmp(r->prefix().getPage(1, false), "rootnode", 8));
    EXPECT_EQ(filled(2), r->page(2));
    EXPECT_EQ(filled(5), r->page(5));
    EXPECT_EQ(3 * kPage, r->prefix().getSize());
    EXPECT_EQ(6u, r->allocator().getNextPage());
    EXPECT_EQ(2u, r->allocator().getFreePages().size());  // 3 and 4
    r->close();
  }
}

TEST_F(DramStream, EmptyFlushAppendsAnItemWithAnEmptyList) {
  auto w = open(AccessType::READ_WRITE);
  w->setPage(1, filled(1));
  w->commit(1);
  w->commit(2);
  ASSERT_NE(nullptr, w->log->getLastItem());
  EXPECT_EQ(2u, w->log->getLastItem()->getStateNum());
  EXPECT_TRUE(lastItem(*w).empty());
  w->close();
  auto r = open(AccessType::READ_ONLY);
  EXPECT_EQ(2u, r->log->getLastItem()->getStateNum());
  EXPECT_EQ(filled(1), r->page(1));
}

TEST_F(DramStream, TheNewerVersionWithinTheCommittedStateLoads) {
  std::uint64_t chunk_a = 0;
  std::uint64_t chunk_c = 0;
  {
    auto w = open(AccessType::READ_WRITE);
    w->setPage(1, filled(4));
    w->commit(4);
    chunk_a = lastItem(*w).at(0);
    w->setPage(2, filled(5));
    w->commit(5);
    w->setPage(1, filled(6));
    w->commit(6);
    chunk_c = lastItem(*w).at(0);
    w->close();
  }
  EXPECT_EQ(4u, storedHeader(chunk_a).m_state_num);

  auto w = open(AccessType::READ_WRITE);
  EXPECT_EQ(filled(6), w->page(1));
  EXPECT_EQ(filled(5), w->page(2));
  EXPECT_EQ(std::set<std::uint64_t>{chunk_a}, w->dram->getFreeChunks());

  // The outdated chunk is the next one reused. The chunk of the last
  // committed state that page 1 leaves is not, though it is free now.
  w->setPage(1, filled(7));
  w->setPage(2, filled(7));
  w->commit(7);
  const std::vector<std::uint64_t> item = lastItem(*w);
  ASSERT_EQ(2u, item.size());
  EXPECT_EQ(chunk_a, item[0]);
  EXPECT_NE(chunk_c, item[1]);
  EXPECT_EQ(1u, w->dram->getRewriteCount());
  EXPECT_EQ(6u, storedHeader(chunk_c).m_state_num);
  w->close();
}

// Page 1 has two chunks, its newest committed version and the older one its
// next version goes over; either may come first in the stream. The log is
// read from a checkpoint past the records that name them (as opens do),
// from one between them, or from its start. Damage to the older one costs
// nothing (and the writer's next versions of the pages read back whole),
// except where its header names a page with no newer version or a state no
// commit can have written. Damage to the newest one is refused, whatever
// its state field then says: an older version is never loaded in its place.
TEST_F(DramStream, OnlyTheNewestVersionOfAPageDecidesTheLoad) {
  // The state field is written relative to the newest chunk's state, the
  // older one's, or the last committed state (5).
  enum class Field { page_bytes, state, older_state, committed_state, page_num };
  struct Case {
    const char* name;
    bool newest;  // which of page 1's chunks is damaged
    Field field;
    std::int64_t value;  // the page number written, or the state's offset
    bool opens;
  };
  const Case cases[] = {
      {"older, page bytes", false, Field::page_bytes, 0, true},
      {"older, names page 2 (which has a newer version)", false, Field::page_num, 2, true},
      {"older, names page 3 (which has none)", false, Field::page_num, 3, false},
      {"older, as new as the newest", false, Field::state, 0, true},
      {"older, newer than the newest", false, Field::state, 1, true},
      {"older, the state after the committed one", false, Field::committed_state, 1, true},
      {"older, two states after the committed one", false, Field::committed_state, 2, false},
      {"newest, page bytes", true, Field::page_bytes, 0, false},
      {"newest, as old as the older one", true, Field::older_state, 0, false},
      {"newest, older than the older one", true, Field::older_state, -1, false},
      {"newest, the state after the committed one", true, Field::committed_state, 1, false},
      {"newest, two states after the committed one", true, Field::committed_state, 2, false},
  };
  enum class From { past_both, between, start };
  int n = 0;
  for (const From from : {From::past_both, From::between, From::start}) {
    for (const bool newest_first : {false, true}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (newest_first ? ", newest first" : ", older first") +
                     (from == From::past_both ? ", log read from past both"
                      : from == From::between ? ", log read from between them"
                                              : ", log read from its start"));
        path = dir.file("case" + std::to_string(n++));
        CFile::create(path, std::vector<std::uint8_t>(4096, 0), false);
        std::uint64_t first = 0;
        std::uint64_t second = 0;
        std::optional<std::pair<std::uint64_t, std::uint64_t>> checkpoint;
        {
          auto w = open(AccessType::READ_WRITE);
          w->setPage(1, filled(1));
          w->setPage(2, filled(2));
          w->commit(1);
          first = lastItem(*w).at(0);
          // Past the record that wrote the first chunk: the newest chunk's
          // record follows.
          if (from == From::between) checkpoint = w->log->getStreamPos();
          w->setPage(2, filled(3));
          w->commit(2);
          w->setPage(1, filled(4));
          w->commit(3);  // a new chunk: page 2 keeps its older version's chunk
          second = lastItem(*w).at(0);
          if (newest_first) {
            w->setPage(1, filled(5));
            w->commit(4);  // over the first chunk
            ASSERT_EQ(first, lastItem(*w).at(0));
          }
          if (from == From::past_both) checkpoint = w->log->getStreamPos();
          w->setPage(2, filled(6));
          w->commit(5);  // page 1's chunks are named by older records only
          w->close();
        }
        const Page expected = filled(newest_first ? 5 : 4);
        const std::uint64_t newest = newest_first ? first : second;
        const std::uint64_t older = newest_first ? second : first;
        ASSERT_EQ(newest_first ? 4u : 3u, storedHeader(newest).m_state_num);
        const std::uint64_t target = c.newest ? newest : older;
        o_dram_chunk_header header = storedHeader(target);
        Page bytes(kPage);
        {
          CFile file(path, AccessType::READ_ONLY);
          file.read(target + 24, kPage, bytes.data());
        }
        const auto stateAt = [&](std::int64_t base) { return static_cast<std::uint32_t>(base + c.value); };
        switch (c.field) {
          case Field::page_bytes:
            bytes[kPage / 2] ^= std::byte{0x10};
            break;
          case Field::state:
            header.m_state_num = stateAt(storedHeader(newest).m_state_num);
            break;
          case Field::older_state:
            header.m_state_num = stateAt(storedHeader(older).m_state_num);
            break;
          case Field::committed_state:
            header.m_state_num = stateAt(5);
            break;
          case Field::page_num:
            header.m_page_num = static_cast<std::uint64_t>(c.value);
            break;
        }
        storeChunk(target, header, bytes);
        for (AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
          SCOPED_TRACE(access == AccessType::READ_ONLY ? "reader" : "writer");
          if (!c.opens) {
            EXPECT_THROW(open(access, true, checkpoint), IOException);
            continue;
          }
          std::unique_ptr<Opened> opened;
          try {
            opened = open(access, true, checkpoint);
          } catch (const IOException& e) {
            ADD_FAILURE() << "refused: " << e.what();
            continue;
          }
          EXPECT_EQ(expected, opened->page(1));
          EXPECT_EQ(filled(6), opened->page(2));
          if (access == AccessType::READ_WRITE) {
            opened->setPage(1, filled(7));
            opened->setPage(2, filled(8));
            opened->commit(6);
            opened->close();
            auto r = open(AccessType::READ_ONLY);
            EXPECT_EQ(filled(7), r->page(1));
            EXPECT_EQ(filled(8), r->page(2));
          }
        }
      }
    }
  }
}

// A commit that never reached its commit point rewrote page 1's spare chunk
// in place and was cut after any of its first bytes: the header then holds
// the new header's first bytes and the old one's last. The states are such
// that a cut inside the state field leaves a state that is neither (0x1ff
// from 0x105 and 0x2ff), newer than page 1's newest version (0x106). Every
// cut opens at the committed pages, whether the log is read from its start
// or from a checkpoint before or after the record that wrote the chunk.
TEST_F(DramStream, ARewriteCutInItsHeaderLoadsTheCommittedState) {
  std::vector<std::optional<std::pair<std::uint64_t, std::uint64_t>>> checkpoints = {std::nullopt};
  std::uint64_t spare = 0;
  std::vector<std::uint8_t> old_payload(20 + kPage);
  std::vector<std::uint8_t> new_payload(20 + kPage);
  const auto readPayload = [&](std::vector<std::uint8_t>& payload) {
    CFile file(path, AccessType::READ_ONLY);
    file.read(spare + 4, payload.size(), payload.data());
  };
  {
    auto w = open(AccessType::READ_WRITE);
    w->setPage(1, filled(1));
    w->setPage(2, filled(2));
    w->commit(0x104);
    checkpoints.push_back(w->log->getStreamPos());
    w->setPage(1, filled(3));
    w->commit(0x105);
    spare = lastItem(*w).at(0);
    checkpoints.push_back(w->log->getStreamPos());
    w->setPage(1, filled(4));
    w->commit(0x106);  // over the first chunk: the last record names the spare
    checkpoints.push_back(w->log->getStreamPos());
    w->setPage(2, filled(5));
    w->commit(0x2fe);
    readPayload(old_payload);
    ASSERT_EQ(0x105u, storedHeader(spare).m_state_num);
    w->setPage(1, filled(6));
    w->dram->flushUpdates(0x2ff, *w->log);
    ASSERT_EQ(spare, lastItem(*w).at(0));
    readPayload(new_payload);
  }  // crash before the commit point
  const std::string crashed = dir.file("crashed");
  std::filesystem::copy_file(path, crashed);
  // The cut falls in the header, or in the page bytes after it.
  for (std::size_t cut = 0; cut <= 24; ++cut) {
    for (std::size_t at = 0; at < checkpoints.size(); ++at) {
      for (AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes, checkpoint " + std::to_string(at) +
                     (access == AccessType::READ_ONLY ? ", reader" : ", writer"));
        std::filesystem::copy_file(crashed, path, std::filesystem::copy_options::overwrite_existing);
        {
          std::vector<std::uint8_t> payload = old_payload;
          std::copy(new_payload.begin(), new_payload.begin() + cut, payload.begin());
          CFile file(path, AccessType::READ_WRITE);
          file.write(spare + 4, payload.size(), payload.data());
        }
        std::unique_ptr<Opened> opened;
        try {
          opened = open(access, true, checkpoints[at]);
        } catch (const IOException& e) {
          ADD_FAILURE() << "refused: " << e.what();
          continue;
        }
        EXPECT_EQ(filled(4), opened->page(1));
        EXPECT_EQ(filled(5), opened->page(2));
        if (access == AccessType::READ_WRITE) opened->close();
      }
    }
  }
}

// A writer's open zeroed and freed the chunks of a commit that never
// reached its commit point; the next commit took one of them and was cut
// after any of the first bytes of its rewrite. Cut inside the hash or the
// state, the header is a partial hash over state 0 or the new state's low
// bytes, and page 0, and the page bytes are still zero: the chunk fails its
// hash with a committed state but names a page that is never loaded. Every
// cut opens at the committed pages, and a writer zeroes the chunk again and
// commits on.
TEST_F(DramStream, ACutRewriteOfAZeroedChunkLoadsTheCommittedState) {
  // A state below 256 has one byte, cut inside the hash; a larger one may
  // also be cut inside the state, leaving its low bytes.
  for (std::uint32_t base : {1u, 0x1233u}) {
    SCOPED_TRACE("committed state " + std::to_string(base));
    path = dir.file("base" + std::to_string(base));
    CFile::create(path, std::vector<std::uint8_t>(4096, 0), false);
    std::uint64_t target = 0;
    std::vector<std::uint8_t> new_payload(20 + kPage);
    {
      auto w = open(AccessType::READ_WRITE);
      w->setPage(1, filled(1));
      w->setPage(2, filled(2));
      w->commit(base);
      w->setPage(1, filled(3));
      w->setPage(2, filled(4));
      w->dram->flushUpdates(base + 1, *w->log);
    }  // crash before the commit point
    {
      auto w = open(AccessType::READ_WRITE);  // zeroes the two chunks of the next state
      std::set<std::uint64_t> zeroed;
      for (std::uint64_t address : w->dram->getFreeChunks()) {
        if (storedHeader(address).isEmpty()) zeroed.insert(address);
      }
      ASSERT_EQ(2u, zeroed.size());
      w->setPage(1, filled(5));
      w->dram->flushUpdates(base + 1, *w->log);
      target = lastItem(*w).at(0);
      ASSERT_TRUE(zeroed.count(target));
      CFile file(path, AccessType::READ_ONLY);
      file.read(target + 4, new_payload.size(), new_payload.data());
    }  // crash before the commit point
    const std::string crashed = path + ".crashed";
    std::filesystem::copy_file(path, crashed);
    // The cut falls in the header (hash, state, page number), or in the page
    // bytes after it.
    for (std::size_t cut = 0; cut <= 24; ++cut) {
      for (AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes" +
                     (access == AccessType::READ_ONLY ? ", reader" : ", writer"));
        std::filesystem::copy_file(crashed, path, std::filesystem::copy_options::overwrite_existing);
        {
          std::vector<std::uint8_t> payload(new_payload.size(), 0);
          std::copy(new_payload.begin(), new_payload.begin() + cut, payload.begin());
          CFile file(path, AccessType::READ_WRITE);
          file.write(target + 4, payload.size(), payload.data());
        }
        std::unique_ptr<Opened> opened;
        try {
          opened = open(access, true);
        } catch (const IOException& e) {
          ADD_FAILURE() << "refused: " << e.what();
          continue;
        }
        EXPECT_EQ(filled(1), opened->page(1));
        EXPECT_EQ(filled(2), opened->page(2));
        EXPECT_EQ(3u, opened->allocator().getNextPage());
        if (access == AccessType::READ_ONLY) continue;
        EXPECT_TRUE(storedHeader(target).isEmpty());
        EXPECT_TRUE(opened->dram->getFreeChunks().count(target));
        opened->setPage(1, filled(6));
        opened->setPage(2, filled(7));
        opened->commit(base + 1);
        opened->close();
        auto r = open(AccessType::READ_ONLY);
        EXPECT_EQ(filled(6), r->page(1));
        EXPECT_EQ(filled(7), r->page(2));
        EXPECT_EQ(3u, r->allocator().getNextPage());
      }
    }
  }
}

TEST_F(DramStream, WriterDiscardsChunksOfAnUncommittedState) {
  std::uint64_t uncommitted = 0;
  {
    auto w = open(AccessType::READ_WRITE);
    w->setPage(1, filled(7));
    w->commit(7);
    w->setPage(1, filled(8));
    w->setPage(2, filled(8));
    w->dram->flushUpdates(8, *w->log);  // crash before the change log is flushed
    uncommitted = lastItem(*w).at(1);
  }
  EXPECT_EQ(8u, storedHeader(uncommitted).m_state_num);
  {
    auto r = open(AccessType::READ_ONLY);  // a reader leaves the file alone
    EXPECT_EQ(filled(7), r->page(1));
    EXPECT_TRUE(r->dram->getFreeChunks().empty());
  }
  EXPECT_EQ(8u, storedHeader(uncommitted).m_state_num);

  auto w = open(AccessType::READ_WRITE);
  EXPECT_EQ(filled(7), w->page(1));
  EXPECT_EQ(Page(kPage), w->page(2));
  EXPECT_TRUE(storedHeader(uncommitted).isEmpty());
  EXPECT_TRUE(w->dram->getFreeChunks().count(uncommitted));
  EXPECT_EQ(2u, w->dram->getRewriteCount());
  EXPECT_EQ(2u, w->allocator().getNextPage());
  w->close();
}

// Page 1's last committed version sits in chunk A, which no change-log item
// names any more. The next flush moves page 1 elsewhere, freeing A, and then
// writes page 2: were A reusable at once, page 2 would overwrite it, and a
// crash before the commit point would leave page 1 with no committed version.
TEST_F(DramStream, ChunkFreedByAFlushIsNotReusedBeforeItCommits) {
  {
    auto w = open(AccessType::READ_WRITE);
    w->setPage(1, filled(0x11));
    w->setPage(2, filled(0x21));
    w->commit(1);  // page 1 -> A, page 2 -> B
    w->setPage(2, filled(0x22));
    w->commit(2);  // page 2 -> C; B free
    w->setPage(1, filled(0x13));
    w->setPage(2, filled(0x23));
    w->dram->flushUpdates(3, *w->log);  // page 1 -> B; page 2 must not take A
  }  // crash
  auto w = open(AccessType::READ_WRITE);
  EXPECT_EQ(filled(0x11), w->page(1));
  EXPECT_EQ(filled(0x22), w->page(2));
  w->close();
}

// What a reader finds in a chunk named by the record of state 7 decides
// whether its refresh is complete.
// A record names two chunks; the first is replaced here by what a reader may
// find there. A pass applies both or neither: a reader never holds half of a
// state.
TEST_F(DramStream, ReaderAppliesAStateWholeOrRetriesIt) {
  const Page current = filled(7);
  Page torn = current;
  torn[10] = std::byte{0x7f};
  struct Case {
    const char* name;
    o_dram_chunk_header header;
    Page page;
    bool complete;
    Page expected;
  };
  const Case cases[] = {
      {"intact", headerFor(current, 1, 7), current, true, filled(7)},
      {"one state ahead: not applied", headerFor(filled(8), 2, 8), filled(8), true, filled(1)},
      {"two states ahead", headerFor(filled(9), 2, 9), filled(9), false, filled(1)},
      {"torn", headerFor(current, 1, 7), torn, false, filled(1)},
      {"emptied by a writer's recovery", o_dram_chunk_header{}, Page(current.size()), true, filled(1)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    path = dir.file("case" + std::to_string(n++));
    CFile::create(path, std::vector<std::uint8_t>(4096, 0), false);
    auto w = open(AccessType::READ_WRITE);
    w->setPage(1, filled(1));
    w->setPage(2, filled(1));
    w->commit(6);
    auto r = open(AccessType::READ_ONLY);
    EXPECT_FALSE(r->dram->beginApplyChanges(*r->log).has_value());
    w->setPage(1, current);
    w->setPage(2, filled(3));
    w->commit(7);
    ASSERT_EQ(2u, lastItem(*w).size());
    storeChunk(lastItem(*w).at(0), c.header, c.page);

    ASSERT_TRUE(r->log->refresh());
    ASSERT_EQ(std::optional<std::uint32_t>(7), r->dram->beginApplyChanges(*r->log));
    EXPECT_EQ(c.complete, r->dram->completeApplyChanges(7));
    EXPECT_EQ(c.expected, r->page(1));
    EXPECT_EQ(c.complete ? filled(3) : filled(1), r->page(2));
    w->close();
  }
}

// The writer goes on while a reader holds chunks it read: the chunks of the
// record it applies stay intact, and the next refresh brings the newest state.
TEST_F(DramStream, ReaderFollowsTheWriter) {
  auto w = open(AccessType::READ_WRITE);
  w->setPage(1, filled(1));
  w->setPage(2, filled(1));
  w->commit(6);
  auto r = open(AccessType::READ_ONLY);
  w->setPage(1, filled(7));
  w->commit(7);

  ASSERT_TRUE(r->log->refresh());
  ASSERT_EQ(std::optional<std::uint32_t>(7), r->dram->beginApplyChanges(*r->log));
  w->setPage(1, filled(8));
  w->commit(8);
  w->setPage(2, filled(9));
  w->commit(9);
  EXPECT_TRUE(r->dram->completeApplyChanges(7));
  EXPECT_EQ(filled(7), r->page(1));

  ASSERT_TRUE(r->log->refresh());
  ASSERT_EQ(std::optional<std::uint32_t>(9), r->dram->beginApplyChanges(*r->log));
  EXPECT_TRUE(r->dram->completeApplyChanges(9));
  EXPECT_EQ(filled(8), r->page(1));
  EXPECT_EQ(filled(9), r->page(2));

  EXPECT_EQ("DRAM_IOStream::applyChanges require read-only stream\n",
            messageOf<InternalException>([&] { w->dram->beginApplyChanges(*w->log); }));
  EXPECT_EQ("DRAM_IOStream::flushUpdates error: read-only stream\n",
            messageOf<IOException>([&] { r->dram->flushUpdates(10, *r->log); }));
  w->close();
}

// A reader whose chunk stream (and file) were opened before a commit, and
// whose change log shows that commit (the storage opens them one after the
// other while a writer goes on), loads the commit whole: it neither walks
// the chunks from the first block it read when it was made nor stops at the
// file's end as it measured it then.
TEST_F(DramStream, ReaderMadeBeforeACommitLoadsItWhole) {
  auto w = open(AccessType::READ_WRITE);
  w->setPage(1, filled(1));
  w->commit(1);
  auto r = open(AccessType::READ_ONLY, false);
  for (std::uint64_t page = 1; page <= 3; ++page) w->setPage(page, filled(static_cast<std::uint8_t>(page + 1)));
  w->commit(2);  // chunks chained in new blocks behind the first one
  r->log = std::make_unique<DRAM_IOStream::ChangeLog>(r->file(), kLogAt, kBlock, nullptr, AccessType::READ_ONLY);
  r->dram->load(*r->log);
  for (std::uint64_t page = 1; page <= 3; ++page) EXPECT_EQ(filled(static_cast<std::uint8_t>(page + 1)), r->page(page));
  w->close();
}

TEST_F(DramStream, UnreadableChunkLeavesTheLogWhereItWas) {
  auto w = open(AccessType::READ_WRITE);
  w->setPage(1, filled(1));
  w->commit(1);
  auto r = open(AccessType::READ_ONLY);
  o_dram_changelog_header header;
  header.m_state_num = 2;
  w->log->appendChangeLog(header, o_change_log<o_dram_changelog_header>::Builder({1 << 30}, false));
  w->log->flush(true);
  ASSERT_TRUE(r->log->refresh());
  EXPECT_THROW(r->dram->beginApplyChanges(*r->log), IOException);
  EXPECT_THROW(r->dram->beginApplyChanges(*r->log), IOException);  // the same item again
  EXPECT_TRUE(r->dram->completeApplyChanges(2));                    // nothing pending
  EXPECT_EQ(filled(1), r->page(1));
  w->close();
}

TEST_F(DramStream, ChunksOffBlockStartsAreRefused) {
  {
    CFile file(path, AccessType::READ_WRITE);
    BlockIOStream stream(file, kDramAt, kBlock, {}, AccessType::READ_WRITE, false);
    for (int i = 0; i < 3; ++i) {
      stream.addChunk(100);
      stream.appendToChunk(std::vector<std::uint8_t>(100, 1).data(), 100);
    }
    stream.close();
    DRAM_IOStream::ChangeLog log(file, kLogAt, kBlock, [] { return kReservedEnd + kBlock; }, AccessType::READ_WRITE);
    o_dram_changelog_header header;
    header.m_state_num = 1;
    log.appendChangeLog(header, o_change_log<o_dram_changelog_header>::Builder({}, false));
    log.close();
  }
  auto r = open(AccessType::READ_ONLY, false);
  EXPECT_EQ("BlockIOStream::readChunk: chunk size mismatch\n",
            messageOf<IOException>([&] { r->dram->load(*r->log); }));
}

TEST_F(DramStream, CopyTakesOnlyValidChunkImages) {
  auto image = [](const Page& page, std::uint64_t page_num, std::uint32_t state, bool valid) {
    DRAM_IOStream::ChunkImage out(4 + 20 + kPage);
    const std::uint32_t size = 20 + kPage;
    std::memcpy(out.data(), &size, 4);
    o_dram_chunk_header header = headerFor(page, page_num, state);
    if (!valid) header.m_hash ^= 1;
    std::memcpy(out.data() + 4, &header, 20);
    std::memcpy(out.data() + 24, page.data(), kPage);
    return out;
  };
  {
    auto w = open(AccessType::READ_WRITE);
    w->dram->appendValidChunks({image(filled(1), 1, 3, true), image(filled(2), 2, 3, false),
                                image(filled(3), 3, 3, true), DRAM_IOStream::ChunkImage(24 + kPage)});
    o_dram_changelog_header header;
    header.m_state_num = 3;
    w->log->appendChangeLog(header, o_change_log<o_dram_changelog_header>::Builder({}, false));
    w->close();
  }
  {
    auto r = open(AccessType::READ_ONLY);
    EXPECT_EQ(filled(1), r->page(1));
    EXPECT_EQ(Page(kPage), r->page(2));
    EXPECT_EQ(filled(3), r->page(3));
    EXPECT_EQ(2 * kPage + kPage, r->prefix().getSize());
  }
  {
    auto w = open(AccessType::READ_WRITE);
    w->dram->writeValidChunks({{kDramAt, image(filled(4), 1, 3, true)}, {kDramAt + kBlock, image(filled(5), 3, 3, false)}});
    w->close();
  }
  auto r = open(AccessType::READ_ONLY);
  EXPECT_EQ(filled(4), r->page(1));
  EXPECT_EQ(filled(3), r->page(3));
}

// Random commits, crashes before the commit point and a reader that follows:
// whatever happens, a reopening writer and the reader see exactly the pages
// of the last committed state. Pages are filled anew or changed in a few
// stretches (a chunk rewritten over an older version of its page then gets
// only the changed bytes).
TEST_F(DramStream, LastCommittedStateSurvivesCrashesAndReaders) {
  std::mt19937 rng(11);
  std::map<std::uint64_t, Page> committed;
  auto writer = open(AccessType::READ_WRITE);
  auto reader = open(AccessType::READ_ONLY);
  std::uint32_t state = 0;
  std::uint64_t rewrites = 0;
  for (int round = 0; round < 160; ++round) {
    std::map<std::uint64_t, Page> changed;
    const int count = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < count; ++i) {
      const std::uint64_t page_num = 1 + rng() % 8;
      Page page = changed.count(page_num)     ? changed[page_num]
                  : committed.count(page_num) ? committed[page_num]
                                              : filled(0);
      if (rng() % 4 == 0) {
        page = filled(static_cast<std::uint8_t>(rng() % 3 == 0 ? 0 : 1 + rng() % 250));
      } else {
        // Random bytes, or zeros (long equal stretches of either kind).
        for (int stretches = 1 + static_cast<int>(rng() % 3); stretches > 0; --stretches) {
          const std::size_t length = 1 + rng() % (rng() % 4 == 0 ? kPage / 2 : 200);
          const std::size_t at = rng() % (kPage - length + 1);
          const bool zeros = rng() % 3 == 0;
          for (std::size_t b = at; b < at + length; ++b) {
            page[b] = zeros ? std::byte{0} : std::byte{static_cast<std::uint8_t>(rng())};
          }
        }
      }
      writer->setPage(page_num, page);
      changed[page_num] = page;
    }
    if (rng() % 4 == 0) {
      writer->dram->flushUpdates(state + 1, *writer->log);
      rewrites += writer->dram->getRewriteCount();
      writer.reset();  // crash
      writer = open(AccessType::READ_WRITE);
    } else {
      writer->commit(++state);
      for (const auto& [page_num, page] : changed) committed[page_num] = page;
      if (reader->log->refresh()) {
        const auto applied = reader->dram->beginApplyChanges(*reader->log);
        ASSERT_EQ(std::optional<std::uint32_t>(state), applied);
        ASSERT_TRUE(reader->dram->completeApplyChanges(state));
      }
    }
    for (const auto& [page_num, page] : committed) {
      ASSERT_EQ(page, writer->page(page_num)) << "writer, round " << round << ", page " << page_num;
      ASSERT_EQ(page, reader->page(page_num)) << "reader, round " << round << ", page " << page_num;
    }
  }
  rewrites += writer->dram->getRewriteCount();
  EXPECT_GT(rewrites, 100u);
  // Chunks are reused: the stream holds far fewer chunks than were written.
  EXPECT_LT(writer->file().getSize(), kReservedEnd + 40 * std::uint64_t{kBlock});
  writer->close();
}

// A stream growing to hundreds of chunks between other contents of the
// file: every load, by a writer after a crash or a close or by a new
// reader, and every reader's refresh gives the committed pages.
TEST_F(DramStream, AGrowingStreamLoadsTheCommittedPages) {
  std::mt19937_64 rng(23);
  std::map<std::uint64_t, Page> committed;
  auto writer = open(AccessType::READ_WRITE);
  auto follower = open(AccessType::READ_ONLY);
  std::uint32_t state = 0;
  const auto pageOf = [&](std::uint64_t page_num, std::uint32_t at) {
    Page page(kPage);
    std::mt19937_64 bytes(page_num * 7919 + at);
    for (auto& b : page) b = std::byte(bytes());
    return page;
  };
  const auto expectCommitted = [&](Opened& opened, const char* who) {
    for (const auto& [page_num, page] : committed) {
      ASSERT_EQ(page, opened.page(page_num)) << who << ", state " << state << ", page " << page_num;
    }
  };
  for (int round = 0; round < 300; ++round) {
    // Up to 300 pages, the higher ones first written late.
    const std::uint64_t pages = 8 + round;
    const int count = 1 + static_cast<int>(rng() % 12);
    std::map<std::uint64_t, Page> changed;
    for (int i = 0; i < count; ++i) {
      const std::uint64_t page_num = 1 + rng() % pages;
      changed[page_num] = pageOf(page_num, state + 1);
      writer->setPage(page_num, changed[page_num]);
    }
    if (rng() % 3 == 0) writer->others_end = writer->file().getSize() + (1 + rng() % 3) * kBlock;
    const unsigned pick = rng() % 16;
    if (pick == 0) {
      writer->dram->flushUpdates(state + 1, *writer->log);
      writer.reset();  // crash before the commit point
      writer = open(AccessType::READ_WRITE);
    } else {
      writer->commit(++state);
      for (auto& [page_num, page] : changed) committed[page_num] = page;
      if (pick == 1) {
        writer->close();
        writer = open(AccessType::READ_WRITE);
      }
    }
    if (pick == 2) expectCommitted(*open(AccessType::READ_ONLY), "new reader");
    if (follower->log->refresh()) {
      const auto applied = follower->dram->beginApplyChanges(*follower->log);
      // A log that changed without a new record (a writer's close, its
      // recovery) has nothing to apply.
      if (applied) {
        ASSERT_TRUE(follower->dram->completeApplyChanges(*applied)) << "state " << *applied;
      }
    }
    expectCommitted(*writer, "writer");
    expectCommitted(*follower, "follower");
  }
  expectCommitted(*open(AccessType::READ_ONLY), "last reader");
  writer->close();
}

}  // namespace
}  // namespace kvl
