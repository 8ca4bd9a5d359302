// StringReadCache (StringReadCache.hpp).
#include "object_model/object/StringReadCache.hpp"

#include <cassert>
#include <cstring>
#include <span>

#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/cache/ResourceLock.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/value/MemberRecords.hpp"
#include "object_model/value/StoredText.hpp"
#include "object_model/value/UnloadMember.hpp"

namespace kvl::object_model {

std::span<const std::byte> StringReadCache::valueBytes(const Entry& entry, bool& ok) noexcept {
  ok = true;
  if (entry.isBytes) {
    return {reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(entry.value)),
            static_cast<std::size_t>(PyBytes_GET_SIZE(entry.value))};
  }
  if (PyUnicode_IS_ASCII(entry.value)) {
    return {static_cast<const std::byte*>(PyUnicode_DATA(entry.value)),
            static_cast<std::size_t>(PyUnicode_GET_LENGTH(entry.value))};
  }
  // Made once and kept by the str itself.
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(entry.value, &size);
  if (!utf8) {
    PyErr_Clear();
    ok = false;
    return {};
  }
  return {reinterpret_cast<const std::byte*>(utf8), static_cast<std::size_t>(size)};
}

PyObject* StringReadCache::findHeld(Memspace& memspace, std::uint64_t address, bool isBytes,
                                    std::optional<std::span<const std::byte>> record) {
  for (Entry& entry : m_entries) {
    if (entry.address != address || entry.isBytes != isBytes || !entry.value) continue;
    bool ok = false;
    const std::span<const std::byte> value = valueBytes(entry, ok);
    if (ok && entry.prefixSize + value.size() == entry.recordSize && (!record || record->size() == entry.recordSize)) {
      // The bytes lay inside the record's allocation when they were read: a
      // mapping of them stays within the memspace's pages.
      MemLock lock;
      const std::byte* at = nullptr;
      if (record) {
        at = record->data();
      } else {
        lock = memspace.getPrefix().mapRange(address, entry.recordSize, AccessOptions::read);
        at = static_cast<const std::byte*>(lock.data());
      }
      if (std::memcmp(at, entry.prefix.data(), entry.prefixSize) == 0 &&
          (value.empty() || std::memcmp(at + entry.prefixSize, value.data(), value.size()) == 0)) {
        return Py_NewRef(entry.value);
      }
    }
    drop(entry);
    break;
  }
  return nullptr;
}

// Inline: readContent's usual end, and keep's.
inline void StringReadCache::keepContent(std::uint64_t address, bool isBytes, PyObject* value,
                                         std::span<const std::byte> record, std::size_t prefixSize) {
  assert(prefixSize <= kMaxPrefix && prefixSize <= record.size());
  if (record.size() > kMaxBytes) return;
  Entry& entry = m_entries[m_next];
  m_next = (m_next + 1) % kEntries;
  // Every field is written below: the entry's old value is the only thing
  // to give back, once the entry is whole (a str or bytes released runs no
  // Python code).
  PyObject* old = entry.value;
  // The whole prefix array when the record fills it (a fixed copy), else
  // its few bytes one by one (a record of at most 7 bytes); only the first
  // prefixSize bytes count.
  if (record.size() >= kMaxPrefix) {
    std::memcpy(entry.prefix.data(), record.data(), kMaxPrefix);
  } else {
    for (std::size_t i = 0; i < prefixSize; ++i) entry.prefix[i] = record[i];
  }
  entry.prefixSize = static_cast<std::uint8_t>(prefixSize);
  entry.recordSize = static_cast<std::uint32_t>(record.size());
  entry.isBytes = isBytes;
  entry.address = address;
  entry.value = Py_NewRef(value);
  Py_XDECREF(old);
}

void StringReadCache::keep(std::uint64_t address, bool isBytes, PyObject* value, std::span<const std::byte> record) {
  if (record.size() > kMaxBytes) return;
  Entry& entry = m_entries[m_next];
  drop(entry);
  entry.value = value;
  entry.isBytes = isBytes;
  bool ok = false;
  const std::span<const std::byte> bytes = valueBytes(entry, ok);
  entry.value = nullptr;
  // The record is its length prefix and then the value's bytes: anything
  // else (which a strict decode never gives) is not kept.
  if (!ok || bytes.size() > record.size() || record.size() - bytes.size() > kMaxPrefix) return;
  const std::size_t prefixSize = record.size() - bytes.size();
  if (!bytes.empty() && std::memcmp(record.data() + prefixSize, bytes.data(), bytes.size()) != 0) return;
  keepContent(address, isBytes, value, record, prefixSize);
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

// readUpTo's one call (see there): inline into it, so that a fill's read of
// a record on a kept page runs through one function.
[[gnu::always_inline]] inline PyObject* StringReadCache::readContent(Memspace& memspace, std::uint64_t address,
                                                                     bool isBytes, std::span<const std::byte> record,
                                                                     std::span<const std::byte> content) {
  // A kept value is served only when its record's bytes are these.
  if (PyObject* kept = find(memspace, address, isBytes, record)) return kept;
  const auto* data = reinterpret_cast<const char*>(content.data());
  const auto size = static_cast<Py_ssize_t>(content.size());
  PyObject* result = isBytes ? PyBytes_FromStringAndSize(data, size) : decodeStoredText(data, content.size());
  if (!result) [[unlikely]] {
    PyErr_Clear();
    THROWF(InputException) << (isBytes ? "Failed to convert to bytes" : "Failed to convert to string");
  }
  // Bytes, and the str of ASCII text, hold the very content just read: kept
  // without comparing it again.
  if (isBytes || PyUnicode_IS_ASCII(result)) [[likely]] {
    keepContent(address, isBytes, result, record, static_cast<std::size_t>(content.data() - record.data()));
  } else {
    keep(address, isBytes, result, record);
  }
  return result;
}

PyObject* StringReadCache::readUpTo(Memspace& memspace, std::uint64_t address, bool isBytes, std::uint64_t maxRecord,
                                    StringRecordPages* pages) {
  std::span<const std::byte> content;
  std::optional<std::span<const std::byte>> record =
      pages ? pages->readRecord(memspace, address, isBytes, content) : std::nullopt;
  // A short record running from a kept page into the next is copied out of
  // the two pages rather than mapped through a range lock of its own (a
  // staging copy made and registered for one read); its allocation is
  // checked as the mapped read checks it.
  std::array<std::byte, kMaxAcross> across;
  if (!record) [[unlikely]] {
    const std::uint64_t allocSize = memspace.getAllocator().getAllocSize(address);
    if (allocSize > maxRecord) return nullptr;
    if (allocSize > kMaxAcross || !pages || !pages->copyAcross(memspace, address, allocSize, across.data())) {
      return isBytes ? readBytes(memspace, address, allocSize) : read(memspace, address, allocSize);
    }
    if (isBytes) {
      content = bytesRecordContent(across.data(), allocSize);
    } else {
      const std::string_view text = stringRecordContent(across.data(), allocSize);
      content = {reinterpret_cast<const std::byte*>(text.data()), text.size()};
    }
    record = std::span<const std::byte>(across.data(), content.data() + content.size());
  } else if (record->size() > maxRecord) {
    return nullptr;
  }
  // The one read of the record's bytes, however they were had.
  return readContent(memspace, address, isBytes, *record, content);
}

void StringReadCache::drop(Entry& entry) noexcept {
  Py_CLEAR(entry.value);
  entry.address = 0;
  entry.recordSize = 0;
  entry.prefixSize = 0;
}

void StringReadCache::clear() noexcept {
  for (Entry& entry : m_entries) drop(entry);
}

}  // namespace kvl::object_model
