// The data-masking checks of protected fields, run on the Python attribute
// path with the GIL held. They fail closed: without a masking state, with an
// unreadable, unset or non-int account, or with an invalid account id the
// access is refused with a Python error set; they report through the error
// indicator and never throw.
#include <Python.h>

#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/FieldSafe.hpp"
#include "workspace/DataMaskingState.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::object_model {

namespace {

constexpr std::uint8_t kRead = static_cast<std::uint8_t>(FieldMaskOptions::READ);

// The current account: set, or none with a Python error set.
std::optional<std::int64_t> currentAccount(PyObject* contextVar) {
  PyObject* value = nullptr;
  if (contextVar == nullptr || PyContextVar_Get(contextVar, nullptr, &value) < 0) {
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, "unable to read data masking account context");
    return std::nullopt;
  }
  if (value == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "data masking account context is not set");
    return std::nullopt;
  }
  int overflow = 0;
  const long long account = PyLong_Check(value) ? PyLong_AsLongLongAndOverflow(value, &overflow) : -1;
  const bool isInt = PyLong_Check(value) && overflow == 0 && !(account == -1 && PyErr_Occurred());
  Py_DECREF(value);
  if (!isInt) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "data masking account context must be an int");
    return std::nullopt;
  }
  return account;
}

}  // namespace

bool Class::checkFieldAccess(Fixture& fixture, std::uint8_t mode, const MemberID& id, const char* name) {
  try {
    if (!hasProtectedFields()) return true;
    const std::shared_ptr<DataMaskingState> state = fixture.getDataMaskingState();
    if (!Workspace::isDataMaskingActive() || !state) {
      PyErr_SetString(PyExc_RuntimeError, "data masking is not initialized for protected fields");
      return false;
    }
    const auto account = currentAccount(state->getContextVar());
    if (!account) return false;
    if (*account < 0) {
      const DebugAccounts& debug = state->getDebugAccounts();
      if (*account != debug.fullAccess && *account != debug.readOnly) {
        PyErr_SetString(PyExc_RuntimeError, "invalid data masking account id");
        return false;
      }
      if (!state->isDebug()) return false;
      return *account == debug.fullAccess || mode == kRead;
    }
    const auto accountId = static_cast<std::uint64_t>(*account);
    std::optional<std::uint8_t> granted = getAccess(accountId, id);
    if (!granted && name != nullptr) granted = getAccess(accountId, std::string(name));
    return granted && (*granted & mode) != 0;
  } catch (const AbstractException& e) {
    // The message alone: the full text names the source file of the throw.
    PyErr_SetString(PyExc_RuntimeError, e.getMessage().c_str());
    return false;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return false;
  }
}

bool Class::assertFieldAccess(Fixture& fixture, std::uint8_t mode, const std::string& name) {
  if (!hasProtectedFields()) return true;
  if (checkFieldAccess(fixture, mode, findField(name).m_id, name.c_str())) return true;
  if (!PyErr_Occurred()) {
    PyErr_Format(PyExc_PermissionError, "data masking denies %s access to protected field", fieldMaskName(mode));
  }
  return false;
}

MaskedRead Class::getMaskedValue(Fixture& fixture, const MemberID& id, const char* name) {
  if (checkFieldAccess(fixture, kRead, id, name)) return {MaskedRead::ALLOWED, nullptr};
  if (PyErr_Occurred()) return {MaskedRead::FAILED, nullptr};
  const std::shared_ptr<DataMaskingState> state = fixture.getDataMaskingState();
  if (state && state->hasPlaceholder()) return {MaskedRead::MASKED, Py_NewRef(state->getPlaceholder())};
  PyErr_SetString(PyExc_PermissionError, "data masking denies read access to protected field");
  return {MaskedRead::FAILED, nullptr};
}

}  // namespace kvl::object_model
