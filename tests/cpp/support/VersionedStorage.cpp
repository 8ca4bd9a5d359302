/*
 * Keeps a map from page number to that page's full images by state, and answers a request with the
 * image of the greatest state not above the one asked for. The writer and its readers share one
 * block of pages, counters and commit state, guarded by its mutex. Written versions can be read at
 * their state at once, but move the committed state only at flush. A reader holds its own loaded
 * state, which completeRefresh advances to the committed one.
 */
#include "support/VersionedStorage.hpp"

#include <algorithm>
#include <cstring>

#include "core/utils/Exception.hpp"

namespace kvl::test {

VersionedStorage::VersionedStorage(std::uint64_t page_size)
    : BaseStorage(AccessType::READ_WRITE, StorageFlags()),
      m_page_size(page_size),
      m_shared(std::make_shared<Shared>()),
      m_loaded(0) {}

VersionedStorage::VersionedStorage(std::uint64_t page_size, std::shared_ptr<Shared> shared, std::uint32_t loaded)
    : BaseStorage(AccessType::READ_ONLY, StorageFlags()),
      m_page_size(page_size),
      m_shared(std::move(shared)),
      m_loaded(loaded) {}

std::shared_ptr<VersionedStorage> VersionedStorage::openReader() const {
  std::lock_guard<std::mutex> guard(m_shared->mutex);
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<VersionedStorage>(new VersionedStorage(m_page_size, m_shared, m_shared->committed));
}

// The caller must hold the mutex, and use the pointer only while holding it, since a write at the
// same state replaces the bytes behind it. With versions at 3 and 7, state 5 finds 7 as the first
// above and steps back to 3; state 2 finds the first entry and gives null.
const VersionedStorage::Bytes* VersionedStorage::newest(std::uint64_t page_num, std::uint32_t state) const {
  auto page = m_shared->pages.find(page_num);
  if (page == m_shared->pages.end()) return nullptr;
  auto it = page->second.upper_bound(state);
  if (it == page->second.begin()) return nullptr;
  return &std::prev(it)->second;
}

void VersionedStorage::read(std::uint64_t address, std::uint32_t state, std::uint64_t size, void* buffer,
                            AccessFlags flags) {
  std::lock_guard<std::mutex> guard(m_shared->mutex);
  ++m_shared->reads;
  auto* out = static_cast<std::byte*>(buffer);
  for (std::uint64_t done = 0; done < size;) {
    const std::uint64_t page = (address + done) / m_page_size;
    const std::uint64_t offset = (address + done) % m_page_size;
    // Cuts the range at page borders: with 4096-byte pages, 200 bytes at address 4000 take 96 from
    // page 0, then 104 from page 1.
    const std::uint64_t length = std::min(m_page_size - offset, size - done);
    const Bytes* bytes = newest(page, state);
    if (bytes) {
      std::memcpy(out + done, bytes->data() + offset, length);
    } else if (flags[AccessOptions::read] && !flags[AccessOptions::create]) {
      // Pages before the missing one have already been copied to the buffer. With create set as
      // well as read, a missing page reads as zeros instead.
      THROWF(IOException) << "page not found: " << page << " at state " << state;
    } else {
      std::memset(out + done, 0, length);
    }
    done += length;
  }
}

void VersionedStorage::write(std::uint64_t address, std::uint32_t state, std::uint64_t size, const void* buffer) {
  std::lock_guard<std::mutex> guard(m_shared->mutex);
  ++m_shared->whole_writes;
  m_shared->pending = true;
  const auto* in = static_cast<const std::byte*>(buffer);
  for (std::uint64_t done = 0; done < size;) {
    const std::uint64_t page = (address + done) / m_page_size;
    const std::uint64_t offset = (address + done) % m_page_size;
    const std::uint64_t length = std::min(m_page_size - offset, size - done);
    const Bytes* before = newest(page, state);
    // Works on a copy, so the older version stays readable at its own state and bytes outside the
    // written range carry over.
    Bytes bytes = before ? *before : Bytes(m_page_size);
    std::memcpy(bytes.data() + offset, in + done, length);
    // A second write at the same state replaces that version instead of adding one.
    m_shared->pages[page][state] = std::move(bytes);
    done += length;
  }
}

bool VersionedStorage::writeDiffs(std::uint64_t address, std::uint32_t state, std::uint64_t size,
                                  const void* buffer, const std::vector<std::uint16_t>& diffs, std::uint32_t) {
  // A refusal leaves the counters, the pages and the pending mark untouched.
  if (refuseDiffs) return false;
  std::lock_guard<std::mutex> guard(m_shared->mutex);
  ++m_shared->diff_writes;
  m_shared->pending = true;
  // Handles a single page: run positions count from the page's start, so the address should be a
  // page boundary and the runs must stay within the page.
  const std::uint64_t page = address / m_page_size;
  const Bytes* before = newest(page, state);
  Bytes bytes = before ? *before : Bytes(m_page_size);
  const auto* now = static_cast<const std::byte*>(buffer);
  // Lengths alternate changed and unchanged runs; a leading pair (0, 0)
  // clears the page first.
  std::size_t pos = 0;
  std::size_t i = 0;
  if (diffs.size() >= 2 && diffs[0] == 0 && diffs[1] == 0) {
    std::fill(bytes.begin(), bytes.end(), std::byte{0});
    i = 2;
  }
  for (; i < diffs.size(); i += 2) {
    const std::size_t changed = diffs[i];
    const std::size_t unchanged = i + 1 < diffs.size() ? diffs[i + 1] : 0;
    // Runs {4, 10, 2} copy bytes 0 to 3, skip 10, then copy bytes 14 and 15; the missing last
    // length counts as 0. Skipped bytes keep the base's content, or zeros after a clear.
    std::memcpy(bytes.data() + pos, now + pos, std::min<std::size_t>(changed, size - pos));
    pos += changed + unchanged;
  }
  m_shared->pages[page][state] = std::move(bytes);
  return true;
}

std::uint32_t VersionedStorage::findMutation(std::uint64_t page_num, std::uint32_t state) {
  std::uint32_t mutation = 0;
  // Called without the lock, because tryFindMutation takes the mutex and it is not recursive.
  if (!tryFindMutation(page_num, state, mutation)) {
    THROWF(IOException) << "findMutation: page_num " << page_num << " not found at state " << state;
  }
  return mutation;
}

bool VersionedStorage::tryFindMutation(std::uint64_t page_num, std::uint32_t state, std::uint32_t& mutation) {
  std::lock_guard<std::mutex> guard(m_shared->mutex);
  auto page = m_shared->pages.find(page_num);
  if (page == m_shared->pages.end()) return false;
  auto it = page->second.upper_bound(state);
  if (it == page->second.begin()) return false;
  // The result is the state that the found version was stored at, not the one asked for: versions
  // 3 and 7 give 3 for state 5. On false the output is left unchanged.
  mutation = std::prev(it)->first;
  return true;
}

std::uint32_t VersionedStorage::getMaxStateNum() const {
  std::lock_guard<std::mutex> guard(m_shared->mutex);
  // A reader reports the state it has loaded, so later commits stay hidden here until its
  // completeRefresh.
  return getAccessType() == AccessType::READ_ONLY ? m_loaded : m_shared->committed;
}

bool VersionedStorage::flush(ProcessTimer*) {
  std::lock_guard<std::mutex> guard(m_shared->mutex);
  if (!m_shared->pending) return false;
  m_shared->pending = false;
  for (const auto& [page, versions] : m_shared->pages) {
    // The last key is the page's highest state. Page entries are created together with their first
    // version, so none is empty, and the maximum keeps the committed state from going back.
    m_shared->committed = std::max(m_shared->committed, versions.rbegin()->first);
  }
  return true;
}

bool VersionedStorage::beginRefresh() {
  std::lock_guard<std::mutex> guard(m_shared->mutex);
  // Only tells whether there is something to load; the reader's state moves in completeRefresh.
  return m_shared->committed > m_loaded;
}

std::uint64_t VersionedStorage::completeRefresh(UpdatedPageSink sink) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> changed;
  {
    std::lock_guard<std::mutex> guard(m_shared->mutex);
    if (m_shared->committed <= m_loaded) return 0;
    for (const auto& [page, versions] : m_shared->pages) {
      // With 3 loaded and 7 committed, versions 2, 5, 7 and 9 report 5 and 7; 9 has not been
      // flushed. One page can thus be reported several times, in ascending order of state.
      for (auto it = versions.upper_bound(m_loaded); it != versions.end() && it->first <= m_shared->committed; ++it) {
        changed.emplace_back(page, it->first);
      }
    }
    m_loaded = m_shared->committed;
  }
  if (sink) {
    // Runs after the mutex is released, so the sink may call back into this storage without
    // deadlock, and it already sees the new loaded state.
    for (const auto& [page, state] : changed) sink(page, state);
  }
  return m_loaded;
}

VersionedStorage::Bytes VersionedStorage::pageAt(std::uint64_t page_num, std::uint32_t state) const {
  std::lock_guard<std::mutex> guard(m_shared->mutex);
  const Bytes* bytes = newest(page_num, state);
  return bytes ? *bytes : Bytes(m_page_size);
}

VersionedStorage::Bytes VersionedStorage::bytesAt(std::uint64_t address, std::uint64_t size,
                                                  std::uint32_t state) const {
  Bytes out(size);
  for (std::uint64_t done = 0; done < size;) {
    const std::uint64_t page = (address + done) / m_page_size;
    const std::uint64_t offset = (address + done) % m_page_size;
    const std::uint64_t length = std::min(m_page_size - offset, size - done);
    // Locks anew for each page, so a range over several pages is not one snapshot while a writer
    // runs.
    const Bytes bytes = pageAt(page, state);
    std::memcpy(out.data() + done, bytes.data() + offset, length);
    done += length;
  }
  return out;
}

std::vector<std::uint32_t> VersionedStorage::versionsOf(std::uint64_t page_num) const {
  std::lock_guard<std::mutex> guard(m_shared->mutex);
  std::vector<std::uint32_t> out;
  auto page = m_shared->pages.find(page_num);
  if (page != m_shared->pages.end()) {
    // Map order makes the states ascending; a page never written gives an empty list.
    for (const auto& [state, bytes] : page->second) out.push_back(state);
  }
  return out;
}

std::size_t VersionedStorage::reads() const {
  std::lock_guard<std::mutex> guard(m_shared->mutex);
  // Counts calls, not pages, over the writer and its readers together; pageAt and bytesAt do not
  // add to it.
  return m_shared->reads;
}

std::size_t VersionedStorage::wholeWrites() const {
  std::lock_guard<std::mutex> guard(m_shared->mutex);
  return m_shared->whole_writes;
}

std::size_t VersionedStorage::diffWrites() const {
  std::lock_guard<std::mutex> guard(m_shared->mutex);
  return m_shared->diff_writes;
}

}  // namespace kvl::test
