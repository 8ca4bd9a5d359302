#include "bindings/python/module/ReadOnlyContextVar.hpp"

namespace kvl::python {

PyObject* getReadOnlyContextVar() noexcept {
  // Serialised by the GIL; kept (never released) for the process's life.
  static PyObject* variable = nullptr;
  if (!variable) {
    PyObject* empty = PyTuple_New(0);
    if (!empty) return nullptr;
    variable = PyContextVar_New("kovrel_read_only_context_ids", empty);
    Py_DECREF(empty);
  }
  return variable;
}

}  // namespace kvl::python
