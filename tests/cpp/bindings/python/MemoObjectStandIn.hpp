// A test memo type whose instances carry a mutable memo object (Object.hpp)
// as their payload, in place of the module's memo types: heap types made
// over a class of the test, registered with the toolkit as mutable memo
// types (their deallocator is the one installMemoObjectStandIn gives the
// toolkit), and the memo services of the loaders: the payload of an
// instance, and a new instance over a stored object. Loading goes through
// the toolkit (PyToolkit::unloadObject): the object the language cache
// holds, else a new one of the type bound to the class in its prefix.
// Requires the GIL and the API lock.
#pragma once

#include <Python.h>

#include <cstddef>
#include <new>
#include <string>
#include <utility>
#include <unordered_set>

#include "bindings/python/MemoStandIns.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/WeakRefObjects.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/Object.hpp"

namespace kvl::test {

namespace memo_object {

struct Instance {
  PyObject_HEAD
  alignas(object_model::Object) unsigned char payload[sizeof(object_model::Object)];
};

// The payloads alive.
inline std::unordered_set<const object_model::Object*>& payloads() {
  static std::unordered_set<const object_model::Object*> live;
  return live;
}

inline object_model::Object* payloadOf(PyObject* self) {
  return std::launder(reinterpret_cast<object_model::Object*>(reinterpret_cast<Instance*>(self)->payload));
}

inline void dealloc(PyObject* self) {
  object_model::Object* object = payloadOf(self);
  payloads().erase(object);
  object->~Object();
  standin::freeInstance(self);
}

// A new instance (new reference) whose payload is made by `construct`
// (placement new at the given address).
template <typename Construct>
python::shared_py_object make(PyTypeObject* type, Construct&& construct) {
  python::shared_py_object self(PyType_GenericAlloc(type, 0));
  if (!self) return self;
  try {
    construct(static_cast<void*>(reinterpret_cast<Instance*>(self.get())->payload));
  } catch (...) {
    // No payload: free the bare instance.
    PyObject* raw = self.steal();
    standin::freeInstance(raw);
    throw;
  }
  payloads().insert(payloadOf(self.get()));
  return self;
}

// The creation slot of singleton memo types (the toolkit knows a singleton
// type by it); instances are made by newMemoObject all the same.
inline PyObject* singletonNew(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "%s instances are made by the test", type->tp_name);
  return nullptr;
}

inline object_model::Object* objectOf(PyObject* instance) {
  return Py_TYPE(instance)->tp_dealloc == &dealloc ? payloadOf(instance) : nullptr;
}

// The memo services' step of the loaders: a new instance of the type over
// the object opened at the address.
inline PyObject* open(PyTypeObject* type, const swine_ptr<Fixture>& fixture, std::uint64_t address,
                      const std::shared_ptr<object_model::Class>& cls, AccessFlags access) {
  (void)access;
  return make(type, [&](void* at) { new (at) object_model::Object(fixture, address, cls); }).steal();
}

// The Python object of the stored object at the address, through the
// toolkit's loader (the live one while the language cache holds it).
inline PyObject* load(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access) {
  return python::PyToolkit::unloadObject(fixture, address, object_model::getClassFactory(*fixture), nullptr, 0, access)
      .steal();
}

}  // namespace memo_object

namespace weak_ref {

inline void proxyDealloc(PyObject* self) {
  Py_CLEAR(reinterpret_cast<python::WeakProxyObject*>(self)->target);
  standin::freeInstance(self);
}
inline void expiredDealloc(PyObject* self) { standin::freeInstance(self); }

// A new type of the layout (new reference).
template <typename T>
python::shared_py_object makeType(const char* name, destructor dealloc) {
  PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc)}, {0, nullptr}};
  PyType_Spec shape = {name, static_cast<int>(sizeof(T)), 0, Py_TPFLAGS_DEFAULT, slots};
  return python::shared_py_object(PyType_FromSpec(&shape));
}

}  // namespace weak_ref

// Stand-ins of the module's WeakProxy and MemoExpiredRef types, with the
// toolkit's layouts (WeakRefObjects.hpp), registered under their type ids
// (once per process).
inline void installWeakRefStandIns() {
  static const bool done = [] {
    // The manager takes its own reference.
    auto& manager = python::PyTypeManager::get();
    const python::shared_py_object proxy =
        weak_ref::makeType<python::WeakProxyObject>("standin.WeakProxy", &weak_ref::proxyDealloc);
    const python::shared_py_object expired =
        weak_ref::makeType<python::MemoExpiredRefObject>("standin.MemoExpiredRef", &weak_ref::expiredDealloc);
    manager.registerType(bindings::TypeId::KVL_WEAK_PROXY, reinterpret_cast<PyTypeObject*>(proxy.get()));
    manager.registerType(bindings::TypeId::KVL_MEMO_EXPIRED_REF, reinterpret_cast<PyTypeObject*>(expired.get()));
    return true;
  }();
  (void)done;
}

// Installs the payload type's deallocator as the toolkit's mutable memo one
// and the memo services (idempotent).
inline void installMemoObjectStandIn() {
  python::MemoSlots slots;
  slots.mutableMemoDealloc = &memo_object::dealloc;
  slots.immutableMemoDealloc = &standin::immutableMemoDealloc;
  slots.embeddedViewDealloc = &standin::embeddedViewDealloc;
  slots.singletonNew = &memo_object::singletonNew;
  python::PyTypeManager::get().setMemoSlots(slots);
  object_model::setMemoObjectServices({&memo_object::objectOf, &memo_object::open});
}

// A new memo type (new reference) named `name`, optionally derived from
// the memo type `base`, registered with the toolkit with the decoration
// given (flags, prefix scope); a singleton type when asked. As the memo
// decorator builds them, a derived memo type's base is the user's class
// (here a plain type "<name>.user"), whose base is the base memo type.
inline python::shared_py_object makeMemoObjectType(const char* name, PyObject* base = nullptr,
                                                   python::MemoTypeDecoration decoration = {},
                                                   bool singleton = false) {
  PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&memo_object::dealloc)},
                         {singleton ? Py_tp_new : 0, reinterpret_cast<void*>(&memo_object::singletonNew)},
                         {0, nullptr}};
  python::shared_py_object user;
  if (base) {
    PyType_Slot plain[] = {{0, nullptr}};
    const std::string userName = std::string(name) + ".user";
    PyType_Spec userShape = {python::PyTypeManager::retainString(userName.c_str()),
                             static_cast<int>(sizeof(memo_object::Instance)), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, plain};
    user = python::shared_py_object(PyType_FromSpecWithBases(&userShape, base));
    base = user.get();
  }
  PyType_Spec shape = {python::PyTypeManager::retainString(name), static_cast<int>(sizeof(memo_object::Instance)), 0,
                       Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, slots};
  python::shared_py_object type(PyType_FromSpecWithBases(&shape, base));
  python::PyTypeManager::get().addMemoType(reinterpret_cast<PyTypeObject*>(type.get()), nullptr,
                                           std::move(decoration));
  return type;
}

// Materializes the instance's object and caches it as the Python object of
// its address, as the memo types' __init__ does.
inline void materializeMemoObject(PyObject* instance) {
  object_model::Object& object = *memo_object::payloadOf(instance);
  object.materialize();
  object.getFixture()->getLangCacheView().add(object.getAddress(), instance);
}

// A new instance of the type over a new object of the class.
inline python::shared_py_object newMemoObject(PyTypeObject* type, std::shared_ptr<object_model::Class> cls) {
  return memo_object::make(type, [&](void* at) { new (at) object_model::Object(std::move(cls)); });
}

inline object_model::Object& memoPayload(PyObject* instance) { return *memo_object::payloadOf(instance); }

}  // namespace kvl::test
