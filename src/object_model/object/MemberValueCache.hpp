// MemberValueCache: the Python values of the members one memo object read
// last, by attribute name, so that reading such a member again is a look-up
// instead of a walk through the class's fields, the image and the value's
// record (and, in the getattr slot, the API lock).
//
// Entries carry no state of their own: the whole cache belongs to one change
// epoch (python::apiEpoch, ApiLock.hpp), the one its values were read at. The
// epoch moves at every acquisition of the API lock but a read's, so any
// write (through this object, another one of the same stored object or
// anything else), commit, refresh, atomic section step, close, class change
// or masking change moves it, and a cache of an older epoch serves nothing
// (its entries are given back on the next fill). A value is kept only when
// it depends on nothing but the stored bytes and is immutable (cacheable:
// numbers, None and bools, str, bytes, dates and decimals), so serving the
// same object again keeps what Python sees; collections, weak references,
// enum values and callables are read each time, as before.
//
// A reference member (another memo object) is kept borrowed: a reference
// held here would keep the object alive through a cycle the collector never
// sees (memo objects traverse nothing). The borrowed pointer is sound
// because a memo object's memory is freed only by its dealloc, which takes
// the API lock as a change (moving the epoch) before it frees anything, with
// no Python code before that; the one window is the wait for that lock,
// where the object's count is already 0 and other threads may run: an entry
// whose object counts 0 is not served. The caller keeps only objects whose
// dealloc is that one (KeepAs::kBorrowed).
// Nothing is kept while an atomic section is active (its uncommitted values
// would reach another thread's reads, which wait for the section otherwise).
// Values come from reads of their own name and from the pass over all the
// object's members at its first read of an epoch (Object::fillCachedMembers),
// on the same terms.
//
// Invariants: every entry's name holds one reference, its value one too
// unless borrowed, given back by clear() and the destructor; names are distinct str objects as
// compared by value, each entry's hash its name's; at most kEntries entries.
//
// Thread safety: none; the GIL is held for every call (the lookups run
// without the API lock, the fills under it).
#pragma once

#include <Python.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "object_model/value/StorageClass.hpp"

namespace kvl::object_model {

class MemberValueCache {
public:
  static constexpr std::size_t kEntries = 32;

  // Made at the current change epoch (an object loaded or created).
  MemberValueCache();
  MemberValueCache(const MemberValueCache&) = delete;
  MemberValueCache& operator=(const MemberValueCache&) = delete;
  ~MemberValueCache() { clear(); }

  // How a member read may be kept (see the top).
  enum class KeepAs : std::uint8_t {
    kNot,       // read each time
    kValue,     // an immutable value, held
    kBorrowed,  // a memo object, borrowed
  };
  // How a member of the storage class may be kept: kBorrowed for a reference
  // tells the caller to check what the reference loaded (see the top).
  // Inline: the fill asks it for every member of every object it reads.
  static KeepAs keepAsOf(StorageClass storageClass) noexcept {
    switch (storageClass) {
      case StorageClass::NONE:
      case StorageClass::INT64:
      case StorageClass::FP_NUMERIC64:
      case StorageClass::BOOLEAN:
      case StorageClass::PACK_2:
      case StorageClass::STRING_REF:
      case StorageClass::BYTES:
      case StorageClass::DATE:
      case StorageClass::DATETIME:
      case StorageClass::DATETIME_TZ:
      case StorageClass::TIME:
      case StorageClass::TIME_TZ:
      case StorageClass::DECIMAL:
        return KeepAs::kValue;
      case StorageClass::OBJECT_REF:
        return KeepAs::kBorrowed;
      default:
        return KeepAs::kNot;
    }
  }

  // A new reference to the value kept for the name at the epoch, or null
  // (no Python error). Names are matched by identity first (attribute names
  // in code are interned), then by value for an exact str: a name built at
  // run time (getattr(h, "".join(...))) is a new object at every call.
  PyObject* find(PyObject* name, std::uint64_t epoch) const noexcept {
    if (!m_entries || m_epoch != epoch) return nullptr;
    for (const Entry& entry : m_entries) {
      if (entry.name == name) return serve(entry);
    }
    return findEqual(name);
  }
  // Keeps the value for the name (an exact str), read at the epoch: held, or
  // borrowed when `borrowed` (a live memo object, see the top); a cache of
  // another epoch is emptied first. False when nothing was kept (the cache is
  // full, or a Python comparison failed: no error is left set).
  bool keep(PyObject* name, PyObject* value, std::uint64_t epoch, bool borrowed = false);
  // keep for a fill that offers names no entry of the epoch holds (the
  // cache held none at the epoch when the fill began: holdsNoneAt) and that
  // are distinct str objects of distinct values (interned): appended without
  // looking for the name, under `hash`, the name's hash (which the caller
  // keeps with the name). False when the cache is full.
  bool keepNew(PyObject* name, Py_hash_t hash, PyObject* value, std::uint64_t epoch, bool borrowed = false) {
    assert(PyUnicode_CheckExact(name) && value != nullptr && hash == PyObject_Hash(name));
    if (m_epoch != epoch) {
      clear();
      m_epoch = epoch;
    }
#ifndef NDEBUG
    for (const Entry& entry : m_entries) assert(entry.name != name && PyUnicode_Compare(entry.name, name) != 0);
#endif
    if (m_entries.size() >= kEntries) return false;
    m_entries.push_back(Entry::make(name, value, hash, borrowed));
    return true;
  }
  // Whether no entry was kept at the epoch.
  bool holdsNoneAt(std::uint64_t epoch) const noexcept { return m_epoch != epoch || m_entries.size() == 0; }
  // Room for `count` entries (at most kEntries) before the keeps of a fill
  // that knows how many it offers: one allocation instead of one per
  // doubling. Inline: every fill asks it, and the room is there or the
  // spare serves it as a rule.
  void reserve(std::size_t count) { m_entries.reserve(count < kEntries ? count : kEntries); }
  // Every entry given back.
  void clear() noexcept;
  // Whether the object's stored members were all offered to the cache at the
  // epoch (Object::fillCachedMembers), so that a miss there need not offer
  // them again.
  bool filledAt(std::uint64_t epoch) const noexcept { return m_filled == epoch + 1; }
  void markFilled(std::uint64_t epoch) noexcept { m_filled = epoch + 1; }
  // Whether a miss at the epoch should offer every stored member: any miss
  // at the epoch the cache was made at (an object loaded to be read, as a
  // walk over stored objects does), else the second miss at one epoch. A
  // held object read for one member per epoch (changed between commits) so
  // never pays for a pass over all its members, which reads records and
  // references it does not want. Counts the miss.
  bool fillOnMiss(std::uint64_t epoch) noexcept {
    if (m_filled == epoch + 1) return false;
    if (m_fillAt == epoch + 1) return true;
    m_fillAt = epoch + 1;
    return false;
  }
  // Counts the cache as made at the epoch: an object loaded to be read whose
  // load moved the epoch after the cache was made (the language cache's add
  // freed the object it evicted, whose dealloc is a change).
  void markMade(std::uint64_t epoch) noexcept { m_fillAt = epoch + 1; }
  std::size_t size() const noexcept { return m_entries.size(); }
  // For prefetching ahead of a clear: the entries' heap block (null: none)
  // and f(value) for each value held (borrowed ones are not released).
  const void* storageHint() const noexcept { return m_entries.block(); }
  template <typename F>
  void forEachHeldValue(F&& f) const noexcept {
    for (const Entry& entry : m_entries) {
      if (!entry.borrowed()) f(entry.value());
    }
  }

private:
  // find's match by value (identity missed).
  PyObject* findEqual(PyObject* name) const noexcept;

  // Three words: a fill writes and a clear reads every entry of an object
  // whose block has long left the processor's caches, and six entries then
  // take three cache lines instead of four.
  struct Entry {
    PyObject* name;
    // The value's address, its lowest bit set when the value is borrowed
    // (holds no reference): Python objects are at least 8-byte aligned.
    std::uintptr_t valueBits;
    Py_hash_t hash;  // the name's

    PyObject* value() const noexcept { return reinterpret_cast<PyObject*>(valueBits & ~std::uintptr_t{1}); }
    bool borrowed() const noexcept { return (valueBits & 1) != 0; }
    static std::uintptr_t bitsOf(PyObject* value, bool borrowed) noexcept {
      const auto bits = reinterpret_cast<std::uintptr_t>(value);
      assert((bits & 1) == 0);
      return bits | (borrowed ? 1 : 0);
    }
    // An entry holding a new reference to the name, and to the value unless
    // borrowed.
    static Entry make(PyObject* name, PyObject* value, Py_hash_t hash, bool borrowed) noexcept {
      return Entry{Py_NewRef(name), bitsOf(borrowed ? value : Py_NewRef(value), borrowed), hash};
    }
  };
  static_assert(sizeof(Entry) == 3 * sizeof(void*));
  // A new reference to the entry's value, or null: a borrowed object whose
  // dealloc has begun (count 0) is not served.
  static PyObject* serve(const Entry& entry) noexcept {
    PyObject* value = entry.value();
    if (entry.borrowed() && Py_REFCNT(value) <= 0) return nullptr;
    return Py_NewRef(value);
  }
  // Replaces the entry's value.
  static void replace(Entry& entry, PyObject* value, bool borrowed) noexcept;
  // The entries in one heap block (count, capacity, entries), made on the
  // first fill: objects never read keep one null pointer, a read one one
  // block. Entries are plain data: the cache gives their references back
  // (clear), the block only holds them. The block of a cache that goes is
  // kept as the spare (the larger of two, one at most, under the GIL as
  // every call here) and serves the next cache's first fill that fits in
  // it: a walk over stored objects frees one object per object it loads
  // once the language cache is full, and each fills a block of one size.
  class Entries {
  public:
    Entries() = default;
    Entries(const Entries&) = delete;
    Entries& operator=(const Entries&) = delete;
    ~Entries() {
      if (m_block) release(m_block);
    }
    explicit operator bool() const noexcept { return m_block != nullptr; }
    const void* block() const noexcept { return m_block; }
    Entry* begin() const noexcept { return m_block ? items() : nullptr; }
    Entry* end() const noexcept { return m_block ? items() + m_block->size : nullptr; }
    std::size_t size() const noexcept { return m_block ? m_block->size : 0; }
    // Room for `count` entries in all (the ones held are kept).
    void reserve(std::size_t count) {
      if (m_block) {
        if (m_block->capacity >= count) return;
      } else if (s_spare != nullptr && s_spare->capacity >= count && count != 0) {
        m_block = std::exchange(s_spare, nullptr);
        m_block->size = 0;
        return;
      }
      reserveSlow(count);
    }
    // Appends, making room when there is none.
    void push_back(const Entry& entry) {
      if (!m_block || m_block->size == m_block->capacity) grow();
      items()[m_block->size++] = entry;
    }
    void clear() noexcept {
      if (m_block) m_block->size = 0;
    }

  private:
    struct Header {
      std::uint32_t size;
      std::uint32_t capacity;
    };
    static_assert(sizeof(Header) % alignof(Entry) == 0);
    Entry* items() const noexcept { return reinterpret_cast<Entry*>(m_block + 1); }
    // Room for one more entry (push_back's slow path).
    void grow();
    // reserve's way when it allocates.
    void reserveSlow(std::size_t count);
    // A block given up: the spare, or freed.
    static void release(Header* block) noexcept;
    static inline Header* s_spare = nullptr;
    Header* m_block = nullptr;
  };
  Entries m_entries;
  std::uint64_t m_epoch = 0;
  // The epoch of the last fill, plus one (0: none).
  std::uint64_t m_filled = 0;
  // The epoch at which a miss fills, plus one: the epoch the cache was made
  // at until a miss at a later epoch is counted, then that miss's epoch.
  // One word for both: epochs only grow, so once a miss is counted at a
  // later epoch the epoch of making never comes back. Keeps a memo instance
  // (its Object in place) within the small-object allocator's largest size.
  std::uint64_t m_fillAt;
};

}  // namespace kvl::object_model
