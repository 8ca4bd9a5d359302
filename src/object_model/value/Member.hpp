// Members: every value stored in a memo object or a persistent collection is
// a StorageClass (StorageClass.hpp) and a 64-bit value word. createMember
// turns a Python value into one through the converter table, indexed by
// TypeId; unloadMember and unrefMember (UnloadMember.hpp) turn it back and
// release it through tables indexed by StorageClass.
//
// Value words (the converters produce them, the unload rows read them):
//   NONE 0; INT64 the integer (two's complement); FP_NUMERIC64 the double's
//   bits; BOOLEAN 2 True, 1 False; PACK_2 the 2-bit code (0 None, 1 False,
//   2 True); DATE ... DECIMAL the value word of types/ValueWords.hpp;
//   STRING_REF and CALLABLE the address of an o_string_record (a callable
//   by its fully qualified name); BYTES and KVL_SERIALIZED the address of an
//   o_bytes (a serialized query is the u16 13 then the query's own bytes);
//   OBJECT_LONG_WEAK_REF the address of an o_long_weak_ref
//   (MemberRecords.hpp); KVL_ENUM_VALUE the value's identity in the prefix,
//   EnumValueUID::asULong (object_model/enum/EnumSerialization.hpp);
//   KVL_LIST, KVL_TUPLE and BYTES_ARRAY the address of the collection's root
//   record (collection/CollectionKinds.hpp: a Python list or tuple becomes a
//   new List or Tuple, a persistent one is referenced or moved here);
//   OBJECT_REF the address of the memo object referred to (Object.hpp);
//   OBJECT_WEAK_REF (a weak proxy) its target's unique address, no count
//   taken; across prefixes either is an OBJECT_LONG_WEAK_REF;
//   KVL_CLASS the unique address of the class of a memo type stored as a
//   value (ClassMember.hpp).
//
// Rules of every row: a member that refers to something holds exactly one
// reference on it, taken here and dropped by unrefMember; a member that
// owns a record owns it alone. So no code may copy a member word: a copy
// creates the member anew from the Python value.
//
// Every call requires the GIL and the API lock, and a shared lock of the
// target fixture when the member is written to it. Scalars allocate
// nothing, neither in the prefix nor on the heap.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "bindings/python/TypeId.hpp"
#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "object_model/value/StorageClass.hpp"
#include "object_model/value/o_typed_item.hpp"

namespace kvl {
class Fixture;
}

namespace kvl::object_model {

// The storage class of a value about to be stored: the pre-storage class of
// its type (packed for memo object attributes, plain for collection items).
StorageClass getMemberStorageClass(TypeId id, bool packed);
// The final class of the value stored into `target`: a memo object of
// another prefix (or a weak proxy of one) is an OBJECT_LONG_WEAK_REF.
StorageClass getMemberStorageClass(TypeId id, bool packed, const swine_ptr<Fixture>& target, PyObject* value);

// The value word (std::uint64_t) or the typed item {storage class, word} of
// a Python value stored under `storageClass` into `fixture`. A type without
// a converter: InternalException "Value of TypeID: <n> cannot be converted
// to a member". An int outside the signed 64-bit range: InputException
// "Python integer is out of int64 range". Instantiated for std::uint64_t
// and o_typed_item.
template <typename T>
T createMember(const swine_ptr<Fixture>& fixture, TypeId id, PyObject* value, StorageClass storageClass,
               AccessFlags access);

// What later layers provide to the member rows: the query serialization
// and the built-in collection builders. Installed once, at module start-up
// (or by a test), before the first member of those kinds; a row whose
// service is missing refuses like a type without a converter.
struct MemberServices {
  // Appends the query's own serialization (without the type id).
  void (*serializeQuery)(PyObject* query, std::vector<std::byte>& out) = nullptr;
  // A new reference to the query rebuilt from [at, end) in the fixture.
  PyObject* (*deserializeQuery)(const swine_ptr<Fixture>& fixture, const std::byte* at,
                                const std::byte* end) = nullptr;
  // A new persistent collection made from a Python dict or set (chosen by
  // the id; lists and tuples are made by object_model/collection), its
  // items stored as members of it, with one object reference counted for
  // the member: its address.
  std::uint64_t (*makeCollection)(const swine_ptr<Fixture>& fixture, TypeId id, PyObject* value,
                                  AccessFlags access) = nullptr;
  // The word of an OBJECT_REF member referring to an immutable memo
  // instance (materialized first when new), which gains one object
  // reference. Installed by the memo types.
  std::uint64_t (*makeImmutableRef)(const swine_ptr<Fixture>& fixture, PyObject* value) = nullptr;
  // Writes an unwritten intern immutable instance about to become a member
  // in `fixture` (nothing for any other value), so that the member's class
  // is chosen for what stands for it: an equal content stored embedded in
  // another object turns it into a view of that copy. Installed by the memo
  // types; called by getStorageClass.
  void (*writeUnwrittenIntern)(const swine_ptr<Fixture>& fixture, PyObject* value) = nullptr;
};

void setMemberServices(const MemberServices& services) noexcept;
const MemberServices& getMemberServices() noexcept;

}  // namespace kvl::object_model
