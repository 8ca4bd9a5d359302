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
//   type id: <n>" for another type than 13); OBJECT_LONG_WEAK_REF the
//   object in its own prefix through the workspace (InputException "Prefix:
//   <uuid> not found" when that prefix is not open); KVL_ENUM_VALUE the
//   Python enum value through the prefix's enum factory.
// A storage class without a row: InternalException "Unable to unload a
// member of storage class <name> (<code>)"; no empty entry is ever called.
//
// Release rows: STRING_REF, CALLABLE, BYTES, KVL_SERIALIZED and
// OBJECT_LONG_WEAK_REF free the record the member owns; scalars and enum
// values hold nothing. Rows of the reference kinds come with their types.
//
// Both require the GIL and the API lock; unrefMember also the fixture lock
// of a writer.
#pragma once

#include <Python.h>

#include <cstdint>

#include "core/memory/AccessOptions.hpp"
#include "core/memory/swine_ptr.hpp"
#include "object_model/value/StorageClass.hpp"

namespace kvl {
class Fixture;
}

namespace kvl::object_model {

// A new reference. `packedSlot` is used by PACK_2 only; `access` carries the
// container's no_cache bit.
PyObject* unloadMember(const swine_ptr<Fixture>& fixture, StorageClass storageClass, std::uint64_t word,
                       unsigned packedSlot = 0, AccessFlags access = {});

void unrefMember(const swine_ptr<Fixture>& fixture, StorageClass storageClass, std::uint64_t word);

// Loads the memo object with the unique address from the fixture of its
// prefix, or gives the expired reference for (UUID, unique address): a new
// reference. Installed by the layer of memo objects; until then a long weak
// reference to an open prefix cannot be read (InternalException).
using LongWeakRefLoader = PyObject* (*)(const swine_ptr<Fixture>& target, std::uint64_t prefixUUID,
                                        std::uint64_t uniqueAddress);
void setLongWeakRefLoader(LongWeakRefLoader loader) noexcept;

}  // namespace kvl::object_model
