#include "core/storage/CFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "core/utils/Exception.hpp"

namespace kvl {

namespace fs = std::filesystem;

namespace {

// "Unable to open file: <path>: <the system's reason>".
[[noreturn]] void cannotOpen(const std::string& path, const char* reason) {
  THROWF(IOException) << "Unable to open file: " << path << ": " << reason;
  __builtin_unreachable();
}

// Full-length positional transfers; false on an error or a short file.
// False when the bytes could not all be read; `at_end` then tells whether
// the file ended before them (else errno holds the system's reason).
bool preadAll(int fd, std::uint64_t offset, std::uint64_t length, void* buffer, bool* at_end = nullptr) {
  auto* out = static_cast<char*>(buffer);
  while (length > 0) {
    const ssize_t n = ::pread(fd, out, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (at_end) *at_end = n == 0;
    if (n <= 0) return false;
    out += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

bool pwriteAll(int fd, std::uint64_t offset, std::uint64_t length, const void* data) {
  const auto* in = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, in, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in += n;
    offset += static_cast<std::uint64_t>(n);
    length -= static_cast<std::uint64_t>(n);
  }
  return true;
}

bool writeAll(int fd, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// A sync call retried while a signal interrupts it; true on success.
template <typename Sync>
bool syncRetrying(Sync sync) {
  int rc;
  do {
    rc = sync();
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool fsyncFd(int fd) {
  return syncRetrying([fd] { return ::fsync(fd); });
}

// A file's data and what reading it back needs (its size, its blocks), but
// not its times: nothing reads a file's times after a crash, and syncing
// them costs every commit a journal write of its own where the file did not
// grow.
bool fdatasyncFd(int fd) {
  return syncRetrying([fd] { return ::fdatasync(fd); });
}

// Makes a directory's entries durable.
void syncDirectory(const fs::path& dir) {
  const std::string name = dir.empty() ? std::string(".") : dir.string();
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    THROWF(IOException) << "CFile::fsync: failed to sync file " << name;
  }
  const bool ok = fsyncFd(fd);
  ::close(fd);
  if (!ok) {
    THROWF(IOException) << "CFile::fsync: failed to sync file " << name;
  }
}

}  // namespace

CFile::CFile(const std::string& path, AccessType access, const LockFlags& lock_flags)
    : m_path(path), m_access(access) {
  const int mode = access == AccessType::READ_WRITE ? O_RDWR : O_RDONLY;
  m_fd = ::open(path.c_str(), mode | O_CLOEXEC);
  if (m_fd < 0) cannotOpen(path, std::strerror(errno));
  struct stat st {};
  const bool stated = ::fstat(m_fd, &st) == 0;
  if (!stated || !S_ISREG(st.st_mode)) {
    const int error = errno;
    ::close(m_fd);
    m_fd = -1;
    cannotOpen(path, stated ? "not a regular file" : std::strerror(error));
  }
  m_size = static_cast<std::uint64_t>(st.st_size);
  if (access == AccessType::READ_WRITE && !lock_flags.no_lock) {
    try {
      m_lock = std::make_unique<InterProcessLock>(path + ".lock", lock_flags);
    } catch (...) {
      ::close(m_fd);
      m_fd = -1;
      throw;
    }
  }
}

CFile::CFile(const std::string& path, AccessType access) : CFile(path, access, LockFlags(true)) {}

CFile::~CFile() {
  if (m_fd >= 0) ::close(m_fd);
  m_lock.reset();
}

void CFile::create(const std::string& path, std::span<const std::uint8_t> data,
                   bool create_directories) {
  const fs::path file(path);
  const fs::path parent = file.parent_path();
  // The directories that do not exist yet, outermost first: each one's parent
  // must be synced once it is made.
  std::vector<fs::path> made;
  if (create_directories && !parent.empty()) {
    std::error_code probe;
    for (fs::path dir = parent; !dir.empty() && !fs::exists(dir, probe); dir = dir.parent_path()) {
      made.insert(made.begin(), dir);
      if (dir == dir.parent_path()) break;
    }
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) throw fs::filesystem_error("create_directories", parent, ec);
  }

  // O_EXCL: of two creators of one name, one fails.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      THROWF(IOException) << "File already exists: " << path;
    }
    cannotOpen(path, std::strerror(error));
  }
  if (!writeAll(fd, data)) {
    ::close(fd);
    THROWF(IOException) << "File write failed: " << path;
  }
  const bool synced = fsyncFd(fd);
  ::close(fd);
  if (!synced) {
    THROWF(IOException) << "CFile::fsync: failed to sync file " << path;
  }
  syncDirectory(parent);
  for (const fs::path& dir : made) syncDirectory(dir.parent_path());
}

void CFile::publish(const std::string& made, const std::string& path, bool replace) {
  // link() fails when the name exists: the file appears whole, and only once.
  // rename() replaces what the name held, in one step.
  if (replace) {
    if (::rename(made.c_str(), path.c_str()) != 0) {
      const int error = errno;
      ::unlink(made.c_str());
      cannotOpen(path, std::strerror(error));
    }
    syncDirectory(fs::path(path).parent_path());
    return;
  }
  if (::link(made.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(made.c_str());
    if (error == EEXIST) THROWF(IOException) << "File already exists: " << path;
    cannotOpen(path, std::strerror(error));
  }
  ::unlink(made.c_str());
  syncDirectory(fs::path(path).parent_path());
}

bool CFile::exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

void CFile::remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) {
    THROWF(IOException) << "CFile::remove: unable to remove file " << path;
  }
}

void CFile::read(std::uint64_t offset, std::uint64_t length, void* buffer) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const bool random = offset != m_position;
  bool at_end = false;
  if (!preadAll(m_fd, offset, length, buffer, &at_end)) {
    m_position = kUnknownPosition;
    // Every read of the storage lies inside what it wrote: a file that ends
    // before it was cut short (readers of a file being written retry first).
    if (at_end) {
      THROWF(IOException) << "Damaged prefix file: " << m_path << ": truncated (" << length << " bytes at " << offset
                          << " lie past its end)";
    }
    THROWF(IOException) << "CFile::read: fread failed";
  }
  if (random) ++m_rand_reads;
  m_position = offset + length;
  m_bytes_read += length;
}

void CFile::write(std::uint64_t offset, std::uint64_t length, const void* data) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const bool random = offset != m_position;
  if (!pwriteAll(m_fd, offset, length, data)) {
    m_position = kUnknownPosition;
    THROWF(IOException) << "CFile::write: fwrite failed";
  }
  if (random) ++m_rand_writes;
  m_position = offset + length;
  if (m_position > m_size) m_size = m_position;
  m_bytes_written += length;
}

void CFile::flush() {
  // Writes reach the operating system as they are made: nothing is buffered.
}

void CFile::fsync() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_access == AccessType::READ_ONLY) {
    THROWF(IOException) << "Commit failed! errno=" << EBADF << " (" << std::strerror(EBADF) << ")\n";
  }
  if (m_fd < 0 || !fdatasyncFd(m_fd)) {
    THROWF(IOException) << "CFile::fsync: failed to sync file " << m_path;
  }
}

void CFile::close() {
  std::unique_lock<std::mutex> lock(m_mutex);
  bool failed = false;
  if (m_fd >= 0) {
    failed = ::close(m_fd) != 0 && errno != EINTR;
    m_fd = -1;
  }
  lock.unlock();
  m_lock.reset();
  if (failed) {
    THROWF(IOException) << "CFile::close: failed to close file " << m_path;
  }
}

bool CFile::isOpen() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_fd >= 0;
}

std::uint64_t CFile::getSize() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_size;
}

bool CFile::refresh() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_access != AccessType::READ_ONLY || m_fd < 0) return false;
  struct stat st {};
  if (::fstat(m_fd, &st) != 0) {
    THROWF(IOException) << "CFile::getFileSize: fseek failed";
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == m_size) return false;
  m_size = size;
  return true;
}

std::uint64_t CFile::getLastModified() const {
  struct stat st {};
  if (::stat(m_path.c_str(), &st) != 0) {
    throw fs::filesystem_error("last_write_time", fs::path(m_path),
                               std::error_code(errno, std::generic_category()));
  }
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
}

std::pair<std::uint64_t, std::uint64_t> CFile::getRandOps() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return {m_rand_reads, m_rand_writes};
}

std::pair<std::uint64_t, std::uint64_t> CFile::getIOBytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return {m_bytes_read, m_bytes_written};
}

}  // namespace kvl
