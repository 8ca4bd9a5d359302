// Change-log streams and the meta stream on a file: records per state,
// readers, checkpoints, skipping to the end and finding old checkpoints.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/storage/CFile.hpp"
#include "core/storage/ChangeLogIOStream.hpp"
#include "core/storage/MetaIOStream.hpp"
#include "core/utils/Exception.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using test::messageOf;
using Bytes = std::vector<std::uint8_t>;
using DP = o_change_log<o_dp_changelog_header>;
using DRAM = o_change_log<o_dram_changelog_header>;

// Blocks are kept this small so that a handful of records already spills into further blocks.
constexpr std::uint32_t kBlock = 128;
constexpr std::uint64_t kLogAt = 4096;
constexpr std::uint64_t kMetaAt = 4096 + kBlock;
// The first 4096 bytes are left to the file's header area. The log's first block starts at 4096,
// the meta stream's at 4224, and further blocks can start at 4352.
constexpr std::uint64_t kTailStart = 4096 + 2 * kBlock;

// The end page is derived from the state, so a reader can tell that a header belongs to its
// record: state 7 gives 107.
o_dp_changelog_header dpHeader(std::uint32_t state) {
  o_dp_changelog_header header;
  header.m_state_num = state;
  header.m_end_page = 100 + state;
  return header;
}

// The pages of state s: a run of s pages from 10 * s, and page 1.
std::vector<std::uint64_t> pagesOf(std::uint32_t s) {
  // State 3 gives 1, 30, 31, 32. The list is ascending and free of duplicates, so a record built
  // from it reads back as the same list.
  std::vector<std::uint64_t> pages{1};
  for (std::uint32_t i = 0; i < s; ++i) pages.push_back(10 * s + i);
  return pages;
}

std::vector<std::uint64_t> valuesOf(const DP& record) { return {record.begin(), record.end()}; }

// Shares one file and one read/write CFile among the streams of a test. m_writers holds plain
// pointers that tail() follows, so a test that ends its writers in an inner scope must call
// closeWriters before leaving it.
class ChangeLogStreamTest : public ::testing::Test {
protected:
  ChangeLogStreamTest() : m_path(m_dir.file("p.kvl")) {
    CFile::create(m_path, Bytes(4096, 0), false);
    m_rw = std::make_unique<CFile>(m_path, AccessType::READ_WRITE);
  }

  // All streams of the file end at one tail, as the storage arranges.
  BlockIOStream::TailFunction tail() {
    // The list is walked when the function is called, not when it is made, so streams opened later
    // count too. The result never falls below kTailStart, which keeps new blocks off the two first
    // ones.
    return [this] {
      std::uint64_t end = kTailStart;
      for (BlockIOStream* s : m_writers) end = std::max(end, s->tail());
      return end;
    };
  }

  std::unique_ptr<DP_ChangeLogStream> openLog(CFile& file, AccessType access) {
    auto log = std::make_unique<DP_ChangeLogStream>(file, kLogAt, kBlock, tail(), access);
    // Only writers are registered, since the common tail is worked out from the streams that can
    // grow.
    if (access == AccessType::READ_WRITE) m_writers.push_back(log.get());
    return log;
  }
  std::unique_ptr<MetaIOStream> openMeta(CFile& file, BlockIOStream& managed, AccessType access,
                                         std::uint64_t step) {
    // The managed stream is the one whose position the checkpoints record. The step is the growth
    // that stream must exceed before the next checkpoint is written.
    auto meta = std::make_unique<MetaIOStream>(file, std::vector<BlockIOStream*>{&managed}, kMetaAt, kBlock, tail(),
                                               access, false, step);
    if (access == AccessType::READ_WRITE) m_writers.push_back(meta.get());
    return meta;
  }

  // A writer's commit of state s: checkpoint when due, then the state's record.
  void commit(DP_ChangeLogStream& log, MetaIOStream& meta, std::uint32_t s) {
    // The checkpoint comes before the record, so it names the log position at which the record of
    // s begins. An opener that jumps there still reads that record; in the other order it would
    // miss it.
    meta.checkAndAppend(s);
    meta.flush(true);
    log.appendChangeLog(dpHeader(s), DP::Builder(pagesOf(s), true));
    log.flush(true);
  }

  void closeWriters() {
    for (BlockIOStream* s : m_writers) s->close();
    // After this tail() no longer asks the closed streams, so they may be destroyed.
    m_writers.clear();
  }

  // Members are built in this order: m_path is made from m_dir, and the constructor opens m_rw
  // from m_path. They are destroyed in reverse, so the file object goes before the directory.
  test::TempDir m_dir;
  std::string m_path;
  std::unique_ptr<CFile> m_rw;
  std::vector<BlockIOStream*> m_writers;
};

TEST_F(ChangeLogStreamTest, RecordsReadBackInStateOrder) {
  auto log = openLog(*m_rw, AccessType::READ_WRITE);
  // Each record has two runs and takes 55 bytes, so twenty of them cannot fit one 128-byte block
  // and the reader has to follow the stream from block to block.
  for (std::uint32_t s = 1; s <= 20; ++s) {
    log->appendChangeLog(dpHeader(s), DP::Builder(pagesOf(s), true));
    // An appended record is the last item at once, before any flush.
    ASSERT_EQ(log->getLastItem()->getStateNum(), s);
  }
  log->flush(true);

  CFile ro(m_path, AccessType::READ_ONLY);
  DP_ChangeLogStream reader(ro, kLogAt, kBlock, {}, AccessType::READ_ONLY);
  // Opening reads no record; the last item stays null until the first successful readNext.
  EXPECT_EQ(reader.getLastItem(), nullptr);
  for (std::uint32_t s = 1; s <= 20; ++s) {
    const DP* record = reader.readNext();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->getStateNum(), s);
    EXPECT_EQ(std::uint64_t{record->header().m_end_page}, 100u + s);
    EXPECT_EQ(valuesOf(*record), pagesOf(s));  // already in order
  }
  EXPECT_EQ(reader.readNext(), nullptr);
  EXPECT_EQ(reader.getLastItem()->getStateNum(), 20u);  // the end keeps the last record
}

TEST_F(ChangeLogStreamTest, ReaderKeepsItsRecordsAcrossRewindAndRefresh) {
  auto log = openLog(*m_rw, AccessType::READ_WRITE);
  for (std::uint32_t s = 1; s <= 3; ++s) log->appendChangeLog(dpHeader(s), DP::Builder(pagesOf(s), true));
  log->flush(true);

  CFile ro(m_path, AccessType::READ_ONLY);
  DP_ChangeLogStream stream(ro, kLogAt, kBlock, {}, AccessType::READ_ONLY);
  // Reads through the stream and keeps each record it has returned, so the pointers collected
  // below stay usable while it reads on.
  DP_ChangeLogStream::Reader reader(stream);
  std::vector<const DP*> seen;
  while (const DP* r = reader.next()) seen.push_back(r);
  ASSERT_EQ(seen.size(), 3u);

  log->appendChangeLog(dpHeader(4), DP::Builder(pagesOf(4), true));
  log->flush(true);
  // The reading stream learns of the fourth record only by refreshing. Without this the second
  // pass would end after three.
  EXPECT_TRUE(stream.refresh());
  reader.rewind();
  for (std::uint32_t s = 1; s <= 4; ++s) {
    const DP* r = reader.next();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->getStateNum(), s);
    if (s <= 3) {
      // Equal addresses show that the second pass hands out the kept objects and does not decode
      // them again.
      EXPECT_EQ(r, seen[s - 1]);  // the same kept record
    }
  }
  EXPECT_EQ(reader.next(), nullptr);
  EXPECT_EQ(seen[0]->getStateNum(), 1u);  // still intact
}

TEST_F(ChangeLogStreamTest, WriterAppendsCopiesInOrder) {
  DRAM_ChangeLogStream source(*m_rw, kLogAt, kBlock, tail(), AccessType::READ_WRITE);
  m_writers.push_back(&source);
  // The meta stream's place in the file is used for a second log, so source and target can grow
  // side by side.
  DRAM_ChangeLogStream target(*m_rw, kMetaAt, kBlock, tail(), AccessType::READ_WRITE);
  m_writers.push_back(&target);
  DRAM_ChangeLogStream::Writer writer(target);
  for (std::uint32_t s = 1; s <= 3; ++s) {
    o_dram_changelog_header header;
    header.m_state_num = s;
    source.appendChangeLog(header, DRAM::Builder({s * 1000u, 7}, false));
    // The source's last item changes with every append, so the writer has to take a copy now. A
    // kept pointer would no longer give records 1 and 2 when flush runs.
    writer.append(*source.getLastItem());
  }
  EXPECT_EQ(target.getAbsolutePos(), 0u);  // nothing appended before the flush
  // The flush must come before the streams are closed, because only here are the collected records
  // appended to the target.
  writer.flush();
  closeWriters();

  CFile ro(m_path, AccessType::READ_ONLY);
  DRAM_ChangeLogStream copy(ro, kMetaAt, kBlock, {}, AccessType::READ_ONLY);
  for (std::uint32_t s = 1; s <= 3; ++s) {
    const DRAM* r = copy.readNext();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->getStateNum(), s);
    // 1000 before 7 is not ascending, so this also shows that the copy keeps the values in their
    // written order.
    EXPECT_EQ(std::vector<std::uint64_t>(r->begin(), r->end()), (std::vector<std::uint64_t>{s * 1000u, 7}));
  }
  EXPECT_EQ(copy.readNext(), nullptr);
}

TEST_F(ChangeLogStreamTest, ACorruptRecordIsADecodingError) {
  auto log = openLog(*m_rw, AccessType::READ_WRITE);
  log->appendChangeLog(dpHeader(1), DP::Builder(pagesOf(1), true));
  // A chunk whose list size points past its end, with a valid checksum.
  Bytes bad(DP::kListAt + 9, 0);
  // Flag 1 says that the list holds runs. Its size field then claims 40 bytes, while the chunk
  // ends 9 bytes after kListAt.
  bad[DP::kFlagAt] = 1;
  bad[DP::kListSizeAt] = 40;
  // The raw bytes go in through the stream's own chunk calls, so the chunk itself is well formed
  // and only the record check can reject it.
  log->addChunk(static_cast<std::uint32_t>(bad.size()));
  log->appendToChunk(bad.data(), bad.size());
  log->appendChangeLog(dpHeader(3), DP::Builder(pagesOf(3), true));
  log->flush(true);

  CFile ro(m_path, AccessType::READ_ONLY);
  DP_ChangeLogStream reader(ro, kLogAt, kBlock, {}, AccessType::READ_ONLY);
  ASSERT_NE(reader.readNext(), nullptr);
  // Taken before the failing read, so that the test can return to the start of the bad chunk.
  const BlockIOStream::State before = reader.saveState();
  EXPECT_EQ(messageOf<IOException>([&] { reader.readNext(); }), "Data decoding error: corrupt data detected\n");
  EXPECT_EQ(reader.getLastItem()->getStateNum(), 1u);  // the last good record stays
  EXPECT_EQ(valuesOf(*reader.getLastItem()), (std::vector<std::uint64_t>{1, 10}));
  reader.restoreState(before);  // the caller's undo
  // The restored position leads to the same chunk and the same error. This time the state is not
  // restored, and the next read finds the record of state 3 behind it.
  EXPECT_THROW(reader.readNext(), IOException);
  EXPECT_EQ(reader.readNext()->getStateNum(), 3u);  // past the bad chunk
}

TEST_F(ChangeLogStreamTest, CheckpointsOnlyAfterGrowingMoreThanTheStep) {
  // A plain stream stands for the change log, so that growth is exact.
  BlockIOStream managed(*m_rw, kLogAt, kBlock, tail(), AccessType::READ_WRITE, false);
  m_writers.push_back(&managed);
  // Growth is 40 bytes, 36 of data and 4 for the chunk's size word. A step of 40 is reached but
  // not exceeded, so no checkpoint is due; a step of 39 is exceeded.
  struct Case {
    std::uint64_t step;
    bool checkpoint;
  } cases[] = {{40, false}, {39, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    MetaIOStream meta(*m_rw, {&managed}, kMetaAt, kBlock, {}, AccessType::READ_WRITE, false, c.step);
    // The chunk is added in the first round only. The second meta stream is opened with the log
    // already at 40 and still counts all 40 as growth, since no checkpoint exists yet.
    if (managed.getAbsolutePos() == 0) {
      managed.addChunk(36);
      managed.appendToChunk(Bytes(36, 1).data(), 36);  // grows by 40
    }
    EXPECT_EQ(meta.checkAndAppend(7), c.checkpoint);
    // The meta stream moves only when a checkpoint was really appended.
    EXPECT_EQ(meta.getAbsolutePos() != 0, c.checkpoint);
    if (!c.checkpoint) continue;
    // Growth now counts from the checkpoint.
    EXPECT_FALSE(meta.checkAndAppend(8));
    meta.flush(true);
    Bytes record(o_meta_record::sizeOf(1));
    m_rw->read(kMetaAt + 4, record.size(), record.data());  // after the chunk's size word
    const o_meta_record* r = o_meta_record::check(record.data(), record.size());
    EXPECT_EQ(r->getStateNum(), 7u);
    EXPECT_EQ(r->getCount(), 1u);
    // The entry pairs the managed stream's block with its position: the block at kLogAt, 40 bytes
    // in.
    EXPECT_EQ(r->getEntry(0), std::make_pair(kLogAt, std::uint64_t{40}));
    // Fixes the layout on disk: the state 7 is stored at byte 2 and the entry count 1 at byte 10,
    // both with the low byte first.
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 14), (Bytes{0, 0, 7, 0, 0, 0, 24, 0, 0, 0, 1, 0, 0, 0}));
  }
}

TEST_F(ChangeLogStreamTest, SetTailAllSkipsToTheLastCheckpoint) {
  {
    auto log = openLog(*m_rw, AccessType::READ_WRITE);
    // A record takes 55 bytes, so a step of 200 lets several commits pass between checkpoints, and
    // thirty commits still give the three that the test needs.
    auto meta = openMeta(*m_rw, *log, AccessType::READ_WRITE, 200);
    for (std::uint32_t s = 1; s <= 30; ++s) commit(*log, *meta, s);
    closeWriters();
  }
  CFile ro(m_path, AccessType::READ_ONLY);
  std::vector<std::uint32_t> checkpoints;
  {
    DP_ChangeLogStream log(ro, kLogAt, kBlock, {}, AccessType::READ_ONLY);
    MetaIOStream meta(ro, {&log}, kMetaAt, kBlock, {}, AccessType::READ_ONLY);
    while (meta.readChunk() != 0) checkpoints.push_back(meta.getLastItem()->getStateNum());
  }
  ASSERT_GE(checkpoints.size(), 3u);

  // Every record before the last checkpoint is made unreadable: an opener
  // that skips to the checkpoint never meets them.
  std::pair<std::uint64_t, std::uint64_t> skipped_to;
  {
    DP_ChangeLogStream log(ro, kLogAt, kBlock, {}, AccessType::READ_ONLY);
    MetaIOStream meta(ro, {&log}, kMetaAt, kBlock, {}, AccessType::READ_ONLY);
    Bytes out;
    // The position is copied out of the record here, because the buffer holding its bytes ends
    // with this scope.
    skipped_to = meta.findRecord(checkpoints.back(), out)->getEntry(0);
  }
  // The last checkpoint must point beyond the first log block. Otherwise the junk written next
  // would destroy the very place the opener starts from.
  ASSERT_NE(skipped_to.first, kLogAt);
  const Bytes junk(kBlock, 0x5a);
  // Only the first block is overwritten, which is enough: any read from the start of the log has
  // to pass through it.
  m_rw->write(kLogAt, kBlock, junk.data());

  auto log = openLog(*m_rw, AccessType::READ_WRITE);
  auto meta = openMeta(*m_rw, *log, AccessType::READ_WRITE, 200);
  meta->setTailAll();
  ASSERT_NE(log->getLastItem(), nullptr);
  // Setting the tail goes to the checkpoint and reads on from there, so the last item is the
  // newest record and not the one at the checkpoint.
  EXPECT_EQ(log->getLastItem()->getStateNum(), 30u);
  EXPECT_TRUE(log->isEndOfStream());
  // The writer goes on where the log ended.
  commit(*log, *meta, 31);
  closeWriters();
  ro.refresh();
  DP_ChangeLogStream check(ro, kLogAt, kBlock, {}, AccessType::READ_ONLY);
  // A read from the beginning would meet the junk, so the check starts at the checkpoint's
  // position as well.
  check.setStreamPos(skipped_to.first, skipped_to.second);
  std::uint32_t last = 0;
  while (const DP* r = check.readNext()) last = r->getStateNum();
  EXPECT_EQ(last, 31u);
}

TEST_F(ChangeLogStreamTest, SetTailAllWithoutCheckpointReadsFromTheStart) {
  {
    auto log = openLog(*m_rw, AccessType::READ_WRITE);
    // The default step is too large for five small commits to reach, so the file gets no
    // checkpoint.
    auto meta = openMeta(*m_rw, *log, AccessType::READ_WRITE, MetaIOStream::kDefaultStep);
    for (std::uint32_t s = 1; s <= 5; ++s) commit(*log, *meta, s);
    closeWriters();
  }
  auto log = openLog(*m_rw, AccessType::READ_WRITE);
  // A smaller step than the one used for writing, so that the growth of five records is certain to
  // exceed it below.
  auto meta = openMeta(*m_rw, *log, AccessType::READ_WRITE, 40);
  meta->setTailAll();
  EXPECT_EQ(log->getLastItem()->getStateNum(), 5u);
  // Without a checkpoint the whole log counts as growth.
  EXPECT_TRUE(meta->checkAndAppend(6));
}

TEST_F(ChangeLogStreamTest, NoRecordAfterTheLastCheckpoint) {
  {
    auto log = openLog(*m_rw, AccessType::READ_WRITE);
    // With a step of 0, any growth at all makes a checkpoint due. State 1 gets none, because the
    // log is still empty when it is checked.
    auto meta = openMeta(*m_rw, *log, AccessType::READ_WRITE, 0);
    for (std::uint32_t s = 1; s <= 3; ++s) commit(*log, *meta, s);
    // The record of state 3 is the growth that makes this checkpoint due. No record of state 4
    // follows it, so the log ends exactly where the checkpoint points.
    ASSERT_TRUE(meta->checkAndAppend(4));  // a commit that ended after its checkpoint
    closeWriters();
  }
  auto log = openLog(*m_rw, AccessType::READ_WRITE);
  auto meta = openMeta(*m_rw, *log, AccessType::READ_WRITE, 0);
  meta->setTailAll();
  // The opener jumps to the checkpoint and finds nothing to read after it. The record of state 3
  // lies before that point and is not looked up.
  EXPECT_EQ(log->getLastItem(), nullptr);
  EXPECT_TRUE(log->isEndOfStream());
  // Growth counts from the checkpoint found.
  EXPECT_FALSE(meta->checkAndAppend(4));
  commit(*log, *meta, 4);
  EXPECT_EQ(log->getLastItem()->getStateNum(), 4u);
}

TEST_F(ChangeLogStreamTest, ACheckpointWithoutEntriesIsRefused) {
  {
    // What a meta stream that manages no stream records.
    MetaIOStream none(*m_rw, {}, kMetaAt, kBlock, {}, AccessType::READ_WRITE, false, 0);
    // A record with a count of zero, written as a raw chunk and closed so that the next opener
    // finds it in the file.
    Bytes record(o_meta_record::sizeOf(0));
    o_meta_record::write(record.data(), 1, {});
    none.addChunk(static_cast<std::uint32_t>(record.size()));
    none.appendToChunk(record.data(), record.size());
    none.close();
  }
  auto log = openLog(*m_rw, AccessType::READ_WRITE);
  auto meta = openMeta(*m_rw, *log, AccessType::READ_WRITE, 0);
  // The opener manages one stream, but the checkpoint has no entry for it, so there is no position
  // to set and the call fails.
  EXPECT_EQ(messageOf<IOException>([&] { meta->setTailAll(); }),
            "MetaIOStream::setTailAll error: not enough meta items\n");
}

TEST_F(ChangeLogStreamTest, FindRecordGivesTheLastCheckpointAtOrBelowAState) {
  CFile ro(m_path, AccessType::READ_ONLY);
  {
    // No meta block in the file yet.
    DP_ChangeLogStream log(ro, kLogAt, kBlock, {}, AccessType::READ_ONLY);
    MetaIOStream meta(ro, {&log}, kMetaAt, kBlock, {}, AccessType::READ_ONLY);
    Bytes out;
    // The file is still 4096 bytes long and the meta block would begin at 4224. That counts as no
    // checkpoint, not as an error.
    EXPECT_EQ(meta.findRecord(5, out), nullptr);
  }
  std::vector<std::uint32_t> checkpoints;
  {
    auto log = openLog(*m_rw, AccessType::READ_WRITE);
    auto meta = openMeta(*m_rw, *log, AccessType::READ_WRITE, 150);
    // The steps of commit are written out here because the test needs the result of checkAndAppend
    // to know which states got a checkpoint.
    for (std::uint32_t s = 1; s <= 40; ++s) {
      if (meta->checkAndAppend(s)) checkpoints.push_back(s);
      meta->flush(true);
      log->appendChangeLog(dpHeader(s), DP::Builder(pagesOf(s), true));
      log->flush(true);
    }
    closeWriters();
  }
  ASSERT_GE(checkpoints.size(), 3u);
  ro.refresh();
  DP_ChangeLogStream log(ro, kLogAt, kBlock, {}, AccessType::READ_ONLY);
  MetaIOStream meta(ro, {&log}, kMetaAt, kBlock, {}, AccessType::READ_ONLY);
  // A position other than the start is needed, or a search that rewinds the stream without putting
  // it back would go unnoticed.
  ASSERT_NE(meta.readChunk(), 0u);  // somewhere in the middle of the stream
  const auto position = meta.getStreamPos();

  const std::uint32_t first = checkpoints[0];
  const std::uint32_t second = checkpoints[1];
  // The states sit on both sides of each boundary. With checkpoints at 5 and 9, for example, 4
  // finds none, 5 and 8 find 5, and 9 finds 9; 1000 is past them all and finds the last.
  struct Case {
    std::uint32_t state;
    std::uint32_t found;  // 0: none
  } cases[] = {{first - 1, 0}, {first, first}, {second - 1, first}, {second, second}, {1000, checkpoints.back()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    Bytes out;
    const o_meta_record* r = meta.findRecord(c.state, out);
    if (c.found == 0) {
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->getStateNum(), c.found);
      // The checkpoint names where the log stood before that state's record.
      log.setStreamPos(r->getEntry(0).first, r->getEntry(0).second);
      // The next record has the checkpoint's own state, because the loop above wrote each
      // checkpoint before the record of that state.
      EXPECT_EQ(log.readNext()->getStateNum(), c.found);
    }
    // The search must leave the stream where the caller had it, whether or not it found a
    // checkpoint.
    EXPECT_EQ(meta.getStreamPos(), position);
  }
}

}  // namespace
}  // namespace kvl
