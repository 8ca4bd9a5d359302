// StringReadCache: the str and bytes values of the last few string and bytes
// records (STRING_REF and BYTES members) one memo object read, so that
// reading such a member again skips the allocator's size look-up and the
// decoding.
//
// An entry is the record's address and kind, the value made of it and the
// record's length prefix (str: the packed length; bytes: the 4-byte
// length): the rest of the record is the value's own bytes (bytes: its
// data; str: its UTF-8 form, which is the text itself for ASCII and, for
// others, what a strict decode read, encoded back to the same bytes), so no
// copy is made or freed per entry (a walk over stored objects reads each
// object's few strings once). A read of an address the cache holds for the
// kind maps the record's bytes at the address (or takes the ones the caller
// read through its kept pages: readUpTo) and compares them with the prefix
// and the value's bytes: equal bytes decode to an equal value
// whatever happened in between
// (another handle's writes, commits, rollbacks, a free and a new record at
// the same address), so a hit gives the cached value and a difference drops
// the entry and reads the record as a miss does. A miss reads the record
// through its allocation (unloadStringRecord, readBytesRecord) and keeps it
// when its bytes are few (kMaxBytes). Records are never changed in place by
// their owner, so the check almost always passes; it is what keeps a
// reused address safe.
//
// Invariants: an entry with a value has a non-zero address, a record of at
// most kMaxBytes bytes and a prefix of at most kMaxPrefix bytes, and its
// prefix followed by its value's bytes were the record's bytes when kept;
// every entry's value holds one reference, given back by clear() and the
// destructor.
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

#include "core/memory/alloc/Memspace.hpp"
#include "object_model/value/MemberRecords.hpp"

namespace kvl::object_model {

class StringReadCache {
public:
  static constexpr std::size_t kEntries = 4;
  static constexpr std::size_t kMaxBytes = 1024;

  StringReadCache() = default;
  StringReadCache(const StringReadCache&) = delete;
  StringReadCache& operator=(const StringReadCache&) = delete;
  // Gives every value back; the entries themselves go with the object.
  ~StringReadCache() {
    for (Entry& entry : m_entries) Py_XDECREF(entry.value);
  }

  // A new reference to the str of the string record at `address` in
  // `memspace` (the errors of unloadStringRecord); allocSize: the record's
  // allocation size when the caller knows it already.
  PyObject* read(Memspace& memspace, std::uint64_t address, std::optional<std::uint64_t> allocSize = std::nullopt);
  // The same for the bytes of a bytes record (InputException "Failed to
  // convert to bytes").
  PyObject* readBytes(Memspace& memspace, std::uint64_t address,
                      std::optional<std::uint64_t> allocSize = std::nullopt);
  // The str of a string record, or the bytes of a bytes record when
  // `isBytes`, as read and readBytes give it (the same errors), with its
  // bytes read through `pages` (the fixture's kept pages, or null) when they
  // hold the record's page (and, for a short record running into the next
  // page, that one too: StringRecordPages::copyAcross), else through its
  // allocation. Null, no Python
  // error set, when the record is longer than `maxRecord` bytes (the
  // allocation's size when read through it): left unread.
  PyObject* readUpTo(Memspace& memspace, std::uint64_t address, bool isBytes, std::uint64_t maxRecord,
                     StringRecordPages* pages);
  // Every entry given up.
  void clear() noexcept;

private:
  // readUpTo's read of a record whose bytes it has (`record`, its part
  // after the length prefix `content`), each valid for the call.
  PyObject* readContent(Memspace& memspace, std::uint64_t address, bool isBytes, std::span<const std::byte> record,
                        std::span<const std::byte> content);

  static constexpr std::size_t kMaxPrefix = 8;
  // The longest allocation readUpTo copies out of two kept pages (on the
  // stack): what a fill reads whole.
  static constexpr std::size_t kMaxAcross = StringRecordPages::kMaxAcross;
  struct Entry {
    std::uint64_t address = 0;
    PyObject* value = nullptr;
    std::uint32_t recordSize = 0;  // the prefix and the value's bytes
    std::uint8_t prefixSize = 0;
    bool isBytes = false;
    std::array<std::byte, kMaxPrefix> prefix{};
  };
  // The value's bytes as they lie in its record (see the top), or an empty
  // span with `ok` false when the value has none to give.
  static std::span<const std::byte> valueBytes(const Entry& entry, bool& ok) noexcept;
  static void drop(Entry& entry) noexcept;
  // The kept value of a record of the kind at the address whose bytes are
  // unchanged (a new reference), or null; `record`: the record's bytes when
  // the caller read them already (else they are mapped).
  // Inline for the usual miss (an object's first read of the record): no
  // entry holds the address.
  PyObject* find(Memspace& memspace, std::uint64_t address, bool isBytes,
                 std::optional<std::span<const std::byte>> record = std::nullopt) {
    for (const Entry& entry : m_entries) {
      if (entry.address == address) return findHeld(memspace, address, isBytes, record);
    }
    return nullptr;
  }
  // find for an address some entry holds.
  PyObject* findHeld(Memspace& memspace, std::uint64_t address, bool isBytes,
                     std::optional<std::span<const std::byte>> record);
  // Keeps the value read from the record's bytes when they are few.
  void keep(std::uint64_t address, bool isBytes, PyObject* value, std::span<const std::byte> record);
  // keep for a value made from the record's bytes after its `prefixSize`
  // bytes of length prefix, whose own bytes are exactly those (bytes, the
  // str of ASCII text): nothing to compare.
  void keepContent(std::uint64_t address, bool isBytes, PyObject* value, std::span<const std::byte> record,
                   std::size_t prefixSize);

  std::array<Entry, kEntries> m_entries;
  // The entry the next miss replaces (round robin).
  std::size_t m_next = 0;
};

}  // namespace kvl::object_model
