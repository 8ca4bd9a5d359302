/*
 * Wires the persistent tuple into Python's type slots, its iterator and the constructor function.
 * The complete functions fill the two type objects and remember them in globals; installTupleTypes
 * then registers wrap and extract with the object model, so it has to run after them. A read slot
 * refreshes the prefix through readFixture, then asks the engine tuple under the lock its entry
 * wrapper takes. Creation goes from kvl_tuple to tryMakeTuple, which allocates an empty shell,
 * constructs the engine tuple at its final size, stores the items and only then enters the object
 * in the language cache.
 */
#include "bindings/python/collections/PyTuple.hpp"
#include "bindings/python/collections/ReadAhead.hpp"

#include <cstdint>
#include <limits>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/collections/CollectionObject.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/collection/CollectionKinds.hpp"
#include "object_model/collection/ItemValues.hpp"
#include "object_model/tuple/Tuple.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

using object_model::Tuple;
using object_model::TupleIterator;
using TupleObject = CollectionObject<Tuple>;
// The iterator: the engine iterator, and its items read ahead in batches
// (ReadAhead.hpp). A tuple never changes, but its prefix may close or
// refresh: both move the change epoch, and what was read ahead is dropped.
struct TupleIteratorObject {
  // Filled by tupleIter with an engine iterator, or constructed empty by newIterator. It needs an
  // explicit construct and destroy because tp_alloc and tp_free run no C++ constructors or
  // destructors.
  PySharedWrapper<TupleIterator> wrapper;
  // Never constructed explicitly: it starts as the zeroed memory of tp_alloc, so all zero bytes
  // have to remain a valid empty state of ReadAhead.
  ReadAhead ahead;

  static TupleIteratorObject* cast(PyObject* object) noexcept {
    return reinterpret_cast<TupleIteratorObject*>(object);
  }
};

// Set by completeTupleType before anything allocates a Tuple. The wrap and extract templates take
// the address of this pointer, not its value, so they read it when they are called.
PyTypeObject* g_tupleType = nullptr;
PyTypeObject* g_iteratorType = nullptr;

// Callers run readFixture first, so that the engine tuple is looked at only after the prefix's
// refresh.
Tuple& tupleOf(PyObject* self) { return TupleObject::cast(self)->ext(); }

// The interpreter also calls this for a negative index, to add the length before tupleItem sees
// it.
Py_ssize_t tupleLength(PyObject* self) {
  return lockedEntry([&]() -> Py_ssize_t {
    TupleObject::cast(self)->readFixture();
    return static_cast<Py_ssize_t>(tupleOf(self).size());
  });
}

PyObject* tupleItem(PyObject* self, Py_ssize_t index) {
  return readEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = TupleObject::cast(self)->readFixture();
    const Tuple& tuple = tupleOf(self);
    // Anything negative still here is past the end as well.
    if (static_cast<std::uint64_t>(index) >= tuple.size()) {
      PyErr_SetString(PyExc_IndexError, "tuple index out of range");
      return nullptr;
    }
    return object_model::loadItem(fixture, tuple.itemAt(static_cast<std::uint64_t>(index)), tuple.getLoadAccess())
        .steal();
  });
}

PyObject* tupleCount(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  // METH_FASTCALL leaves the argument count to the function, so it is checked here before args[0]
  // is read.
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "count() takes one argument.");
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* {
    TupleObject::cast(self)->readFixture();
    return PyLong_FromUnsignedLongLong(tupleOf(self).count(args[0]));
  });
}

PyObject* tupleIndex(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "index() takes one argument.");
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* {
    TupleObject::cast(self)->readFixture();
    // The result is turned into a number with no test for a miss: a missing item has to leave
    // index() as an exception, which the entry wrapper turns into the Python error.
    return PyLong_FromUnsignedLongLong(tupleOf(self).index(args[0]));
  });
}

PyObject* tupleIter(PyObject* self) {
  return lockedEntry([&]() -> PyObject* {
    TupleObject::cast(self)->readFixture();
    const Tuple& tuple = tupleOf(self);
    shared_py_object iterator(g_iteratorType->tp_alloc(g_iteratorType, 0));
    if (!iterator) return nullptr;
    // tp_alloc only zeroes the memory, so the wrapper is constructed in place here, with the
    // iterator obtained from the refreshed tuple.
    TupleIteratorObject::cast(iterator.get())->wrapper.construct(tuple.getIterator(self));
    return iterator.steal();
  });
}

// The two sequences walked together, each pair compared with Python
// inequality: true when both end together with no unequal pair.
bool hasAllElementsSame(const Tuple& tuple, PyObject* other) {
  const shared_py_object items(PyObject_GetIter(other));
  if (!items) {
    // Whatever error PyObject_GetIter left is replaced by one fixed TypeError.
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "argument must be an iterable");
    return false;
  }
  const std::uint64_t size = tuple.size();
  // The other side is advanced before the length is tested, so a surplus item is noticed. For a
  // tuple of two: against one item the walk ends at i = 1 and gives false; against two equal ones
  // it ends at i = 2 and gives true; against three, the third arrives at i == size and gives
  // false.
  for (std::uint64_t i = 0;; ++i) {
    const shared_py_object theirs(PyIter_Next(items.get()));
    if (!theirs) return !PyErr_Occurred() && i == size;
    if (i == size) return false;
    const shared_py_object ours = tuple.getItem(i);
    const int unequal = PyObject_RichCompareBool(ours.get(), theirs.get(), Py_NE);
    // A failed comparison gives -1, which also returns false but leaves the Python error set. The
    // caller has to check PyErr_Occurred before it trusts a false.
    if (unequal != 0) return false;
  }
}

PyObject* tupleRichCompare(PyObject* self, PyObject* other, int op) {
  // For <, <=, > and >= the interpreter then tries the other operand and ends in its own
  // TypeError.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  return lockedEntry([&]() -> PyObject* {
    TupleObject::cast(self)->readFixture();
    const Tuple& tuple = tupleOf(self);
    // Stays false when other is neither a Tuple nor a built-in tuple, so a list with the same
    // items is unequal.
    bool equal = false;
    if (TupleObject_Check(other)) {
      // The other Tuple may belong to a different prefix, so it gets a refresh of its own.
      TupleObject::cast(other)->readFixture();
      equal = tuple.equals(tupleOf(other));
    } else if (PyTuple_Check(other)) {
      // A quick answer for unequal lengths; the walk checks them too.
      equal = PyTuple_GET_SIZE(other) == static_cast<Py_ssize_t>(tuple.size()) && hasAllElementsSame(tuple, other);
      // Tells a failed iteration or comparison apart from a plain inequality; without it the error
      // would be left set beside a valid result.
      if (PyErr_Occurred()) return nullptr;
    }
    // True when the wanted relation matches the found one: for != on unequal tuples both sides are
    // false, so the answer is True.
    return PyBool_FromLong((op == Py_EQ) == equal ? 1 : 0);
  });
}

PyObject* tupleRepr(PyObject* self) {
  return lockedEntry([&]() -> PyObject* {
    TupleObject::cast(self)->readFixture();
    const Tuple& tuple = tupleOf(self);
    const std::uint64_t size = tuple.size();
    // The item texts are gathered in a list and joined once. An empty list joins to an empty
    // string, which gives "()".
    shared_py_object parts(PyList_New(0));
    if (!parts) return nullptr;
    for (std::uint64_t i = 0; i < size; ++i) {
      const shared_py_object item = tuple.getItem(i);
      const shared_py_object text(PyObject_Repr(item.get()));
      if (!text || PyList_Append(parts.get(), text.get()) < 0) return nullptr;
    }
    const shared_py_object separator(PyUnicode_FromString(", "));
    if (!separator) return nullptr;
    const shared_py_object joined(PyUnicode_Join(separator.get(), parts.get()));
    if (!joined) return nullptr;
    return PyUnicode_FromFormat("(%U)", joined.get());
  });
}

PyObject* iteratorNext(PyObject* self) {
  TupleIteratorObject* object = TupleIteratorObject::cast(self);
  // The quick path takes no lock here: an item already read ahead is handed over as an owned
  // reference. Null means nothing usable is stored, and the next batch is read below.
  if (PyObject* item = object->ahead.take()) return item;
  return readEntry([&]() -> PyObject* {
    TupleIterator* iterator = object->wrapper.ext();
    // Items read ahead but not delivered are given back to the engine iterator before anything
    // else. If four were read, two delivered and the other two dropped, the iterator steps back by
    // two and the third item is read again rather than skipped.
    iterator->unread(object->ahead.drop());
    // The tuple's prefix first: a closed one gives its error, not a read.
    const swine_ptr<Fixture> fixture = iterator->getTuple().getFixture();
    // A refresh is announced before the new batch is read, so items read ahead earlier count as
    // outdated and the batch below does not.
    if (fixture->refreshIfNeeded()) noteApiChange();
    // Null without an error set: the end (StopIteration).
    if (iterator->isEnd()) return nullptr;
    PyObject* batch[ReadAhead::kMax];
    const std::size_t read = iterator->next(fixture, batch, object->ahead.batchSize());
    // Starts at 1 because batch[0] is returned directly. The isEnd test above is what ensures
    // there is a first item to return.
    for (std::size_t i = 1; i < read; ++i) object->ahead.push(batch[i]);
    object->ahead.seal();
    return batch[0];
  });
}

PyObject* newIterator(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* object = type->tp_alloc(type, 0);
  // An iterator made by calling the type still gets an empty wrapper, so that deallocIterator has
  // something valid to destroy.
  if (object) TupleIteratorObject::cast(object)->wrapper.construct();
  return object;
}

void deallocIterator(PyObject* self) {
  // During interpreter shutdown nothing is released, since neither the engine nor Python objects
  // may be touched any more.
  if (!Py_IsInitialized() || Py_IsFinalizing()) return;
  TupleIteratorObject::cast(self)->ahead.drop();
  {
    // The engine iterator is let go under the API lock; the inner block ends the lock before the
    // object's memory is freed.
    const ApiLockGuard lock = PyToolkit::lockApi();
    TupleIteratorObject::cast(self)->wrapper.destroy();
  }
  Py_TYPE(self)->tp_free(self);
}

// The cast goes through void (*)() because GCC exempts that type from its function cast warning.
// The method flags tell the interpreter the real signature.
template <typename F>
PyCFunction fastMethod(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef g_tupleMethods[] = {
    {"count", fastMethod(&tupleCount), METH_FASTCALL, "Returns the number of elements with the specified value."},
    {"index", fastMethod(&tupleIndex), METH_FASTCALL,
     "Returns the index of the first element with the specified value."},
    {nullptr, nullptr, 0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The other members stay null: with no sq_ass_item, t[i] = x is a TypeError, and with no
// sq_contains, "x in t" walks the iterator.
PySequenceMethods g_tupleSequence = [] {
  PySequenceMethods methods{};
  methods.sq_length = &tupleLength;
  methods.sq_item = &tupleItem;
  return methods;
}();
#pragma GCC diagnostic pop

// Stores the iteration's items at positions 0, 1, ... of a tuple of `count`
// items; false with the Python error set when it fails or yields another
// number of items than `count`.
bool fillFromIterator(Tuple& tuple, PyObject* iterator, std::uint64_t count) {
  std::uint64_t stored = 0;
  while (const shared_py_object item{PyIter_Next(iterator)}) {
    // One item more than the length: the tuple's own refusal.
    tuple.setItem(stored, item.get());
    ++stored;
  }
  // PyIter_Next gives null both at the end and on failure. A failure is reported as itself, ahead
  // of the length check.
  if (PyErr_Occurred()) return false;
  // Catches an iteration that is too short: a __len__ of 3 with two items yielded leaves stored at
  // 2, and the half-filled tuple is given up.
  if (stored != count) {
    PyErr_Format(PyExc_RuntimeError, "tuple() argument yielded %llu items, its length is %llu",
                 static_cast<unsigned long long>(stored), static_cast<unsigned long long>(count));
    return false;
  }
  return true;
}

std::uint32_t checkedCount(std::uint64_t count) {
  // Refuses before narrowing: 4294967296 would otherwise become 0 and make an empty tuple.
  if (count > std::numeric_limits<std::uint32_t>::max()) THROWF(InputException) << "Failed to create tuple";
  return static_cast<std::uint32_t>(count);
}

}  // namespace

void completeTupleType(PyTypeObject& type) {
  g_tupleType = &type;
  // tp_alloc hands out this many zeroed bytes, so the size has to be that of the C++ struct the
  // slots cast to.
  type.tp_basicsize = sizeof(TupleObject);
  type.tp_new = &TupleObject::tpNew;
  type.tp_dealloc = &TupleObject::dealloc;
  type.tp_repr = &tupleRepr;
  type.tp_str = &tupleRepr;
  type.tp_as_sequence = &g_tupleSequence;
  type.tp_richcompare = &tupleRichCompare;
  type.tp_iter = &tupleIter;
  type.tp_methods = g_tupleMethods;
}

void completeTupleIteratorType(PyTypeObject& type) {
  g_iteratorType = &type;
  type.tp_basicsize = sizeof(TupleIteratorObject);
  type.tp_new = &newIterator;
  type.tp_dealloc = &deallocIterator;
  type.tp_iter = PyObject_SelfIter;
  type.tp_iternext = &iteratorNext;
}

void installTupleTypes() {
  object_model::CollectionBinding binding;
  binding.wrap = &TupleObject::wrap<&g_tupleType>;
  binding.extract = &TupleObject::extract<&g_tupleType>;
  object_model::setCollectionBinding(object_model::StorageClass::KVL_TUPLE, binding);
  // Passes the pointer's current value, unlike the templates above, so completeTupleType must have
  // run by now.
  PyTypeManager::get().registerType(bindings::TypeId::KVL_TUPLE, g_tupleType);
}

PyObject* TupleObject_new() { return TupleObject::allocate(g_tupleType); }

bool TupleObject_Check(PyObject* object) noexcept { return object && Py_TYPE(object) == g_tupleType; }

PyObject* tryMakeTuple(const swine_ptr<Fixture>& fixture, PyObject* const* args, Py_ssize_t nargs,
                       AccessFlags access) {
  if (nargs > 1) {
    PyErr_SetString(PyExc_TypeError, "tuple() expected at most 1 argument");
    return nullptr;
  }
  // Taken before the object is made, so that a tuple dropped on a failure
  // is dropped under it.
  const FixtureLock lock(fixture);
  shared_py_object object(TupleObject_new());
  if (!object) return nullptr;
  TupleObject* tuple = TupleObject::cast(object.get());
  if (nargs == 0) {
    fixture->onUpdated();
    tuple->construct(fixture, std::uint32_t{0}, access);
  } else {
    // Asked for before the length, so an argument that cannot be iterated fails with the
    // interpreter's TypeError before an engine tuple exists.
    const shared_py_object iterator(PyObject_GetIter(args[0]));
    if (!iterator) return nullptr;
    const Py_ssize_t length = PyObject_Length(args[0]);
    if (length >= 0) {
      Tuple& built = tuple->construct(fixture, checkedCount(static_cast<std::uint64_t>(length)), access);
      if (!fillFromIterator(built, iterator.get(), static_cast<std::uint64_t>(length))) return nullptr;
    } else {
      // Generators and other iterables without a length arrive here with an error set. It has to
      // go, or the PyErr_Occurred test after the loop would take it for a failed iteration.
      PyErr_Clear();
      std::vector<shared_py_object> items;
      while (shared_py_object item{PyIter_Next(iterator.get())}) items.push_back(std::move(item));
      if (PyErr_Occurred()) return nullptr;
      // The engine tuple gets its size when constructed, so it is made only once all the items are
      // counted.
      Tuple& built = tuple->construct(fixture, checkedCount(items.size()), access);
      for (std::size_t i = 0; i < items.size(); ++i) built.setItem(i, items[i].get());
    }
  }
  // Last on purpose: each failure above leaves before it, so the cache gets no entry for a tuple
  // that was dropped half built.
  fixture->getLangCacheView().add(tuple->wrapper.ext().getAddress(), object.get());
  return object.steal();
}

PyObject* kvl_tuple(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // Repeats the check of tryMakeTuple so that a wrong call fails before the entry guard and before
  // the current prefix is looked up.
  if (nargs > 1) {
    PyErr_SetString(PyExc_TypeError, "tuple() expected at most 1 argument");
    return nullptr;
  }
  return guardedEntry([&]() -> PyObject* {
    return tryMakeTuple(PyWorkspace::getWorkspace().getCurrentFixture(), args, nargs, {});
  });
}

}  // namespace kvl::python
