// StringReadCache (StringReadCache.hpp).
#include "object_model/object/StringReadCache.hpp"

#include <cstring>
#include <span>

#include "core/memory/AccessOptions.hpp"
#include "core/memory/ResourceLock.hpp"
#include "object_model/value/UnloadMember.hpp"

namespace kvl::object_model {

PyObject* StringReadCache::read(Memspace& memspace, std::uint64_t address) {
  for (Entry& entry : m_entries) {
    if (entry.address != address || !entry.value) continue;
    // The bytes lay inside the record's allocation when they were read: a
    // mapping of them stays within the memspace's pages.
    const MemLock lock = memspace.getPrefix().mapRange(address, entry.bytes.size(), AccessOptions::read);
    if (std::memcmp(lock.data(), entry.bytes.data(), entry.bytes.size()) == 0) return Py_NewRef(entry.value);
    drop(entry);
    break;
  }
  MemLock lock;
  std::span<const std::byte> record;
  PyObject* result = unloadStringRecord(memspace, address, lock, record);
  if (record.size() <= kMaxBytes) {
    Entry& entry = m_entries[m_next];
    m_next = (m_next + 1) % kEntries;
    drop(entry);
    entry.bytes.assign(record.begin(), record.end());
    entry.address = address;
    entry.value = Py_NewRef(result);
  }
  return result;
}

void StringReadCache::drop(Entry& entry) noexcept {
  Py_CLEAR(entry.value);
  entry.address = 0;
  entry.bytes.clear();
}

void StringReadCache::clear() noexcept {
  for (Entry& entry : m_entries) drop(entry);
}

}  // namespace kvl::object_model
