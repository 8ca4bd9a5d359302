// getPyHash: the 64-bit hash under which persistent sets and dicts keep their
// entries, and which the module's `hash` returns. The values are part of the
// persisted format: the same value hashes alike in every process and run, and
// values that Python holds equal hash alike. Never change them.
//
//   TypeId                       hash
//   str                          MurmurHash64A, seed 0, over the UTF-8 text
//                                up to (not including) its first zero byte
//   bytes                        the same over the bytes: a bytes value and
//                                the str of the same text hash alike
//   tuple                        XOR of the items' hashes (order-free; two
//                                equal items cancel; () is 0)
//   bool, int, float, Decimal    Python's numeric hash: defined by the
//                                language from the value alone (modulus
//                                2^61 - 1), so an int n with 0 <= n < 2^61 - 1
//                                hashes to n, and 1, 1.0, True and
//                                Decimal(1) hash alike. NaN is refused.
//   function, class, module      MurmurHash64A, seed 0, over the fully
//                                qualified name (PyToolkit)
//   date, naive datetime, time   their 64-bit word (types/ValueWords)
//   aware datetime and time      the word of their UTC instant, so that
//                                equal instants at other offsets hash alike
//   enum value, its repr         MurmurHash64A, seed 0, over the whole value
//                                text: a value and its repr hash alike
//   memo class                   the address of its persisted class record
//                                in the prefix (created when missing)
//   memo instance, immutable     its unique address (MemoSlots::uniqueAddress);
//   instance or embedded view    none yet: "Memo object is not initialized",
//                                "Memo immutable object is not initialized"
//   persistent tuple             as the tuple of its items read back
//   other supported kinds        the interpreter's hash of the object
//
// A result is never -1 unless an interpreter error is pending (the
// interpreter's hash of an unhashable object): a computed -1 becomes -2, as
// Python does.
//
// Requires the GIL and the API lock. The table is built once, on first use.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "bindings/python/shared_py_object.hpp"
#include "workspace/PrefixName.hpp"

namespace kvl::python {

// What a hash needs of the prefix it is computed for: the prefix's name and
// its class factory. The fixture provides it.
class HashScope {
public:
  virtual ~HashScope();
  virtual PrefixName getPrefixName() const = 0;
  // The address of the memo type's class record in this prefix, or 0 when the
  // prefix has none (the class factory's tryGetExistingType).
  virtual std::uint64_t tryGetExistingClassAddress(PyTypeObject* type) = 0;
  // Gets or creates it under the fixture lock for mutation, which refuses a
  // read-only prefix or section.
  virtual std::uint64_t getOrCreateClassAddress(PyTypeObject* type) = 0;
  // New reference to the kovrel.EnumValue of an EnumValueRepr in this
  // prefix (the prefix's enum factory), or null when it has none.
  virtual PyObject* tryGetEnumValue(PyObject* repr) = 0;
};

// Refusals (InputException): "Type unsupported by kovrel: <type>"; "Unable to
// hash NaN"; the two of memo instances without an address; "Unable to access
// scoped type from a different prefix: <type>"; and those of the CALLABLE
// name, the key word and the class factory.
std::int64_t getPyHash(HashScope& scope, PyObject* object);
// New Python int of the hash; null with the error pending when the object
// cannot be hashed.
PyObject* getPyHashAsLong(HashScope& scope, PyObject* object);
// The hash and key of a lookup in a persisted set or dict: an
// EnumValueRepr stands for the EnumValue of this prefix (empty when the
// prefix has none, so the lookup finds nothing); any other object for
// itself. The hash is -1 with an error pending as getPyHash's.
std::optional<std::pair<std::int64_t, shared_py_object>> getPyHashAndKey(HashScope& scope, PyObject* object);

}  // namespace kvl::python
