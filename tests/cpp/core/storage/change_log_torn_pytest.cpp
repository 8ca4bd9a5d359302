// A change-log block rewritten in place by a commit that a crash cut short:
// its checksum fails, but the records it held before are whole. The file's
// writer, opening it again, keeps them (and the new record when it came
// through whole), ends the stream where the torn part begins, and gives the
// block a valid checksum with its next write. A reader never uses such a
// block.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/storage/CFile.hpp"
#include "core/storage/ChangeLogIOStream.hpp"
#include "core/utils/Exception.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kBlock = 16384;  // four pages
constexpr std::uint64_t kLogAt = 4096;

class TornChangeLogTest : public ::testing::Test {
protected:
  TornChangeLogTest() : m_path(m_dir.file("p.kvl")) { CFile::create(m_path, Bytes(4096, 0), false); }

  std::unique_ptr<DRAM_ChangeLogStream> open(CFile& file, AccessType access) {
    return std::make_unique<DRAM_ChangeLogStream>(file, kLogAt, kBlock, [] { return kLogAt + kBlock; }, access);
  }
  // Appends the record of `state` (60 chunk addresses, about 500 bytes);
  // its offsets in the block.
  std::pair<std::uint32_t, std::uint32_t> append(DRAM_ChangeLogStream& log, std::uint32_t state) {
    std::vector<std::uint64_t> chunks;
    for (std::uint64_t i = 0; i < 60; ++i) chunks.push_back(kLogAt + (state * 100 + i) * kBlock);
    o_dram_changelog_header header;
    header.m_state_num = state;
    const auto begin = log.getBlockPosition().second;
    log.appendChangeLog(header, DRAM_ChangeLogStream::Record::Builder(chunks, false));
    const auto end = log.getBlockPosition().second;
    log.flush(true);
    return {begin, end};
  }
  Bytes block() {
    CFile file(m_path, AccessType::READ_ONLY);
    Bytes bytes(kBlock);
    file.read(kLogAt, kBlock, bytes.data());
    return bytes;
  }
  void writeBlock(const Bytes& bytes) {
    CFile file(m_path, AccessType::READ_WRITE);
    file.write(kLogAt, bytes.size(), bytes.data());
  }
  // Records 1 to 7, closed; then record 8 appended by a writer that opened
  // the log again: the first block as it was before record 8, and record
  // 8's offsets in the block.
  struct EighthRecord {
    Bytes before;
    std::pair<std::uint32_t, std::uint32_t> at;
  };
  EighthRecord writeSevenThenEight() {
    EighthRecord result;
    CFile file(m_path, AccessType::READ_WRITE);
    auto log = open(file, AccessType::READ_WRITE);
    for (std::uint32_t state = 1; state <= 7; ++state) append(*log, state);
    log->close();
    result.before = block();
    auto again = open(file, AccessType::READ_WRITE);
    states(*again);
    result.at = append(*again, 8);
    again->close();
    return result;
  }
  std::vector<std::uint32_t> states(DRAM_ChangeLogStream& log) {
    std::vector<std::uint32_t> out;
    while (const auto* record = log.readNext()) out.push_back(record->getStateNum());
    return out;
  }

  test::TempDir m_dir;
  std::string m_path;
};

TEST_F(TornChangeLogTest, WriterKeepsTheWholeRecordsOfATornBlock) {
  const auto [before, last] = writeSevenThenEight();
  const Bytes after = block();
  ASSERT_LT(last.first, 4096u);
  ASSERT_GT(last.second, 4096u) << "the new record should cross the first page end";

  struct Cut {
    std::uint32_t at;  // bytes of the new block image that reached the file
    bool new_record_kept;
  };
  const Cut cuts[] = {
      {0, false},              // nothing of the write
      {512, false},            // a sector
      {4096, false},           // a page, inside the new record
      {last.second, true},     // the new record exactly, not the checksum
      {8192, true},            // two pages
      {kBlock - 512, true},    // all but the sector with the checksum
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.at);
    Bytes torn(after.begin(), after.begin() + cut.at);
    torn.insert(torn.end(), before.begin() + cut.at, before.end());
    writeBlock(torn);
    std::vector<std::uint32_t> expected{1, 2, 3, 4, 5, 6, 7};
    if (cut.new_record_kept) expected.push_back(8);
    {
      // A reader opening the file takes what a writer would recover.
      CFile file(m_path, AccessType::READ_ONLY);
      auto reader = open(file, AccessType::READ_ONLY);
      EXPECT_EQ(expected, states(*reader));
    }
    {
      CFile file(m_path, AccessType::READ_WRITE);
      auto writer = open(file, AccessType::READ_WRITE);
      EXPECT_EQ(expected, states(*writer));
      append(*writer, 9);
      writer->close();
    }
    expected.push_back(9);
    CFile file(m_path, AccessType::READ_ONLY);
    auto reader = open(file, AccessType::READ_ONLY);
    EXPECT_EQ(expected, states(*reader));
  }
}

// A writer that recovered a torn block and wrote it whole again goes on
// past it into new blocks; reading the log again from its start then meets
// records past a block that was torn once. It once took them for records
// written after an unrecovered torn block (damage) and refused the log.
TEST_F(TornChangeLogTest, ATornBlockWrittenWholeAgainIsNoDamage) {
  const Bytes before = writeSevenThenEight().before;
  Bytes torn = block();
  std::copy(before.begin() + 4096, before.end(), torn.begin() + 4096);
  writeBlock(torn);
  CFile file(m_path, AccessType::READ_WRITE);
  auto writer = open(file, AccessType::READ_WRITE);
  std::vector<std::uint32_t> expected{1, 2, 3, 4, 5, 6, 7};
  ASSERT_EQ(states(*writer), expected);
  ASSERT_NE(writer->tornBlock(), 0u);
  // Into a second block and beyond.
  for (std::uint32_t state = 8; state <= 60; ++state) {
    append(*writer, state);
    expected.push_back(state);
  }
  ASSERT_NE(writer->getCurrentBlock(), kLogAt);
  EXPECT_EQ(writer->tornBlock(), 0u);
  writer->rewind();
  EXPECT_EQ(states(*writer), expected);
  writer->close();
  CFile again(m_path, AccessType::READ_ONLY);
  auto reader = open(again, AccessType::READ_ONLY);
  EXPECT_EQ(states(*reader), expected);
}

// A block that fails its checksum with records after it in a later block
// was not torn by the last commit (which wrote only the log's last block):
// it is damage, refused by writers and readers alike.
TEST_F(TornChangeLogTest, ADamagedBlockBeforeTheLastIsRefused) {
  {
    CFile file(m_path, AccessType::READ_WRITE);
    auto log = open(file, AccessType::READ_WRITE);
    for (std::uint32_t state = 1; state <= 40; ++state) append(*log, state);
    ASSERT_NE(log->getCurrentBlock(), kLogAt);
    log->close();
  }
  Bytes damaged = block();
  damaged[700] ^= 0x10;  // a chunk address of the second record
  writeBlock(damaged);
  for (AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
    CFile file(m_path, access);
    auto log = open(file, access);
    EXPECT_EQ(test::messageOf<IOException>([&] { states(*log); }),
              "ChangeLogIOStream: damaged block " + std::to_string(kLogAt) + " (checksum failure)\n");
  }
}

}  // namespace
}  // namespace kvl
