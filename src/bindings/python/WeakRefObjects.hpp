// The two Python objects of weak references to memo objects, as the toolkit
// makes and reads them:
//   WeakProxy       what a program stores to ask for a weak reference: the
//                   object header, then one counted reference to the target
//                   memo instance;
//   MemoExpiredRef  what a weak reference reads back as once its object is
//                   gone: the object header, then the prefix UUID and the
//                   unique address of that object (two u64).
// The types themselves belong to the module's type objects: whoever makes
// them gives them these layouts and registers them with the type manager
// under TypeId KVL_WEAK_PROXY (116) and KVL_MEMO_EXPIRED_REF (117); their
// deallocators release what the layouts hold. Until a type is registered,
// making an object of it fails with InternalException "<Type> type not
// registered", and nothing is taken for one (the checks give false).
//
// Every call requires the GIL; objects given back are new references.
#pragma once

#include <Python.h>

#include <cstdint>

namespace kvl::python {

struct WeakProxyObject {
  PyObject_HEAD
  PyObject* target;
};

struct MemoExpiredRefObject {
  PyObject_HEAD
  std::uint64_t prefixUUID;
  std::uint64_t uniqueAddress;
};

// A new proxy holding a new reference to the target.
PyObject* WeakProxy_new(PyObject* target);
// The registered type or a subtype.
bool WeakProxy_Check(PyObject* object) noexcept;
// The proxy's target (borrowed); null for a proxy that holds none.
PyObject* WeakProxy_target(PyObject* proxy) noexcept;

PyObject* MemoExpiredRefObject_new(std::uint64_t prefixUUID, std::uint64_t uniqueAddress);
bool MemoExpiredRefObject_Check(PyObject* object) noexcept;

}  // namespace kvl::python
