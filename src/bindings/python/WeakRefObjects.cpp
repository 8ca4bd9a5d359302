/*
 * Creates and recognises two small Python objects whose types are looked up by TypeId in the type
 * manager at each call, so those types must be registered before the first creation. Creation
 * throws for a missing or undersized type, but returns null when the allocation itself fails.
 */
#include "bindings/python/WeakRefObjects.hpp"

#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/utils/Exception.hpp"

namespace kvl::python {

namespace {

// The type registered under the id (borrowed: the manager holds it), or null.
PyTypeObject* registeredType(TypeId id) noexcept {
  // The temporary reference is dropped on return; the pointer stays valid through the manager's
  // own reference.
  const shared_py_object type(PyTypeManager::get().getPyType(id));
  return type.get() == Py_None ? nullptr : reinterpret_cast<PyTypeObject*>(type.get());
}

template <typename T>
T* allocate(TypeId id, const char* name) {
  PyTypeObject* type = registeredType(id);
  if (!type) THROWF(InternalException) << name << " type not registered";
  // The registered type is chosen at run time, so a smaller instance would let the callers' field
  // writes run past its end.
  if (type->tp_basicsize < static_cast<Py_ssize_t>(sizeof(T))) {
    THROWF(InternalException) << name << " type too small for its layout";
  }
  PyObject* object = type->tp_alloc(type, 0);
  if (!object) return nullptr;
  return reinterpret_cast<T*>(object);
}

bool isOf(TypeId id, PyObject* object) noexcept {
  PyTypeObject* type = registeredType(id);
  // Subclass instances pass too; a null object or unregistered type gives false.
  return object && type && PyObject_TypeCheck(object, type);
}

}  // namespace

PyObject* WeakProxy_new(PyObject* target) {
  auto* proxy = allocate<WeakProxyObject>(TypeId::KVL_WEAK_PROXY, "WeakProxy");
  if (!proxy) return nullptr;
  // The proxy takes its own strong reference; a null target is stored as null.
  proxy->target = Py_XNewRef(target);
  return reinterpret_cast<PyObject*>(proxy);
}

bool WeakProxy_Check(PyObject* object) noexcept { return isOf(TypeId::KVL_WEAK_PROXY, object); }

// Borrowed result, cast without a type check: call WeakProxy_Check first.
PyObject* WeakProxy_target(PyObject* proxy) noexcept { return reinterpret_cast<WeakProxyObject*>(proxy)->target; }

PyObject* MemoExpiredRefObject_new(std::uint64_t prefixUUID, std::uint64_t uniqueAddress) {
  auto* ref = allocate<MemoExpiredRefObject>(TypeId::KVL_MEMO_EXPIRED_REF, "MemoExpiredRef");
  if (!ref) return nullptr;
  ref->prefixUUID = prefixUUID;
  ref->uniqueAddress = uniqueAddress;
  return reinterpret_cast<PyObject*>(ref);
}

bool MemoExpiredRefObject_Check(PyObject* object) noexcept { return isOf(TypeId::KVL_MEMO_EXPIRED_REF, object); }

}  // namespace kvl::python
