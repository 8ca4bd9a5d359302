// The Python face of the persistent dict (object_model/dict/Dict.hpp): the
// type `Dict` of `kovrel.types`, its iterator `kovrel.DictIterator`, the
// views that keys(), values() and items() return (a type of their own, also
// named "Dict", not in `kovrel.types`) and the module function `kovrel.dict`.
//
// Keys are hashed for the dict's own prefix (getPyHash, PrefixHashScope):
// equal keys hash alike in every process, so 1, 1.0, True and Decimal(1) are
// one key, as in a built-in dict. A lookup with an EnumValueRepr the prefix
// does not know finds nothing.
//
// Behaviour of note, kept as the store's own: iteration, views and the text
// form follow the ascending stored hash, not the order of insertion; an
// iterator follows the changes of its dict (a key added ahead of it is
// reached, a key removed and added again may come again), and once it has
// met the end it stays there; views hold no copy. Keys are compared by
// Python ==. `del d[k]` and pop(k) of an absent key raise KeyError (k, and
// "not found"); a hash that cannot be taken raises TypeError "Unable to find
// hash function for key of type: <type>" when storing, KeyError "Cannot get
// hash for key: <k>" from d[k], and the interpreter's error elsewhere.
// update() and kovrel.dict take a mapping (a dict, a Dict, or anything with
// keys()), or an iterable of two-item sequences, then keywords. Repr of
// Dicts nested as values runs on a work list, at any depth.
//
// A Dict object holds the engine dict in place (CollectionObject<Dict>);
// made by kovrel.dict, copy(), fromkeys() or the loader of a stored dict
// (the collection row's wrap). The type called directly gives an object
// without payload: every operation fails with "Object instance
// inaccessible", as it does once the prefix is closed.
//
// Every change takes the mutation guard, the API lock and the fixture lock
// (in that order; a read-only prefix or section refuses it), then reaches
// the engine dict through modifyExt, which registers the object with an
// active atomic section first. Makers build in the current prefix (copy in
// the source's) under the same locks. Reads run the prefix's lazy refresh
// first.
#pragma once

#include <Python.h>

#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/address/swine_ptr.hpp"

namespace kvl {
class Fixture;
}

namespace kvl::python {

// Fill the shells of the two types in place (TypeTable.cpp).
void completeDictType(PyTypeObject& type);
void completeDictIteratorType(PyTypeObject& type);
// Sets every slot of the view type, tp_alloc and tp_free included; run
// when the library loads (LoadTimeSteps.cpp), before any view is made.
void completeDictViewType();
// The Python half of the Dict collection row (wrap, extract), the type id
// of the type, and the view type made ready (it is not added to
// kovrel.types). GIL held, after the types are ready.
void installDictTypes();

// A new Dict object with no payload.
PyObject* DictObject_new();
// Exactly the Dict type (it is final), payload or not.
bool DictObject_Check(PyObject* object) noexcept;
// A new Dict of the fixture filled as kovrel.dict fills it; null with the
// Python error set (nothing is left in the prefix then). Requires the API
// lock; engine errors pass as exceptions.
PyObject* tryMakeDict(const swine_ptr<Fixture>& fixture, PyObject* args, PyObject* kwargs, AccessFlags access);

// `kovrel.dict([other], **kwargs)`.
PyObject* kvl_dict(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kvl::python
