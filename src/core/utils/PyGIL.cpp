/*
 * Wraps CPython's interpreter state checks and pairs each PyGILState_Ensure with its release.
 */
#include "core/utils/PyGIL.hpp"

#include <Python.h>

namespace kvl {

bool isPythonAlive() noexcept { return Py_IsInitialized() && !Py_IsFinalizing(); }

GILGuard::GILGuard() noexcept {
  if (Py_IsInitialized()) {
    m_state = static_cast<int>(PyGILState_Ensure());
    m_held = true;
  }
}

GILGuard::~GILGuard() {
  // Without a matching ensure, this release would be a fatal error.
  if (m_held) PyGILState_Release(static_cast<PyGILState_STATE>(m_state));
}

}  // namespace kvl
