/*
 * Connects the engine's Index to Python through three groups of functions: the slots and methods
 * the interpreter calls, the module function that makes a new index, and the binding through which
 * the object model wraps, unwraps and observes stored ones. Both ways of making an object allocate
 * an empty shell first and then construct the engine Index in it. Methods reach that Index through
 * payloadOf for reading and modifyExt for changing, the latter under the fixture lock. The type
 * pointer g_indexType is shared by all of this, so completeIndexType has to run before
 * installIndexType and before the first allocation.
 */
#include "bindings/python/collections/PyIndex.hpp"

#include <cstdint>
#include <memory>
#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/collections/CollectionObject.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/collection/CollectionKinds.hpp"
#include "object_model/index/Index.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

using object_model::Index;
using object_model::ObjectIterable;

// The Index object is a persistent collection's object (the interpreter's
// allocation zero-fills: an object no maker filled reads as not built).
using IndexObject = CollectionObject<Index>;

// Borrowed pointer to the type object, null until completeIndexType sets it. allocateIndex uses it
// unchecked, while IndexObject_Check tolerates null.
PyTypeObject* g_indexType = nullptr;

IndexObject* cast(PyObject* self) noexcept { return IndexObject::cast(self); }

Index& payloadOf(PyObject* self) { return cast(self)->ext(); }

// Returns a shell without payload, or throws. The holder owns the shell, so if a later build
// throws, the reference is dropped and nothing leaks.
shared_py_object allocateIndex() {
  shared_py_object object(g_indexType->tp_alloc(g_indexType, 0));
  if (!object) PyToolkit::throwErrorWithPyErrorCheck("Unable to create an Index: ", "no memory");
  return object;
}

// Forwards to whichever Index constructor fits: a fixture alone makes a new index (kvl_index),
// while a fixture with an address and access flags opens a stored one (wrapIndex).
template <typename... Args>
Index& build(PyObject* object, Args&&... args) {
  return cast(object)->construct(std::forward<Args>(args)...);
}

// What Index::sort reads of a query result. A sorted result is begun once,
// here: when its data filters leave nothing it has no sorted stream, and
// the source is then an empty query (a sort over a null query is empty).
class IterableSortSource final : public object_model::SortSource {
public:
  explicit IterableSortSource(const ObjectIterable& iterable)
      : m_iterable(iterable), m_sorted(iterable.beginSortedUnobserved()) {}
  bool isSorted() const override { return m_sorted != nullptr; }
  // Valid only after isSorted() has returned true, since m_sorted is dereferenced without a check.
  std::unique_ptr<SortedIterator> beginSorted() const override { return m_sorted->beginSorted(); }
  std::unique_ptr<FT_Iterator> beginFTQuery(int direction) const override {
    // The iterable itself is asked here, not m_sorted: a sorted result whose filters left nothing
    // has a null m_sorted but must still give a null query, not its unsorted one.
    if (m_iterable.isSorted()) return nullptr;
    return m_iterable.beginFTQueryUnobserved(direction);
  }

private:
  // A reference, not a copy, so the iterable must outlive this source. In indexSort the argument
  // tuple keeps it alive for the whole call.
  const ObjectIterable& m_iterable;
  std::unique_ptr<SortedIterator> m_sorted;
};

// --- slots -------------------------------------------------------------------

Py_ssize_t indexLength(PyObject* self) {
  return lockedEntry([&]() -> Py_ssize_t {
    Index& index = payloadOf(self);
    const swine_ptr<Fixture> fixture = index.getFixture();
    // A refresh can bring in changes that other objects read too, so it is announced before the
    // size is taken.
    if (fixture->refreshIfNeeded()) noteApiChange();
    return static_cast<Py_ssize_t>(index.size());
  });
}

// add and remove: the fixture lock is taken for the change itself, so that
// a prefix open read-only (or a read-only section) refuses it now; buffered,
// the change would only fail at the flush, and every read after it too.
PyObject* change(PyObject* self, PyObject* const* args, Py_ssize_t nargs, bool adding) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError,
                    adding ? "add() takes exactly two arguments" : "remove() takes exactly two arguments");
    return nullptr;
  }
  return guardedEntry([&]() -> PyObject* {
    // payloadOf comes first, so an object without payload fails before any lock is taken. The
    // local pointer also keeps the fixture alive for as long as the lock refers to it.
    const swine_ptr<Fixture> fixture = payloadOf(self).getFixture();
    const FixtureLock lock(fixture);
    Index& index = cast(self)->modifyExt();
    if (adding) {
      index.add(args[0], args[1]);
    } else {
      index.remove(args[0], args[1]);
    }
    fixture->onUpdated();
    Py_RETURN_NONE;
  });
}

PyObject* indexAdd(PyObject* self, PyObject* const* args, Py_ssize_t nargs) { return change(self, args, nargs, true); }

PyObject* indexRemove(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return change(self, args, nargs, false);
}

PyObject* indexFlush(PyObject* self, PyObject*) {
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = payloadOf(self).getFixture();
    const FixtureLock lock(fixture);
    cast(self)->modifyExt().flush();
    Py_RETURN_NONE;
  });
}

PyObject* indexClear(PyObject* self, PyObject*) {
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = payloadOf(self).getFixture();
    const FixtureLock lock(fixture);
    cast(self)->modifyExt().clear();
    fixture->onUpdated();
    Py_RETURN_NONE;
  });
}

PyObject* indexSelect(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"low", "high", "null_first", nullptr};
  // Bounds left out stay None and go to the engine as such. Both pointers are borrowed from the
  // arguments.
  PyObject* low = Py_None;
  PyObject* high = Py_None;
  // An int rather than a bool, because the "p" format writes through an int pointer.
  int nullFirst = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOp", const_cast<char**>(keywords), &low, &high, &nullFirst)) {
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* {
    Index& index = payloadOf(self);
    const swine_ptr<Fixture> fixture = index.getFixture();
    const std::unique_ptr<IteratorFactory> factory = index.range(low, high, nullFirst != 0);
    // range may give no factory; the result is then built over a null query instead of calling
    // through a null pointer.
    std::unique_ptr<FT_Iterator> query = factory ? factory->createFTIterator() : nullptr;
    auto result = std::make_shared<ObjectIterable>(fixture, std::move(query), nullptr, nullptr,
                                                   ObjectIterable::Filters{}, false);
    result->addDataFilters(dataFilterAccepts(fixture, nullptr));
    return newObjectIterable(std::move(result));
  });
}

// Only the keywords desc and null_first are read; any other is ignored.
bool keywordTruth(PyObject* kwargs, const char* name, bool& value) {
  value = false;
  if (!kwargs) return true;
  PyObject* given = PyDict_GetItemString(kwargs, name);
  if (!given) return true;
  const int truth = PyObject_IsTrue(given);
  if (truth < 0) return false;
  value = truth != 0;
  return true;
}

PyObject* indexSort(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Counts positional arguments only; keywords arrive separately in kwargs.
  if (PyTuple_GET_SIZE(args) != 1) {
    PyErr_SetString(PyExc_TypeError, "sort() takes exactly one positional argument");
    return nullptr;
  }
  PyObject* source = PyTuple_GET_ITEM(args, 0);
  if (!isObjectIterable(source)) {
    PyErr_SetString(PyExc_TypeError, "sort() takes ObjectIterable as an argument");
    return nullptr;
  }
  bool desc = false;
  bool nullFirst = false;
  if (!keywordTruth(kwargs, "desc", desc) || !keywordTruth(kwargs, "null_first", nullFirst)) return nullptr;
  return lockedEntry([&]() -> PyObject* {
    Index& index = payloadOf(self);
    const ObjectIterable* iterable = PyObjectIterable::cast(source)->ext();
    // null_first names where the None entries come out; the sort iterator
    // ranks them below every key when told so, which a descending sort
    // then puts last.
    std::unique_ptr<SortedIterator> sorted = index.sort(IterableSortSource(*iterable), !desc, nullFirst != desc);
    // The new iterable is made from the source iterable together with the sorted stream. As an
    // example of the flags above, desc=True with null_first=True passes false for both, so None
    // entries rank above every key and the descending order brings them out first; desc=True alone
    // passes false and true, and they come last.
    return newObjectIterable(std::make_shared<ObjectIterable>(*iterable, std::move(sorted)));
  });
}

// The cast goes through a plain function pointer type and erases the real signature. The
// interpreter picks the call form from the METH_ flags, so each table entry's flags must match its
// function's true parameters.
template <typename F>
PyCFunction method(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef g_indexMethods[] = {
    {"add", method(indexAdd), METH_FASTCALL, "Add item to index."},
    {"remove", method(indexRemove), METH_FASTCALL, "Remove item from index if it exists."},
    {"sort", method(indexSort), METH_VARARGS | METH_KEYWORDS, "Sort results of other iterator."},
    {"range", method(indexSelect), METH_VARARGS | METH_KEYWORDS, "Deprecated"},
    {"select", method(indexSelect), METH_VARARGS | METH_KEYWORDS, "Extract unsorted values from a specific range"},
    {"flush", method(indexFlush), METH_NOARGS, "Flush buffered changes"},
    {"clear", method(indexClear), METH_NOARGS, "Clears all items from the index."},
    {nullptr, nullptr, 0, nullptr},
};

// Only the length slot is filled; the others stay null, so the type offers no item access through
// this table.
PySequenceMethods g_indexSequence = [] {
  PySequenceMethods methods{};
  methods.sq_length = &indexLength;
  return methods;
}();

// --- collection binding ----------------------------------------------------

PyObject* wrapIndex(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access) {
  shared_py_object object = allocateIndex();
  build(object.get(), fixture, address, access);
  return object.steal();
}

// Answers null rather than throwing for a foreign or unbuilt object. The result points at the
// object's own payload, so it is usable only while that object lives, and observeIndex relies on
// it being an Index.
void* extractIndex(PyObject* object) {
  if (!IndexObject_Check(object) || !cast(object)->filled) return nullptr;
  return &cast(object)->ext();
}

void observeIndex(PyObject* object, std::function<void(bool)> pendingChange) {
  if (Index* index = static_cast<Index*>(extractIndex(object))) index->setObserver(std::move(pendingChange));
}

}  // namespace

void completeIndexType(PyTypeObject& type) {
  g_indexType = &type;
  // The size must cover the payload, since tp_alloc reserves this much and build constructs inside
  // it.
  type.tp_basicsize = sizeof(IndexObject);
  type.tp_dealloc = &IndexObject::dealloc;
  type.tp_as_sequence = &g_indexSequence;
  type.tp_methods = g_indexMethods;
}

void installIndexType() {
  PyTypeManager::get().registerType(bindings::TypeId::KVL_INDEX, g_indexType);
  object_model::CollectionBinding binding;
  binding.wrap = &wrapIndex;
  binding.extract = &extractIndex;
  binding.observe = &observeIndex;
  object_model::setCollectionBinding(object_model::StorageClass::KVL_INDEX, binding);
}

PyObject* IndexObject_new() { return IndexObject::allocate(g_indexType); }

bool IndexObject_Check(PyObject* object) noexcept {
  return object && g_indexType && PyObject_TypeCheck(object, g_indexType);
}

PyObject* kvl_index(PyObject*, PyObject* const*, Py_ssize_t nargs) {
  if (nargs != 0) {
    PyErr_SetString(PyExc_TypeError, "Index object does not accept arguments");
    return nullptr;
  }
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = PyWorkspace::getWorkspace().getCurrentFixture();
    shared_py_object object = allocateIndex();
    const FixtureLock lock(fixture);
    fixture->onUpdated();
    Index& index = build(object.get(), fixture);
    index.setObserver(PyToolkit::makePendingChangeCallback(object.get()));
    fixture->onUpdated();
    // Registered last, because the address exists only once the index is built. Loading the stored
    // index again can then give back this same object.
    fixture->getLangCacheView().add(index.getAddress(), object.get());
    return object.steal();
  });
}

}  // namespace kvl::python
