// A test immutable memo type whose instances carry an ImmutableObject as
// their payload (the module's immutable memo types come later): heap types
// registered with the toolkit as immutable memo types with the decoration's
// flags (intern, no_default_tags), the memo object access of the
// initializer lookup, and a stand-in embedded view (a tuple of the root and
// the child's field-map address) that counts the views made. Mutable memo
// objects keep the MemoObjectStandIn deallocator. Requires the GIL and the
// API lock.
#pragma once

#include <Python.h>

#include <cstddef>
#include <new>

#include "bindings/python/MemoObjectStandIn.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "object_model/object/ImmutableObject.hpp"
#include "object_model/object/init/ImmutableInitializerLookup.hpp"

namespace kvl::test {

namespace immutable_object {

struct Instance {
  PyObject_HEAD
  alignas(object_model::ImmutableObject) unsigned char payload[sizeof(object_model::ImmutableObject)];
};

inline object_model::ImmutableObject* payloadOf(PyObject* self) {
  return std::launder(reinterpret_cast<object_model::ImmutableObject*>(reinterpret_cast<Instance*>(self)->payload));
}

inline void dealloc(PyObject* self) {
  payloadOf(self)->~ImmutableObject();
  standin::freeInstance(self);
}

inline object_model::ObjectAnyBase* objectOf(PyObject* instance) {
  if (Py_TYPE(instance)->tp_dealloc == &dealloc) return payloadOf(instance);
  if (Py_TYPE(instance)->tp_dealloc == &memo_object::dealloc) return memo_object::payloadOf(instance);
  return nullptr;
}
inline bool isMaterialized(const object_model::ObjectAnyBase* object) {
  if (const auto* immutable = dynamic_cast<const object_model::ImmutableObject*>(object)) {
    return immutable->isMaterialized();
  }
  return dynamic_cast<const object_model::Object*>(object)->isMaterialized();
}
inline constexpr object_model::MemoObjectAccess kAccess = {&objectOf, &isMaterialized};

inline int& viewsMade() {
  static int count = 0;
  return count;
}
inline PyObject* makeView(const swine_ptr<Fixture>&, PyObject* root, std::uint64_t fieldMap) {
  ++viewsMade();
  return Py_BuildValue("(OK)", root, static_cast<unsigned long long>(fieldMap));
}

}  // namespace immutable_object

// Installs the payload types' deallocators, the memo services, the access
// and the view maker (idempotent).
inline void installImmutableObjectStandIn() {
  installMemoObjectStandIn();
  python::MemoSlots slots;
  slots.mutableMemoDealloc = &memo_object::dealloc;
  slots.immutableMemoDealloc = &immutable_object::dealloc;
  slots.embeddedViewDealloc = &standin::embeddedViewDealloc;
  python::PyTypeManager::get().setMemoSlots(slots);
  object_model::setMemoObjectAccess(&immutable_object::kAccess);
  object_model::setEmbeddedViewMaker(&immutable_object::makeView);
}

// A new immutable memo type (new reference) with the decoration's flags.
inline python::shared_py_object makeImmutableType(const char* name, std::uint32_t flags, PyObject* base = nullptr) {
  PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&immutable_object::dealloc)}, {0, nullptr}};
  PyType_Spec shape = {python::PyTypeManager::retainString(name), static_cast<int>(sizeof(immutable_object::Instance)),
                       0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
  python::shared_py_object type(PyType_FromSpecWithBases(&shape, base));
  python::MemoTypeDecoration decoration;
  decoration.m_flags = flags | python::MemoTypeDecoration::kImmutable;
  python::PyTypeManager::get().addMemoType(reinterpret_cast<PyTypeObject*>(type.get()), nullptr, std::move(decoration));
  return type;
}

// A new instance of the type over a new object of the class, recorded as
// the object's Python object.
inline python::shared_py_object newImmutable(PyTypeObject* type, std::shared_ptr<object_model::Class> cls) {
  python::shared_py_object self(PyType_GenericAlloc(type, 0));
  auto* object = new (reinterpret_cast<immutable_object::Instance*>(self.get())->payload)
      object_model::ImmutableObject(std::move(cls));
  object->setLangObject(self.get());
  return self;
}

inline object_model::ImmutableObject& immutablePayload(PyObject* instance) {
  return *immutable_object::payloadOf(instance);
}

}  // namespace kvl::test
