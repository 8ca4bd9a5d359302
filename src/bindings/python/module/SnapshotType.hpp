// The Python type Snapshot and the module functions snapshot and
// get_snapshot_of that make it.
//
// A Snapshot object holds one shared pointer to an engine Snapshot: a
// WorkspaceView (a read-only view at state numbers, or the head view the
// workspace remembers until a commit writes something), or - for
// get_snapshot_of of an object of the head - the Workspace itself. Several
// objects may share one view; the view lives while any of them (or a query
// result of one, which keeps its Snapshot object alive) holds it.
//
// Life cycle: usable from creation until __exit__ empties the pointer; every
// method then raises RuntimeError "Instance of type: kvl::Snapshot is no
// longer accessible". close() closes a view and keeps it held (later calls
// reach "WorkspaceView is closed"); on a Snapshot holding the workspace it
// only lets go of the workspace, which stays open for everyone else.
//
// Every method but __enter__ runs under the API lock (lockedEntry);
// get_snapshot_of takes no API lock. Deallocation releases the pointer under
// the API lock, and does nothing while the interpreter finalises.
#pragma once

#include <Python.h>

#include <memory>

#include "bindings/python/PyWrapper.hpp"
#include "workspace/Snapshot.hpp"

namespace kvl::python {

using PySnapshot = PySharedWrapper<Snapshot>;

// Fills the shell of "Snapshot" in place (TypeTable.cpp).
void completeSnapshotType(PyTypeObject& type);
// A new Snapshot object holding `snapshot`.
PyObject* newSnapshotObject(std::shared_ptr<Snapshot> snapshot);
// Exact type test (the type is final).
bool isSnapshotObject(PyObject* object) noexcept;

// A serialized query result, enum value or enum value representation
// (2-byte little-endian type id 13, 111 or 114, then its form) rebuilt in
// the snapshot: the form's prefix UUID picks the fixture, the snapshot's
// current fixture is the scope. InternalException "Not enough bytes to
// read"; InputException "Unsupported serialized type id: <n>"; the readers'
// errors. API lock held; throws.
PyObject* tryDeserialize(Snapshot& snapshot, PyObject* bytes);
// What a deserialize entry returns for the result of tryDeserialize under
// the entry pattern: a decoding error of damaged text becomes RuntimeError.
PyObject* deserializeResult(PyObject* result);

PyObject* kvl_snapshot(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_get_snapshot_of(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

}  // namespace kvl::python
