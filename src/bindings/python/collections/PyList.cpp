#include "bindings/python/collections/PyList.hpp"
#include "bindings/python/collections/ReprText.hpp"
#include "bindings/python/collections/ReadAhead.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/collection/CollectionKinds.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

using object_model::List;
using object_model::ListIterator;

// The List object: the engine list in place, and whether it was built. The
// interpreter's allocation zero-fills, so an object that no maker filled
// (the type called directly) reads as not built.
struct ListObject {
  PyWrapper<List> wrapper;
  bool built;
};

// The iterator object: the engine iterator, and the List object it walks
// (a strong reference), through which each step first checks that the
// list's prefix is still open. Once it has met the end it stays there, as
// a built-in list's iterator does, and lets go of both.
// Items are read ahead in batches (ReadAhead.hpp) and handed out without
// the API lock while nothing changed.
struct ListIteratorObject {
  PySharedWrapper<ListIterator> wrapper;
  PyObject* list;
  bool exhausted;
  ReadAhead ahead;
};

PyTypeObject* g_listType = nullptr;
PyTypeObject* g_iteratorType = nullptr;

ListObject* cast(PyObject* self) noexcept { return reinterpret_cast<ListObject*>(self); }

// The engine list; "Object instance inaccessible" when there is none.
List& payloadOf(PyObject* self) {
  ListObject* object = cast(self);
  if (!object->built) THROWF(InternalException) << "Object instance inaccessible";
  return object->wrapper.ext();
}

// The fixture of a list about to be read, refreshed when it is due.
swine_ptr<Fixture> readFixture(const List& list) {
  swine_ptr<Fixture> fixture = list.getFixture();
  // A refresh taken in here changes what every object reads.
  if (fixture->refreshIfNeeded()) noteApiChange();
  return fixture;
}

// A new List object without payload; the caller builds it.
shared_py_object allocateList() {
  shared_py_object object(g_listType->tp_alloc(g_listType, 0));
  if (!object) PyToolkit::throwErrorWithPyErrorCheck("Unable to create a List: ", "no memory");
  return object;
}

// Builds the payload of an allocated List object in place.
template <typename... Args>
List& build(PyObject* object, Args&&... args) {
  List& list = cast(object)->wrapper.construct(std::forward<Args>(args)...);
  cast(object)->built = true;
  return list;
}

// The language cache holds new lists under their address, so that loading
// the stored list again gives this object.
PyObject* cacheNew(const swine_ptr<Fixture>& fixture, shared_py_object& object) {
  fixture->getLangCacheView().add(cast(object.get())->wrapper.ext().getAddress(), object.get());
  return object.steal();
}

std::int64_t count(const List& list) { return static_cast<std::int64_t>(list.size()); }

// Appends the items of an iterable, under the caller's fixture lock and
// after its modifyExt. Items appended before a failure stay, as Python's
// own extend keeps them. The list itself as the iterable: its items are
// taken first, or the walk would follow its own appends without end.
void extendWith(List& list, PyObject* self, PyObject* iterable) {
  if (iterable == self) {
    std::vector<shared_py_object> items;
    const std::uint64_t n = list.size();
    items.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) items.push_back(list.getItem(i));
    for (const shared_py_object& item : items) list.append(item.get());
    return;
  }
  const shared_py_object iterator(PyObject_GetIter(iterable));
  if (!iterator) {
    // The store's own text for what cannot be iterated; any other error of
    // the argument's __iter__ (an interrupt, say) passes on as it is.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "extend() argument must be iterable.");
    }
    return;
  }
  while (const shared_py_object item{PyIter_Next(iterator.get())}) list.append(item.get());
}

// --- list slots --------------------------------------------------------------

PyObject* newIteratorObject(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object) reinterpret_cast<ListIteratorObject*>(object)->wrapper.construct();
  return object;
}

// Nothing at all while the interpreter finalises; otherwise the engine
// list goes under the API lock (its collector decides whether the stored
// list goes too).
void listDealloc(PyObject* self) {
  if (!Py_IsInitialized() || Py_IsFinalizing()) return;
  if (cast(self)->built) {
    const ApiLockGuard lock = PyToolkit::lockApi();
    cast(self)->wrapper.destroy();
    cast(self)->built = false;
  }
  Py_TYPE(self)->tp_free(self);
}

Py_ssize_t listLength(PyObject* self) {
  return lockedEntry([&]() -> Py_ssize_t {
    const List& list = payloadOf(self);
    readFixture(list);
    return static_cast<Py_ssize_t>(list.size());
  });
}

// The interpreter's sequence protocol has added the length to a negative
// index once already.
PyObject* listItem(PyObject* self, Py_ssize_t index) {
  return lockedEntry([&]() -> shared_py_object {
    const List& list = payloadOf(self);
    readFixture(list);
    return list.getItem(static_cast<std::uint64_t>(index));
  });
}

// A tuple of positions: every position is checked before any item is read.
PyObject* itemsAtPositions(const List& list, PyObject* key) {
  const Py_ssize_t n = PyTuple_GET_SIZE(key);
  const std::int64_t size = count(list);
  std::vector<std::uint64_t> positions;
  positions.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* element = PyTuple_GET_ITEM(key, i);
    if (!PyLong_Check(element)) THROWF(InputException) << "Expected integer indexes in the tuple";
    int overflow = 0;
    long long position = PyLong_AsLongLongAndOverflow(element, &overflow);
    if (position == -1 && PyErr_Occurred()) return nullptr;
    if (position < 0 && overflow == 0) position += size;
    if (overflow != 0 || position < 0 || position >= size) {
      PyErr_SetString(PyExc_IndexError, "list index out of range");
      return nullptr;
    }
    positions.push_back(static_cast<std::uint64_t>(position));
  }
  shared_py_object result(PyList_New(n));
  if (!result) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyList_SET_ITEM(result.get(), i, list.getItem(positions[static_cast<std::size_t>(i)]).steal());
  }
  return result.steal();
}

PyObject* itemsOfSlice(const List& list, PyObject* key) {
  Py_ssize_t start = 0;
  Py_ssize_t stop = 0;
  Py_ssize_t step = 0;
  if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
  const Py_ssize_t n = PySlice_AdjustIndices(static_cast<Py_ssize_t>(list.size()), &start, &stop, step);
  shared_py_object result(PyList_New(n));
  if (!result) return nullptr;
  // Each position from the start: stepping past the last one could overflow.
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyList_SET_ITEM(result.get(), i, list.getItem(static_cast<std::uint64_t>(start + i * step)).steal());
  }
  return result.steal();
}

PyObject* listSubscript(PyObject* self, PyObject* key) {
  return lockedEntry([&]() -> PyObject* {
    const List& list = payloadOf(self);
    readFixture(list);
    if (PyLong_Check(key)) {
      // 32-bit indexes: a larger int raises the interpreter's OverflowError.
      const int index = PyLong_AsInt(key);
      if (index == -1 && PyErr_Occurred()) return nullptr;
      std::int64_t position = index;
      if (position < 0) position += count(list);
      return list.getItem(static_cast<std::uint64_t>(position)).steal();
    }
    if (PyTuple_Check(key)) return itemsAtPositions(list, key);
    if (Py_IS_TYPE(key, &PySlice_Type)) return itemsOfSlice(list, key);
    THROWF(InputException) << "Invalid index type: " << Py_TYPE(key)->tp_name;
    return nullptr;
  });
}

// Assignment (value) and deletion (null). The interpreter has added the
// length to a negative index once already; slices never reach here.
int listAssignItem(PyObject* self, Py_ssize_t index, PyObject* value) {
  return guardedEntry([&]() -> int {
    const swine_ptr<Fixture> fixture = payloadOf(self).getFixture();
    const FixtureLock lock(fixture);
    cast(self)->wrapper.modifyExt().setItem(static_cast<std::uint64_t>(index), value);
    return 0;
  });
}

// A copy of the list in its own prefix, under the caller's fixture lock.
shared_py_object copyOf(const swine_ptr<Fixture>& fixture, const List& source) {
  shared_py_object copy = allocateList();
  fixture->onUpdated();
  build(copy.get(), fixture, source);
  fixture->onUpdated();
  return copy;
}

PyObject* listConcat(PyObject* left, PyObject* right) {
  if (!ListObject_Check(left)) Py_RETURN_NOTIMPLEMENTED;
  return guardedEntry([&]() -> PyObject* {
    const List& source = payloadOf(left);
    const swine_ptr<Fixture> fixture = source.getFixture();
    const FixtureLock lock(fixture);
    shared_py_object copy = copyOf(fixture, source);
    extendWith(cast(copy.get())->wrapper.modifyExt(), copy.get(), right);
    if (PyErr_Occurred()) return nullptr;
    return cacheNew(fixture, copy);
  });
}

PyObject* listRepeat(PyObject* left, PyObject* right) {
  if (!ListObject_Check(left)) Py_RETURN_NOTIMPLEMENTED;
  const int times = PyLong_AsInt(right);
  if (times == -1 && PyErr_Occurred()) return nullptr;
  return guardedEntry([&]() -> PyObject* {
    const List& source = payloadOf(left);
    const swine_ptr<Fixture> fixture = source.getFixture();
    const FixtureLock lock(fixture);
    // As Python's own: no repetition gives an empty list.
    if (times <= 0) {
      shared_py_object empty = allocateList();
      fixture->onUpdated();
      build(empty.get(), fixture);
      return cacheNew(fixture, empty);
    }
    const std::uint64_t n = source.size();
    // Positions past 32 bits could not be read back; Python refuses a
    // repetition it cannot hold the same way.
    if (n > static_cast<std::uint64_t>(INT32_MAX) / static_cast<std::uint64_t>(times)) return PyErr_NoMemory();
    shared_py_object copy = copyOf(fixture, source);
    List& target = cast(copy.get())->wrapper.modifyExt();
    for (int round = 1; round < times; ++round) {
      for (std::uint64_t i = 0; i < n; ++i) target.append(source.getItem(i).get());
    }
    return cacheNew(fixture, copy);
  });
}

PyObject* listRichCompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  return lockedEntry([&]() -> PyObject* {
    const List& list = payloadOf(self);
    readFixture(list);
    bool same = false;
    if (ListObject_Check(other)) {
      same = list == payloadOf(other);
    } else if (PyList_Check(other)) {
      const shared_py_object iterator(PyObject_GetIter(other));
      if (!iterator) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "argument must be a sequence");
        return nullptr;
      }
      const auto [equal, ok] = hasAllElementsSame(self, iterator.get());
      if (!ok) return nullptr;
      same = equal;
    }
    return PyBool_FromLong((op == Py_EQ) == same ? 1 : 0);
  });
}

// The text of a list being written: the Lists entered and not yet closed,
// innermost last, each with the position of its next item. Every entered
// List is left again (Py_ReprLeave) when the text ends, on error too.
class ReprWalk {
public:
  ReprWalk() = default;
  ReprWalk(const ReprWalk&) = delete;
  ReprWalk& operator=(const ReprWalk&) = delete;
  ~ReprWalk() {
    for (auto it = m_open.rbegin(); it != m_open.rend(); ++it) Py_ReprLeave(it->first.get());
  }

  // Opens a List, or writes "[...]" for one already open (a list that
  // holds itself, as Python's shows it). False with the error pending.
  bool enter(shared_py_object list) {
    readFixture(payloadOf(list.get()));
    const int entered = Py_ReprEnter(list.get());
    if (entered < 0) return false;
    if (entered > 0) {
      m_text += "[...]";
      return true;
    }
    m_text += "[";
    m_open.emplace_back(std::move(list), 0);
    return true;
  }

  // One step: the next item of the innermost open List, or its end. False
  // with the error pending.
  bool step() {
    auto& [object, next] = m_open.back();
    const List& list = payloadOf(object.get());
    if (next >= list.size()) {
      m_text += "]";
      Py_ReprLeave(object.get());
      m_open.pop_back();
      return true;
    }
    if (next > 0) m_text += ", ";
    shared_py_object item = list.getItem(next++);
    if (ListObject_Check(item.get())) return enter(std::move(item));
    return appendRepr(m_text, item.get());
  }

  bool done() const noexcept { return m_open.empty(); }
  const std::string& text() const noexcept { return m_text; }

private:
  std::string m_text;
  std::vector<std::pair<shared_py_object, std::uint64_t>> m_open;
};

// "[" repr of each item ", " ... "]", the built-in list's text. Lists
// nested in the list are written on a work list, not by recursion, so that
// no depth of nesting runs out of stack.
PyObject* listRepr(PyObject* self) {
  return lockedEntry([&]() -> PyObject* { return walkRepr<ReprWalk>(self); });
}

PyObject* listIter(PyObject* self) {
  return lockedEntry([&]() -> PyObject* {
    List& list = payloadOf(self);
    readFixture(list);
    shared_py_object iterator(newIteratorObject(g_iteratorType, nullptr, nullptr));
    if (!iterator) return nullptr;
    auto* object = reinterpret_cast<ListIteratorObject*>(iterator.get());
    object->wrapper.m_ext = list.getIterator(self);
    object->list = Py_NewRef(self);
    return iterator.steal();
  });
}

// --- list methods ------------------------------------------------------------

bool argumentCount(Py_ssize_t nargs, Py_ssize_t expected, const char* message) {
  if (nargs == expected) return true;
  PyErr_SetString(PyExc_TypeError, message);
  return false;
}

PyObject* listAppend(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!argumentCount(nargs, 1, "append() takes exactly one argument")) return nullptr;
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = payloadOf(self).getFixture();
    const FixtureLock lock(fixture);
    cast(self)->wrapper.modifyExt().append(args[0]);
    Py_RETURN_NONE;
  });
}

PyObject* listExtend(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!argumentCount(nargs, 1, "extend() takes one argument.")) return nullptr;
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = payloadOf(self).getFixture();
    const FixtureLock lock(fixture);
    extendWith(cast(self)->wrapper.modifyExt(), self, args[0]);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* listPop(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs > 1) {
    PyErr_SetString(PyExc_TypeError, "pop() takes zero or one argument.");
    return nullptr;
  }
  int index = -1;
  if (nargs == 1) {
    index = PyLong_AsInt(args[0]);
    if (index == -1 && PyErr_Occurred()) return nullptr;
  }
  return guardedEntry([&]() -> shared_py_object {
    const swine_ptr<Fixture> fixture = payloadOf(self).getFixture();
    const FixtureLock lock(fixture);
    List& list = cast(self)->wrapper.modifyExt();
    // A negative position counts from the end once, as item access does;
    // on an empty list pop() asks for the largest position, which is refused.
    std::int64_t position = index;
    if (position < 0) position += count(list);
    return list.pop(static_cast<std::uint64_t>(position));
  });
}

PyObject* listRemove(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!argumentCount(nargs, 1, "remove() takes one argument.")) return nullptr;
  return guardedEntry([&]() -> PyObject* {
    // The search fails before anything is locked or registered.
    const std::uint64_t index = payloadOf(self).index(args[0]);
    const swine_ptr<Fixture> fixture = payloadOf(self).getFixture();
    const FixtureLock lock(fixture);
    cast(self)->wrapper.modifyExt().remove(index);
    Py_RETURN_NONE;
  });
}

PyObject* listClear(PyObject* self, PyObject* const*, Py_ssize_t) {
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = payloadOf(self).getFixture();
    const FixtureLock lock(fixture);
    cast(self)->wrapper.modifyExt().clear();
    Py_RETURN_NONE;
  });
}

PyObject* listCopy(PyObject* self, PyObject* const*, Py_ssize_t) {
  return guardedEntry([&]() -> PyObject* {
    const List& source = payloadOf(self);
    const swine_ptr<Fixture> fixture = source.getFixture();
    const FixtureLock lock(fixture);
    shared_py_object copy = copyOf(fixture, source);
    return cacheNew(fixture, copy);
  });
}

PyObject* listCount(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!argumentCount(nargs, 1, "count() takes one argument.")) return nullptr;
  return lockedEntry([&]() -> PyObject* {
    const List& list = payloadOf(self);
    readFixture(list);
    return PyLong_FromUnsignedLongLong(list.count(args[0]));
  });
}

PyObject* listIndex(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!argumentCount(nargs, 1, "index() takes one argument.")) return nullptr;
  return lockedEntry([&]() -> PyObject* {
    const List& list = payloadOf(self);
    readFixture(list);
    return PyLong_FromUnsignedLongLong(list.index(args[0]));
  });
}

template <typename F>
PyCFunction method(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef g_listMethods[] = {
    {"append", method(listAppend), METH_FASTCALL, "Append an item to the container."},
    {"pop", method(listPop), METH_FASTCALL, "Removes the element at the specified position."},
    {"clear", method(listClear), METH_FASTCALL, "Clears all items from the container."},
    {"copy", method(listCopy), METH_FASTCALL, "Returns a copy of the list."},
    {"count", method(listCount), METH_FASTCALL, "Returns the number of elements with the specified value."},
    {"extend", method(listExtend), METH_FASTCALL,
     "Add the elements of a list (or any iterable), to the end of the current list."},
    {"index", method(listIndex), METH_FASTCALL, "Returns the index of the first element with the specified value."},
    {"remove", method(listRemove), METH_FASTCALL, "Removes first element with the specified value."},
    {nullptr, nullptr, 0, nullptr},
};

PyNumberMethods g_listNumber = [] {
  PyNumberMethods number{};
  number.nb_add = &listConcat;
  number.nb_multiply = &listRepeat;
  return number;
}();

PySequenceMethods g_listSequence = [] {
  PySequenceMethods sequence{};
  sequence.sq_length = &listLength;
  sequence.sq_item = &listItem;
  sequence.sq_ass_item = &listAssignItem;
  return sequence;
}();

PyMappingMethods g_listMapping = [] {
  PyMappingMethods mapping{};
  mapping.mp_length = &listLength;
  mapping.mp_subscript = &listSubscript;
  return mapping;
}();

// --- iterator slots ----------------------------------------------------------

// As the List's.
void iteratorDealloc(PyObject* self) {
  if (!Py_IsInitialized() || Py_IsFinalizing()) return;
  auto* object = reinterpret_cast<ListIteratorObject*>(self);
  object->ahead.drop();
  {
    const ApiLockGuard lock = PyToolkit::lockApi();
    // The list holds its iterators weakly: the engine iterator goes here,
    // and with it its reference to the List object.
    object->wrapper.destroy();
    Py_CLEAR(object->list);
  }
  Py_TYPE(self)->tp_free(self);
}

PyObject* iteratorNext(PyObject* self) {
  auto* object = reinterpret_cast<ListIteratorObject*>(self);
  if (PyObject* item = object->ahead.take()) return item;
  return lockedEntry([&]() -> PyObject* {
    if (object->exhausted) return nullptr;
    ListIterator* iterator = object->wrapper.ext();
    // Items read ahead at an earlier epoch are read again as they are now.
    iterator->unread(object->ahead.drop());
    // The list's prefix must still be open before the engine reads it.
    readFixture(payloadOf(object->list));
    if (iterator->isEnd()) {
      object->exhausted = true;
      object->wrapper.m_ext.reset();
      Py_CLEAR(object->list);
      return nullptr;
    }
    // The first item is returned, the rest kept; an item that fails to
    // load fails at its own step (readItems stops before it).
    PyObject* batch[ReadAhead::kMax];
    const std::size_t read = iterator->next(batch, object->ahead.batchSize());
    for (std::size_t i = 1; i < read; ++i) object->ahead.push(batch[i]);
    object->ahead.seal();
    return batch[0];
  });
}

// --- collection binding ------------------------------------------------------

PyObject* wrapList(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access) {
  shared_py_object object = allocateList();
  build(object.get(), fixture, address, access);
  return object.steal();
}

void* extractList(PyObject* object) {
  if (!ListObject_Check(object) || !cast(object)->built) return nullptr;
  return &cast(object)->wrapper.ext();
}

}  // namespace

void completeListType(PyTypeObject& type) {
  g_listType = &type;
  type.tp_basicsize = sizeof(ListObject);
  type.tp_dealloc = &listDealloc;
  type.tp_repr = &listRepr;
  type.tp_str = &listRepr;
  type.tp_as_number = &g_listNumber;
  type.tp_as_sequence = &g_listSequence;
  type.tp_as_mapping = &g_listMapping;
  type.tp_richcompare = &listRichCompare;
  type.tp_hash = PyObject_HashNotImplemented;
  type.tp_iter = &listIter;
  type.tp_methods = g_listMethods;
}

void completeListIteratorType(PyTypeObject& type) {
  g_iteratorType = &type;
  type.tp_basicsize = sizeof(ListIteratorObject);
  type.tp_dealloc = &iteratorDealloc;
  type.tp_iter = PyObject_SelfIter;
  type.tp_iternext = &iteratorNext;
  type.tp_new = &newIteratorObject;
}

void installListType() {
  PyTypeManager::get().registerType(bindings::TypeId::KVL_LIST, g_listType);
  object_model::CollectionBinding binding;
  binding.wrap = &wrapList;
  binding.extract = &extractList;
  object_model::setCollectionBinding(object_model::StorageClass::KVL_LIST, binding);
  object_model::registerCollectionAtomicTypes();
}

bool ListObject_Check(PyObject* object) noexcept { return object && g_listType && Py_IS_TYPE(object, g_listType); }

PyObject* kvl_list(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs > 1) {
    PyErr_SetString(PyExc_TypeError, "list() takes exactly one or zero argument");
    return nullptr;
  }
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = PyWorkspace::getWorkspace().getCurrentFixture();
    shared_py_object object = allocateList();
    const FixtureLock lock(fixture);
    fixture->onUpdated();
    build(object.get(), fixture);
    if (nargs == 1) {
      extendWith(cast(object.get())->wrapper.modifyExt(), object.get(), args[0]);
      // A failed maker leaves nothing: the new list goes with its object.
      if (PyErr_Occurred()) return nullptr;
    }
    return cacheNew(fixture, object);
  });
}

std::pair<bool, bool> hasAllElementsSame(PyObject* collection, PyObject* iterator) {
  const shared_py_object own(PyObject_GetIter(collection));
  if (!own) {
    PyErr_Clear();
    THROWF(InputException) << "argument must be an iterable";
  }
  shared_py_object other(PyIter_Next(iterator));
  if (!other) {
    if (PyErr_Occurred()) return {false, false};
    const shared_py_object first(PyIter_Next(own.get()));
    if (!first && PyErr_Occurred()) return {false, false};
    return {!first, true};
  }
  for (;;) {
    const shared_py_object mine(PyIter_Next(own.get()));
    if (!mine) return {false, !PyErr_Occurred()};
    const int equal = PyObject_RichCompareBool(mine.get(), other.get(), Py_EQ);
    if (equal < 0) return {false, false};
    if (equal == 0) return {false, true};
    other = shared_py_object(PyIter_Next(iterator));
    if (!other) {
      if (PyErr_Occurred()) return {false, false};
      const shared_py_object rest(PyIter_Next(own.get()));
      if (!rest && PyErr_Occurred()) return {false, false};
      return {!rest, true};
    }
  }
}

}  // namespace kvl::python
