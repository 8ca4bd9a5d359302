// The views of dicts, sets and tuples stored inside immutable records
// (kovrel.EmbeddedDict, kovrel.EmbeddedSet, kovrel.EmbeddedTuple and the two
// iterators; EmbeddedViews.hpp). Items become Python values only when read;
// nothing is copied when a view is made. Each view keeps its root and the
// offset of its record (EmbeddedViewPayload.hpp); iterators keep positions
// relative to that record, so that a remapped root never leaves them
// pointing into a stale mapping.
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/embedded/EmbeddedViewPayload.hpp"
#include "bindings/python/embedded/EmbeddedViews.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/dict/o_dict.hpp"
#include "object_model/object/EmbeddedLoaders.hpp"
#include "object_model/set/o_set.hpp"
#include "object_model/tuple/o_py_containers.hpp"
#include "object_model/tuple/o_tuple.hpp"
#include "object_model/tuple/o_tuple_item.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::python {

namespace {

using object_model::o_dict;
using object_model::o_set;
using object_model::o_tuple_item;
using Tuple = object_model::o_tuple<0>;
using Element = o_tuple_item::Element;

// All three container views share this layout. root has to stay the first field after the object
// head, because traverseFirst and deallocFirst reach it through this struct for the iterators too.
struct ContainerView {
  PyObject_HEAD
  PyObject* root;        // counted
  std::uint64_t offset;  // of the record from the root's record
  // The record's size in bytes, not its number of items; the item count is read from the record
  // itself on each call.
  std::uint64_t length;
};

// view sits in the same slot as ContainerView::root, so the shared traverse and dealloc functions
// handle it. It keeps the view alive, and the view in turn keeps the root.
struct DictIterator {
  PyObject_HEAD
  PyObject* view;  // counted
  // A DictMode value, fixed when the iterator is made; dictIteratorNext raises SystemError for a
  // value it does not know.
  std::int32_t mode;
  std::uint64_t position;  // of the next pair from the record's first byte
  std::uint64_t end;       // of the pairs
};

// As in DictIterator, view must come first, and both positions count bytes from the start of the
// view's record rather than being pointers.
struct SetIterator {
  PyObject_HEAD
  PyObject* view;  // counted
  std::uint64_t position;
  std::uint64_t end;
};

enum DictMode : std::int32_t { kKeys = 0, kValues = 1, kItems = 2 };

// Set by the completeEmbedded...Type functions below, without taking a reference. The makers and
// the iterator functions allocate through these pointers, so the types must be completed before
// the first view or iterator is made.
PyTypeObject* g_tupleType = nullptr;
PyTypeObject* g_setType = nullptr;
PyTypeObject* g_setIteratorType = nullptr;
PyTypeObject* g_dictType = nullptr;
PyTypeObject* g_dictIteratorType = nullptr;

// An unchecked cast. On an iterator only root may be used through it, because the fields after it
// differ.
ContainerView& viewOf(PyObject* self) { return *reinterpret_cast<ContainerView*>(self); }

// Finds the record's current bytes. The result is for short use: once Python code may have run,
// the bytes must be found again. Each caller calls rootFixture on the root first, even where it
// has no use for the fixture.
ViewBytes bytesOf(PyObject* self) {
  const ContainerView& view = viewOf(self);
  return viewBytes(view.root, view.offset, view.length);
}

// The Python value of the item at `item` (inside the view's record).
PyObject* unloadItem(PyObject* self, const swine_ptr<Fixture>& fixture, const std::byte* item, const std::byte* end) {
  // The span runs from the item to `end`, which may lie well past the item's own last byte, so
  // later items can be inside it.
  return object_model::unloadEmbeddedInstance(fixture, viewOf(self).root,
                                              {item, static_cast<std::size_t>(end - item)});
}

PyObject* makeContainer(PyTypeObject* type, PyObject* root, const std::byte* at, std::uint64_t length) {
  // Worked out before the allocation, so that an exception here leaves no half-filled object
  // behind.
  const std::uint64_t offset = offsetInRoot(root, at, length);
  // The object comes back zero-filled, so its root reads as null, which Py_VISIT skips, until the
  // fields are set below.
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  ContainerView& view = viewOf(self);
  // The view owns this reference; deallocFirst gives it back.
  view.root = Py_NewRef(root);
  view.offset = offset;
  view.length = length;
  return self;
}

// The three makers share the signature that EmbeddedViewMakers asks for. The fixture goes unused
// because a view asks its root for it on every operation.
PyObject* newTuple(const swine_ptr<Fixture>&, PyObject* root, const std::byte* at, std::uint64_t length) {
  return makeContainer(g_tupleType, root, at, length);
}
PyObject* newSet(const swine_ptr<Fixture>&, PyObject* root, const std::byte* at, std::uint64_t length) {
  return makeContainer(g_setType, root, at, length);
}
PyObject* newDict(const swine_ptr<Fixture>&, PyObject* root, const std::byte* at, std::uint64_t length) {
  return makeContainer(g_dictType, root, at, length);
}

// Reports the one counted reference to the cycle collector. It serves views and iterators alike,
// because root and view lie at the same place in their structs.
int traverseFirst(PyObject* self, visitproc visit, void* arg) {
  // The first payload field: the root of a view, the view of an iterator.
  Py_VISIT(viewOf(self).root);
  return 0;
}

void deallocFirst(PyObject* self) {
  // While the interpreter shuts down the object is left as it is: its memory is not freed and its
  // reference is not released.
  if (!Py_IsInitialized() || Py_IsFinalizing()) return;
  // Must come before the teardown, or a collection could traverse an object that is already partly
  // gone.
  PyObject_GC_UnTrack(self);
  // Read before tp_free, since the field goes away with the object's memory.
  PyObject* first = viewOf(self).root;
  Py_TYPE(self)->tp_free(self);
  // Released with no lock held: the root's (or the view's) own deallocation
  // takes the API lock.
  Py_XDECREF(first);
}

// "<open>" + the parts joined by ", " + "<close>".
PyObject* joined(PyObject* parts, const char* open, const char* close) {
  // parts must be a list of str. With parts "1" and "2", open "(" and close ")" the result is "(1,
  // 2)"; an empty list gives just the open and close text.
  shared_py_object separator(PyUnicode_FromString(", "));
  if (!separator) return nullptr;
  shared_py_object body(PyUnicode_Join(separator.get(), parts));
  if (!body) return nullptr;
  return PyUnicode_FromFormat("%s%U%s", open, body.get(), close);
}

// --- tuple -------------------------------------------------------------------------

Py_ssize_t tupleLength(PyObject* self) {
  return lockedEntry([&]() -> Py_ssize_t {
    // Called for its effect on the root before the bytes are looked up; the fixture it returns is
    // not needed for a count.
    rootFixture(viewOf(self).root);
    const ViewBytes bytes = bytesOf(self);
    return Tuple::count(bytes.at, bytes.end);
  });
}

PyObject* tupleItem(PyObject* self, Py_ssize_t index) {
  return lockedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = rootFixture(viewOf(self).root);
    const ViewBytes bytes = bytesOf(self);
    const std::uint32_t count = Tuple::count(bytes.at, bytes.end);
    // The sequence protocol has already added the length to a negative index.
    if (index < 0 || static_cast<std::uint64_t>(index) >= count) {
      // It has to be an IndexError: Python's fallback iteration over a sequence calls this slot
      // with 0, 1, 2 and so on, and takes this error as the end.
      PyErr_SetString(PyExc_IndexError, "tuple index out of range");
      return nullptr;
    }
    // The check above leaves index below a 32-bit count, so the narrowing cast loses nothing.
    const std::byte* item = Tuple::itemAt(bytes.at, bytes.end, static_cast<std::uint32_t>(index));
    return unloadItem(self, fixture, item, Tuple::itemsEnd(bytes.at, bytes.end));
  });
}

// Calls visit(value) for each packed item between the offsets `first(at,
// end)` and `last(at, end)` give in the container's bytes, in stored order,
// until it gives 0; false when a Python error ended the walk (visit gave a
// negative value).
template <typename First, typename Last, typename Visit>
bool forEachPackedItem(PyObject* self, First first, Last last, Visit&& visit) {
  const swine_ptr<Fixture> fixture = rootFixture(viewOf(self).root);
  const ContainerView& view = viewOf(self);
  ViewBytes bytes = bytesOf(self);
  // Kept as offsets because the mapping may move during the walk; the record is immutable, so an
  // offset still names the same item afterwards. An empty container gives begin == end and no step
  // is taken.
  const std::uint64_t begin = first(bytes.at, bytes.end) - bytes.at;
  const std::uint64_t end = last(bytes.at, bytes.end) - bytes.at;
  for (std::uint64_t at = begin; at < end;) {
    // Found again after each item: unloading may run Python code.
    bytes = viewBytes(view.root, view.offset, view.length);
    const std::byte* item = bytes.at + at;
    const std::byte* stop = bytes.at + end;
    // The next offset is taken before the item is unloaded, while item and stop still point into
    // the current mapping.
    at += o_tuple_item::sizeOf(item, stop);
    shared_py_object value(unloadItem(self, fixture, item, stop));
    // The value is released at the end of this step, so a visitor that wants to keep it must take
    // its own reference.
    const int go = visit(value.get());
    if (go < 0) return false;
    // An early stop asked for by the visitor still returns true. A visitor that stops on a match
    // has to record the match itself.
    if (go == 0) break;
  }
  return true;
}

// Tuples and sets store their items in the same packed form, so the two walks differ only in where
// the items begin and end.
template <typename Visit>
bool forEachTupleItem(PyObject* self, Visit&& visit) {
  return forEachPackedItem(
      self, [](const std::byte* at, const std::byte* end) { return Tuple::itemsBegin(at, end); },
      [](const std::byte* at, const std::byte* end) { return Tuple::itemsEnd(at, end); }, std::forward<Visit>(visit));
}

PyObject* tupleCount(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "count() takes one argument.");
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* {
    Py_ssize_t found = 0;
    // The visitor returns 1 on a match as well, so the walk covers the whole tuple; only a failed
    // comparison ends it early.
    if (!forEachTupleItem(self, [&](PyObject* value) {
          const int equal = PyObject_RichCompareBool(value, args[0], Py_EQ);
          if (equal > 0) ++found;
          return equal < 0 ? -1 : 1;
        })) {
      return nullptr;
    }
    return PyLong_FromSsize_t(found);
  });
}

PyObject* tupleIndex(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "index() takes one argument.");
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* {
    Py_ssize_t position = 0;
    // Needed because the walk returns true both when it stopped at a match and when it ran out of
    // items.
    bool found = false;
    if (!forEachTupleItem(self, [&](PyObject* value) {
          const int equal = PyObject_RichCompareBool(value, args[0], Py_EQ);
          if (equal < 0) return -1;
          if (equal > 0) {
            found = true;
            return 0;
          }
          // Raised only after a mismatch, so at a match it is that item's index. For (5, 7, 7) and
          // the argument 7, the first item moves it to 1, the second matches, and the result is 1.
          ++position;
          return 1;
        })) {
      return nullptr;
    }
    if (!found) {
      PyErr_SetString(PyExc_ValueError, "tuple.index(x): x not in tuple");
      return nullptr;
    }
    return PyLong_FromSsize_t(position);
  });
}

PyObject* tupleRepr(PyObject* self) {
  return lockedEntry([&]() -> PyObject* {
    shared_py_object parts(PyList_New(0));
    if (!parts) return nullptr;
    if (!forEachTupleItem(self, [&](PyObject* value) {
          shared_py_object text(PyObject_Repr(value));
          // PyList_Append takes its own reference, so the text may be released here. A null text
          // or a failed append becomes -1, which ends the walk with the Python error still set.
          return text && PyList_Append(parts.get(), text.get()) == 0 ? 1 : -1;
        })) {
      return nullptr;
    }
    // One item needs the trailing comma to read as a tuple, "(5,)"; no items give "()" and two
    // give "(5, 7)".
    return joined(parts.get(), "(", PyList_GET_SIZE(parts.get()) == 1 ? ",)" : ")");
  });
}

// Filled in by completeEmbeddedTupleType. The type keeps a pointer to it, so it must live as long
// as the type does.
PySequenceMethods g_tupleSequence = {};
// With METH_FASTCALL the interpreter passes an argument array and a count. The casts hide the
// functions' real signatures from the compiler, so flag and signature have to be kept in step by
// hand.
PyMethodDef g_tupleMethods[] = {
    {"count", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tupleCount)), METH_FASTCALL, nullptr},
    {"index", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tupleIndex)), METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// --- set ---------------------------------------------------------------------------

Py_ssize_t setLength(PyObject* self) {
  return lockedEntry([&]() -> Py_ssize_t {
    rootFixture(viewOf(self).root);
    const ViewBytes bytes = bytesOf(self);
    return o_set::count(bytes.at, bytes.end);
  });
}

template <typename Visit>
bool forEachSetElement(PyObject* self, Visit&& visit) {
  return forEachPackedItem(
      self, [](const std::byte* at, const std::byte* end) { return o_set::elementsBegin(at, end); },
      [](const std::byte* at, const std::byte* end) { return o_set::elementsEnd(at, end); }, std::forward<Visit>(visit));
}

// Compares the key with each element in turn, so the cost grows with the size of the set. The key
// is not hashed, and Python equality decides: 1, 1.0 and True match one another.
int setContains(PyObject* self, PyObject* key) {
  return lockedEntry([&]() -> int {
    bool found = false;
    if (!forEachSetElement(self, [&](PyObject* value) {
          const int equal = PyObject_RichCompareBool(value, key, Py_EQ);
          if (equal > 0) found = true;
          // Stops at the first match (0), goes on after a mismatch (1), and passes a failed
          // comparison on (-1), which comes out as -1 with the error set.
          return equal < 0 ? -1 : (equal > 0 ? 0 : 1);
        })) {
      return -1;
    }
    return found ? 1 : 0;
  });
}

PyObject* setRepr(PyObject* self) {
  return lockedEntry([&]() -> PyObject* {
    shared_py_object parts(PyList_New(0));
    if (!parts) return nullptr;
    if (!forEachSetElement(self, [&](PyObject* value) {
          shared_py_object text(PyObject_Repr(value));
          return text && PyList_Append(parts.get(), text.get()) == 0 ? 1 : -1;
        })) {
      return nullptr;
    }
    // Braces with nothing between them would read as an empty dict.
    if (PyList_GET_SIZE(parts.get()) == 0) return PyUnicode_FromString("set()");
    return joined(parts.get(), "{", "}");
  });
}

PyObject* setIter(PyObject* self) {
  return lockedEntry([&]() -> PyObject* {
    rootFixture(viewOf(self).root);
    const ViewBytes bytes = bytesOf(self);
    // Both bounds become offsets before the allocation below, and no pointer into the record is
    // used after it.
    const std::uint64_t begin = o_set::elementsBegin(bytes.at, bytes.end) - bytes.at;
    const std::uint64_t end = o_set::elementsEnd(bytes.at, bytes.end) - bytes.at;
    PyObject* iterator = g_setIteratorType->tp_alloc(g_setIteratorType, 0);
    if (!iterator) return nullptr;
    auto& it = *reinterpret_cast<SetIterator*>(iterator);
    it.view = Py_NewRef(self);
    it.position = begin;
    it.end = end;
    return iterator;
  });
}

PyObject* setIteratorNext(PyObject* self) {
  return lockedEntry([&]() -> PyObject* {
    auto& it = *reinterpret_cast<SetIterator*>(self);
    // Null without an error set means the end of the iteration to Python. The position does not go
    // back, so a finished iterator stays finished.
    if (it.position >= it.end) return nullptr;
    const swine_ptr<Fixture> fixture = rootFixture(viewOf(it.view).root);
    const ViewBytes bytes = bytesOf(it.view);
    // The end was noted when the iterator was made, while the record is looked up anew on each
    // step. This check keeps the step from reading past the bytes that belong to the record now.
    if (it.end > static_cast<std::uint64_t>(bytes.end - bytes.at)) {
      THROWF(InternalException) << "Embedded view lies outside its root's image";
    }
    const std::byte* item = bytes.at + it.position;
    const std::byte* stop = bytes.at + it.end;
    // Moved on before unloading, so if the item fails to load, the next call goes on with the item
    // after it.
    it.position += o_tuple_item::sizeOf(item, stop);
    return unloadItem(it.view, fixture, item, stop);
  });
}

PySequenceMethods g_setSequence = {};

// --- dict --------------------------------------------------------------------------

Py_ssize_t dictLength(PyObject* self) {
  return lockedEntry([&]() -> Py_ssize_t {
    rootFixture(viewOf(self).root);
    const ViewBytes bytes = bytesOf(self);
    return o_dict::count(bytes.at, bytes.end);
  });
}

bool finiteIntegral(double value) {
  return std::isfinite(value) && std::trunc(value) == value && value >= -9223372036854775808.0 &&
         value < 9223372036854775808.0;
}

// The value item stored under the key, or null; false with a Python error
// when the key cannot be hashed.
bool findValueItem(PyObject* self, PyObject* key, const ViewBytes& bytes, const std::byte*& found) {
  // Cleared first, so that returning true with found still null means the key is absent.
  found = nullptr;
  if (isEmbeddedObjectView(key)) {
    // An object view matches only inside its own root: its item is the
    // EMBEDDED_OBJECT kind byte and u32 length before its field map.
    if (embeddedViewRoot(key) != viewOf(self).root) return true;
    const ObjectViewPayload& child = reinterpret_cast<ObjectView*>(key)->payload;
    const ViewBytes own = viewBytes(child.root, child.offset, child.length);
    found = o_dict::findItem(bytes.at, bytes.end, own.at - 5, own.end);
    return true;
  }
  // The hash value itself is not used. The call makes an unhashable key, such as a list, fail with
  // TypeError as it does for a built-in dict.
  if (PyObject_Hash(key) == -1) return false;
  // Tries one stored form of the key and leaves the result in found. An InputException from the
  // search counts as a miss, so the next form can be tried; other exceptions pass through.
  const auto lookup = [&](const Element& element) {
    try {
      found = o_dict::find(bytes.at, bytes.end, element);
    } catch (const InputException&) {
      found = nullptr;
    }
    return found != nullptr;
  };
  // Memo objects lie in the image only as object views.
  if (PyTypeManager::get().isMemoType(Py_TYPE(key))) return true;
  try {
    if (lookup(object_model::o_py_dict::elementFromPythonObject(key))) return true;
  } catch (...) {
    // A key that cannot be turned into a stored form counts as a miss here. The Python error must
    // go, because the callers would take a pending error for a failed lookup.
    PyErr_Clear();
  }
  // The numeric forms Python treats as the same key.
  if (PyBool_Check(key)) {
    // Python holds True, 1 and 1.0 to be one key, but they are stored as different kinds. With 1
    // stored, looking up True misses in its own form and is then found as the integer 1.
    const bool truth = key == Py_True;
    if (lookup(o_tuple_item::makeInt(truth ? 1 : 0))) return true;
    lookup(o_tuple_item::makeDouble(truth ? 1.0 : 0.0));
    return true;
  }
  if (PyLong_Check(key)) {
    int overflow = 0;
    const long long number = PyLong_AsLongLongAndOverflow(key, &overflow);
    // A number outside 64 bits is reported through overflow, without an exception. As -1 is also a
    // valid result, only a pending error tells a failure from the number -1.
    if (overflow != 0 || (number == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return true;
    }
    if ((number == 0 || number == 1) && lookup(o_tuple_item::makeBool(number == 1))) return true;
    const auto asDouble = static_cast<double>(number);
    // The double form is tried only if it is exactly the same number. 9007199254740993 (2^53 + 1)
    // becomes 9007199254740992.0, which does not convert back, so it is skipped. The largest
    // 64-bit integer rounds up to 2^63, which finiteIntegral turns down before the cast back.
    if (finiteIntegral(asDouble) && static_cast<long long>(asDouble) == number) lookup(o_tuple_item::makeDouble(asDouble));
    return true;
  }
  if (PyFloat_Check(key)) {
    const double value = PyFloat_AS_DOUBLE(key);
    // A value such as 2.5 equals no integer or bool, so its own form, tried above, was the only
    // candidate. The test also has to come before the cast below, which is undefined for values
    // out of range.
    if (!finiteIntegral(value)) return true;
    const auto number = static_cast<std::int64_t>(value);
    if (lookup(o_tuple_item::makeInt(number))) return true;
    if (number == 0 || number == 1) lookup(o_tuple_item::makeBool(number == 1));
  }
  return true;
}

// The value under the key (new reference), or null: with an error pending
// when the lookup failed, without one when the key is absent.
PyObject* dictLookup(PyObject* self, PyObject* key) {
  const swine_ptr<Fixture> fixture = rootFixture(viewOf(self).root);
  const ViewBytes bytes = bytesOf(self);
  const std::byte* item = nullptr;
  // Both outcomes give null; the callers tell them apart with PyErr_Occurred.
  if (!findValueItem(self, key, bytes, item) || !item) return nullptr;
  return unloadItem(self, fixture, item, bytes.end);
}

int dictContains(PyObject* self, PyObject* key) {
  return lockedEntry([&]() -> int {
    // The value is built as well and dropped again, so a value that fails to load makes the
    // membership test fail too.
    shared_py_object value(dictLookup(self, key));
    if (PyErr_Occurred()) return -1;
    return value ? 1 : 0;
  });
}

PyObject* dictSubscript(PyObject* self, PyObject* key) {
  return lockedEntry([&]() -> PyObject* {
    PyObject* value = dictLookup(self, key);
    // KeyError is raised only for an absent key; an error already pending from the lookup is left
    // in place.
    if (!value && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    return value;
  });
}

PyObject* dictGet(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 2) {
    PyErr_SetString(PyExc_TypeError, "get() takes one or two arguments.");
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* {
    PyObject* value = dictLookup(self, args[0]);
    // A stored None comes back as a real object, not as null, so it is returned here and is not
    // replaced by the default.
    if (value || PyErr_Occurred()) return value;
    return Py_NewRef(nargs == 2 ? args[1] : Py_None);
  });
}

// Backs iter(), keys(), values() and items(), which differ only in mode. Each call gives a new
// iterator that can be walked once, not a reusable view as a built-in dict does.
PyObject* dictIterator(PyObject* self, std::int32_t mode) {
  return lockedEntry([&]() -> PyObject* {
    rootFixture(viewOf(self).root);
    const ViewBytes bytes = bytesOf(self);
    const std::uint64_t begin = o_dict::pairsBegin(bytes.at, bytes.end) - bytes.at;
    const std::uint64_t end = o_dict::pairsEnd(bytes.at, bytes.end) - bytes.at;
    PyObject* iterator = g_dictIteratorType->tp_alloc(g_dictIteratorType, 0);
    if (!iterator) return nullptr;
    auto& it = *reinterpret_cast<DictIterator*>(iterator);
    it.view = Py_NewRef(self);
    it.mode = mode;
    it.position = begin;
    it.end = end;
    return iterator;
  });
}

PyObject* dictIter(PyObject* self) { return dictIterator(self, kKeys); }
PyObject* dictKeys(PyObject* self, PyObject*) { return dictIterator(self, kKeys); }
PyObject* dictValues(PyObject* self, PyObject*) { return dictIterator(self, kValues); }
PyObject* dictItems(PyObject* self, PyObject*) { return dictIterator(self, kItems); }

PyObject* dictIteratorNext(PyObject* self) {
  return lockedEntry([&]() -> PyObject* {
    auto& it = *reinterpret_cast<DictIterator*>(self);
    if (it.position >= it.end) return nullptr;
    const swine_ptr<Fixture> fixture = rootFixture(viewOf(it.view).root);
    const ViewBytes bytes = bytesOf(it.view);
    if (it.end > static_cast<std::uint64_t>(bytes.end - bytes.at)) {
      THROWF(InternalException) << "Embedded view lies outside its root's image";
    }
    const std::byte* pair = bytes.at + it.position;
    const std::byte* stop = bytes.at + it.end;
    // Steps over the whole pair in every mode, key and value together, and before anything is
    // unloaded.
    it.position += o_dict::pairSize(pair, stop);
    switch (it.mode) {
      case kKeys:
        // A pair begins with its key item, so the pair's address serves as the key's; pairValue
        // finds the value behind it.
        return unloadItem(it.view, fixture, pair, stop);
      case kValues:
        return unloadItem(it.view, fixture, o_dict::pairValue(pair, stop), stop);
      case kItems: {
        shared_py_object key(unloadItem(it.view, fixture, pair, stop));
        shared_py_object value(unloadItem(it.view, fixture, o_dict::pairValue(pair, stop), stop));
        // PyTuple_Pack takes its own references, so the two handles may release theirs on return.
        return PyTuple_Pack(2, key.get(), value.get());
      }
      default:
        // An error must be set here, since a bare null would look like a normal end of the
        // iteration.
        PyErr_SetString(PyExc_SystemError, "unknown embedded dict iterator mode");
        return nullptr;
    }
  });
}

// Has a loop of its own because each step covers a key and a value and moves by pairSize, while
// forEachPackedItem moves one item at a time.
PyObject* dictRepr(PyObject* self) {
  return lockedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = rootFixture(viewOf(self).root);
    const ContainerView& view = viewOf(self);
    ViewBytes bytes = bytesOf(self);
    const std::uint64_t begin = o_dict::pairsBegin(bytes.at, bytes.end) - bytes.at;
    const std::uint64_t end = o_dict::pairsEnd(bytes.at, bytes.end) - bytes.at;
    shared_py_object parts(PyList_New(0));
    if (!parts) return nullptr;
    for (std::uint64_t at = begin; at < end;) {
      // Looked up again for each pair, because unloading and repr may run Python code that leaves
      // the earlier pointers stale.
      bytes = viewBytes(view.root, view.offset, view.length);
      const std::byte* pair = bytes.at + at;
      const std::byte* stop = bytes.at + end;
      at += o_dict::pairSize(pair, stop);
      shared_py_object key(unloadItem(self, fixture, pair, stop));
      shared_py_object value(unloadItem(self, fixture, o_dict::pairValue(pair, stop), stop));
      shared_py_object keyText(PyObject_Repr(key.get()));
      if (!keyText) return nullptr;
      shared_py_object valueText(PyObject_Repr(value.get()));
      if (!valueText) return nullptr;
      // Gives one "key: value" part, for example "'a': 1"; an empty dict has no parts and comes
      // out as "{}".
      shared_py_object part(PyUnicode_FromFormat("%U: %U", keyText.get(), valueText.get()));
      if (!part || PyList_Append(parts.get(), part.get()) < 0) return nullptr;
    }
    return joined(parts.get(), "{", "}");
  });
}

// Python expects an iterator's own tp_iter to return the iterator itself, as a new reference.
PyObject* selfIter(PyObject* self) { return Py_NewRef(self); }

PyMappingMethods g_dictMapping = {};
PySequenceMethods g_dictSequence = {};
PyMethodDef g_dictMethods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&dictGet)), METH_FASTCALL, nullptr},
    {"keys", &dictKeys, METH_NOARGS, nullptr},
    {"values", &dictValues, METH_NOARGS, nullptr},
    {"items", &dictItems, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// size must be that of the struct the type's functions cast to, as tp_alloc reserves tp_basicsize
// bytes. Dealloc and traverse rely on the type taking part in garbage collection, a flag that is
// not set here.
void completeCommon(PyTypeObject& type, std::size_t size) {
  type.tp_basicsize = static_cast<Py_ssize_t>(size);
  type.tp_dealloc = &deallocFirst;
  type.tp_traverse = &traverseFirst;
}

}  // namespace

// Has to run before PyType_Ready, which builds the type's method and slot entries from the fields
// set here.
void completeEmbeddedTupleType(PyTypeObject& type) {
  g_tupleType = &type;
  completeCommon(type, sizeof(ContainerView));
  g_tupleSequence.sq_length = &tupleLength;
  g_tupleSequence.sq_item = &tupleItem;
  type.tp_as_sequence = &g_tupleSequence;
  type.tp_repr = &tupleRepr;
  type.tp_str = &tupleRepr;
  type.tp_methods = g_tupleMethods;
}

void completeEmbeddedSetType(PyTypeObject& type) {
  g_setType = &type;
  completeCommon(type, sizeof(ContainerView));
  // There is no sq_item, so a set view can be measured, searched and iterated but not indexed.
  g_setSequence.sq_length = &setLength;
  g_setSequence.sq_contains = &setContains;
  type.tp_as_sequence = &g_setSequence;
  type.tp_iter = &setIter;
  type.tp_repr = &setRepr;
  type.tp_str = &setRepr;
}

void completeEmbeddedSetIteratorType(PyTypeObject& type) {
  g_setIteratorType = &type;
  completeCommon(type, sizeof(SetIterator));
  type.tp_iter = &selfIter;
  type.tp_iternext = &setIteratorNext;
}

void completeEmbeddedDictType(PyTypeObject& type) {
  g_dictType = &type;
  completeCommon(type, sizeof(ContainerView));
  g_dictMapping.mp_length = &dictLength;
  g_dictMapping.mp_subscript = &dictSubscript;
  // A dict view fills both tables: subscripting goes through the mapping one, while the `in`
  // operator uses sq_contains, which exists only in the sequence one.
  g_dictSequence.sq_length = &dictLength;
  g_dictSequence.sq_contains = &dictContains;
  type.tp_as_mapping = &g_dictMapping;
  type.tp_as_sequence = &g_dictSequence;
  type.tp_iter = &dictIter;
  type.tp_repr = &dictRepr;
  type.tp_str = &dictRepr;
  type.tp_methods = g_dictMethods;
}

void completeEmbeddedDictIteratorType(PyTypeObject& type) {
  g_dictIteratorType = &type;
  completeCommon(type, sizeof(DictIterator));
  type.tp_iter = &selfIter;
  type.tp_iternext = &dictIteratorNext;
}

// The object view maker comes from the caller, as this code makes only the three container views.
// The makers use the type pointers set above when they are called, not when they are registered
// here.
void installEmbeddedContainerMakers(ObjectViewMaker object) {
  object_model::EmbeddedViewMakers makers;
  makers.tuple = &newTuple;
  makers.set = &newSet;
  makers.dict = &newDict;
  makers.object = object;
  object_model::setEmbeddedViewMakers(makers);
}

}  // namespace kvl::python
