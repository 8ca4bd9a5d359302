/*
 * Exposes the persistent weak set to Python: membership, iteration, text form, add, remove,
 * discard, clear, copy and the weak_set function. A value first passes through standsFor, which
 * swaps a weak proxy for its target, and isMemoInstance; only then is it hashed and handed with
 * its hash to the engine set. Reading slots refresh the prefix through readFixture first. Changing
 * slots run in guardedEntry, take the fixture lock and reach the engine set through modifyExt, in
 * that order. New sets are built by newEmptyWeakSet, filled, and entered in the language cache by
 * cacheNew as the final step.
 */
#include "bindings/python/collections/PyWeakSet.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/WeakRefObjects.hpp"
#include "bindings/python/collections/CollectionObject.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/collection/CollectionKinds.hpp"
#include "object_model/prefix/PrefixHashScope.hpp"
#include "object_model/set/WeakSet.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

using object_model::PrefixHashScope;
using object_model::WeakSet;
using object_model::WeakSetIterator;
using WeakSetObject = CollectionObject<WeakSet>;

// As the Set's iterator object.
struct WeakSetIteratorObject {
  PySharedWrapper<WeakSetIterator> wrapper;
  // An owned reference to the Python set being walked, so that each step can refresh through it.
  // Null in an iterator made by calling the type directly.
  PyObject* set;

  static WeakSetIteratorObject* cast(PyObject* object) noexcept {
    return reinterpret_cast<WeakSetIteratorObject*>(object);
  }
};

// Null until completeWeakSetType runs; WeakSetObject_Check allows for that.
PyTypeObject* g_weakSetType = nullptr;
PyTypeObject* g_iteratorType = nullptr;

WeakSet& setOf(PyObject* self) { return WeakSetObject::cast(self)->ext(); }

// What a value stands for: a weak proxy its target (so that the proxy's own
// hash never reaches storage), anything else itself.
PyObject* standsFor(PyObject* value) {
  // The result is borrowed in both cases, so callers neither release it nor keep it beyond the
  // value's life. A proxy without a target stands for itself and then fails the memo check.
  PyObject* target = WeakProxy_Check(value) ? WeakProxy_target(value) : nullptr;
  return target ? target : value;
}

// Members are mutable memo objects: an immutable one is a value, which a
// weak reference has no use for.
bool isMemoInstance(PyObject* value) {
  // A type the manager does not know gives an empty id, so ordinary Python values such as 5 or "a"
  // are simply no members.
  const std::optional<TypeId> id = PyTypeManager::get().tryGetTypeId(value);
  return id && *id == TypeId::MEMO_OBJECT;
}

// Adds a value under its hash, after the caller's modifyExt and under its
// fixture lock. Anything but a memo object (or a proxy of one) is refused
// before it is hashed: an expired reference or an immutable memo object
// with "Expected a memo object", anything else with the engine's text.
void addValue(WeakSet& set, const swine_ptr<Fixture>& fixture, PyObject* value) {
  PyObject* object = standsFor(value);
  const std::optional<TypeId> id = PyTypeManager::get().tryGetTypeId(object);
  // An empty id compares unequal to both kinds and falls through to the general refusal below.
  if (id == TypeId::KVL_MEMO_EXPIRED_REF || id == TypeId::MEMO_IMMUTABLE_OBJECT) {
    THROWF(InputException) << "Expected a memo object";
  }
  if (!isMemoInstance(object)) THROWF(InputException) << "weak_set only accepts memo object instances";
  PrefixHashScope scope(fixture);
  const std::int64_t hash = getPyHash(scope, object);
  // The cast keeps the bits, so a hash of -1 is stored as 2^64 - 1. lookupHash casts the same way;
  // the two must agree, or members could not be found again.
  set.add(static_cast<std::uint64_t>(hash), object);
}

// The hash of a member lookup; empty when the value cannot be a member
// (no memo object, or one without an address yet).
std::optional<std::uint64_t> lookupHash(const swine_ptr<Fixture>& fixture, PyObject* object) {
  // Tested before hashing, so a lookup never computes a hash for a value that addValue would have
  // refused.
  if (!isMemoInstance(object)) return std::nullopt;
  PrefixHashScope scope(fixture);
  try {
    return static_cast<std::uint64_t>(getPyHash(scope, object));
  } catch (const InputException&) {
    // An InputException from hashing means "not a member": "in" gives False and discard() does
    // nothing. Other exceptions pass on to the entry wrapper.
    return std::nullopt;
  }
}

// Membership: 1 or 0 (a value that is no memo object is not found).
int weakSetHas(PyObject* self, PyObject* value) {
  // Comes before the value is examined, so a set whose prefix is closed reports that even for a
  // value that could not be a member.
  const swine_ptr<Fixture> fixture = WeakSetObject::cast(self)->readFixture();
  PyObject* object = standsFor(value);
  const std::optional<std::uint64_t> hash = lookupHash(fixture, object);
  // No -1 is returned for errors; they leave as exceptions, which the callers' lockedEntry
  // handles.
  return hash && setOf(self).has(*hash, object) ? 1 : 0;
}

// Callers hold the fixture lock. A failed allocation is thrown, so the result is never null, and
// the set is not in the language cache until the caller passes it to cacheNew.
shared_py_object newEmptyWeakSet(const swine_ptr<Fixture>& fixture) {
  shared_py_object object(WeakSetObject::allocate(g_weakSetType));
  if (!object) PyToolkit::throwErrorWithPyErrorCheck("Failed to create new weak set", "");
  fixture->onUpdated();
  WeakSetObject::cast(object.get())->construct(fixture, AccessFlags{});
  return object;
}

// Takes the caller's owner by reference and empties it, so this must be the last use of the
// object. It belongs after the filling: a set that failed on the way then never gets into the
// cache.
PyObject* cacheNew(shared_py_object& object) {
  WeakSet& set = setOf(object.get());
  set.getFixture()->getLangCacheView().add(set.getAddress(), object.get());
  return object.steal();
}

// --- slots ----------------------------------------------------------------------

Py_ssize_t weakSetLength(PyObject* self) {
  return readEntry([&]() -> Py_ssize_t {
    WeakSetObject::cast(self)->readFixture();
    return static_cast<Py_ssize_t>(setOf(self).size());
  });
}

int weakSetContains(PyObject* self, PyObject* value) {
  return lockedEntry([&]() -> int { return weakSetHas(self, value); });
}

PyObject* weakSetIter(PyObject* self) {
  return lockedEntry([&]() -> PyObject* {
    WeakSetObject::cast(self)->readFixture();
    shared_py_object iterator(g_iteratorType->tp_alloc(g_iteratorType, 0));
    if (!iterator) return nullptr;
    WeakSetIteratorObject* object = WeakSetIteratorObject::cast(iterator.get());
    // The memory from tp_alloc is only zeroed, so the wrapper is constructed in place before the
    // iterator can be used.
    object->wrapper.construct(setOf(self).getIterator(self));
    // Keeps the set alive while the iterator exists, even when the caller's last reference goes,
    // as in iter(weak_set(items)). iteratorDealloc gives it back.
    object->set = Py_NewRef(self);
    return iterator.steal();
  });
}

PyObject* weakSetRepr(PyObject* self) {
  return lockedEntry([&]() -> PyObject* {
    WeakSetObject::cast(self)->readFixture();
    std::string text = "weak_set({";
    // Passes null rather than self: this iterator does not outlive the call, and the caller holds
    // the set meanwhile.
    const std::shared_ptr<WeakSetIterator> iterator = setOf(self).getIterator(nullptr);
    bool first = true;
    while (!iterator->isEnd()) {
      const shared_py_object member = iterator->next();
      const shared_py_object memberText(PyObject_Repr(member.get()));
      if (!memberText) return nullptr;
      Py_ssize_t size = 0;
      // The bytes belong to memberText and are copied into text before it goes. Using the reported
      // size keeps a text with a zero character whole.
      const char* utf8 = PyUnicode_AsUTF8AndSize(memberText.get(), &size);
      if (!utf8) return nullptr;
      if (!first) text += ", ";
      first = false;
      text.append(utf8, static_cast<std::size_t>(size));
    }
    // An empty set reads "weak_set({})", one with two members "weak_set({a, b})".
    text += "})";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// METH_FASTCALL methods get any number of arguments, so each caller checks here before it reads
// args[0].
bool argumentCount(Py_ssize_t nargs, const char* message) {
  if (nargs == 1) return true;
  PyErr_SetString(PyExc_TypeError, message);
  return false;
}

PyObject* weakSetAdd(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!argumentCount(nargs, "add() takes exactly one argument")) return nullptr;
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = setOf(self).getFixture();
    const FixtureLock lock(fixture);
    // modifyExt runs before addValue looks at the value, so the set is registered with an active
    // atomic section even when the value is then refused.
    addValue(WeakSetObject::cast(self)->modifyExt(), fixture, args[0]);
    Py_RETURN_NONE;
  });
}

// Shared by remove() and discard(), which differ only in what happens when nothing was removed.
PyObject* removeMember(PyObject* self, PyObject* value, bool missingIsError) {
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = setOf(self).getFixture();
    PyObject* object = standsFor(value);
    const std::optional<std::uint64_t> hash = lookupHash(fixture, object);
    bool removed = false;
    // A value that cannot be a member takes neither the fixture lock nor modifyExt: discard(5)
    // returns None without touching the set, and remove(5) goes straight to the KeyError.
    if (hash) {
      const FixtureLock lock(fixture);
      removed = WeakSetObject::cast(self)->modifyExt().remove(*hash, object);
    }
    // Covers both ways of missing: no usable hash, or a hash under which the engine found no such
    // member.
    if (!removed && missingIsError) {
      PyErr_SetString(PyExc_KeyError, "Element not found");
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* weakSetRemove(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!argumentCount(nargs, "remove() takes exactly one argument")) return nullptr;
  return removeMember(self, args[0], true);
}

PyObject* weakSetDiscard(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!argumentCount(nargs, "discard() takes exactly one argument")) return nullptr;
  return removeMember(self, args[0], false);
}

PyObject* weakSetClear(PyObject* self, PyObject* const*, Py_ssize_t) {
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = setOf(self).getFixture();
    // Taken before modifyExt, so that the set is registered and emptied under the same lock.
    const FixtureLock lock(fixture);
    WeakSetObject::cast(self)->modifyExt().clear();
    Py_RETURN_NONE;
  });
}

PyObject* weakSetCopy(PyObject* self, PyObject*) {
  return guardedEntry([&]() -> PyObject* {
    // The source's own prefix, not the current one, so the copy is made beside its source
    // whichever prefix is active.
    const swine_ptr<Fixture> fixture = setOf(self).getFixture();
    const FixtureLock lock(fixture);
    shared_py_object copy = newEmptyWeakSet(fixture);
    // Goes from engine set to engine set without addValue, so the members are not checked again
    // here.
    WeakSetObject::cast(copy.get())->modifyExt().insertAll(setOf(self));
    fixture->onUpdated();
    return cacheNew(copy);
  });
}

// --- iterator slots ----------------------------------------------------------------

PyObject* newIteratorObject(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* object = type->tp_alloc(type, 0);
  // Calling the type directly gives an empty wrapper, which iteratorDealloc can destroy and which
  // has no engine iterator to offer.
  if (object) WeakSetIteratorObject::cast(object)->wrapper.construct();
  return object;
}

void iteratorDealloc(PyObject* self) {
  // At interpreter shutdown the object is left as it is, because releasing it would need the API
  // lock and a live interpreter.
  if (!Py_IsInitialized() || Py_IsFinalizing()) return;
  {
    const ApiLockGuard lock = PyToolkit::lockApi();
    WeakSetIteratorObject* object = WeakSetIteratorObject::cast(self);
    // The engine iterator goes first, then the reference to the set it walked, both under the API
    // lock. Py_CLEAR accepts the null of an iterator that never had a set.
    object->wrapper.destroy();
    Py_CLEAR(object->set);
  }
  Py_TYPE(self)->tp_free(self);
}

PyObject* iteratorNext(PyObject* self) {
  return lockedEntry([&]() -> PyObject* {
    WeakSetIteratorObject* object = WeakSetIteratorObject::cast(self);
    // Must come before object->set is used: an iterator made by calling the type has an empty
    // wrapper and a null set, and ext() raises its error here.
    WeakSetIterator* iterator = object->wrapper.ext();
    // Refreshes on each step, so a prefix closed in the middle of a loop gives its error instead
    // of a read.
    WeakSetObject::cast(object->set)->readFixture();
    // Null with no error set tells the interpreter that the iteration is over.
    if (iterator->isEnd()) return nullptr;
    return iterator->next().steal();
  });
}

// The detour through void (*)() keeps GCC's function cast warning quiet; the flag beside each
// table entry says how the interpreter will call it.
template <typename F>
PyCFunction method(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef g_weakSetMethods[] = {
    {"add", method(weakSetAdd), METH_FASTCALL, "Add an item to the weak set."},
    {"remove", method(weakSetRemove), METH_FASTCALL, "Remove an item from the weak set; raises KeyError if not present."},
    {"discard", method(weakSetDiscard), METH_FASTCALL, "Discard an item from the weak set."},
    {"clear", method(weakSetClear), METH_FASTCALL, "Clear all items from the weak set."},
    {"copy", method(weakSetCopy), METH_NOARGS, "Returns copy of weak set."},
    {nullptr, nullptr, 0, nullptr},
};

// With sq_contains set, "in" is a lookup by hash rather than a walk over the members. There is no
// sq_item, so this table offers no indexing.
PySequenceMethods g_weakSetSequence = [] {
  PySequenceMethods sequence{};
  sequence.sq_length = &weakSetLength;
  sequence.sq_contains = &weakSetContains;
  return sequence;
}();

}  // namespace

void completeWeakSetType(PyTypeObject& type) {
  g_weakSetType = &type;
  // Must be the size of the struct the slots cast to, since tp_alloc reserves and zeroes exactly
  // this much.
  type.tp_basicsize = sizeof(WeakSetObject);
  type.tp_new = &WeakSetObject::tpNew;
  type.tp_dealloc = &WeakSetObject::dealloc;
  type.tp_repr = &weakSetRepr;
  type.tp_str = &weakSetRepr;
  type.tp_as_sequence = &g_weakSetSequence;
  type.tp_iter = &weakSetIter;
  type.tp_methods = g_weakSetMethods;
}

void completeWeakSetIteratorType(PyTypeObject& type) {
  g_iteratorType = &type;
  type.tp_basicsize = sizeof(WeakSetIteratorObject);
  type.tp_new = &newIteratorObject;
  type.tp_dealloc = &iteratorDealloc;
  type.tp_iter = PyObject_SelfIter;
  type.tp_iternext = &iteratorNext;
}

void installWeakSetType() {
  object_model::CollectionBinding binding;
  // The template takes the address of the type pointer and reads it at call time, while
  // registerType below is given its present value. So completeWeakSetType has to run first.
  binding.wrap = &WeakSetObject::wrap<&g_weakSetType>;
  binding.extract = &WeakSetObject::extract<&g_weakSetType>;
  object_model::setCollectionBinding(object_model::StorageClass::KVL_WEAK_SET, binding);
  PyTypeManager::get().registerType(bindings::TypeId::KVL_WEAK_SET, g_weakSetType);
}

// Gives a shell without an engine set; construct has to follow before the slots can work on it.
PyObject* WeakSetObject_new() { return WeakSetObject::allocate(g_weakSetType); }

bool WeakSetObject_Check(PyObject* object) noexcept {
  // An exact type test that also answers false for null and before the type has been set up.
  return object && g_weakSetType && Py_IS_TYPE(object, g_weakSetType);
}

PyObject* kvl_weak_set(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "weak_set expected at most 1 argument, got %zd", nargs);
    return nullptr;
  }
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = PyWorkspace::getWorkspace().getCurrentFixture();
    // Taken before the object is made: a set dropped on a failure is
    // dropped under it.
    const FixtureLock lock(fixture);
    shared_py_object object = newEmptyWeakSet(fixture);
    if (nargs == 1) {
      const shared_py_object items(PyObject_GetIter(args[0]));
      if (!items) return nullptr;
      // Fetched once and used for the whole loop; the fixture lock taken above is held throughout,
      // as addValue requires.
      WeakSet& set = WeakSetObject::cast(object.get())->modifyExt();
      while (const shared_py_object item{PyIter_Next(items.get())}) addValue(set, fixture, item.get());
      // A null from PyIter_Next means either the end or a failure, and only this test tells them
      // apart. One bad item ends the whole call: weak_set([obj, 5]) throws from addValue at 5, and
      // the set holding obj is dropped without reaching cacheNew.
      if (PyErr_Occurred()) return nullptr;
    }
    return cacheNew(object);
  });
}

}  // namespace kvl::python
