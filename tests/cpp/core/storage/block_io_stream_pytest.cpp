// Block-chained streams: chunks across block ends, block placement,
// checksums, refusals, and a reader following a writer through two handles
// of one file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/storage/BlockIOStream.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/storage/CFile.hpp"
#include "core/utils/Exception.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using test::messageOf;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kFirst = 4096;
constexpr std::uint32_t kBlock = 64;

struct Chunk {
  std::uint64_t address;
  Bytes payload;
  bool operator==(const Chunk&) const = default;
};

Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + 1);
  return out;
}

// Appends one chunk, its payload in pieces of at most `piece` bytes.
std::uint64_t append(BlockIOStream& stream, const Bytes& payload, std::size_t piece = 1000) {
  std::uint64_t address = 0;
  EXPECT_EQ(stream.addChunk(static_cast<std::uint32_t>(payload.size()), &address), payload.size());
  for (std::size_t at = 0; at < payload.size(); at += piece) {
    stream.appendToChunk(payload.data() + at, std::min(piece, payload.size() - at));
  }
  return address;
}

std::vector<Chunk> readAll(BlockIOStream& stream) {
  std::vector<Chunk> chunks;
  Bytes buffer;
  for (;;) {
    std::uint64_t address = 0;
    const std::uint32_t size = stream.readChunk(buffer, 0, &address);
    if (size == 0) return chunks;
    chunks.push_back({address, Bytes(buffer.begin(), buffer.begin() + size)});
  }
}

class StreamFixture : public ::testing::Test {
protected:
  explicit StreamFixture(bool checksums) : m_checksums(checksums), m_path(m_dir.file("p.kvl")) {
    CFile::create(m_path, Bytes(kFirst, 0), false);
    m_rw = std::make_unique<CFile>(m_path, AccessType::READ_WRITE);
    m_ro = std::make_unique<CFile>(m_path, AccessType::READ_ONLY);
  }

  bool checksums() const { return m_checksums; }
  std::uint32_t dataEnd() const { return kBlock - (checksums() ? 16 : 8); }

  BlockIOStream writer(BlockIOStream::TailFunction tail = {}) {
    return BlockIOStream(*m_rw, kFirst, kBlock, std::move(tail), AccessType::READ_WRITE, checksums());
  }
  BlockIOStream reader() {
    m_ro->refresh();
    return BlockIOStream(*m_ro, kFirst, kBlock, {}, AccessType::READ_ONLY, checksums());
  }
  std::uint64_t fileWord(std::uint64_t offset) {
    std::uint64_t word = 0;
    m_rw->read(offset, 8, &word);
    return word;
  }

  bool m_checksums;
  test::TempDir m_dir;
  std::string m_path;
  std::unique_ptr<CFile> m_rw;
  std::unique_ptr<CFile> m_ro;
};

// Behaviour shared by streams with and without checksums.
class BlockIOStreamTest : public StreamFixture, public ::testing::WithParamInterface<bool> {
protected:
  BlockIOStreamTest() : StreamFixture(GetParam()) {}
};

class ChecksummedStreamTest : public StreamFixture {
protected:
  ChecksummedStreamTest() : StreamFixture(true) {}
};

class PlainStreamTest : public StreamFixture {
protected:
  PlainStreamTest() : StreamFixture(false) {}
};

INSTANTIATE_TEST_SUITE_P(Checksums, BlockIOStreamTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithChecksums" : "Plain"; });

TEST_P(BlockIOStreamTest, RandomChunksReadBackWholeWithTheirAddresses) {
  std::mt19937_64 rng(7);
  std::vector<Chunk> model;
  {
    BlockIOStream w = writer();
    for (int i = 0; i < 300; ++i) {
      const std::size_t size = 1 + rng() % 150;  // up to three blocks
      Bytes payload = pattern(size, static_cast<std::uint8_t>(rng()));
      const std::uint64_t address = append(w, payload, 1 + rng() % 40);
      model.push_back({address, std::move(payload)});
    }
    w.close();
  }
  BlockIOStream r = reader();
  EXPECT_EQ(readAll(r), model);
  EXPECT_TRUE(r.isEndOfStream());
  Bytes buffer;
  EXPECT_EQ(r.readChunk(buffer), 0u);
}

TEST_P(BlockIOStreamTest, ASizeWordSplitAcrossABlockEnd) {
  const Bytes first = pattern(dataEnd() - 6, 1);  // leaves 2 bytes in block 0
  const Bytes second = pattern(10, 2);
  {
    BlockIOStream w = writer();
    EXPECT_EQ(append(w, first), kFirst);
    EXPECT_EQ(append(w, second), kFirst + dataEnd() - 2);
    w.flush(true);
  }
  BlockIOStream r = reader();
  EXPECT_EQ(readAll(r), (std::vector<Chunk>{{kFirst, first}, {kFirst + dataEnd() - 2, second}}));

  BlockIOStream again = reader();
  Bytes buffer(100, 0xee);
  EXPECT_EQ(messageOf<IOException>([&] { again.readChunk(buffer, 5); }),
            "BlockIOStream::readChunk: chunk size mismatch\n");
  EXPECT_EQ(again.readChunk(buffer, static_cast<std::uint32_t>(first.size())), first.size());
  EXPECT_EQ(buffer.size(), 100u);  // a large buffer is kept as it is
}

TEST_P(BlockIOStreamTest, NewBlocksGoAtTheTailOfTheFile) {
  struct Case {
    std::uint64_t tail;  // 0: no tail function
    std::uint64_t next;
  } cases[] = {{0, kFirst + kBlock}, {kFirst, kFirst + kBlock}, {1 << 20, 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    m_rw->write(kFirst, kBlock, Bytes(kBlock, 0).data());  // a blank first block
    BlockIOStream w = writer(c.tail ? BlockIOStream::TailFunction([&] { return c.tail; })
                                    : BlockIOStream::TailFunction());
    readAll(w);  // a writer appends at the end only
    append(w, pattern(dataEnd() + 20, 3));
    EXPECT_EQ(w.getStreamPos(), std::make_pair(c.next, std::uint64_t{kBlock + 24}));
    EXPECT_EQ(w.tail(), c.next + kBlock);
    w.flush(true);
    EXPECT_EQ(fileWord(kFirst + dataEnd()), c.next);
    EXPECT_GE(m_rw->getSize(), c.next + kBlock);
    BlockIOStream r = reader();
    ASSERT_EQ(readAll(r).size(), 1u);
  }
  // The gap left before a far tail stays empty.
  Bytes gap(kBlock);
  m_rw->read(kFirst + 4 * kBlock, kBlock, gap.data());
  EXPECT_EQ(gap, Bytes(kBlock, 0));
}

// Two writers share a file, the first reserving runs for its new blocks,
// with random appends, flushes and reopens of either: neither ever places a
// block where the other has one (a run is kept out of the tail while
// reserved and free again once its writer reopened), each reads back
// exactly what it appended, and the first lies in runs of blocks.
TEST_P(BlockIOStreamTest, ReservedRunsKeepOtherStreamsOut) {
  constexpr std::uint64_t kSecond = kFirst + kBlock;
  m_rw->write(kFirst, 2 * kBlock, Bytes(2 * kBlock, 0).data());  // blank first blocks
  const std::uint64_t firsts[2] = {kFirst, kSecond};
  std::unique_ptr<BlockIOStream> streams[2];
  std::vector<Chunk> models[2];
  const auto endOf = [](const BlockIOStream* s) -> std::uint64_t {
    if (!s) return 0;
    return s->isEndOfStream() ? s->tail() : s->getCurrentBlock() + kBlock;
  };
  const auto tail = [&] { return std::max({kSecond + kBlock, endOf(streams[0].get()), endOf(streams[1].get())}); };
  const auto reopen = [&](int i) {
    if (streams[i]) streams[i]->close();
    streams[i].reset();
    streams[i] = std::make_unique<BlockIOStream>(*m_rw, firsts[i], kBlock, tail, AccessType::READ_WRITE, checksums());
    if (i == 0) streams[i]->setRunReservation(6);
    ASSERT_EQ(readAll(*streams[i]), models[i]) << "stream " << i;
  };
  reopen(0);
  reopen(1);
  std::mt19937_64 rng(17);
  for (int round = 0; round < 900; ++round) {
    const int i = rng() % 3 == 0 ? 1 : 0;
    const unsigned pick = rng() % 40;
    if (pick == 0) {
      reopen(i);
      continue;
    }
    Bytes payload = pattern(1 + rng() % 150, static_cast<std::uint8_t>(rng()));
    const std::uint64_t address = append(*streams[i], payload, 1 + rng() % 40);
    models[i].push_back({address, std::move(payload)});
    if (pick < 8) streams[i]->flush(true);
  }
  streams[0]->close();
  streams[1]->close();
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    m_ro->refresh();
    BlockIOStream r(*m_ro, firsts[i], kBlock, {}, AccessType::READ_ONLY, checksums());
    EXPECT_EQ(readAll(r), models[i]);
  }
  std::uint64_t blocks = 1;
  std::uint64_t jumps = 0;
  for (std::uint64_t block = kFirst, next = 0; (next = fileWord(block + dataEnd())) != 0; block = next) {
    ++blocks;
    if (next != block + kBlock) ++jumps;
  }
  EXPECT_GT(blocks, 500u);
  EXPECT_LT(jumps, blocks / 3);
}

TEST_P(BlockIOStreamTest, CloseMarksTheEndWithoutAllocating) {
  struct Case {
    std::uint32_t first_payload;  // bytes of the only chunk
  } cases[] = {{10}, {dataEnd() - 6}, {dataEnd() - 4}};  // room left: plenty, 2, 0
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_payload);
    {
      m_rw->write(kFirst, kBlock, Bytes(kBlock, 0).data());  // a blank first block
      BlockIOStream w = writer();
      readAll(w);
      const std::uint64_t size_before = m_rw->getSize();
      append(w, pattern(c.first_payload, 4));
      w.close();
      EXPECT_TRUE(w.isClosed());
      EXPECT_EQ(m_rw->getSize(), size_before);  // nothing past the block
    }
    BlockIOStream r = reader();
    EXPECT_EQ(readAll(r).size(), 1u);
  }
}

TEST_F(ChecksummedStreamTest, AnAlteredBlockEndsTheStream) {
  // Chunks of 20 bytes: two fill a block's 48 data bytes.
  std::vector<Chunk> model;
  {
    BlockIOStream w = writer();
    for (int i = 0; i < 6; ++i) {
      Bytes payload = pattern(20, static_cast<std::uint8_t>(i));
      model.push_back({append(w, payload), payload});
    }
    w.flush(true);
  }
  const std::uint64_t second = fileWord(kFirst + dataEnd());
  std::uint8_t byte = 0;
  m_rw->read(second + 5, 1, &byte);
  byte ^= 1;
  m_rw->write(second + 5, 1, &byte);
  BlockIOStream r = reader();
  EXPECT_EQ(readAll(r), std::vector<Chunk>(model.begin(), model.begin() + 2));

  // An altered first block: the stream starts empty; a writer starts over.
  m_rw->read(kFirst, 1, &byte);
  byte ^= 1;
  m_rw->write(kFirst, 1, &byte);
  BlockIOStream empty = reader();
  EXPECT_TRUE(empty.isEndOfStream());
  EXPECT_TRUE(readAll(empty).empty());
  {
    BlockIOStream w = writer();
    EXPECT_TRUE(w.isEndOfStream());
    EXPECT_TRUE(w.isModified());
    append(w, pattern(5, 9));
    w.close();
  }
  BlockIOStream fresh = reader();
  EXPECT_EQ(readAll(fresh), (std::vector<Chunk>{{kFirst, pattern(5, 9)}}));
}

TEST_P(BlockIOStreamTest, ReaderFollowsAWriterThroughRefresh) {
  BlockIOStream w = writer();
  w.flush(true);
  BlockIOStream r = reader();
  EXPECT_TRUE(readAll(r).empty());
  EXPECT_FALSE(r.refresh());

  // A chunk in the block the reader already holds.
  const Bytes a = pattern(8, 1);
  const std::uint64_t a_at = append(w, a);
  EXPECT_FALSE(r.refresh());  // not flushed yet
  w.flush(true);
  EXPECT_TRUE(r.refresh());
  EXPECT_TRUE(r.refresh());  // unread data stays news
  EXPECT_EQ(readAll(r), (std::vector<Chunk>{{a_at, a}}));
  EXPECT_FALSE(r.refresh());

  // A chunk that runs into a block the writer has not written yet: the
  // block it starts in reaches the file (filled up), its end does not.
  const Bytes b = pattern(dataEnd() + 10, 2);
  const std::uint64_t b_at = append(w, b);
  EXPECT_TRUE(r.refresh());  // the first block changed
  EXPECT_TRUE(readAll(r).empty());
  EXPECT_FALSE(r.refresh());
  w.flush(true);
  EXPECT_TRUE(r.refresh());
  EXPECT_EQ(readAll(r), (std::vector<Chunk>{{b_at, b}}));

  // A chunk that ends exactly where its block ends, read before the block
  // after it exists; then the next chunk arrives in that next block.
  const std::uint32_t used = r.getBlockPosition().second;
  const Bytes c = pattern(dataEnd() - used - 4, 3);
  const std::uint64_t c_at = append(w, c);
  const Bytes d = pattern(5, 4);
  const std::uint64_t d_at = append(w, d);  // writes the full block
  EXPECT_TRUE(r.refresh());
  EXPECT_EQ(readAll(r), (std::vector<Chunk>{{c_at, c}}));
  EXPECT_FALSE(r.refresh());
  w.flush(true);
  EXPECT_TRUE(r.refresh());
  EXPECT_EQ(readAll(r), (std::vector<Chunk>{{d_at, d}}));
  EXPECT_FALSE(r.refresh());
}

// A checksummed block is rewritten in part (the changed bytes, the checksum
// word) once the stream has written it: after flushes of small chunks at
// random, some far from the block's end, the file holds the same bytes as a
// stream that wrote the same chunks once, and a reader following every flush
// reads each chunk whole.
TEST_F(ChecksummedStreamTest, PartRewritesLeaveTheBlocksAWholeWriteWould) {
  constexpr std::uint32_t kLarge = 4096;
  const std::string once_path = m_dir.file("once.kvl");
  CFile::create(once_path, Bytes(kFirst, 0), false);
  CFile once_file(once_path, AccessType::READ_WRITE);
  BlockIOStream w(*m_rw, kFirst, kLarge, {}, AccessType::READ_WRITE, true);
  BlockIOStream once(once_file, kFirst, kLarge, {}, AccessType::READ_WRITE, true);
  w.flush(true);
  m_ro->refresh();
  BlockIOStream r(*m_ro, kFirst, kLarge, {}, AccessType::READ_ONLY, true);
  std::mt19937_64 rng(19);
  std::vector<Chunk> model;
  while (model.size() < 200) {
    const std::size_t size = 1 + (rng() % 8 == 0 ? rng() % 3000 : rng() % 40);
    const Bytes payload = pattern(size, static_cast<std::uint8_t>(rng()));
    const std::uint64_t address = append(w, payload, 1 + rng() % 50);
    ASSERT_EQ(append(once, payload), address);
    model.push_back({address, payload});
    if (rng() % 3 != 0) continue;
    w.flush(true);
    m_ro->refresh();
    ASSERT_TRUE(r.refresh());
    const std::vector<Chunk> read = readAll(r);
    ASSERT_TRUE(std::equal(read.begin(), read.end(), model.end() - static_cast<std::ptrdiff_t>(read.size())));
  }
  w.flush(true);
  once.flush(true);
  ASSERT_EQ(m_rw->getSize(), once_file.getSize());
  Bytes ours(m_rw->getSize()), theirs(once_file.getSize());
  m_rw->read(0, ours.size(), ours.data());
  once_file.read(0, theirs.size(), theirs.data());
  EXPECT_TRUE(ours == theirs);
  BlockIOStream fresh(*m_ro, kFirst, kLarge, {}, AccessType::READ_ONLY, true);
  m_ro->refresh();
  EXPECT_EQ(readAll(fresh), model);
}

TEST_P(BlockIOStreamTest, SavedStatesAndPositions) {
  std::vector<Chunk> model;
  {
    BlockIOStream w = writer();
    for (int i = 0; i < 12; ++i) {
      Bytes payload = pattern(5 + i * 3, static_cast<std::uint8_t>(i));
      model.push_back({append(w, payload), payload});
    }
    w.close();
  }
  BlockIOStream r = reader();
  Bytes buffer;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> positions;
  for (std::size_t i = 0; i < model.size(); ++i) {
    positions.push_back(r.getStreamPos());
    r.readChunk(buffer);
  }
  r.rewind();
  r.readChunk(buffer);
  const BlockIOStream::State saved = r.saveState();
  const std::vector<Chunk> rest = readAll(r);
  EXPECT_EQ(rest, std::vector<Chunk>(model.begin() + 1, model.end()));
  r.restoreState(saved);
  EXPECT_EQ(readAll(r), rest);
  for (std::size_t i : {7u, 2u, 11u}) {
    r.setStreamPos(positions[i].first, positions[i].second);
    std::uint64_t address = 0;
    ASSERT_EQ(r.readChunk(buffer, 0, &address), model[i].payload.size());
    EXPECT_EQ(address, model[i].address);
  }
  // The end of a data area counts as the start of the next block.
  m_rw->write(kFirst, kBlock, Bytes(kBlock, 0).data());
  BlockIOStream w = writer();
  readAll(w);
  append(w, pattern(dataEnd() - 4, 1));
  EXPECT_EQ(w.getAbsolutePos(), dataEnd());
  EXPECT_EQ(w.getBlockPosition(), std::make_pair(1u, 0u));
}

// A reader returning to a saved state in a block that the writer is
// rewriting (it fails its checksum meanwhile) stands at the state's position
// and reads on from there once the block reads whole; a position in a block
// the file does not hold is still refused.
TEST_F(ChecksummedStreamTest, ARestoredStateInABlockCaughtMidRewriteIsReadOnceWhole) {
  BlockIOStream w = writer();
  const Bytes a = pattern(dataEnd() + 20, 1);  // runs into the second block
  append(w, a);
  const Bytes b = pattern(6, 2);
  const std::uint64_t b_at = append(w, b);
  w.flush(true);
  BlockIOStream r = reader();
  Bytes buffer;
  ASSERT_EQ(r.readChunk(buffer), a.size());
  const BlockIOStream::State saved = r.saveState();
  const std::uint64_t second = r.getCurrentBlock();
  ASSERT_NE(second, kFirst);
  r.rewind();
  // Caught between the writer's two writes: a byte changed, the checksum
  // word not yet.
  const std::uint64_t at = second + dataEnd() - 1;
  const std::uint8_t before = static_cast<std::uint8_t>(fileWord(at) & 0xff);
  const std::uint8_t changed = before ^ 0x40;
  m_rw->write(at, 1, &changed);
  r.restoreState(saved);
  EXPECT_TRUE(readAll(r).empty());
  EXPECT_FALSE(r.refresh());
  m_rw->write(at, 1, &before);
  EXPECT_TRUE(r.refresh());
  EXPECT_EQ(readAll(r), (std::vector<Chunk>{{b_at, b}}));
  EXPECT_EQ(messageOf<InternalException>([&] { r.restoreState(BlockIOStream::State{1 << 30, 0, 0, false}); }),
            "BlockIOStream unable to restore state\n");
}

TEST_F(PlainStreamTest, RandomAccessToChunkBytes) {
  BlockIOStream w = writer();
  const std::uint64_t old_at = append(w, pattern(dataEnd() + 10, 1));  // block 0 goes to the file
  const std::uint64_t new_at = append(w, pattern(8, 2));               // stays in memory
  w.writeToChunk(old_at + 4, "OLD", 3);
  w.writeToChunk(new_at + 4, "NEW", 3);
  char seen[3];
  w.readFromChunk(new_at + 4, seen, 3);
  EXPECT_EQ(std::string(seen, 3), "NEW");
  w.flush(true);

  BlockIOStream r = reader();
  const std::vector<Chunk> chunks = readAll(r);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(std::string(chunks[0].payload.begin(), chunks[0].payload.begin() + 3), "OLD");
  EXPECT_EQ(std::string(chunks[1].payload.begin(), chunks[1].payload.begin() + 3), "NEW");
  r.readFromChunk(old_at + 4, seen, 3);
  EXPECT_EQ(std::string(seen, 3), "OLD");
}

// A next-block word that leads back (a cycle, from damage) is refused rather
// than followed round and round, by readers and by a reopening writer.
TEST_F(PlainStreamTest, ANextBlockLeadingBackIsRefused) {
  {
    BlockIOStream w = writer();
    append(w, pattern(3 * dataEnd(), 1));
    w.close();
  }
  const std::uint64_t second = fileWord(kFirst + dataEnd());
  ASSERT_GT(second, kFirst);
  m_rw->write(second + dataEnd(), 8, &kFirst);  // the second block's next: the first
  const std::string message = "BlockIOStream: invalid next block address " + std::to_string(kFirst) +
                              " in block " + std::to_string(second) + "\n";
  BlockIOStream r = reader();
  EXPECT_EQ(message, messageOf<IOException>([&] { readAll(r); }));
  BlockIOStream w = writer();
  EXPECT_EQ(message, messageOf<IOException>([&] { readAll(w); }));
}

TEST_P(BlockIOStreamTest, AWriterReopeningAfterAnUnfinishedChunkOverwritesIt) {
  const Bytes a = pattern(10, 1);
  // The unfinished chunk starts at offset 14; its payload bytes 6 to 9 lie
  // where the next chunk below ends and would read as a 5-byte chunk.
  Bytes torn(3 * dataEnd(), 0);
  torn[6] = 5;
  {
    BlockIOStream w = writer();
    append(w, a);
    append(w, torn);  // the first blocks reach the file, the last does not
    // Dropped without a flush, as after a crash.
  }
  const Bytes b = pattern(6, 3);
  {
    BlockIOStream w = writer();
    EXPECT_EQ(readAll(w), (std::vector<Chunk>{{kFirst, a}}));
    EXPECT_EQ(append(w, b), kFirst + 14);
    w.flush(true);
  }
  BlockIOStream r = reader();
  EXPECT_EQ(readAll(r), (std::vector<Chunk>{{kFirst, a}, {kFirst + 14, b}}));
}

// A writer killed right after it linked a new block to a full one: the full
// block is in the file with the link, the new one never came (nothing there,
// or zeros in a file grown past it). The next writer places its next block
// itself, not at the linked place, which the killed writer chose and the
// next one may have given to something else since: a prefix file's data
// pages once took that place and a change-log block was then written over
// them.
TEST_P(BlockIOStreamTest, AWriterDropsALinkToABlockThatWasNeverWritten) {
  const std::uint64_t linked = kFirst + 8 * kBlock;
  const std::uint64_t link_word = kFirst + dataEnd();
  const Bytes first = pattern(dataEnd() - 4, 3);  // fills the first block
  const Bytes second = pattern(10, 9);
  for (bool grown : {false, true}) {
    SCOPED_TRACE(grown ? "file grown past the linked block" : "linked block past the file's end");
    m_rw->write(kFirst, kBlock, Bytes(kBlock, 0).data());
    {
      BlockIOStream w = writer([&] { return linked; });
      ASSERT_TRUE(readAll(w).empty());
      append(w, first);
      w.flush(true);
      append(w, second);  // links `linked`; the process dies here
      ASSERT_EQ(fileWord(link_word), linked);
    }
    if (grown) m_rw->write(linked, kBlock, Bytes(kBlock, 0).data());
    const Bytes other = pattern(kBlock, 77);  // what the next writer put there
    {
      BlockIOStream w = writer([&] { return kFirst + kBlock; });
      ASSERT_EQ(readAll(w), (std::vector<Chunk>{{kFirst, first}}));
      m_rw->write(linked, kBlock, other.data());
      append(w, second);
      w.close();
    }
    Bytes there(kBlock);
    m_rw->read(linked, kBlock, there.data());
    EXPECT_EQ(there, other) << "the next writer wrote over the linked place";
    EXPECT_EQ(fileWord(link_word), kFirst + kBlock);
    BlockIOStream r = reader();
    EXPECT_EQ(readAll(r), (std::vector<Chunk>{{kFirst, first}, {kFirst + kBlock, second}}));
  }
}

TEST_P(BlockIOStreamTest, MovingHandsTheStreamOver) {
  BlockIOStream w = writer();
  append(w, pattern(4, 1));
  BlockIOStream moved(std::move(w));
  EXPECT_TRUE(w.isClosed());
  append(moved, pattern(4, 2));
  moved.close();
  BlockIOStream r = reader();
  EXPECT_EQ(readAll(r).size(), 2u);
}

TEST_P(BlockIOStreamTest, Refusals) {
  {
    BlockIOStream w = writer();
    append(w, pattern(70, 1));
    w.close();
  }
  const Bytes data(kBlock, 0);
  struct Case {
    std::string message;
    std::function<void()> act;
  } cases[] = {
      {"BlockIOStream unable to append to read-only stream", [&] { reader().addChunk(1); }},
      {"BlockIOStream unable to append to stream", [&] { writer().addChunk(1); }},  // not read to its end
      {"BlockIOStream::addChunk: chunk is not finished",
       [&] {
         BlockIOStream w = writer();
         readAll(w);
         w.addChunk(5);
         w.appendToChunk("ab", 2);
         w.addChunk(1);
       }},
      {"BlockIOStream::appendToChunk: chunk size is too large",
       [&] {
         BlockIOStream w = writer();
         readAll(w);
         w.addChunk(2);
         w.appendToChunk("abc", 3);
       }},
      {"BlockIOStream::tail: Failed (must be EOS)", [&] { writer().tail(); }},
      {"BlockIOStream::readChunk() operation not supported", [&] { reader().readChunk(); }},
      {"BlockIOStream::saveState: stream is modified, must be flushed first",
       [&] {
         BlockIOStream w = writer();
         readAll(w);
         w.addChunk(5);
         w.saveState();
       }},
      {"BlockIOStream::saveState: chunk is not finished",
       [&] {
         BlockIOStream w = writer();
         readAll(w);
         w.addChunk(5);
         w.flush(true);
         w.saveState();
       }},
      {"BlockIOStream::saveState: stream is closed",
       [&] {
         BlockIOStream r = reader();
         r.close();
         r.saveState();
       }},
      {"BlockIOStream unable to set position in stream", [&] { reader().setStreamPos(1 << 30, 0); }},
      {"BlockIOStream unable to set position in stream", [&] { reader().setStreamPos(kFirst, kBlock - 4); }},
      {"BlockIOStream unable to restore state",
       [&] { reader().restoreState(BlockIOStream::State{1 << 30, 0, 0, false}); }},
      {"BlockIOStream::refresh only allowed for read-only streams", [&] { writer().refresh(); }},
      {"BlockIOStream::readChunk: invalid chunk size",
       [&] { Bytes b(kBlock); reader().readFromChunk(kFirst, b.data(), kBlock - 7); }},
      {"BlockIOStream::writeChunk: invalid chunk size", [&] { writer().writeToChunk(kFirst, data.data(), kBlock - 7); }},
      {"BlockIOStream block size must be 64-bit padded",
       [&] { BlockIOStream(*m_ro, kFirst, 60, {}, AccessType::READ_ONLY, false); }},
      {"BlockIOStream unable to write to read-only file",
       [&] { BlockIOStream(*m_ro, kFirst, kBlock, {}, AccessType::READ_WRITE, false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(messageOf<InternalException>(c.act), c.message + "\n");
  }
  if (checksums()) {
    EXPECT_EQ(messageOf<InternalException>([&] { writer().writeToChunk(kFirst, data.data(), 4); }),
              "BlockIOStream::writeToChunk not allowed with checksums enabled\n");
  }
}

}  // namespace
}  // namespace kvl
