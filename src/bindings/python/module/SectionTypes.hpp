// The section types of `kovrel.types` and the module functions that open
// them: atomic sections (begin_atomic, begin_async_atomic, _in_async_task),
// locked sections (begin_locked) and read-only sections (begin_read_only,
// _in_read_only).
//
// kovrel.AtomicContext holds one engine AtomicContext (workspace/
// AtomicContext.hpp): active from its begin until the first close (keep) or
// cancel (undo). close of an ended section does nothing; cancel of one
// raises "atomic 'cancel' failed: operation already completed". Sections end
// innermost first: close or cancel of a section with a section begun inside
// it still open raises "atomic 'close' failed: a section begun inside it is
// still open" (or 'cancel') and changes nothing. An object released while
// its section is still active cancels it (with a section still open inside
// it: at that section's end), so that neither the workspace's stack nor the
// owner record keeps a section whose object is gone.
//
// kovrel.LockedContext holds one engine LockedContext: its mutation log is
// filled by close; a second close raises "locked section is already
// closed". Released without close, it ends the section (its id and the
// fixtures' log slots are given back) and lets the autocommit run again.
//
// kovrel.ReadOnlyContext: a section of the calling Python context. Entering
// appends a capsule "kovrel.ReadOnlyState" (one byte, 1 while the section is
// open) to the context variable "kovrel_read_only_context_ids" and raises
// the process-wide read-only depth; asyncio tasks copy the context and so
// inherit the capsule, and closing the section zeroes the byte for all of
// them at once. The hook that the fixture lock asks (installReadOnlyHook)
// counts the live capsules of the caller's context, cached per thread for
// the context identity and a generation raised at every enter and close.
// Released without close (or with a close that cannot reset the variable,
// as from another context), the section is still ended: its byte zeroed,
// the depth lowered.
//
// Thread safety: every function runs with the GIL held; the section objects
// are used under the API lock.
#pragma once

#include <Python.h>

namespace kvl::python {

// Fill the shells of the three types in place (TypeTable.cpp).
void completeAtomicContextType(PyTypeObject& type);
void completeLockedContextType(PyTypeObject& type);
void completeReadOnlyContextType(PyTypeObject& type);

// Installs the read-only hook of the workspace's read-only state; at module
// start-up, after the context variable was made. Never fails.
void installReadOnlyHook() noexcept;

PyObject* kvl_begin_atomic(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* kvl_begin_async_atomic(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* kvl_in_async_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* kvl_begin_locked(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* kvl_begin_read_only(PyObject* self, PyObject* const* args, Py_ssize_t nargs);
PyObject* kvl_in_read_only(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

// The calling thread ends (or the process exits on it) while it owns atomic
// sections: they are cancelled, innermost first, so that nobody waits for
// them any more. Nothing when it owns none. GIL held.
void cancelSectionsOfEndingThread() noexcept;

// Refuses, with the Python error set (false), a call named `what` (such
// as "kvl.close") that would end or discard part of the caller's own atomic
// section, or a mutation of another task's section. True otherwise.
bool refuseInsideOwnAtomic(const char* what);

}  // namespace kvl::python
