// The two layouts of the module's Python objects, and runSafe, the guard of
// every Python entry point.
//
// PyWrapper<T>: the object header followed by the engine object T in place.
// The Python type's allocation constructs T (construct) and its deallocation
// destroys it (destroy); in between ext() is valid.
//
// PySharedWrapper<T>: the object header followed by a shared pointer to T,
// which the engine may empty when the object is no longer available; ext()
// then throws InternalException "Instance of type: <T> is no longer
// accessible".
//
// runSafe(tryFunction, args...) calls the try-function with the GIL held and
// never lets an exception reach the interpreter: an exception becomes a Python
// error (translateException), and an interpreter error still pending after a
// normal return wins over the result. Either way the entry gets the error
// result of its kind:
//
//   result of the try-function      error result
//   integral (Py_ssize_t, int ...)  -1
//   PyObject* (a new reference)     nullptr (a returned reference is released)
//   shared_py_object                nullptr (the reference is released); on
//                                   success the entry gets its new reference
//
// Thread safety: wrappers are used with the GIL held.
#pragma once

#include <Python.h>

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "bindings/python/ApiLock.hpp"
#include "bindings/python/shared_py_object.hpp"

namespace kvl::python {

// A refusal of the Python layer that reaches Python as PermissionError.
class PermissionException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The source-form name of a type without a leading "class " or "struct "
// (kvl::object_model::ObjectIterable).
std::string typeNameOf(const std::type_info& type);

// typeNameOf(typeid(T)), computed once per T and kept for the process's life.
template <typename T>
const std::string& getTypeName() {
  static const std::string name = typeNameOf(typeid(T));
  return name;
}

// Throws InternalException "Instance of type: <name> is no longer accessible".
[[noreturn]] void throwNoLongerAccessible(const std::string& typeName);

// Adds a Python object about to change to the active atomic section of the
// calling thread, when there is one (the installed AtomicSectionHooks).
inline void registerWithAtomicSection(PyObject* object) {
  const AtomicSectionHooks& hooks = atomicSectionHooks();
  if (hooks.isActiveOnThisThread && hooks.registerTouched && hooks.isActiveOnThisThread()) {
    hooks.registerTouched(object);
  }
}

template <typename T>
struct PyWrapper {
  PyObject_HEAD
  alignas(T) std::byte m_ext[sizeof(T)];

  static PyWrapper* cast(PyObject* object) noexcept { return reinterpret_cast<PyWrapper*>(object); }
  PyObject* asObject() noexcept { return reinterpret_cast<PyObject*>(this); }

  T& ext() noexcept { return *std::launder(reinterpret_cast<T*>(m_ext)); }
  const T& ext() const noexcept { return *std::launder(reinterpret_cast<const T*>(m_ext)); }
  // ext(), after registering the object with the active atomic section, so
  // that the section can detach or restore it. Mutations go through here.
  T& modifyExt() {
    registerWithAtomicSection(asObject());
    return ext();
  }

  template <typename... Args>
  T& construct(Args&&... args) {
    return *::new (static_cast<void*>(m_ext)) T(std::forward<Args>(args)...);
  }
  void destroy() noexcept { ext().~T(); }
};

template <typename T>
struct PySharedWrapper {
  PyObject_HEAD
  std::shared_ptr<T> m_ext;

  static PySharedWrapper* cast(PyObject* object) noexcept {
    return reinterpret_cast<PySharedWrapper*>(object);
  }

  T* ext() const {
    if (!m_ext) throwNoLongerAccessible(getTypeName<T>());
    return m_ext.get();
  }
  // As ext(); no atomic registration for shared payloads.
  T* modifyExt() const { return ext(); }

  // The shared pointer is built in place by the type's allocation and
  // destroyed by its deallocation.
  void construct(std::shared_ptr<T> ext = {}) { ::new (static_cast<void*>(&m_ext)) std::shared_ptr<T>(std::move(ext)); }
  void destroy() noexcept { m_ext.~shared_ptr<T>(); }
};

// Sets the Python error for the exception being handled (call from a catch
// block): the mapping of the entry points, see the .cpp. Never throws.
void translateException() noexcept;

namespace detail {

template <typename R>
struct SafeResult {
  static_assert(std::is_integral_v<R> && std::is_signed_v<R>, "runSafe: unsupported result kind");
  using type = R;
  static R error() noexcept { return -1; }
  static R pass(R value) noexcept { return value; }
  static void drop(R&) noexcept {}
};

template <>
struct SafeResult<PyObject*> {
  using type = PyObject*;
  static PyObject* error() noexcept { return nullptr; }
  static PyObject* pass(PyObject* value) noexcept { return value; }
  static void drop(PyObject*& value) noexcept { Py_CLEAR(value); }
};

template <>
struct SafeResult<shared_py_object> {
  using type = PyObject*;
  static PyObject* error() noexcept { return nullptr; }
  static PyObject* pass(shared_py_object& value) noexcept { return value.steal(); }
  static void drop(shared_py_object& value) noexcept { value.reset(); }
};

}  // namespace detail

template <typename F, typename... Args>
auto runSafe(F&& tryFunction, Args&&... args) noexcept {
  using R = std::decay_t<std::invoke_result_t<F, Args...>>;
  using Kind = detail::SafeResult<R>;
  try {
    R result = std::forward<F>(tryFunction)(std::forward<Args>(args)...);
    if (PyErr_Occurred()) {
      Kind::drop(result);
      return Kind::error();
    }
    return Kind::pass(result);
  } catch (...) {
    translateException();
    return Kind::error();
  }
}

}  // namespace kvl::python
