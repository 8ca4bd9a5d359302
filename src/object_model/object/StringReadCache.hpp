// StringReadCache: the str and bytes values of the last few string and bytes
// records (STRING_REF and BYTES members) one memo object read, so that
// reading such a member again skips the allocator's size look-up and the
// decoding.
//
// An entry is the record's address and kind, the value made of it and a
// copy of the record's bytes (str: packed length and text; bytes: the
// 4-byte length and the bytes). A read of an address the cache holds for
// the kind maps that many bytes at the address and compares them with the
// copy: equal bytes decode to an equal value whatever happened in between
// (another handle's writes, commits, rollbacks, a free and a new record at
// the same address), so a hit gives the cached value and a difference drops
// the entry and reads the record as a miss does. A miss reads the record
// through its allocation (unloadStringRecord, readBytesRecord) and keeps it
// when its bytes are few (kMaxBytes). Records are never changed in place by
// their owner, so the check almost always passes; it is what keeps a
// reused address safe.
//
// Invariants: an entry with a value has a non-zero address and at most
// kMaxBytes bytes; every entry's value holds one reference, given back by
// clear() and the destructor.
//
// Thread safety: none; the GIL, the API lock and the fixture lock are held
// (as for every member read).
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/memory/Memspace.hpp"

namespace kvl::object_model {

class StringReadCache {
public:
  static constexpr std::size_t kEntries = 4;
  static constexpr std::size_t kMaxBytes = 1024;

  StringReadCache() = default;
  StringReadCache(const StringReadCache&) = delete;
  StringReadCache& operator=(const StringReadCache&) = delete;
  ~StringReadCache() { clear(); }

  // A new reference to the str of the string record at `address` in
  // `memspace` (the errors of unloadStringRecord); allocSize: the record's
  // allocation size when the caller knows it already.
  PyObject* read(Memspace& memspace, std::uint64_t address, std::optional<std::uint64_t> allocSize = std::nullopt);
  // The same for the bytes of a bytes record (InputException "Failed to
  // convert to bytes").
  PyObject* readBytes(Memspace& memspace, std::uint64_t address,
                      std::optional<std::uint64_t> allocSize = std::nullopt);
  // Every entry given up.
  void clear() noexcept;

private:
  struct Entry {
    std::uint64_t address = 0;
    bool isBytes = false;
    PyObject* value = nullptr;
    std::vector<std::byte> bytes;
  };
  static void drop(Entry& entry) noexcept;
  // The kept value of a record of the kind at the address whose bytes are
  // unchanged (a new reference), or null.
  PyObject* find(Memspace& memspace, std::uint64_t address, bool isBytes);
  // Keeps the value read from the record's bytes when they are few.
  void keep(std::uint64_t address, bool isBytes, PyObject* value, std::span<const std::byte> record);

  std::array<Entry, kEntries> m_entries;
  // The entry the next miss replaces (round robin).
  std::size_t m_next = 0;
};

}  // namespace kvl::object_model
