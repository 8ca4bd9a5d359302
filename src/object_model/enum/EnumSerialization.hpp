// The serialized forms of enum values and enum value representations, as the
// module's serialize and deserialize produce and read them after the two-byte
// type id (KVL_ENUM_VALUE 111, KVL_ENUM_VALUE_REPR 114), and the member rows
// of enum values.
//
// Enum value: o_enum_value, the o_enum_def of its enum, a sentinel byte 0.
//   o_enum_value: 0 u16 version 0; 2 u64 prefix UUID; 10 u32 enum UID;
//                 14 u32 value UID; 18 the value, length-prefixed.
// Representation: o_enum_value_repr, a sentinel byte 0.
//   o_enum_value_repr: 0 u16 version 0; 2 the o_enum_def (EnumDef.hpp); then
//                 the value, length-prefixed; then the prefix name of the
//                 type definition, nullable.
// Records and packed integers are little-endian and unaligned; a version
// above 0 is refused.
//
// Reading takes bytes from users: a record running past the end is
// InputException "Buffer underflow", a missing sentinel InternalException
// "Not enough bytes to read", a sentinel other than 0 InputException
// "Invalid sentinel byte for EnumValue deserialization", a packed integer
// over 5 bytes InternalException "bad data". Reading a value whose prefix is
// open gives the Python enum value of that prefix (InputException "Enum
// value not found by UID: <uid>" when the identity names no value of an
// enum there); else the Python
// representation of its registered type (InputException "Enum type not
// found: <EnumDef>" when none is registered).
//
// Member word of an enum value: EnumValueUID::asULong (bit 63 set). A value
// of another prefix is migrated into the member's prefix, a representation
// resolved there (creating the enum in a writable prefix). Enum value
// members hold no reference.
//
// All require the GIL and the API lock; the member rows writing into a
// prefix also its fixture lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <vector>

#include "core/memory/address/swine_ptr.hpp"
#include "object_model/enum/Enum.hpp"

namespace kvl::object_model {

void serializeEnumValue(const EnumValue& value, std::vector<std::byte>& out);
void serializeEnumValueRepr(const EnumValueRepr& repr, std::vector<std::byte>& out);
// New references; `at` is advanced past what was read.
PyObject* deserializeEnumValue(const swine_ptr<Fixture>& fixture, const std::byte*& at, const std::byte* end);
PyObject* deserializeEnumValueRepr(const swine_ptr<Fixture>& fixture, const std::byte*& at, const std::byte* end);

// The member word of a Python enum value (`isRepr`: a representation).
std::uint64_t createEnumValueMember(const swine_ptr<Fixture>& fixture, PyObject* value, bool isRepr);
// New reference to the Python enum value of a member word.
PyObject* unloadEnumValueMember(const swine_ptr<Fixture>& fixture, std::uint64_t word);

}  // namespace kvl::object_model
