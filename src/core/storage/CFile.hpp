// CFile: the prefix file as the storage, its streams and its page I/O see it.
//
// Reads and writes are positional (pread/pwrite, 64-bit offsets) and go
// straight to the operating system; `flush` has nothing to hand over and
// `fsync` forces the data to the disk. CFile still tracks the position where
// the last operation ended, to count the operations that were not sequential
// ("random" reads and writes, reported in the storage statistics); a failed
// operation forgets the position, so the next one counts as random.
//
// A READ_WRITE file opened with lock flags whose `no_lock` is false holds an
// InterProcessLock on "<path>.lock" from construction until `close` or
// destruction: a second writer of the same file (another process) fails to
// open it. Read-only opens never take the lock (a reader may look whether a
// writer holds it: FileChangeWatch).
//
// Failures throw IOException with the messages of the storage format; an
// operation that fails leaves the counters and the known size as they were.
//
// Thread safety: every operation takes the file's mutex, so the streams and
// the page store may share one CFile from several threads. `close` and the
// destructor run when no other thread uses the file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "core/memory/address/AccessOptions.hpp"
#include "core/utils/InterProcessLock.hpp"

namespace kvl {

class CFile {
public:
  // Opens an existing file ("Unable to open file: <path>: <reason>" when it
  // cannot be opened, the reason the system's, or "not a regular file");
  // READ_WRITE without `no_lock` then takes the lock, whose failure is passed
  // on (the file is closed again).
  CFile(const std::string& path, AccessType access, const LockFlags& lock_flags);
  // The same without a lock.
  CFile(const std::string& path, AccessType access);
  ~CFile();
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  // Creates a new file holding `data` and makes it durable (the file and the
  // directory entries that name it are synced). An existing file, even an
  // empty one, fails "File already exists: <path>" and is left untouched.
  // With `create_directories`, missing parent directories are created first.
  //
  // The path is used as given: callers turn only validated names into paths
  // inside their root (the workspace does so for prefix names), since missing
  // directories are created wherever the path points.
  static void create(const std::string& path, std::span<const std::uint8_t> data,
                     bool create_directories);
  // Gives the synced file `made` the name `path` in the same directory
  // (durably), or fails "File already exists: <path>"; `made` is removed
  // either way. With `replace`, a file the caller holds at `path` (a
  // placeholder it created) is replaced.
  static void publish(const std::string& made, const std::string& path, bool replace = false);
  static bool exists(const std::string& path);
  static void remove(const std::string& path);

  // Reads exactly `length` bytes at `offset`. A file that ends before them
  // was cut short: "Damaged prefix file: <path>: truncated (<length> bytes at
  // <offset> lie past its end)"; a failing read is "CFile::read: fread failed".
  void read(std::uint64_t offset, std::uint64_t length, void* buffer);
  // Writes exactly `length` bytes at `offset`, growing the file as needed.
  void write(std::uint64_t offset, std::uint64_t length, const void* data);
  void flush();
  // Forces the file's data to the disk, with what reading it back needs (its
  // size and blocks; fdatasync: not its times); refused on a READ_ONLY file.
  void fsync();
  // Closes the file and releases the lock; later calls do nothing.
  void close();

  std::uint64_t getSize() const;
  // READ_ONLY only: measures the size again; true when it changed. False for
  // a READ_WRITE or closed file.
  bool refresh();
  // Last-write time of the file in nanoseconds (only compared for change).
  std::uint64_t getLastModified() const;

  std::pair<std::uint64_t, std::uint64_t> getRandOps() const;  // (reads, writes)
  std::pair<std::uint64_t, std::uint64_t> getIOBytes() const;  // (read, written)

  AccessType getAccessType() const noexcept { return m_access; }
  const std::string& getPath() const noexcept { return m_path; }
  bool isOpen() const;

private:
  static constexpr std::uint64_t kUnknownPosition = ~std::uint64_t{0};

  std::string m_path;
  AccessType m_access;
  int m_fd = -1;
  std::uint64_t m_position = 0;
  std::uint64_t m_size = 0;
  std::uint64_t m_rand_reads = 0;
  std::uint64_t m_rand_writes = 0;
  std::uint64_t m_bytes_read = 0;
  std::uint64_t m_bytes_written = 0;
  std::unique_ptr<InterProcessLock> m_lock;
  mutable std::mutex m_mutex;
};

}  // namespace kvl
