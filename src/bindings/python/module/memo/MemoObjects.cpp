// The life cycle of memo objects: creation (a new object staged in its
// prefix, or a singleton type's stored instance), the initialisation slot
// that runs the user's __init__ and then materialises the object, the
// destruction slot, `materialized`, deletion, and the loading of stored
// objects for the member rows (the memo-object services).
//
// Locks: creation and `materialized` take the API lock (materialized also
// the mutation guard, as it allocates); initialisation takes the mutation
// guard, the API lock and, around the materialisation, the fixture lock.
#include <Python.h>

#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/module/memo/MemoSlots.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/ReadOnlyContext.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

// A memo instance is made at every load and freed at every eviction: with
// the collector's header before it, it stays within the interpreter's
// small-object allocator (requests of up to 512 bytes; larger ones go to the
// system's malloc and free, several times the cost per load).
static_assert(sizeof(MemoObject) + 2 * sizeof(void*) <= 512,
              "a memo instance must stay within the small-object allocator");

using object_model::Class;
using object_model::ClassFactory;
using object_model::Object;
using object_model::ObjectRecord;
using object_model::getClassFactory;

Object& payloadOf(PyObject* self) { return MemoObject::cast(self)->ext(); }

// A new, not yet materialised object of the type in the fixture: bound to
// the class there, or - when the class is missing and the prefix is not
// writable - to a resolver that makes it where the object ends up.
PyObject* createIn(PyTypeObject* type, const swine_ptr<Fixture>& fixture) {
  if (isImmutableMemoType(type)) return createImmutableIn(type, fixture);
  std::shared_ptr<Class> cls = getClassFactory(*fixture).tryGetOrCreateType(type);
  return newMemoInstance<MemoObject>(type, [&](MemoObject& self) {
           if (cls) {
             self.construct(std::move(cls));
           } else {
             self.construct([type](const swine_ptr<Fixture>& target) {
               return getClassFactory(*target).getOrCreateType(type);
             });
             // The object stays in the prefix it was made in until set_prefix
             // moves it: writing it there is refused as the prefix refuses.
             self.ext().setFixture(fixture);
           }
         }).steal();
}

// The Python object of the stored object of the class at the address (the
// one the language cache holds, else a new one, cached unless no_cache).
PyObject* loadObject(PyTypeObject* type, const swine_ptr<Fixture>& fixture, std::uint64_t address,
                     const std::shared_ptr<Class>& cls) {
  return PyToolkit::unloadObjectOfClass(fixture, address, cls, type, AccessFlags{}, &getClassFactory(*fixture))
      .steal();
}

// The memo-object services of the loaders (Object.hpp).
Object* objectOfInstance(PyObject* instance) {
  return isMutableMemoObject(instance) ? &payloadOf(instance) : nullptr;
}

PyObject* openStored(PyTypeObject* type, const swine_ptr<Fixture>& fixture, std::uint64_t address,
                     const std::shared_ptr<Class>& cls, AccessFlags) {
  return newMemoInstance<MemoObject>(type, [&](MemoObject& made) { made.construct(fixture, address, cls); }).steal();
}

PyObject* openStoredSized(PyTypeObject* type, const swine_ptr<Fixture>& fixture, std::uint64_t address,
                          std::uint32_t allocSize, const std::shared_ptr<Class>& cls) {
  return newMemoInstance<MemoObject>(type, [&](MemoObject& made) { made.construct(fixture, address, allocSize, cls); })
      .steal();
}

PyObject* openStoredMapped(PyTypeObject* type, const swine_ptr<Fixture>& fixture, ObjectRecord::Mapped&& mapped,
                           std::shared_ptr<Class>&& cls, Object*& object) {
  return newMemoInstance<MemoObject>(
             type,
             [&](MemoObject& made) { object = &made.construct(fixture, std::move(mapped), std::move(cls)); })
      .steal();
}

// The atomic-section entry of memo objects.
void detachMemoObject(PyObject* object) { payloadOf(object).detach(); }

swine_ptr<Fixture> locateMemoObject(PyObject* object, std::uint64_t& address) {
  return locateMemoPayload(payloadOf(object), address);
}

// After materialisation: into the language cache (unless no_cache).
void cacheMaterialized(PyObject* self, Object& object, Fixture& fixture) {
  if (object.getClassPtr()->isNoCache()) return;
  fixture.onUpdated();
  fixture.getLangCacheView().add(object.getAddress(), self);
}

// Loads the stored singleton at the address into the mutable object itself.
// 1 done, -1 failure (the error set; the object stays failed).
int takeSingletonMutable(PyObject* self, const swine_ptr<Fixture>& fixture, std::uint64_t address,
                         const std::shared_ptr<Class>& cls) {
  return loadSingletonInto<MemoObject>(self, fixture, address, cls, [](Object& object, bool loaded) {
    if (!loaded) object.setInitFailed();
  });
}

// The stored singleton named by a BadPrefixError raised inside __init__ is
// loaded into the object itself. 1 done, 0 not applicable, -1 failure (the
// error set).
int takeSignalledSingleton(PyObject* self, PyObject* error) {
  PyObject* args = PyException_GetArgs(error);
  shared_py_object argsRef(args);
  if (!args || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) return 0;
  const unsigned long long uuid = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(args, 0));
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  swine_ptr<Fixture> fixture = PyWorkspace::getWorkspace().tryGetFixture(uuid);
  if (!fixture) return 0;
  std::shared_ptr<Class> cls = getClassFactory(*fixture).tryGetExistingType(Py_TYPE(self));
  if (!cls || !cls->isSingleton() || !cls->hasSingletonInstance()) return 0;
  const std::uint64_t address = cls->getSingletonAddress();
  if (isImmutableMemoObject(self)) return takeSingletonImmutable(self, fixture, address, cls);
  return takeSingletonMutable(self, fixture, address, cls);
}

}  // namespace

bool refusedByReadOnlyContext() {
  if (!ReadOnlyContext::isActive()) return false;
  PyErr_SetString(PyExc_RuntimeError, "kovrel read_only context forbids mutation");
  return true;
}

void freeBareMemo(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  type->tp_free(self);
  Py_DECREF(type);
}

std::uint64_t fixedPrefixUUID(MemoTypeDecoration& decoration, Workspace& workspace) {
  if (!decoration.hasPrefix()) return 0;
  // A UUID whose prefix was closed or dropped since is not used: opened by
  // UUID the prefix would come back read-only, or not at all once dropped.
  if (decoration.m_cachedPrefixUUID && !workspace.tryGetFixture(*decoration.m_cachedPrefixUUID)) {
    decoration.resetCachedPrefixUUID();
  }
  if (!decoration.m_cachedPrefixUUID) {
    decoration.m_cachedPrefixUUID = workspace.getFixture(decoration.m_prefixName, AccessType::READ_WRITE)->getUUID();
  }
  return *decoration.m_cachedPrefixUUID;
}

void addMemoTypeTags(PyObject* self, Fixture& fixture, const std::shared_ptr<Class>& cls) {
  auto* tags = fixture.getResourceManager().trySelect<object_model::TagIndex>();
  if (!tags) return;
  fixture.onUpdated();
  for (const Class* c = cls.get(); c; c = c->getBaseClass().get()) tags->addTypeTag(self, c->getAddress(), true);
}

// Calls the user's __init__ (found by name on the memo type: the copy of the
// user's class dict, then the bases) with the constructor's arguments.
bool callUserInit(PyObject* self, PyObject* args, PyObject* kwargs) {
  static PyObject* initName = PyUnicode_InternFromString("__init__");
  if (!initName) return false;
  PyObject* init = _PyType_Lookup(Py_TYPE(self), initName);  // borrowed
  if (!init) return true;
  shared_py_object bound;
  if (descrgetfunc get = Py_TYPE(init)->tp_descr_get) {
    bound = shared_py_object(get(init, self, reinterpret_cast<PyObject*>(Py_TYPE(self))));
  } else {
    bound = shared_py_object(Py_NewRef(init));
  }
  if (!bound) return false;
  shared_py_object result(PyObject_Call(bound.get(), args, kwargs));
  if (!result) return false;
  if (result.get() != Py_None) {
    PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result.get())->tp_name);
    return false;
  }
  return true;
}

int afterFailedInit(PyObject* self) {
  PyObject* error = PyErr_GetRaisedException();
  if (PyErr_GivenExceptionMatches(error, PyTypeManager::get().getBadPrefixError())) {
    const int taken = runSafe([&] { return takeSignalledSingleton(self, error); });
    if (taken != 0) {
      Py_DECREF(error);
      return taken > 0 ? 0 : -1;
    }
  }
  PyErr_SetRaisedException(error);
  return -1;
}

void installMemoObjectServices() {
  object_model::setMemoObjectServices({&objectOfInstance, &openStored, &openStoredSized, &openStoredMapped});
  registerAtomicType(TypeId::MEMO_OBJECT, AtomicTypeOps{&detachMemoObject, &locateMemoObject});
}

Object* liveMemoPayload(PyObject* self) {
  Object& object = payloadOf(self);
  if (object.isDefunct() || object.isInitFailed()) {
    PyErr_SetString(PyTypeManager::get().getReferenceError(), "Memo instance expired");
    return nullptr;
  }
  return &object;
}

PyObject* loadMemoObjectAs(PyTypeObject* type, PyObject* stored) {
  Object& object = payloadOf(stored);
  const swine_ptr<Fixture> fixture = object.getFixture();
  const std::uint64_t address = object.getAddress();
  return newMemoInstance<MemoObject>(type, [&](MemoObject& made) { made.construct(fixture, address); }).steal();
}

// --- creation -----------------------------------------------------------------

PyObject* MemoObject_new(PyTypeObject* type, PyObject*, PyObject*) {
  return lockedEntry([&]() -> PyObject* {
    MemoTypeDecoration& decoration = PyTypeManager::get().getMemoTypeDecoration(type);
    Workspace& workspace = PyWorkspace::getWorkspace();
    const std::uint64_t uuid = fixedPrefixUUID(decoration, workspace);
    return createIn(type, workspace.getFixture(uuid, AccessType::READ_ONLY));
  });
}

PyObject* MemoObject_newSingleton(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return lockedEntry([&]() -> PyObject* {
    MemoTypeDecoration& decoration = PyTypeManager::get().getMemoTypeDecoration(type);
    Workspace& workspace = PyWorkspace::getWorkspace();
    std::string dynamicName;
    if (decoration.hasDynPrefix()) {
      dynamicName = decoration.callDynPrefix(args, kwargs);
      // A failed choice stops here: no prefix is made, no class created.
      if (PyErr_Occurred()) return nullptr;
    }
    std::uint64_t uuid = 0;
    swine_ptr<Fixture> fixture;
    if (!dynamicName.empty()) {
      const PrefixName name(dynamicName);
      if (workspace.prefixExists(name)) fixture = workspace.getFixture(name, AccessType::READ_ONLY);
    } else {
      uuid = fixedPrefixUUID(decoration, workspace);
      fixture = workspace.getFixture(uuid, AccessType::READ_ONLY);
    }
    if (fixture) {
      if (PyObject* stored = tryMemoObject_open_singleton(type, fixture)) return stored;
      if (PyErr_Occurred()) return nullptr;
    } else {
      fixture = workspace.getFixture(PrefixName(dynamicName), AccessType::READ_WRITE);
    }
    return createIn(type, fixture);
  });
}

PyObject* MemoObject_newImmutable(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return MemoObject_new(type, args, kwargs);
}

PyObject* tryMemoObject_open_singleton(PyTypeObject* type, const swine_ptr<Fixture>& fixture) {
  std::shared_ptr<Class> cls = getClassFactory(*fixture).tryGetExistingType(type);
  if (!cls || !cls->hasSingletonInstance()) return nullptr;
  const std::uint64_t address = cls->getSingletonAddress();
  // One held already has been through its migrations.
  if (PyObject* cached = fixture->getLangCacheView().get(address)) return cached;
  shared_py_object self(loadObject(type, fixture, address, cls));
  MemoTypeDecoration& decoration = PyTypeManager::get().getMemoTypeDecoration(type);
  if (!decoration.hasMigrations()) return self.steal();
  // A written immutable singleton cannot take what a migration sets: such
  // a migration fails "Cannot modify an immutable memo object", and with it
  // the load.
  std::unordered_set<std::string> present;
  if (isImmutableMemoType(type)) {
    present = immutableMemberNames(self.get());
  } else {
    const std::set<std::string> held = payloadOf(self.get()).getMembers();
    present.insert(held.begin(), held.end());
  }
  std::unordered_set<const Migration*> called;
  bool failed = false;
  decoration.forEachMissingMigration(present, [&](const Migration& migration) {
    if (!called.insert(&migration).second) return true;
    shared_py_object result(PyObject_CallOneArg(migration.m_callable.get(), self.get()));
    failed = !result;
    return !failed;
  });
  if (failed) return nullptr;
  return self.steal();
}

// --- initialisation ---------------------------------------------------------

int MemoObject_init(PyObject* self, PyObject* args, PyObject* kwargs) {
  return initMemoObject(
      self, args, kwargs, &liveMemoPayload, [](Object& object) { object.setInitFailed(); },
      [&](Object& object) {
        const swine_ptr<Fixture> fixture = object.getFixture();
        const FixtureLock fixtureLock(fixture);
        MemoObject::cast(self)->modifyExt().materialize();
        cacheMaterialized(self, object, *fixture);
        // Also when __init__ materialised the object itself (materialized(self)
        // adds no class tags), so that every instance is found by its class.
        const std::shared_ptr<Class>& cls = object.getClassPtr();
        if (cls->hasDefaultTags()) addMemoTypeTags(self, *fixture, cls);
        return 0;
      });
}

// --- destruction --------------------------------------------------------------

void MemoObject_dealloc(PyObject* self) {
  deallocMemoObject<MemoObject>(self, []() -> PyObject* { return nullptr; });
}


// --- module functions -------------------------------------------------------

PyObject* kvl_materialized(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "materialized requires exactly 1 argument");
    return nullptr;
  }
  PyObject* self = args[0];
  if (!isMemoObject(self)) return Py_NewRef(self);
  if (isImmutableMemoType(Py_TYPE(self))) {
    return lockedEntry([&]() -> shared_py_object {
      if (!liveImmutablePayload(self)) return {};
      return materializeImmutable(self);
    });
  }
  return guardedEntry([&]() -> PyObject* {
    Object* object = liveMemoPayload(self);
    if (!object) return nullptr;
    if (!object->isMaterialized()) {
      const swine_ptr<Fixture> fixture = object->getFixture();
      const FixtureLock fixtureLock(fixture);
      MemoObject::cast(self)->modifyExt().materialize();
      cacheMaterialized(self, *object, *fixture);
    }
    return Py_NewRef(self);
  });
}

void MemoObject_drop(PyObject* self) {
  Object& object = payloadOf(self);
  if (!object.isMaterialized()) return;
  const swine_ptr<Fixture> fixture = object.getFixture();
  const std::uint64_t address = object.getAddress();
  const bool noCache = object.getClassPtr()->isNoCache();
  if (object.getClassPtr()->isSingleton()) {
    // The class lets go of its singleton; the stored object goes with its
    // last reference (the collector).
    const FixtureLock fixtureLock(fixture);
    object.getClassPtr()->resetSingleton();
    object.decRef(false);
  } else {
    if (object.hasRefs()) THROWF(InputException) << "Cannot delete a memo object with references";
    const FixtureLock fixtureLock(fixture);
    MemoObject::cast(self)->modifyExt().drop();
  }
  if (!noCache) fixture->getLangCacheView().erase(address);
}

}  // namespace kvl::python
