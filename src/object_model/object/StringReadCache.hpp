// StringReadCache: the str values of the last few string records (STRING_REF
// members) one memo object read, so that reading such a member again skips
// the allocator's size look-up and the decoding.
//
// An entry is the record's address, the str made of it and a copy of the
// record's bytes (packed length and text). A read of an address the cache
// holds maps that many bytes at the address and compares them with the
// copy: equal bytes decode to an equal str whatever happened in between
// (another handle's writes, commits, rollbacks, a free and a new record at
// the same address), so a hit gives the cached str and a difference drops
// the entry and reads the record as a miss does. A miss reads the record
// through its allocation (unloadStringRecord) and keeps it when its bytes
// are few (kMaxBytes). Records are never changed in place by their owner,
// so the check almost always passes; it is what keeps a reused address
// safe.
//
// Invariants: an entry with a str has a non-zero address and at most
// kMaxBytes bytes; every entry's str holds one reference, given back by
// clear() and the destructor.
//
// Thread safety: none; the GIL, the API lock and the fixture lock are held
// (as for every member read).
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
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
  // `memspace` (the errors of unloadStringRecord).
  PyObject* read(Memspace& memspace, std::uint64_t address);
  // Every entry given up.
  void clear() noexcept;

private:
  struct Entry {
    std::uint64_t address = 0;
    PyObject* value = nullptr;
    std::vector<std::byte> bytes;
  };
  static void drop(Entry& entry) noexcept;

  std::array<Entry, kEntries> m_entries;
  // The entry the next miss replaces (round robin).
  std::size_t m_next = 0;
};

}  // namespace kvl::object_model
