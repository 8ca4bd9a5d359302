// ClassMember: the member rows of memo classes stored as values (KVL_CLASS).
//
// A memo type assigned to an attribute or stored in a collection becomes a
// reference to its class in the target prefix: the class is found there
// through the prefix's class factory, or created; its record gains one
// object reference, held by the member; the word is the class's unique
// address ((record address << 14) | 0x3fff, Class.hpp). Loading gives the
// memo type bound to that class; releasing gives the reference back and
// nothing else (a class is never deleted by its members).
//
// Errors: InputException "Unable to create a reference to a scoped type
// from a different prefix: <type name>" for a type scoped to another prefix
// than the target's; "Class not found: <address>" for a word naming no
// class; "Memo type not found for class <name>" when no type is bound to
// the class in this process.
//
// Thread safety: none; callers hold the API lock, the GIL and the target
// fixture's lock (shared).
#pragma once

#include <Python.h>

#include <cstdint>

#include "core/memory/address/swine_ptr.hpp"

namespace kvl {
class Fixture;
}

namespace kvl::object_model {

std::uint64_t createClassMember(const swine_ptr<Fixture>& fixture, PyObject* type);
// A new reference to the memo type.
PyObject* unloadClassMember(const swine_ptr<Fixture>& fixture, std::uint64_t word);
void releaseClassMember(const swine_ptr<Fixture>& fixture, std::uint64_t word);

}  // namespace kvl::object_model
