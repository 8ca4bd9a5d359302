// StringReadCache (StringReadCache.hpp).
#include "object_model/object/StringReadCache.hpp"

#include <cstring>
#include <span>

#include "core/memory/AccessOptions.hpp"
#include "core/memory/ResourceLock.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/value/MemberRecords.hpp"
#include "object_model/value/UnloadMember.hpp"

namespace kvl::object_model {

PyObject* StringReadCache::find(Memspace& memspace, std::uint64_t address, bool isBytes) {
  for (Entry& entry : m_entries) {
    if (entry.address != address || entry.isBytes != isBytes || !entry.value) continue;
    // The bytes lay inside the record's allocation when they were read: a
    // mapping of them stays within the memspace's pages.
    const MemLock lock = memspace.getPrefix().mapRange(address, entry.bytes.size(), AccessOptions::read);
    if (std::memcmp(lock.data(), entry.bytes.data(), entry.bytes.size()) == 0) return Py_NewRef(entry.value);
    drop(entry);
    break;
  }
  return nullptr;
}

void StringReadCache::keep(std::uint64_t address, bool isBytes, PyObject* value, std::span<const std::byte> record) {
  if (record.size() > kMaxBytes) return;
  Entry& entry = m_entries[m_next];
  m_next = (m_next + 1) % kEntries;
  drop(entry);
  entry.bytes.assign(record.begin(), record.end());
  entry.address = address;
  entry.isBytes = isBytes;
  entry.value = Py_NewRef(value);
}

PyObject* StringReadCache::read(Memspace& memspace, std::uint64_t address, std::optional<std::uint64_t> allocSize) {
  if (PyObject* kept = find(memspace, address, false)) return kept;
  MemLock lock;
  std::span<const std::byte> record;
  PyObject* result = unloadStringRecord(memspace, address, lock, record, allocSize);
  keep(address, false, result, record);
  return result;
}

PyObject* StringReadCache::readBytes(Memspace& memspace, std::uint64_t address,
                                     std::optional<std::uint64_t> allocSize) {
  if (PyObject* kept = find(memspace, address, true)) return kept;
  MemLock lock;
  const std::span<const std::byte> bytes = readBytesRecord(memspace, address, lock, allocSize);
  PyObject* result =
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
  if (!result) {
    PyErr_Clear();
    THROWF(InputException) << "Failed to convert to bytes";
  }
  // The record from its 4-byte length to the end of the bytes.
  keep(address, true, result, {bytes.data() - 4, bytes.size() + 4});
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
