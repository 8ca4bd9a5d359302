#include "bindings/python/PyWrapper.hpp"

#include "bindings/python/PyTypeManager.hpp"
#include "core/utils/Demangle.hpp"
#include "core/utils/Exception.hpp"

#include <string_view>

namespace kvl::python {

namespace {

// An engine message ends in a line feed (Exception.hpp); Python shows the
// message without it.
std::string bareMessage(const AbstractException& e) {
  std::string_view text = e.getMessage();
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return std::string(text);
}

// One of the module's error classes; RuntimeError when the type manager
// cannot be had (it failed to start).
PyObject* moduleError(PyObject* (PyTypeManager::*getter)() const) noexcept {
  try {
    PyObject* error = (PyTypeManager::get().*getter)();
    if (error) return error;
  } catch (...) {
  }
  PyErr_Clear();
  return PyExc_RuntimeError;
}

}  // namespace

std::string typeNameOf(const std::type_info& type) {
  std::string name = demangledName(type);
  for (std::string_view prefix : {std::string_view("class "), std::string_view("struct ")}) {
    if (std::string_view(name).starts_with(prefix)) return name.substr(prefix.size());
  }
  return name;
}

void throwNoLongerAccessible(const std::string& typeName) {
  THROWF(InternalException) << "Instance of type: " << typeName << " is no longer accessible";
  __builtin_unreachable();
}

// The mapping, first matching clause wins:
//   PermissionException      PermissionError           its text
//   BadAddressException      kovrel.ReferenceError     the message alone
//   ClassNotFoundException   kovrel.ClassNotFoundError the message alone
//   IndexException           IndexError                the message alone
//   other AbstractException  RuntimeError              the message alone
// (an engine exception's full text names the source file and line of the
// throw: nothing a user of the module should be shown)
//   other std::exception     RuntimeError              what()
//   anything else            RuntimeError              "Unknown exception"
// The error classes are asked of the type manager at this moment.
void translateException() noexcept {
  try {
    throw;
  } catch (const PermissionException& e) {
    PyErr_SetString(PyExc_PermissionError, e.what());
  } catch (const AbstractException& e) {
    PyObject* error = PyExc_RuntimeError;
    if (dynamic_cast<const BadAddressException*>(&e)) {
      error = moduleError(&PyTypeManager::getReferenceError);
    } else if (dynamic_cast<const ClassNotFoundException*>(&e)) {
      error = moduleError(&PyTypeManager::getClassNotFoundError);
    } else if (dynamic_cast<const IndexException*>(&e)) {
      error = PyExc_IndexError;
    }
    try {
      PyErr_SetString(error, bareMessage(e).c_str());
    } catch (...) {
      PyErr_NoMemory();
    }
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
  }
}

}  // namespace kvl::python
