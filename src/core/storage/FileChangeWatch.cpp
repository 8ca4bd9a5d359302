#include "core/storage/FileChangeWatch.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>

#include "core/storage/CFile.hpp"
#include "core/utils/InterProcessLock.hpp"

namespace kvl {

namespace {

std::atomic<std::uint64_t> g_total_retries{0};

}  // namespace

FileChangeWatch::FileChangeWatch(CFile& file, std::chrono::milliseconds patience)
    : m_file(file),
      m_lock_path(file.getPath() + ".lock"),
      m_mark(measure()),
      m_changed(std::chrono::steady_clock::now()),
      m_deadline(m_changed + patience) {}

FileChangeWatch::Mark FileChangeWatch::measure() {
  // A reader's size is the one it last measured: measured again here. A
  // writer's own file does not change under it (refresh does nothing).
  m_file.refresh();
  Mark mark{m_file.getSize(), 0};
  try {
    mark.modified = m_file.getLastModified();
  } catch (const std::exception&) {
    // The name is gone (the file was removed while open): its size alone
    // tells.
  }
  return mark;
}

bool FileChangeWatch::again() {
  const Mark now = measure();
  const bool changed = now != m_mark;
  m_mark = now;
  const auto time = std::chrono::steady_clock::now();
  if (time >= m_deadline) return false;
  if (changed) {
    m_changed = time;
  } else if (time - m_changed >= kLockedQuiet || !InterProcessLock::isHeld(m_lock_path)) {
    return false;
  }
  // The first try again follows at once (the writer's write in progress
  // usually ends within microseconds); later ones leave a writer held up
  // between its writes a little more time, up to a millisecond.
  if (m_retries > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(std::min(1000u, 50u << std::min(m_retries, 5u))));
  }
  ++m_retries;
  g_total_retries.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::uint64_t FileChangeWatch::totalRetries() noexcept { return g_total_retries.load(std::memory_order_relaxed); }

}  // namespace kvl
