// FileChangeWatch: when a reader, which takes no lock, reads again what it
// found torn or incomplete in a file that a writer in another process may
// be changing.
//
// A reader cannot tell from the bytes alone a block or chunk caught while a
// writer rewrote it from one damaged for good. The file tells: a writer at
// work changes its size or last-write time, and holds the file's lock
// "<path>.lock". After a failed try the reader asks `again()`: true (after a
// short pause) while the file changed since the watch was made or since the
// last call; true as well while it did not but a writer holds the lock, for
// up to a second since the last change seen (a writer held up between the
// two writes of a block rewrite: its first write may predate the watch);
// false at once otherwise (what was read is what the file holds: damage, or
// a writer that died inside its write), and once the watch's time is used
// up. A file that nothing writes is therefore never waited for.
//
// One watch serves one operation (an open, a refresh, a copy) and its loop
// of tries: the steps inside a try never wait or try again themselves, so
// waits never multiply.
//
// Thread safety: none; a watch belongs to the thread running the operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kvl {

class CFile;

class FileChangeWatch {
public:
  static constexpr std::chrono::milliseconds kDefaultPatience{5000};
  // How long a locked file that does not change is read again.
  static constexpr std::chrono::milliseconds kLockedQuiet{1000};

  // Notes the file's size and last-write time as they stand now, before the
  // first try.
  explicit FileChangeWatch(CFile& file, std::chrono::milliseconds patience = kDefaultPatience);

  // After a failed try: whether to try again (see above). The file is
  // measured again, and that measure is what the next call compares with.
  bool again();

  // Tries granted so far by this watch.
  unsigned retries() const noexcept { return m_retries; }
  // Tests only: tries granted by every watch of the process so far.
  static std::uint64_t totalRetries() noexcept;

private:
  struct Mark {
    std::uint64_t size = 0;
    std::uint64_t modified = 0;
    bool operator==(const Mark&) const = default;
  };
  Mark measure();

  CFile& m_file;
  std::string m_lock_path;
  Mark m_mark;
  std::chrono::steady_clock::time_point m_changed;  // when a change was last seen
  std::chrono::steady_clock::time_point m_deadline;
  unsigned m_retries = 0;
};

}  // namespace kvl
