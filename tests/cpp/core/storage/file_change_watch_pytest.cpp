// When a reader reads again: only while the file changes, or while a writer
// holds its lock (for a quiet second at most); a file that nothing writes
// never, so damage in it is reported on the first try.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/storage/CFile.hpp"
#include "core/storage/FileChangeWatch.hpp"
#include "core/utils/InterProcessLock.hpp"
#include "support/PyChildProcess.hpp"
#include "support/TempDir.hpp"

namespace kvl {
namespace {

class FileChangeWatchTest : public ::testing::Test {
protected:
  FileChangeWatchTest() {
    CFile::create(m_path, std::vector<std::uint8_t>(4096, 0), false);
    m_reader = std::make_unique<CFile>(m_path, AccessType::READ_ONLY);
  }

  void writeAt(std::uint64_t offset, std::uint8_t byte) {
    CFile writer(m_path, AccessType::READ_WRITE);
    writer.write(offset, 1, &byte);
  }

  test::TempDir m_dir;
  std::string m_path = m_dir.file("p.kvl");
  std::unique_ptr<CFile> m_reader;
};

TEST_F(FileChangeWatchTest, AgainOnlyWhileTheFileChanges) {
  const std::uint64_t total = FileChangeWatch::totalRetries();
  FileChangeWatch watch(*m_reader);
  EXPECT_FALSE(watch.again());  // nothing wrote: at once
  EXPECT_EQ(0u, watch.retries());
  EXPECT_EQ(total, FileChangeWatch::totalRetries());

  FileChangeWatch growing(*m_reader);
  // The file grows (a write in place moves its last-write time, in steps
  // the system sets: not asserted here).
  writeAt(8192, 1);
  EXPECT_TRUE(growing.again());
  writeAt(16384, 2);
  EXPECT_TRUE(growing.again());
  EXPECT_FALSE(growing.again());  // quiet since the last try
  EXPECT_EQ(2u, growing.retries());

  // Its time used up, a watch reads no more however the file changes.
  FileChangeWatch impatient(*m_reader, std::chrono::milliseconds(0));
  writeAt(32768, 3);
  EXPECT_FALSE(impatient.again());
}

// A writer whose first write of a block rewrite predates the watch, held up
// before its second: the file looks quiet, its lock is held.
TEST_F(FileChangeWatchTest, AgainWhileAWriterHoldsTheLock) {
  {
    InterProcessLock lock(m_path + ".lock", LockFlags());
    FileChangeWatch watch(*m_reader);
    EXPECT_TRUE(watch.again());
  }
  test::PyChildProcess writer([&](const test::PyChildProcess::Channel& channel) {
    InterProcessLock lock(m_path + ".lock", LockFlags());
    channel.send("locked");
    channel.receive();
    return 0;
  });
  ASSERT_EQ("locked", writer.receive());
  FileChangeWatch watch(*m_reader);
  EXPECT_TRUE(watch.again());
  writer.send("done");
  EXPECT_EQ(0, writer.wait());
  // Released: the file is quiet and nothing holds it.
  EXPECT_FALSE(watch.again());
  FileChangeWatch after(*m_reader);
  EXPECT_FALSE(after.again());
}

}  // namespace
}  // namespace kvl
