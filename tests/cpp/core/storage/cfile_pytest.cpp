// The prefix file object: creation, positional I/O and its counters, sizes
// beyond 2 GiB, and the lock file of a read/write open.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/storage/CFile.hpp"
#include "core/storage/PrefixConfig.hpp"
#include "core/utils/Exception.hpp"
#include "support/PyChildProcess.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

namespace fs = std::filesystem;
using test::messageOf;
using test::PyChildProcess;

// Reads the whole file as raw bytes; the stream-buffer iterators skip no whitespace. A file that
// cannot be opened gives an empty vector, so an empty result alone does not show that the file
// exists.
std::vector<std::uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The temporary stream is destroyed at the end of the statement,
// so the bytes are in the file before the test goes on.
void writeFileBytes(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Takes ints so that a test can mix character literals and numbers without narrowing errors; each
// value is cut to its low 8 bits.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// GoogleTest builds a new fixture object for each test, so each one gets its own m_dir and may
// reuse a name such as p.kvl.
class CFileTest : public ::testing::Test {
protected:
  test::TempDir m_dir;
};

TEST_F(CFileTest, CreateWritesTheHeaderIntoNewDirectories) {
  const std::string path = m_dir.file("a/b/p.kvl");
  const auto header = PrefixConfig::makeHeader(std::nullopt, 16128, std::nullopt);
  CFile::create(path, header, true);
  // Comparing the whole file shows that creation writes the header and nothing after it.
  EXPECT_EQ(fileBytes(path), std::vector<std::uint8_t>(header.begin(), header.end()));

  // Without directory creation a missing directory is an open failure.
  const std::string orphan = m_dir.file("c/p.kvl");
  EXPECT_EQ(messageOf<IOException>([&] { CFile::create(orphan, header, false); }),
            "Unable to open file: " + orphan + ": No such file or directory\n");
  // The failed call must not have made the directory on its way to the error.
  EXPECT_FALSE(fs::exists(m_dir.path() / "c"));
  // A directory is no file.
  EXPECT_EQ(messageOf<IOException>([&] { CFile::create(m_dir.path().string(), header, false); }),
            "Unable to open file: " + m_dir.path().string() + ": File exists\n");
}

TEST_F(CFileTest, CreateLeavesAnExistingFileUntouched) {
  const std::string path = m_dir.file("p.kvl");
  writeFileBytes(path, "keep me");
  const auto header = PrefixConfig::makeHeader(std::nullopt, 16128, std::nullopt);
  // Directory creation is switched on here, and the existing file is still refused. The content
  // check below shows that it was not truncated before the refusal.
  EXPECT_EQ(messageOf<IOException>([&] { CFile::create(path, header, true); }),
            "File already exists: " + path + "\n");
  EXPECT_EQ(fileBytes(path), bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));

  // An empty file is another creator's: it is left alone as well.
  const std::string empty = m_dir.file("empty.kvl");
  writeFileBytes(empty, "");
  EXPECT_EQ(messageOf<IOException>([&] { CFile::create(empty, bytes({1, 2, 3}), false); }),
            "File already exists: " + empty + "\n");
  EXPECT_EQ(fileBytes(empty), bytes({}));
}

TEST_F(CFileTest, OpenFailuresNameThePath) {
  const std::string missing = m_dir.file("missing.kvl");
  // A missing path fails alike in both modes, but a directory does not. The system lets a
  // directory be opened for reading, so that case needs the file-type message; opening it for
  // writing fails in the system call itself.
  for (AccessType access : {AccessType::READ_ONLY, AccessType::READ_WRITE}) {
    EXPECT_EQ(messageOf<IOException>([&] { CFile file(missing, access); }),
              "Unable to open file: " + missing + ": No such file or directory\n");
    EXPECT_EQ(messageOf<IOException>([&] { CFile file(m_dir.path().string(), access); }),
              "Unable to open file: " + m_dir.path().string() + (access == AccessType::READ_ONLY ? ": not a regular file\n" : ": Is a directory\n"));
  }
  EXPECT_FALSE(fs::exists(missing + ".lock"));
}

TEST_F(CFileTest, CountsReadsAndWritesThatAreNotSequential) {
  const std::string path = m_dir.file("p.kvl");
  CFile::create(path, std::vector<std::uint8_t>(100, 7), false);
  CFile file(path, AccessType::READ_WRITE);
  std::uint8_t buf[10];
  // One operation with the counters expected after it. The counts are running totals, not the
  // change made by the step. An operation is sequential when its offset equals the end of the one
  // before, whether that was a read or a write: the read at 50 ends at 60, so the write at 60 adds
  // nothing, while the write at 0 then counts as one random write.
  struct Step {
    char op;
    std::uint64_t offset;
    std::uint64_t length;
    std::uint64_t rand_reads;
    std::uint64_t rand_writes;
  } steps[] = {
      {'r', 0, 10, 0, 0},   // at the position
      {'r', 10, 10, 0, 0},  // sequential
      {'r', 50, 10, 1, 0},  // elsewhere
      {'w', 60, 10, 1, 0},  // continues where the read ended
      {'w', 0, 10, 1, 1},
      {'r', 10, 5, 1, 1},
      {'w', 200, 10, 1, 2},  // grows the file
  };
  std::uint64_t read = 0;
  std::uint64_t written = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << s.op << s.offset);
    if (s.op == 'r') {
      file.read(s.offset, s.length, buf);
      read += s.length;
    } else {
      // The buffer is filled with the letter 'w', which the read at 200 looks for after the loop.
      std::memset(buf, s.op, sizeof buf);
      file.write(s.offset, s.length, buf);
      written += s.length;
    }
    // Both pairs are checked after every step, so a read counted as a write, or the reverse, shows
    // up at once.
    EXPECT_EQ(file.getRandOps(), std::make_pair(s.rand_reads, s.rand_writes));
    EXPECT_EQ(file.getIOBytes(), std::make_pair(read, written));
  }
  // The last write covers 200 to 209, so the file ends at 210.
  EXPECT_EQ(file.getSize(), 210u);
  file.read(200, 10, buf);
  EXPECT_EQ(buf[9], 'w');
  // Byte 110 lies between the old end at 100 and the write at 200, so nothing was ever written
  // there.
  file.read(110, 1, buf);  // the hole reads as zero
  EXPECT_EQ(buf[0], 0);
}

TEST_F(CFileTest, AFailedReadForgetsThePositionAndCountsNothing) {
  const std::string path = m_dir.file("p.kvl");
  CFile::create(path, std::vector<std::uint8_t>(100, 7), false);
  CFile file(path, AccessType::READ_ONLY);
  std::uint8_t buf[20];
  // The temporary vector lives until the call returns. The read leaves the position at 90, where
  // the next one starts.
  file.read(0, 90, std::vector<std::uint8_t>(90).data());
  // A read past the end names the file as cut short.
  EXPECT_EQ(messageOf<IOException>([&] { file.read(90, 20, buf); }),
            "Damaged prefix file: " + path + ": truncated (20 bytes at 90 lie past its end)\n");
  EXPECT_EQ(file.getIOBytes(), std::make_pair(std::uint64_t{90}, std::uint64_t{0}));
  EXPECT_EQ(file.getRandOps(), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  // The read that failed left no position behind: a retry is a fresh seek.
  file.read(90, 10, buf);
  // An offset of 90 would be sequential had the position of the first read survived. The count of
  // 1 shows that the failure dropped it.
  EXPECT_EQ(file.getRandOps().first, 1u);
  EXPECT_EQ(buf[9], 7);

  // The file is open for reading only, so the write must fail and its byte must not be counted.
  EXPECT_EQ(messageOf<IOException>([&] { file.write(0, 1, buf); }), "CFile::write: fwrite failed\n");
  EXPECT_EQ(file.getIOBytes().second, 0u);
  EXPECT_EQ(messageOf<IOException>([&] { file.fsync(); }),
            "Commit failed! errno=" + std::to_string(EBADF) + " (" + std::strerror(EBADF) + ")\n\n");
}

TEST_F(CFileTest, SizesBeyondTwoGiB) {
  const std::string path = m_dir.file("big.kvl");
  CFile::create(path, bytes({1}), false);
  // The offset is beyond 4 GiB as well, so cutting it to 32 bits would land near 1 GiB and the
  // sizes below would not match.
  const std::uint64_t far = (std::uint64_t{5} << 30) + 3;  // 5 GiB + 3, sparse
  // Opened while the file holds one byte, so that it has an outdated size to refresh later.
  CFile reader(path, AccessType::READ_ONLY);
  {
    // The inner scope destroys the writer before the reader measures the file again.
    CFile writer(path, AccessType::READ_WRITE);
    EXPECT_FALSE(writer.refresh());  // a writer never re-measures
    writer.write(far, 2, "xy");
    EXPECT_EQ(writer.getSize(), far + 2);
  }
  // A reader keeps the size it measured at opening until refresh is called. That call returns true
  // when the size changed, and false the second time, when nothing has.
  EXPECT_EQ(reader.getSize(), 1u);
  EXPECT_TRUE(reader.refresh());
  EXPECT_EQ(reader.getSize(), far + 2);
  EXPECT_FALSE(reader.refresh());
  char buf[2];
  reader.read(far, 2, buf);
  EXPECT_EQ(std::string(buf, 2), "xy");
  CFile reopened(path, AccessType::READ_ONLY);
  EXPECT_EQ(reopened.getSize(), far + 2);
}

TEST_F(CFileTest, LastModifiedExistsAndRemove) {
  const std::string path = m_dir.file("p.kvl");
  CFile::create(path, bytes({1}), false);
  EXPECT_TRUE(CFile::exists(path));
  CFile file(path, AccessType::READ_ONLY);
  // The first entry is the access time and the second the modification time. They differ so that a
  // mix-up would show: 1234567890 seconds and 123456789 nanoseconds make 1234567890123456789
  // nanoseconds.
  const timespec times[2] = {{1000, 5}, {1234567890, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(file.getLastModified(), 1234567890123456789ull);

  CFile::remove(path);
  EXPECT_FALSE(CFile::exists(path));
  // The file object is still open, but its path is gone and the lookup fails. The error is a
  // filesystem_error, so it is caught here by hand.
  try {
    file.getLastModified();
    ADD_FAILURE() << "no exception";
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("last_write_time"), std::string::npos);
  }
  EXPECT_EQ(messageOf<IOException>([&] { CFile::remove(path); }),
            "CFile::remove: unable to remove file " + path + "\n");
}

TEST_F(CFileTest, CloseEndsTheFile) {
  const std::string path = m_dir.file("p.kvl");
  CFile::create(path, bytes({1, 2}), false);
  CFile file(path, AccessType::READ_ONLY);
  file.close();
  EXPECT_FALSE(file.isOpen());
  // On a closed file refresh reports no change instead of throwing, while a read throws.
  EXPECT_FALSE(file.refresh());
  std::uint8_t b;
  EXPECT_THROW(file.read(0, 1, &b), IOException);
  file.close();  // a second close does nothing
}

// The lock file, with the real package and two processes.
TEST_F(CFileTest, AReadWriteOpenHoldsTheLockFile) {
  const std::string path = m_dir.file("p.kvl");
  CFile::create(path, bytes({1}), false);
  {
    // Lock flags alone create no lock file; the access must be read/write too.
    CFile reader(path, AccessType::READ_ONLY, LockFlags());
    EXPECT_FALSE(fs::exists(path + ".lock"));
  }
  // Tries a read/write open with locking in a child process and returns what the child reports:
  // "opened", or the error text without its final newline. The child's file object is gone before
  // the child ends, so a successful try does not keep the lock.
  auto openFromAnotherProcess = [&] {
    PyChildProcess other([&](const PyChildProcess::Channel& channel) {
      try {
        CFile file(path, AccessType::READ_WRITE, LockFlags());
        channel.send("opened");
      } catch (const InternalException& e) {
        channel.send(e.getMessage().substr(0, e.getMessage().size() - 1));
      }
      return 0;
    });
    return other.receive();
  };

  auto writer = std::make_unique<CFile>(path, AccessType::READ_WRITE, LockFlags());
  EXPECT_TRUE(fs::exists(path + ".lock"));
  EXPECT_EQ(openFromAnotherProcess(), "Failed to aquire lock of: " + path + ".lock");
  {
    // Readers are not kept out.
    PyChildProcess other([&](const PyChildProcess::Channel&) {
      CFile file(path, AccessType::READ_ONLY, LockFlags());
      // The child's result carries the check back: 0 when it opened the file and saw its one byte.
      return file.getSize() == 1 ? 0 : 1;
    });
    EXPECT_EQ(other.wait(), 0);
  }
  // Closing is enough to give up the lock; the writer object itself still exists when the next
  // process tries.
  writer->close();
  EXPECT_EQ(openFromAnotherProcess(), "opened");

  // A file opened without a lock leaves the lock to others.
  CFile unlocked(path, AccessType::READ_WRITE);
  EXPECT_EQ(openFromAnotherProcess(), "opened");
}

}  // namespace
}  // namespace kvl
