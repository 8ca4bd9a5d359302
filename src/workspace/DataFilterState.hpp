// DataFilterState: what the data filter of query results reads at run time,
// installed for the workspace or one prefix by the module's
// _init_data_filter: the context variable whose value, in the caller's
// Python context at the moment a query is used, is the caller's predicate
// (a kvl.predicate result), and the mode. In RELEASE mode an unset (or
// None) variable refuses every filtered query; in DEBUG mode it lets the
// query through unfiltered.
//
// Holds a strong reference to the context variable; destruction takes the
// interpreter lock (and leaves it alone once the interpreter is gone).
//
// Thread safety: immutable after construction; read under the GIL.
#pragma once

#include <Python.h>

#include "core/utils/PyGIL.hpp"

namespace kvl {

class DataFilterState {
public:
  DataFilterState(PyObject* contextVar, bool debug) : m_context_var(contextVar), m_debug(debug) {
    Py_XINCREF(m_context_var);
  }
  DataFilterState(const DataFilterState&) = delete;
  DataFilterState& operator=(const DataFilterState&) = delete;
  ~DataFilterState() {
    if (!isPythonAlive()) return;
    GILGuard gil;
    Py_XDECREF(m_context_var);
  }

  // Borrowed.
  PyObject* getContextVar() const noexcept { return m_context_var; }
  bool isDebug() const noexcept { return m_debug; }

private:
  PyObject* m_context_var;
  bool m_debug;
};

}  // namespace kvl
