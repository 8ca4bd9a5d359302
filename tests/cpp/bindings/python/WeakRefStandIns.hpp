// Test stand-ins for the module's WeakProxy and MemoExpiredRef types, over
// the memo object stand-in (MemoObjectStandIn.hpp): a proxy holds its
// target (a strong reference, as the module's does), an expired reference
// the prefix UUID and unique address of an object that is gone. Both are
// registered with the toolkit under their type ids, and the memo services'
// weak side is installed with them. Requires the GIL.
#pragma once

#include <Python.h>

#include <cstdint>

#include "bindings/python/MemoObjectStandIn.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "object_model/object/Object.hpp"

namespace kvl::test {

namespace weak_ref {

struct Proxy {
  PyObject_HEAD PyObject* target;
};

struct Expired {
  PyObject_HEAD std::uint64_t prefixUUID;
  std::uint64_t uniqueAddress;
};

inline void proxyDealloc(PyObject* self) {
  Py_CLEAR(reinterpret_cast<Proxy*>(self)->target);
  standin::freeInstance(self);
}

inline PyTypeObject* makeType(const char* name, int size, destructor dealloc) {
  PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(dealloc)}, {0, nullptr}};
  PyType_Spec shape = {name, size, 0, Py_TPFLAGS_DEFAULT, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&shape));
}

inline PyTypeObject* proxyType() {
  static PyTypeObject* type = makeType("standin.WeakProxy", sizeof(Proxy), &proxyDealloc);
  return type;
}

inline PyTypeObject* expiredType() {
  static PyTypeObject* type = makeType("standin.MemoExpiredRef", sizeof(Expired), &standin::freeInstance);
  return type;
}

inline PyObject* proxyTarget(PyObject* proxy) {
  return Py_TYPE(proxy) == proxyType() ? reinterpret_cast<Proxy*>(proxy)->target : nullptr;
}

inline PyObject* expiredRef(std::uint64_t prefixUUID, std::uint64_t uniqueAddress) {
  PyObject* self = PyType_GenericAlloc(expiredType(), 0);
  if (!self) return nullptr;
  reinterpret_cast<Expired*>(self)->prefixUUID = prefixUUID;
  reinterpret_cast<Expired*>(self)->uniqueAddress = uniqueAddress;
  return self;
}

}  // namespace weak_ref

// A new weak proxy of a memo instance.
inline python::shared_py_object newWeakProxy(PyObject* target) {
  PyObject* self = PyType_GenericAlloc(weak_ref::proxyType(), 0);
  reinterpret_cast<weak_ref::Proxy*>(self)->target = Py_NewRef(target);
  return python::shared_py_object(self);
}

// (prefix UUID, unique address) of an expired reference, or none.
inline std::optional<std::pair<std::uint64_t, std::uint64_t>> expiredOf(PyObject* value) {
  if (!value || Py_TYPE(value) != weak_ref::expiredType()) return std::nullopt;
  const auto* expired = reinterpret_cast<weak_ref::Expired*>(value);
  return std::make_pair(expired->prefixUUID, expired->uniqueAddress);
}

// The memo object stand-in with the weak side (idempotent).
inline void installWeakRefStandIns() {
  installMemoObjectStandIn();
  python::PyTypeManager::get().registerType(bindings::TypeId::KVL_WEAK_PROXY, weak_ref::proxyType());
  python::PyTypeManager::get().registerType(bindings::TypeId::KVL_MEMO_EXPIRED_REF, weak_ref::expiredType());
  object_model::MemoObjectServices services = object_model::getMemoObjectServices();
  services.proxyTarget = &weak_ref::proxyTarget;
  services.expiredRef = &weak_ref::expiredRef;
  object_model::setMemoObjectServices(services);
}

}  // namespace kvl::test
