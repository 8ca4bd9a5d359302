// The steps that the slots of the two memo kinds share, over the kind's
// wrapper (MemoObject or ImmutableMemoObject) and engine payload (Object or
// ImmutableObject); the kinds fill in what differs through small callables.
// Used by MemoObjects.cpp and ImmutableMemoObjects.cpp only, one instance
// per kind.
//
// Every function requires the GIL; the locks each takes are named at it.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>

#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "object_model/class/Class.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/LangCache.hpp"

namespace kvl::python {

// A new instance of the type whose payload `construct(wrapper)` builds in
// place; a failure frees the bare instance and passes on.
template <typename Wrapper, typename Construct>
shared_py_object newMemoInstance(PyTypeObject* type, Construct&& construct) {
  shared_py_object self(type->tp_alloc(type, 0));
  if (!self) return self;
  try {
    construct(*Wrapper::cast(self.get()));
  } catch (...) {
    freeBareMemo(self.steal());
    throw;
  }
  return self;
}

// The initialisation slot: the mutation guard, the API lock and the
// read-only refusal; an object already written (or loaded) is left as it
// is. Else the user's __init__ runs, then `finish(payload)` under runSafe
// (its int is the slot's result); when __init__ raised, `markFailed(payload)`
// and afterFailedInit.
template <typename Payload, typename MarkFailed, typename Finish>
int initMemoObject(PyObject* self, PyObject* args, PyObject* kwargs, Payload* (*livePayload)(PyObject*),
                   MarkFailed&& markFailed, Finish&& finish) {
  const MutationGuard guard;
  if (!guard.ok()) return -1;
  const ApiLockGuard lock = PyToolkit::lockApi();
  if (refusedByReadOnlyContext()) return -1;
  Payload* object = livePayload(self);
  if (!object) return -1;
  if (object->isMaterialized()) return 0;
  if (!callUserInit(self, args, kwargs)) {
    markFailed(*object);
    return afterFailedInit(self);
  }
  return runSafe([&]() -> int { return finish(*object); });
}

// The destruction slot. Nothing is touched while the interpreter finalises
// (the workspace's static teardown may have run), nor an object parked in
// the language cache (see LangCache). Else, under the API lock,
// `forget()` drops the kind's own records of the object - giving back a
// reference to let go once the object is freed, or null - and the payload
// is destroyed; then the instance is freed.
template <typename Wrapper, typename Forget>
void deallocMemoObject(PyObject* self, Forget&& forget) {
  if (!Py_IsInitialized() || Py_IsFinalizing()) return;
  // Its language cache entry had lent its reference back (a commit found it
  // held elsewhere): the cache takes it back and the object lives on.
  if (LangCache::reclaimParked(self)) return;
  PyObject_GC_UnTrack(self);
  PyObject* released = nullptr;
  {
    // Taken as a change before anything is freed and before any Python code
    // runs: member value caches keep memo objects borrowed on the strength of
    // it (MemberValueCache.hpp).
    const ApiLockGuard lock = PyToolkit::lockApi();
    released = forget();
    Wrapper::cast(self)->destroy();
  }
  freeBareMemo(self);
  Py_XDECREF(released);
}

// Rebuilds the memo object's payload over the stored singleton at the
// address: 1 done (the object in the language cache unless no_cache); -1
// with RuntimeError "Unloading singleton failed" when the load fails, the
// payload then a new unwritten one of the class, so that the destruction
// slot finds a valid one. `rebuilt(payload, loaded)` runs after either.
template <typename Wrapper, typename Rebuilt>
int loadSingletonInto(PyObject* self, const swine_ptr<Fixture>& fixture, std::uint64_t address,
                      const std::shared_ptr<object_model::Class>& cls, Rebuilt&& rebuilt) {
  Wrapper* memo = Wrapper::cast(self);
  memo->destroy();
  try {
    memo->construct(fixture, address, cls);
  } catch (...) {
    memo->construct(cls);
    rebuilt(memo->ext(), false);
    PyErr_SetString(PyExc_RuntimeError, "Unloading singleton failed");
    return -1;
  }
  rebuilt(memo->ext(), true);
  if (!cls->isNoCache()) fixture->getLangCacheView().add(address, self);
  return 1;
}

// The atomic-section locator: the fixture and address of a written payload;
// none (address 0) for one not written or whose prefix is gone.
template <typename Payload>
swine_ptr<Fixture> locateMemoPayload(const Payload& payload, std::uint64_t& address) {
  address = 0;
  if (!payload.isMaterialized()) return {};
  try {
    swine_ptr<Fixture> fixture = payload.getFixture();
    address = payload.getAddress();
    return fixture;
  } catch (const std::exception&) {
    return {};
  }
}

// The `__dict__` getter (API lock): a dict of the members the object holds
// that data masking lets the account read. `forEachMember(payload, add)`
// calls add(name, member) - member a new reference, or null - for each
// member it holds, and stops once add gives false (the dict failed).
template <typename Payload, typename ForEach>
PyObject* memoDictOf(PyObject* self, Payload* (*livePayload)(PyObject*), ForEach&& forEachMember) {
  return lockedEntry([&]() -> PyObject* {
    Payload* object = livePayload(self);
    if (!object) return nullptr;
    const swine_ptr<Fixture> fixture = object->getFixture();
    fixture->refreshIfNeeded();
    shared_py_object dict(PyDict_New());
    if (!dict) return nullptr;
    object_model::Class& cls = *object->getClassPtr();
    bool failed = false;
    forEachMember(*object, [&](const std::string& name, PyObject* member) {
      failed = member && addReadableMember(dict.get(), cls, *fixture, name, member) < 0;
      return !failed;
    });
    if (failed) return nullptr;
    return dict.steal();
  });
}

// The default text form of the payload's object (memoText).
template <typename Payload>
PyObject* memoTextOf(PyObject* self, const Payload& payload) {
  if (!payload.isMaterialized()) return memoText(self, 0, 0);
  // The fixture first: a closed prefix answers "Object is no longer
  // accessible", as attribute reads do, before the image is read.
  const std::uint64_t uuid = payload.getFixture()->getUUID();
  return memoText(self, uuid, payload.getUniqueAddress());
}

}  // namespace kvl::python
