// The context variable "kovrel_read_only_context_ids": the read-only sections
// entered in the calling Python context (a tuple, empty by default). Made
// once per process, at module start-up; it lives for the process.
#pragma once

#include <Python.h>

namespace kvl::python {

// Borrowed; made on the first call. Null with the Python error set when it
// cannot be made. GIL held.
PyObject* getReadOnlyContextVar() noexcept;

}  // namespace kvl::python
