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
// same object again keeps what Python sees; references, collections, weak
// references, enum values and callables are read each time, as before.
// Nothing is kept while an atomic section is active (its uncommitted values
// would reach another thread's reads, which wait for the section otherwise).
//
// Invariants: every entry's name and value hold one reference each, given
// back by clear() and the destructor; names are distinct str objects as
// compared by value; at most kEntries entries.
//
// Thread safety: none; the GIL is held for every call (the lookups run
// without the API lock, the fills under it).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "object_model/value/StorageClass.hpp"

namespace kvl::object_model {

class MemberValueCache {
public:
  static constexpr std::size_t kEntries = 32;

  MemberValueCache() = default;
  MemberValueCache(const MemberValueCache&) = delete;
  MemberValueCache& operator=(const MemberValueCache&) = delete;
  ~MemberValueCache() { clear(); }

  // Whether a member of the storage class may be kept (see the top).
  static bool isCacheable(StorageClass storageClass) noexcept;

  // A new reference to the value kept for the name at the epoch, or null
  // (no Python error). Names are matched by identity: attribute names in
  // code are interned, and a miss only costs the ordinary read.
  PyObject* find(PyObject* name, std::uint64_t epoch) const noexcept {
    if (!m_entries || m_epoch != epoch) return nullptr;
    for (const Entry& entry : *m_entries) {
      if (entry.name == name) return Py_NewRef(entry.value);
    }
    return nullptr;
  }
  // Keeps the value (borrowed) for the name (an exact str), read at the
  // epoch; a cache of another epoch is emptied first. False when nothing was
  // kept (the cache is full, or a Python comparison failed: no error is left
  // set).
  bool keep(PyObject* name, PyObject* value, std::uint64_t epoch);
  // Every entry given back.
  void clear() noexcept;
  std::size_t size() const noexcept { return m_entries ? m_entries->size() : 0; }

private:
  struct Entry {
    PyObject* name;
    PyObject* value;
    Py_hash_t hash;  // the name's
  };
  // Allocated on the first fill: objects never read keep one pointer.
  std::unique_ptr<std::vector<Entry>> m_entries;
  std::uint64_t m_epoch = 0;
};

}  // namespace kvl::object_model
