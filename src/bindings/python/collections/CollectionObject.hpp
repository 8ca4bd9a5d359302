// CollectionObject<T>: the Python object of a persistent collection type
// (Tuple, ByteArray): the PyWrapper<T> layout (the engine collection held in
// place after the object header) and a flag telling whether the payload was
// ever built.
//
// A type called directly from Python (kovrel.types.Tuple()) only allocates:
// the payload stays unbuilt, every operation on it raises "Object instance
// inaccessible" and its deallocation destroys nothing. Payloads are built by
// the module's makers and by the loaders (the collection row's wrap).
//
// Invariants: `filled` is set exactly when the payload was constructed and
// not yet destroyed; the wrapper stays at offset 0, so a pointer to the
// object is a pointer to its PyWrapper<T> (modifyExt registers the object
// itself with an atomic section).
//
// Deallocation: nothing at all while the interpreter finalises; otherwise the
// payload is destroyed under the API lock (the collector may drop the
// collection then), and the object freed.
//
// Requires the GIL.
#pragma once

#include <Python.h>

#include <cstddef>
#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "core/utils/Exception.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::python {

// The entry of the reading slots: the API lock taken as a read (it moves no
// change epoch: nothing stored changes), then the try-function through
// runSafe.
template <typename F>
auto readEntry(F&& tryFunction) {
  const ApiLockGuard lock = lockApiToRead();
  return runSafe(std::forward<F>(tryFunction));
}

template <typename T>
struct CollectionObject {
  PyWrapper<T> wrapper;
  bool filled;

  static CollectionObject* cast(PyObject* object) noexcept { return reinterpret_cast<CollectionObject*>(object); }

  // The payload; InternalException "Object instance inaccessible" when it
  // was never built.
  T& ext() {
    if (!filled) THROWF(InternalException) << "Object instance inaccessible";
    return wrapper.ext();
  }
  // The payload for a change (PyWrapper<T>::modifyExt: registered with the
  // active atomic section first).
  T& modifyExt() {
    if (!filled) THROWF(InternalException) << "Object instance inaccessible";
    return wrapper.modifyExt();
  }
  // The payload's fixture, refreshed when a refresh is pending: what every
  // reading slot does first. "Object instance inaccessible" once the prefix
  // is closed.
  swine_ptr<Fixture> readFixture() {
    swine_ptr<Fixture> fixture = ext().getFixture();
    // A refresh changes what reads give: the change epoch moves (readEntry
    // took the lock as a read).
    if (fixture->refreshIfNeeded()) noteApiChange();
    return fixture;
  }

  template <typename... Args>
  T& construct(Args&&... args) {
    T& built = wrapper.construct(std::forward<Args>(args)...);
    filled = true;
    return built;
  }

  // A new object of the type with no payload (null with the Python error
  // set).
  static PyObject* allocate(PyTypeObject* type) {
    PyObject* object = type->tp_alloc(type, 0);
    if (object) cast(object)->filled = false;
    return object;
  }

  static PyObject* tpNew(PyTypeObject* type, PyObject*, PyObject*) { return allocate(type); }

  // The collection row's Python half (CollectionKinds.hpp) for the type
  // held in *type: wrap makes a new object around the collection at
  // `address`; extract gives the payload of a built object of exactly that
  // type, null for any other object.
  template <PyTypeObject** type>
  static PyObject* wrap(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access) {
    shared_py_object object(allocate(*type));
    if (!object) return nullptr;
    cast(object.get())->construct(fixture, address, access);
    return object.steal();
  }

  template <PyTypeObject** type>
  static void* extract(PyObject* object) {
    if (!object || Py_TYPE(object) != *type) return nullptr;
    CollectionObject* held = cast(object);
    return held->filled ? &held->wrapper.ext() : nullptr;
  }

  static void dealloc(PyObject* self) {
    if (!Py_IsInitialized() || Py_IsFinalizing()) return;
    CollectionObject* object = cast(self);
    if (object->filled) {
      const ApiLockGuard lock = PyToolkit::lockApi();
      object->filled = false;
      object->wrapper.destroy();
    }
    Py_TYPE(self)->tp_free(self);
  }
};

}  // namespace kvl::python
