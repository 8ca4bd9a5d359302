// shared_py_object: an owning reference to a Python object (one pointer), the
// form in which the toolkit hands Python objects to the engine. Copying adds a
// reference, destruction releases one; null and immortal objects are left
// alone. Made, copied and destroyed with the GIL held.
#pragma once

#include <Python.h>

#include <utility>

namespace kvl::python {

class shared_py_object {
public:
  shared_py_object() noexcept = default;
  // Takes over a new reference (may be null).
  explicit shared_py_object(PyObject* owned) noexcept : m_object(owned) {}
  // Adds a reference to a borrowed object.
  static shared_py_object borrow(PyObject* object) noexcept { return shared_py_object(Py_XNewRef(object)); }

  shared_py_object(const shared_py_object& other) noexcept : m_object(Py_XNewRef(other.m_object)) {}
  shared_py_object(shared_py_object&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
  shared_py_object& operator=(const shared_py_object& other) noexcept {
    PyObject* old = std::exchange(m_object, Py_XNewRef(other.m_object));
    Py_XDECREF(old);
    return *this;
  }
  shared_py_object& operator=(shared_py_object&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(m_object, std::exchange(other.m_object, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  ~shared_py_object() { Py_XDECREF(m_object); }

  PyObject* get() const noexcept { return m_object; }
  PyObject* operator*() const noexcept { return m_object; }
  explicit operator bool() const noexcept { return m_object != nullptr; }
  // Gives up ownership: the caller now holds the reference.
  PyObject* steal() noexcept { return std::exchange(m_object, nullptr); }
  void reset() noexcept {
    PyObject* old = std::exchange(m_object, nullptr);
    Py_XDECREF(old);
  }

private:
  PyObject* m_object = nullptr;
};

}  // namespace kvl::python
