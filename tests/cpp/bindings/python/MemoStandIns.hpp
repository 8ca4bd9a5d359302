// Test stand-ins for the module's memo types (built with the object model
// and the module): heap types told apart only by their deallocators, which
// the stand-in installs as the module will (PyTypeManager::setMemoSlots).
// Requires the GIL.
#pragma once

#include <Python.h>

#include <string>

#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "support/throws.hpp"

namespace kvl::test {

namespace standin {

inline void freeInstance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}
// Three routines with three identities.
inline void mutableMemoDealloc(PyObject* self) { freeInstance(self); }
inline void immutableMemoDealloc(PyObject* self) { freeInstance(self); }
inline void embeddedViewDealloc(PyObject* self) { freeInstance(self); }

}  // namespace standin

// Installs the stand-in deallocators (idempotent).
inline void installMemoStandIns() {
  python::MemoSlots slots;
  slots.mutableMemoDealloc = &standin::mutableMemoDealloc;
  slots.immutableMemoDealloc = &standin::immutableMemoDealloc;
  slots.embeddedViewDealloc = &standin::embeddedViewDealloc;
  python::PyTypeManager::get().setMemoSlots(slots);
}

// A new heap type (new reference) named `name` (a retained "module.Name"
// text) whose deallocator is `dealloc`, optionally derived from `base`.
inline python::shared_py_object makeStandInType(const char* name, destructor dealloc, PyObject* base = nullptr) {
  PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc)}, {0, nullptr}};
  PyType_Spec shape = {python::PyTypeManager::retainString(name), static_cast<int>(sizeof(PyObject)), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
  return python::shared_py_object(PyType_FromSpecWithBases(&shape, base));
}

// The message of the exception of type E, without its closing line feed.
template <typename E, typename F>
std::string bareMessageOf(F&& f) {
  std::string text = messageOf<E>(std::forward<F>(f));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace kvl::test
