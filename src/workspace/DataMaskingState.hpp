// DataMaskingState: what the field-access checks of protected fields read at
// run time, installed for the workspace or one prefix by the module's
// _init_data_masking: the context variable that holds the current account
// id, the optional placeholder handed out for a refused read, and the mode
// (DEBUG or RELEASE).
//
// Debug accounts: two distinct negative account ids that pass every check
// (full access) or every read (read only) in DEBUG mode. They exist only
// when the application gives them; unset, every negative account id is
// invalid, in either mode. They are never compiled in: an account value may
// come from request data, and a fixed bypass id would open every protected
// field to whoever can send it.
//
// Holds strong references to its Python objects; destruction takes the
// interpreter lock (and leaves them alone once the interpreter is gone).
//
// Thread safety: immutable after construction; read under the GIL.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "core/utils/Exception.hpp"
#include "core/utils/PyGIL.hpp"

namespace kvl {

struct DebugAccounts {
  std::optional<std::int64_t> fullAccess;
  std::optional<std::int64_t> readOnly;
};

class DataMaskingState {
public:
  // contextVar: a contextvars.ContextVar; placeholder: null when none was
  // given. InputException "debug account ids must be distinct negative
  // values" for a non-negative or repeated debug id.
  DataMaskingState(PyObject* contextVar, PyObject* placeholder, bool debug, DebugAccounts debugAccounts = {})
      : m_context_var(contextVar), m_placeholder(placeholder), m_debug(debug), m_debug_accounts(debugAccounts) {
    const auto& [full, readOnly] = m_debug_accounts;
    if ((full && *full >= 0) || (readOnly && *readOnly >= 0) || (full && readOnly && *full == *readOnly)) {
      THROWF(InputException) << "debug account ids must be distinct negative values";
    }
    Py_XINCREF(m_context_var);
    Py_XINCREF(m_placeholder);
  }
  DataMaskingState(const DataMaskingState&) = delete;
  DataMaskingState& operator=(const DataMaskingState&) = delete;
  ~DataMaskingState() {
    if (!isPythonAlive()) return;
    GILGuard gil;
    Py_XDECREF(m_context_var);
    Py_XDECREF(m_placeholder);
  }

  PyObject* getContextVar() const noexcept { return m_context_var; }
  // Borrowed; null when no placeholder was given.
  PyObject* getPlaceholder() const noexcept { return m_placeholder; }
  bool hasPlaceholder() const noexcept { return m_placeholder != nullptr; }
  bool isDebug() const noexcept { return m_debug; }
  const DebugAccounts& getDebugAccounts() const noexcept { return m_debug_accounts; }

private:
  PyObject* m_context_var;
  PyObject* m_placeholder;
  bool m_debug;
  DebugAccounts m_debug_accounts;
};

}  // namespace kvl
