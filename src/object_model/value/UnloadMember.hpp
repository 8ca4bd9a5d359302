// The read and release side of members (Member.hpp): unloadMember turns a
// stored member back into a Python object, unrefMember releases what the
// member holds when it is overwritten, removed or dropped with its
// container. Both dispatch through a table of 256 entries indexed by the
// storage class, built once on first use.
//
// Unload rows of the kinds built so far:
//   NONE None; INT64 int; FP_NUMERIC64 float; BOOLEAN True for word 2, False
//   for any other; PACK_2 the code in bits 3k and 3k+1 of the word (k the
//   packed slot): 0 None, 1 False, 2 True, other InputException "Invalid
//   value code: <code>"; DATE ... DECIMAL through types/ValueWords.hpp
//   (InputException "Failed to convert to Date" and the like); STRING_REF
//   str ("Failed to convert to string"); BYTES bytes ("Failed to convert to
//   bytes"); CALLABLE the object imported by its stored name; KVL_SERIALIZED
//   the query rebuilt by the query service (InternalException "Not enough
//   bytes to read" under two bytes, InputException "Unsupported serialized
//   type id: <n>" for another type than 13); KVL_ENUM_VALUE the Python enum
//   value through the prefix's enum factory; the collections through the
//   toolkit's loaders (PyToolkit::unloadList and its kin); OBJECT_REF the
//   memo object through PyToolkit::unloadObject ("Invalid UUID or object
//   has been deleted"); OBJECT_WEAK_REF (the unique address) the object of
//   that instance id when it is stored, else its MemoExpiredRef;
//   OBJECT_LONG_WEAK_REF the same in the prefix the record names, through
//   the workspace (InputException "Prefix: <uuid> not found" when that
//   prefix is not open).
// A storage class without a row: InternalException "Unable to unload a
// member of storage class <name> (<code>)"; no empty entry is ever called.
//
// Release rows: STRING_REF, CALLABLE, BYTES, KVL_SERIALIZED and
// OBJECT_LONG_WEAK_REF free the record the member owns; scalars, enum
// values and weak references hold nothing; OBJECT_REF and the collections
// drop one object reference.
//
// A release that deletes what lost its last reference releases that one's
// members in turn, and so on down a chain of any length: such cascading
// releases (OBJECT_REF, EMBEDDED_OBJECT_REF, the collections) started while
// another runs on the same thread are queued, and the outermost unrefMember
// runs the queue in the recursion's order before it returns, so the C++
// stack stays flat whatever the data. A failing queued release does not
// stop the others; the first failure is raised once all have run.
//
// Both require the GIL and the API lock; unrefMember also the fixture lock
// of a writer.
#pragma once

#include <Python.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/cache/ResourceLock.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "object_model/value/StorageClass.hpp"

namespace kvl {
class Fixture;
}

namespace kvl::object_model {

// A new reference. `packedSlot` is used by PACK_2 only; `access` carries the
// container's no_cache bit.
PyObject* unloadMember(const swine_ptr<Fixture>& fixture, StorageClass storageClass, std::uint64_t word,
                       unsigned packedSlot = 0, AccessFlags access = {});

// unloadMember of a member whose word is its whole value (None, int, float,
// bool, and a packed cell's code as the word with slot 0), inline for the
// first read of an object's members: the same new reference, null with the
// interpreter's error when it fails; `plain` false (nothing done) for any
// other storage class or code.
inline PyObject* unloadPlainWord(StorageClass storageClass, std::uint64_t word, bool& plain) {
  plain = true;
  switch (storageClass) {
    case StorageClass::NONE:
      return Py_NewRef(Py_None);
    case StorageClass::INT64:
      return PyLong_FromLongLong(static_cast<long long>(static_cast<std::int64_t>(word)));
    case StorageClass::FP_NUMERIC64:
      return PyFloat_FromDouble(std::bit_cast<double>(word));
    case StorageClass::BOOLEAN:
      return PyBool_FromLong(word == 2);
    case StorageClass::PACK_2:
      // The code of cell 0: None, False, True (3, deleted, is not plain).
      switch (word & 7) {
        case 0:
          return Py_NewRef(Py_None);
        case 1:
          return Py_NewRef(Py_False);
        case 2:
          return Py_NewRef(Py_True);
      }
      break;
    default:
      break;
  }
  plain = false;
  return nullptr;
}

void unrefMember(const swine_ptr<Fixture>& fixture, StorageClass storageClass, std::uint64_t word);
// Whether a member of the storage class holds something that unrefMember
// releases (it has a release row): a copy of its word needs a hold of its
// own.
bool memberHoldsRecord(StorageClass storageClass) noexcept;

// The STRING_REF row: a new str of the string record at `word`, which
// `lock` keeps mapped; `record` is set to the record's bytes (the packed
// length and the text). allocSize: as readStringRecord's.
PyObject* unloadStringRecord(Memspace& memspace, std::uint64_t word, MemLock& lock, std::span<const std::byte>& record,
                             std::optional<std::uint64_t> allocSize = std::nullopt);

}  // namespace kvl::object_model
