#include "bindings/python/collections/PySet.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/collections/CollectionObject.hpp"
#include "bindings/python/collections/PyTuple.hpp"
#include "bindings/python/collections/ReadAhead.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/collection/CollectionKinds.hpp"
#include "object_model/collection/ItemValues.hpp"
#include "object_model/prefix/PrefixHashScope.hpp"
#include "object_model/set/Set.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

using object_model::PrefixHashScope;
using object_model::Set;
using object_model::SetIterator;
using SetObject = CollectionObject<Set>;

// The iterator: the engine iterator (which holds the Set object) and the
// Set object again, through which each step first checks that the set's
// prefix is still open and refreshed.
// Elements are read ahead in batches (ReadAhead.hpp) and handed out without
// the API lock while nothing changed.
struct SetIteratorObject {
  PySharedWrapper<SetIterator> wrapper;
  PyObject* set;
  ReadAhead ahead;

  static SetIteratorObject* cast(PyObject* object) noexcept { return reinterpret_cast<SetIteratorObject*>(object); }
};

PyTypeObject* g_setType = nullptr;
PyTypeObject* g_iteratorType = nullptr;

constexpr const char* kNotIterable = "argument must be a sequence or set";

Set& setOf(PyObject* self) { return SetObject::cast(self)->ext(); }

bool isSetLike(PyObject* object) { return SetObject_Check(object) || PyAnySet_Check(object); }

// The hash under which a value is stored; false with the Python error
// pending (an unhashable value). Refusals of the store throw.
bool hashToStore(const swine_ptr<Fixture>& fixture, PyObject* value, std::uint64_t& hash) {
  PrefixHashScope scope(fixture);
  const std::int64_t computed = getPyHash(scope, value);
  if (computed == -1 && PyErr_Occurred()) return false;
  hash = static_cast<std::uint64_t>(computed);
  return true;
}

// The hash and key of a lookup; empty when the key cannot be in the set (an
// enum value the prefix lacks). -1 as hash with the Python error pending.
std::optional<std::pair<std::int64_t, shared_py_object>> lookupKey(const swine_ptr<Fixture>& fixture,
                                                                  PyObject* value) {
  PrefixHashScope scope(fixture);
  return getPyHashAndKey(scope, value);
}

// Membership in a Set: 1, 0, or -1 with the Python error pending.
int setHas(PyObject* setObject, PyObject* value) {
  SetObject* object = SetObject::cast(setObject);
  const swine_ptr<Fixture> fixture = object->readFixture();
  const auto found = lookupKey(fixture, value);
  if (!found) return 0;
  if (found->first == -1 && PyErr_Occurred()) return -1;
  return object->ext().has(static_cast<std::uint64_t>(found->first), found->second.get()) ? 1 : 0;
}

// A member as the interpreter's own sets can hold it: a stored tuple reads
// back as a persistent Tuple, which has no hash; it is given as the
// built-in tuple of its items (theirs converted the same way). New
// reference; null with the error pending.
shared_py_object hashableForm(PyObject* member) {
  if (!TupleObject_Check(member)) return shared_py_object::borrow(member);
  if (Py_EnterRecursiveCall(" while converting a stored tuple")) return shared_py_object();
  shared_py_object items(PySequence_Tuple(member));
  for (Py_ssize_t i = 0; items && i < PyTuple_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), i);
    if (!TupleObject_Check(item)) continue;
    shared_py_object converted = hashableForm(item);
    if (!converted) {
      items = shared_py_object();
      break;
    }
    // The tuple is new and ours alone: its items may still be replaced.
    PyTuple_SET_ITEM(items.get(), i, converted.steal());
    Py_DECREF(item);
  }
  Py_LeaveRecursiveCall();
  return items;
}

// Membership in any operand: a Set's own, else the interpreter's `in`.
int contains(PyObject* container, PyObject* value) {
  if (SetObject_Check(container)) return setHas(container, value);
  const shared_py_object key = hashableForm(value);
  return key ? PySequence_Contains(container, key.get()) : -1;
}

// Calls visit(member) for every member in iteration order, through an
// engine iterator of its own (kept in place across changes the visit
// makes); stops at a false visit. False with the error pending when a
// member failed to load or the visit failed.
template <typename Visit>
bool forEachMember(PyObject* setObject, Visit&& visit) {
  const std::shared_ptr<SetIterator> iterator = setOf(setObject).getIterator(nullptr);
  while (!iterator->isEnd()) {
    const shared_py_object member = iterator->next();
    if (!member) return false;
    const int result = visit(member.get());
    if (result < 0) return false;
    if (result == 0) return true;
  }
  return true;
}

// An argument that is read more than once, read once: a Set or a built-in
// set stays as it is; anything else is iterated into a built-in set, or
// into a list when its items cannot be hashed by the interpreter. Null with
// the error pending (notIterable replaces the interpreter's TypeError of an
// argument that cannot be iterated, when given).
shared_py_object readOnce(PyObject* argument, const char* notIterable) {
  if (isSetLike(argument)) return shared_py_object::borrow(argument);
  shared_py_object items(PySequence_List(argument));
  if (!items) {
    if (notIterable && PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, notIterable);
    }
    return items;
  }
  shared_py_object asSet(PySet_New(items.get()));
  if (asSet) return asSet;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return asSet;
  PyErr_Clear();
  return items;
}

// --- making sets ---------------------------------------------------------------

// A new, empty Set object in the fixture, under the caller's fixture lock.
shared_py_object newEmptySet(const swine_ptr<Fixture>& fixture) {
  shared_py_object object(SetObject::allocate(g_setType));
  if (!object) PyToolkit::throwErrorWithPyErrorCheck("Failed to create new set", "");
  fixture->onUpdated();
  SetObject::cast(object.get())->construct(fixture, AccessFlags{});
  return object;
}

// The language cache holds new sets under their address, so that loading
// the stored set again gives this object.
PyObject* cacheNew(shared_py_object& object) {
  Set& set = setOf(object.get());
  set.getFixture()->getLangCacheView().add(set.getAddress(), object.get());
  return object.steal();
}

// Adds a value to a set being changed (after its modifyExt); false with the
// error pending when it cannot be hashed.
bool addValue(Set& set, const swine_ptr<Fixture>& fixture, PyObject* value) {
  std::uint64_t hash = 0;
  if (!hashToStore(fixture, value, hash)) return false;
  set.add(hash, value);
  return true;
}

// Adds every item of an iterable (every member of a Set), under the
// caller's fixture lock. A Set's members keep their stored hashes. False
// with the error pending; items added before a failure stay.
bool addAll(PyObject* target, PyObject* iterable, const char* notIterable) {
  Set& set = SetObject::cast(target)->modifyExt();
  if (SetObject_Check(iterable)) {
    if (iterable != target) set.insertAll(setOf(iterable));
    return true;
  }
  const shared_py_object items(PyObject_GetIter(iterable));
  if (!items) {
    if (notIterable && PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, notIterable);
    }
    return false;
  }
  const swine_ptr<Fixture> fixture = set.getFixture();
  while (const shared_py_object item{PyIter_Next(items.get())}) {
    if (!addValue(set, fixture, item.get())) return false;
  }
  return !PyErr_Occurred();
}

// A copy of the set in its own prefix, under the caller's fixture lock.
shared_py_object copyOf(PyObject* self) {
  const swine_ptr<Fixture> fixture = setOf(self).getFixture();
  shared_py_object copy = newEmptySet(fixture);
  SetObject::cast(copy.get())->modifyExt().insertAll(setOf(self));
  fixture->onUpdated();
  return copy;
}

// The members of the set kept or dropped by `keep` (1 keep, 0 drop, -1
// error), as a new Set in the current prefix.
template <typename Keep>
PyObject* filtered(PyObject* self, Keep&& keep) {
  const FixtureLock sourceLock(setOf(self).getFixture());
  const swine_ptr<Fixture> fixture = PyWorkspace::getWorkspace().getCurrentFixture();
  const FixtureLock lock(fixture);
  shared_py_object result = newEmptySet(fixture);
  Set& target = SetObject::cast(result.get())->modifyExt();
  const bool ok = forEachMember(self, [&](PyObject* member) -> int {
    const int kept = keep(member);
    if (kept <= 0) return kept < 0 ? -1 : 1;
    return addValue(target, fixture, member) ? 1 : -1;
  });
  if (!ok || PyErr_Occurred()) return nullptr;
  return cacheNew(result);
}

// Each of `count` arguments read once (readOnce) into `read`; false with
// the error pending when one cannot be.
bool readEach(PyObject* const* others, Py_ssize_t count, const char* notIterable, std::vector<shared_py_object>& read) {
  for (Py_ssize_t i = 0; i < count; ++i) {
    read.push_back(readOnce(others[i], notIterable));
    if (!read.back()) return false;
  }
  return true;
}

PyObject* differenceOf(PyObject* self, PyObject* const* others, Py_ssize_t count) {
  std::vector<shared_py_object> read;
  if (!readEach(others, count, nullptr, read)) return nullptr;
  return filtered(self, [&](PyObject* member) -> int {
    for (const shared_py_object& other : read) {
      const int in = contains(other.get(), member);
      if (in != 0) return in < 0 ? -1 : 0;
    }
    return 1;
  });
}

PyObject* intersectionOf(PyObject* self, PyObject* const* others, Py_ssize_t count) {
  std::vector<shared_py_object> read;
  if (!readEach(others, count, kNotIterable, read)) return nullptr;
  return filtered(self, [&](PyObject* member) -> int {
    for (const shared_py_object& other : read) {
      const int in = contains(other.get(), member);
      if (in <= 0) return in;
    }
    return 1;
  });
}

// The members of the set not in other, then the items of other not in the
// set: a new Set in the current prefix.
PyObject* symmetricDifferenceOf(PyObject* self, PyObject* other) {
  const shared_py_object read = readOnce(other, nullptr);
  if (!read) {
    // The store's own error for what cannot be iterated.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
    PyErr_Clear();
    THROWF(InputException) << kNotIterable;
  }
  shared_py_object result(filtered(self, [&](PyObject* member) -> int {
    const int in = contains(read.get(), member);
    return in < 0 ? -1 : !in;
  }));
  if (!result) return nullptr;
  const FixtureLock lock(setOf(result.get()).getFixture());
  Set& target = SetObject::cast(result.get())->modifyExt();
  const swine_ptr<Fixture> fixture = target.getFixture();
  auto addMissing = [&](PyObject* item) -> int {
    const int in = setHas(self, item);
    if (in != 0) return in < 0 ? -1 : 1;
    return addValue(target, fixture, item) ? 1 : -1;
  };
  if (SetObject_Check(read.get())) {
    if (!forEachMember(read.get(), addMissing)) return nullptr;
  } else {
    const shared_py_object items(PyObject_GetIter(read.get()));
    if (!items) return nullptr;
    while (const shared_py_object item{PyIter_Next(items.get())}) {
      if (addMissing(item.get()) < 0) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
  }
  return result.steal();
}

PyObject* unionOf(PyObject* self, PyObject* const* others, Py_ssize_t count) {
  const swine_ptr<Fixture> fixture = setOf(self).getFixture();
  const FixtureLock lock(fixture);
  shared_py_object result = copyOf(self);
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!addAll(result.get(), others[i], kNotIterable)) return nullptr;
  }
  return cacheNew(result);
}

// --- comparison ------------------------------------------------------------------

std::optional<Py_ssize_t> lengthOf(PyObject* object) {
  const Py_ssize_t length = SetObject_Check(object) ? static_cast<Py_ssize_t>(setOf(object).size())
                                                     : PyObject_Length(object);
  if (length < 0) return std::nullopt;
  return length;
}

// Every member of the set is in other: 1, 0 or -1 (error pending).
int isSubset(PyObject* self, PyObject* other) {
  int result = 1;
  const bool ok = forEachMember(self, [&](PyObject* member) -> int {
    const int in = contains(other, member);
    if (in <= 0) result = in;
    return in;
  });
  return ok ? result : -1;
}

// Every item of other is a member of the set: 1, 0 or -1 (error pending).
int isSuperset(PyObject* self, PyObject* other) {
  if (SetObject_Check(other)) return isSubset(other, self);
  const shared_py_object items(PyObject_GetIter(other));
  if (!items) return -1;
  while (const shared_py_object item{PyIter_Next(items.get())}) {
    const int in = setHas(self, item.get());
    if (in <= 0) return in;
  }
  return PyErr_Occurred() ? -1 : 1;
}

// --- set slots --------------------------------------------------------------------

Py_ssize_t setLength(PyObject* self) {
  return readEntry([&]() -> Py_ssize_t {
    SetObject::cast(self)->readFixture();
    return static_cast<Py_ssize_t>(setOf(self).size());
  });
}

int setContains(PyObject* self, PyObject* value) {
  return lockedEntry([&]() -> int { return setHas(self, value); });
}

PyObject* setIter(PyObject* self) {
  return lockedEntry([&]() -> PyObject* {
    SetObject::cast(self)->readFixture();
    shared_py_object iterator(g_iteratorType->tp_alloc(g_iteratorType, 0));
    if (!iterator) return nullptr;
    SetIteratorObject* object = SetIteratorObject::cast(iterator.get());
    object->wrapper.construct(setOf(self).getIterator(self));
    object->set = Py_NewRef(self);
    return iterator.steal();
  });
}

PyObject* setRepr(PyObject* self) {
  return lockedEntry([&]() -> PyObject* {
    SetObject::cast(self)->readFixture();
    std::string text = "{";
    bool first = true;
    const bool ok = forEachMember(self, [&](PyObject* member) -> int {
      const shared_py_object memberText(PyObject_Repr(member));
      if (!memberText) return -1;
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(memberText.get(), &size);
      if (!utf8) return -1;
      if (!first) text += ", ";
      first = false;
      text.append(utf8, static_cast<std::size_t>(size));
      return 1;
    });
    if (!ok) return nullptr;
    text += "}";
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

PyObject* setRichCompare(PyObject* self, PyObject* other, int op) {
  if (!isSetLike(other)) {
    if (op == Py_EQ) Py_RETURN_FALSE;
    if (op == Py_NE) Py_RETURN_TRUE;
    Py_RETURN_NOTIMPLEMENTED;
  }
  return lockedEntry([&]() -> PyObject* {
    SetObject::cast(self)->readFixture();
    if (SetObject_Check(other)) SetObject::cast(other)->readFixture();
    const std::optional<Py_ssize_t> theirs = lengthOf(other);
    if (!theirs) return nullptr;
    const bool sameSize = static_cast<Py_ssize_t>(setOf(self).size()) == *theirs;
    int result = 0;
    switch (op) {
      case Py_EQ:
      case Py_NE:
        result = sameSize ? isSuperset(self, other) : 0;
        if (result >= 0 && op == Py_NE) result = !result;
        break;
      case Py_LT:
        result = sameSize ? 0 : isSubset(self, other);
        break;
      case Py_LE:
        result = isSubset(self, other);
        break;
      case Py_GT:
        result = sameSize ? 0 : isSuperset(self, other);
        break;
      case Py_GE:
        result = isSuperset(self, other);
        break;
      default:
        Py_RETURN_NOTIMPLEMENTED;
    }
    if (result < 0) return nullptr;
    return PyBool_FromLong(result);
  });
}

// --- binary operators ----------------------------------------------------------

// A built-in set on the left and a Set on the right: a new built-in set.
PyObject* builtinLeft(PyObject* left, PyObject* right, char op) {
  return lockedEntry([&]() -> PyObject* {
    SetObject::cast(right)->readFixture();
    if (op == '&') {
      shared_py_object result(PySet_New(nullptr));
      if (!result) return nullptr;
      const shared_py_object items(PyObject_GetIter(left));
      if (!items) return nullptr;
      while (const shared_py_object item{PyIter_Next(items.get())}) {
        const int in = setHas(right, item.get());
        if (in < 0 || (in > 0 && PySet_Add(result.get(), item.get()) < 0)) return nullptr;
      }
      if (PyErr_Occurred()) return nullptr;
      return result.steal();
    }
    shared_py_object result(PySet_New(left));
    if (!result) return nullptr;
    const bool ok = forEachMember(right, [&](PyObject* stored) -> int {
      const shared_py_object key = hashableForm(stored);
      if (!key) return -1;
      PyObject* member = key.get();
      switch (op) {
        case '-':
          return PySet_Discard(result.get(), member) < 0 ? -1 : 1;
        case '|':
          return PySet_Add(result.get(), member) < 0 ? -1 : 1;
        default: {
          const int removed = PySet_Discard(result.get(), member);
          if (removed < 0) return -1;
          return removed == 0 && PySet_Add(result.get(), member) < 0 ? -1 : 1;
        }
      }
    });
    if (!ok) return nullptr;
    return result.steal();
  });
}

// The operator's left operand decides: a Set with a set-like right operand
// gives a new Set, a built-in set with a Set gives a built-in set; anything
// else is not ours.
template <char kOp>
PyObject* setBinary(PyObject* left, PyObject* right) {
  if (SetObject_Check(left)) {
    if (!isSetLike(right)) Py_RETURN_NOTIMPLEMENTED;
    return guardedEntry([&]() -> PyObject* {
      switch (kOp) {
        case '-':
          return differenceOf(left, &right, 1);
        case '&':
          return intersectionOf(left, &right, 1);
        case '^':
          return symmetricDifferenceOf(left, right);
        default:
          return unionOf(left, &right, 1);
      }
    });
  }
  if (PyAnySet_Check(left) && SetObject_Check(right)) return builtinLeft(left, right, kOp);
  Py_RETURN_NOTIMPLEMENTED;
}

// --- in-place operators and the mutating methods ---------------------------------

// The set about to change: its fixture lock held for the call, the engine
// set registered with an active atomic section.
struct Change {
  explicit Change(PyObject* self) : set(SetObject::cast(self)->modifyExt()), fixture(set.getFixture()), lock(fixture) {}
  Set& set;
  swine_ptr<Fixture> fixture;
  FixtureLock lock;
};

// An iterator over the other operand of an in-place operation; null with
// TypeError kNotIterable when it has none (another error passes as it is).
shared_py_object iterateOther(PyObject* other) {
  shared_py_object items(PyObject_GetIter(other));
  if (!items && PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, kNotIterable);
  }
  return items;
}

bool removeAll(PyObject* self, PyObject* other) {
  if (other == self) {
    Change change(self);
    change.set.clear();
    return true;
  }
  const shared_py_object items = iterateOther(other);
  if (!items) return false;
  Change change(self);
  while (const shared_py_object item{PyIter_Next(items.get())}) {
    const auto found = lookupKey(change.fixture, item.get());
    if (!found) continue;
    if (found->first == -1 && PyErr_Occurred()) return false;
    change.set.remove(static_cast<std::uint64_t>(found->first), found->second.get());
  }
  return !PyErr_Occurred();
}

// Members present are removed, the others added; nothing changes before
// every item is hashed and looked up.
bool toggleAll(PyObject* self, PyObject* other) {
  if (other == self) {
    Change change(self);
    change.set.clear();
    return true;
  }
  const shared_py_object items = iterateOther(other);
  if (!items) return false;
  Change change(self);
  std::vector<std::pair<std::uint64_t, shared_py_object>> removals;
  std::vector<std::pair<std::uint64_t, shared_py_object>> additions;
  while (shared_py_object item{PyIter_Next(items.get())}) {
    std::uint64_t hash = 0;
    if (!hashToStore(change.fixture, item.get(), hash)) return false;
    auto& list = change.set.has(hash, item.get()) ? removals : additions;
    list.emplace_back(hash, std::move(item));
  }
  if (PyErr_Occurred()) return false;
  for (const auto& [hash, item] : removals) change.set.remove(hash, item.get());
  for (const auto& [hash, item] : additions) change.set.add(hash, item.get());
  return true;
}

// Members that other does not contain are removed, once all are known.
bool keepCommon(PyObject* self, PyObject* other) {
  if (other == self) return true;
  Change change(self);
  std::vector<std::pair<std::uint64_t, shared_py_object>> removals;
  const bool ok = forEachMember(self, [&](PyObject* member) -> int {
    const int in = contains(other, member);
    if (in != 0) return in;
    std::uint64_t hash = 0;
    if (!hashToStore(change.fixture, member, hash)) return -1;
    removals.emplace_back(hash, shared_py_object::borrow(member));
    return 1;
  });
  if (!ok) return false;
  for (const auto& [hash, member] : removals) change.set.remove(hash, member.get());
  return true;
}

template <char kOp>
PyObject* setInPlace(PyObject* self, PyObject* other) {
  if (!SetObject_Check(self)) Py_RETURN_NOTIMPLEMENTED;
  return guardedEntry([&]() -> PyObject* {
    bool ok = false;
    switch (kOp) {
      case '-':
        ok = removeAll(self, other);
        break;
      case '&':
        ok = keepCommon(self, other);
        break;
      case '^':
        ok = toggleAll(self, other);
        break;
      default: {
        Change change(self);
        ok = addAll(self, other, kNotIterable);
        break;
      }
    }
    if (!ok) return nullptr;
    return Py_NewRef(self);
  });
}

bool argumentCount(Py_ssize_t nargs, const char* message) {
  if (nargs == 1) return true;
  PyErr_SetString(PyExc_TypeError, message);
  return false;
}

PyObject* setAdd(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!argumentCount(nargs, "add() takes exactly one argument")) return nullptr;
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = setOf(self).getFixture();
    // Hashed first: an unhashable value changes nothing, not even the
    // atomic section's list of touched objects.
    std::uint64_t hash = 0;
    if (!hashToStore(fixture, args[0], hash)) return nullptr;
    const FixtureLock lock(fixture);
    SetObject::cast(self)->modifyExt().add(hash, args[0]);
    Py_RETURN_NONE;
  });
}

// remove (missing: KeyError) and discard (missing: nothing).
PyObject* removeMember(PyObject* self, PyObject* value, bool missingIsError) {
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = setOf(self).getFixture();
    const auto found = lookupKey(fixture, value);
    if (found && found->first == -1 && PyErr_Occurred()) return nullptr;
    bool removed = false;
    if (found) {
      const FixtureLock lock(fixture);
      removed = SetObject::cast(self)->modifyExt().remove(static_cast<std::uint64_t>(found->first),
                                                          found->second.get());
    }
    if (!removed && missingIsError) {
      PyErr_SetString(PyExc_KeyError, "Element not found");
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* setRemove(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!argumentCount(nargs, "remove() takes exactly one argument")) return nullptr;
  return removeMember(self, args[0], true);
}

PyObject* setDiscard(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!argumentCount(nargs, "discard() takes exactly one argument")) return nullptr;
  return removeMember(self, args[0], false);
}

PyObject* setPop(PyObject* self, PyObject* const*, Py_ssize_t) {
  return guardedEntry([&]() -> PyObject* {
    Change change(self);
    shared_py_object member = change.set.pop();
    if (!member) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_KeyError, "Cannot pop from empty set");
      return nullptr;
    }
    return member.steal();
  });
}

PyObject* setClear(PyObject* self, PyObject* const*, Py_ssize_t) {
  return guardedEntry([&]() -> PyObject* {
    Change change(self);
    change.set.clear();
    Py_RETURN_NONE;
  });
}

PyObject* setUpdate(PyObject* self, PyObject* other) { return setInPlace<'|'>(self, other); }

PyObject* setCopy(PyObject* self, PyObject*) {
  return guardedEntry([&]() -> PyObject* {
    const FixtureLock lock(setOf(self).getFixture());
    shared_py_object copy = copyOf(self);
    return cacheNew(copy);
  });
}

PyObject* setUnion(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return guardedEntry([&]() -> PyObject* { return unionOf(self, args, nargs); });
}

PyObject* setIntersection(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs == 0) return setCopy(self, nullptr);
  return guardedEntry([&]() -> PyObject* { return intersectionOf(self, args, nargs); });
}

PyObject* setDifference(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs == 0) return setCopy(self, nullptr);
  return guardedEntry([&]() -> PyObject* { return differenceOf(self, args, nargs); });
}

PyObject* setSymmetricDifference(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!argumentCount(nargs, "symmetric_difference() takes exacly 1 argument")) return nullptr;
  return guardedEntry([&]() -> PyObject* { return symmetricDifferenceOf(self, args[0]); });
}

PyObject* setIsSubset(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!argumentCount(nargs, "issubset() takes exactly one argument")) return nullptr;
  return lockedEntry([&]() -> PyObject* {
    SetObject::cast(self)->readFixture();
    const shared_py_object other = readOnce(args[0], nullptr);
    if (!other) return nullptr;
    const int result = isSubset(self, other.get());
    return result < 0 ? nullptr : PyBool_FromLong(result);
  });
}

PyObject* setIsSuperset(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!argumentCount(nargs, "issuperset() takes exactly one argument")) return nullptr;
  return lockedEntry([&]() -> PyObject* {
    SetObject::cast(self)->readFixture();
    const int result = isSuperset(self, args[0]);
    return result < 0 ? nullptr : PyBool_FromLong(result);
  });
}

// Two Sets: one walk of both hash-ordered indexes; only members under a
// hash both hold are loaded, and confirmed by the other set's equality, so
// "abc" and b"abc", or (1, 2) and (2, 1), which share their hash, are not
// taken for common members.
int disjointSets(PyObject* self, PyObject* other) {
  const Set& mine = setOf(self);
  const Set& theirs = setOf(other);
  const swine_ptr<Fixture> fixture = SetObject::cast(self)->readFixture();
  SetObject::cast(other)->readFixture();
  object_model::HashWalk<object_model::o_typed_item> left(mine.buckets());
  object_model::HashWalk<object_model::o_typed_item> right(theirs.buckets());
  std::uint64_t rightHash = 0;
  std::optional<object_model::o_typed_item> rightItem = right.take(&rightHash);
  while (rightItem) {
    std::uint64_t leftHash = 0;
    const std::optional<object_model::o_typed_item> leftItem = left.take(&leftHash);
    if (!leftItem) return 1;
    while (rightItem && rightHash < leftHash) rightItem = right.take(&rightHash);
    if (!rightItem) return 1;
    if (rightHash != leftHash) continue;
    const shared_py_object member = object_model::loadItem(fixture, *leftItem, mine.getLoadAccess());
    if (theirs.has(leftHash, member.get())) return 0;
  }
  return 1;
}

PyObject* setIsDisjoint(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!argumentCount(nargs, "isdisjoint() takes exactly one argument")) return nullptr;
  PyObject* other = args[0];
  return lockedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = SetObject::cast(self)->readFixture();
    if (SetObject_Check(other)) return PyBool_FromLong(disjointSets(self, other));
    if (setOf(self).size() == 0) Py_RETURN_TRUE;
    const Py_ssize_t length = PyObject_Length(other);
    if (length < 0) return nullptr;
    if (length == 0) Py_RETURN_TRUE;
    const shared_py_object items(PyObject_GetIter(other));
    if (!items) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, kNotIterable);
      return nullptr;
    }
    while (const shared_py_object item{PyIter_Next(items.get())}) {
      std::uint64_t hash = 0;
      if (!hashToStore(fixture, item.get(), hash)) return nullptr;
      if (setOf(self).has(hash, item.get())) Py_RETURN_FALSE;
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_TRUE;
  });
}

// --- iterator slots ----------------------------------------------------------------

PyObject* newIteratorObject(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object) SetIteratorObject::cast(object)->wrapper.construct();
  return object;
}

void iteratorDealloc(PyObject* self) {
  if (!Py_IsInitialized() || Py_IsFinalizing()) return;
  SetIteratorObject* object = SetIteratorObject::cast(self);
  object->ahead.drop();
  {
    const ApiLockGuard lock = PyToolkit::lockApi();
    object->wrapper.destroy();
    Py_CLEAR(object->set);
  }
  Py_TYPE(self)->tp_free(self);
}

static_assert(ReadAhead::kMax <= SetIterator::kBatch);

PyObject* iteratorNext(PyObject* self) {
  SetIteratorObject* object = SetIteratorObject::cast(self);
  if (PyObject* element = object->ahead.take()) return element;
  // Only reads: a refresh moves the change epoch itself (readFixture).
  return readEntry([&]() -> PyObject* {
    SetIterator* iterator = object->wrapper.ext();
    // Elements read ahead at an earlier epoch are read again as they are now.
    iterator->unread(object->ahead.drop());
    SetObject::cast(object->set)->readFixture();
    // Null without an error set: the end (StopIteration).
    if (iterator->isEnd()) return nullptr;
    // The first element is returned, the rest kept.
    PyObject* batch[ReadAhead::kMax];
    const std::size_t read = iterator->next(batch, object->ahead.batchSize());
    for (std::size_t i = 1; i < read; ++i) object->ahead.push(batch[i]);
    object->ahead.seal();
    return batch[0];
  });
}

template <typename F>
PyCFunction method(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef g_setMethods[] = {
    {"add", method(setAdd), METH_FASTCALL, "Add an item to the set."},
    {"isdisjoint", method(setIsDisjoint), METH_FASTCALL,
     "Return True if the set has no elements in common with other."},
    {"issubset", method(setIsSubset), METH_FASTCALL, "Test whether every element in the set is in other."},
    {"issuperset", method(setIsSuperset), METH_FASTCALL, "Test whether every element of other is in set."},
    {"copy", method(setCopy), METH_NOARGS, "Returns copy of set."},
    {"union", method(setUnion), METH_FASTCALL, "Returns union of sets"},
    {"intersection", method(setIntersection), METH_FASTCALL, nullptr},
    {"difference", method(setDifference), METH_FASTCALL, "Returns difference of sets"},
    {"symmetric_difference", method(setSymmetricDifference), METH_FASTCALL, nullptr},
    {"remove", method(setRemove), METH_FASTCALL, "Remove an item to the set. Throws when item not found."},
    {"discard", method(setDiscard), METH_FASTCALL, "Discar an item to the set."},
    {"pop", method(setPop), METH_FASTCALL, "Pop an element from set."},
    {"clear", method(setClear), METH_FASTCALL, "Clear all items from set."},
    {"update", method(setUpdate), METH_O, "Update set, adding elements from all others."},
    {nullptr, nullptr, 0, nullptr},
};

PyNumberMethods g_setNumber = [] {
  PyNumberMethods number{};
  number.nb_subtract = &setBinary<'-'>;
  number.nb_and = &setBinary<'&'>;
  number.nb_xor = &setBinary<'^'>;
  number.nb_or = &setBinary<'|'>;
  number.nb_inplace_subtract = &setInPlace<'-'>;
  number.nb_inplace_and = &setInPlace<'&'>;
  number.nb_inplace_xor = &setInPlace<'^'>;
  number.nb_inplace_or = &setInPlace<'|'>;
  return number;
}();

PySequenceMethods g_setSequence = [] {
  PySequenceMethods sequence{};
  sequence.sq_length = &setLength;
  sequence.sq_contains = &setContains;
  return sequence;
}();

}  // namespace

void completeSetType(PyTypeObject& type) {
  g_setType = &type;
  type.tp_basicsize = sizeof(SetObject);
  type.tp_new = &SetObject::tpNew;
  type.tp_dealloc = &SetObject::dealloc;
  type.tp_repr = &setRepr;
  type.tp_str = &setRepr;
  type.tp_as_number = &g_setNumber;
  type.tp_as_sequence = &g_setSequence;
  type.tp_richcompare = &setRichCompare;
  type.tp_hash = PyObject_HashNotImplemented;
  type.tp_iter = &setIter;
  type.tp_methods = g_setMethods;
}

void completeSetIteratorType(PyTypeObject& type) {
  g_iteratorType = &type;
  type.tp_basicsize = sizeof(SetIteratorObject);
  type.tp_new = &newIteratorObject;
  type.tp_dealloc = &iteratorDealloc;
  type.tp_iter = PyObject_SelfIter;
  type.tp_iternext = &iteratorNext;
}

void installSetType() {
  object_model::CollectionBinding binding;
  binding.wrap = &SetObject::wrap<&g_setType>;
  binding.extract = &SetObject::extract<&g_setType>;
  object_model::setCollectionBinding(object_model::StorageClass::KVL_SET, binding);
  PyTypeManager::get().registerType(bindings::TypeId::KVL_SET, g_setType);
}

PyObject* SetObject_new() { return SetObject::allocate(g_setType); }

bool SetObject_Check(PyObject* object) noexcept { return object && g_setType && Py_IS_TYPE(object, g_setType); }

PyObject* tryMakeSet(const swine_ptr<Fixture>& fixture, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "set expected at most 1 argument, got %zd", nargs);
    return nullptr;
  }
  // Taken before the object is made, so that a set dropped on a failure is
  // dropped under it.
  const FixtureLock lock(fixture);
  shared_py_object object = newEmptySet(fixture);
  if (nargs == 1 && !addAll(object.get(), args[0], nullptr)) return nullptr;
  return cacheNew(object);
}

PyObject* kvl_set(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "set expected at most 1 argument, got %zd", nargs);
    return nullptr;
  }
  return guardedEntry([&]() -> PyObject* {
    return tryMakeSet(PyWorkspace::getWorkspace().getCurrentFixture(), args, nargs);
  });
}

}  // namespace kvl::python
