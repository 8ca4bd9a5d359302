// The Python type ByteArray over the persistent byte array
// (object_model/bytearray/ByteArray.hpp), and the module function bytearray
// that makes one in the current prefix from a bytes object.
//
// Own answers: len, b[i] (an int; IndexError "Index out of range: <i>" past
// the end, so that iteration by the sequence protocol ends there), b[i] = v,
// == and != with another ByteArray by content (anything else
// NotImplemented: never equal to bytes), append, extend, insert and count.
// Negative indexes are counted from the end by the interpreter before they
// arrive; slices are refused by the interpreter. del b[i] is a TypeError and
// changes nothing. No iterator of its own, no text form, no hash.
//
// Values written are ints 0..255: a non-int is RuntimeError "Expected an
// integer object, got <type>", an int outside the range ValueError "byte
// must be in range(0, 256)"; nothing changes on either. insert(i, v) puts v
// before the byte at i (a negative i counted from the end once, i == len
// appends); any other position is RuntimeError "Index out of range: <i>",
// as is an assignment past the end. count counts an int's byte, or the
// non-overlapping occurrences of a bytes or ByteArray pattern.
//
// The 37 text methods of bytes are forwarded: the array is copied into a
// bytes object and the method of that name called with the arguments as
// given; those that give bytes back give a new ByteArray made in the current
// prefix (whatever prefix b is of), the others their result unchanged. A
// missing attribute is AttributeError "ByteArray object has no attribute
// '<name>'".
//
// Changes and the makers run under the mutation guard, the API lock and the
// fixture lock, each change through PyWrapper<T>::modifyExt (the atomic
// section sees it); a read-only prefix or section refuses them with the
// fixture lock's error. Reads run under the API lock. A ByteArray whose
// prefix is closed, or that was never filled (the type called directly),
// raises "Object instance inaccessible".
#pragma once

#include <Python.h>

namespace kvl::python {

// Fill the shell of the type in place (TypeTable.cpp).
void completeByteArrayType(PyTypeObject& type);
// The Python half of the ByteArray collection row (wrap, extract) and the
// type id of the type; GIL held, after the type is ready.
void installByteArrayType();

// A new ByteArray object with no payload.
PyObject* ByteArrayObject_new();
// Exactly the ByteArray type (it is final).
bool ByteArrayObject_Check(PyObject* object) noexcept;

PyObject* kvl_bytearray(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

}  // namespace kvl::python
