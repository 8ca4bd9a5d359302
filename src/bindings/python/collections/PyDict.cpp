#include "bindings/python/collections/PyDict.hpp"
#include "bindings/python/collections/ReprText.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/collections/CollectionObject.hpp"
#include "bindings/python/collections/ReadAhead.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/collection/CollectionKinds.hpp"
#include "object_model/dict/Dict.hpp"
#include "object_model/prefix/PrefixHashScope.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

using object_model::Dict;
using object_model::DictIterator;
using object_model::DictView;
using object_model::DictViewState;
using object_model::PrefixHashScope;
using DictObject = CollectionObject<Dict>;

// The modes of iterators and views (Dict::getIterator).
constexpr int kItems = 0;
constexpr int kValues = 1;
constexpr int kKeys = 2;

// The iterator: the engine iterator and the Dict object it walks (a strong
// reference), through which each step first checks that the dict's prefix
// is still open and refreshed. Once it has met the end it stays there, as a
// built-in dict's iterator does, and lets go of both. Items are read ahead
// in batches (ReadAhead.hpp) and handed out without the API lock while
// nothing changed.
struct DictIteratorObject {
  PySharedWrapper<DictIterator> wrapper;
  PyObject* dict;
  bool exhausted;
  ReadAhead ahead;

  static DictIteratorObject* cast(PyObject* object) noexcept { return reinterpret_cast<DictIteratorObject*>(object); }
};

// A view: its dict, mode and owner (DictViewState), and whether that was
// built (a view type called directly has none).
struct DictViewObject {
  PyObject_HEAD
  DictViewState state;
  bool filled;

  static DictViewObject* cast(PyObject* object) noexcept { return reinterpret_cast<DictViewObject*>(object); }
};

PyTypeObject* g_dictType = nullptr;
PyTypeObject* g_iteratorType = nullptr;
// Not one of kovrel.types: filled when the library loads.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject g_viewType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

Dict& dictOf(PyObject* self) { return DictObject::cast(self)->ext(); }

// KeyError(key), the key wrapped in a tuple so that a tuple key shows as
// itself (as the interpreter's own dict does).
void setKeyError(PyObject* key) {
  const shared_py_object args(PyTuple_Pack(1, key));
  if (args) PyErr_SetObject(PyExc_KeyError, args.get());
}

void setKeyErrorText(const char* text) {
  const shared_py_object message(PyUnicode_FromString(text));
  if (message) setKeyError(message.get());
}

// The hash under which a key is stored; -1 with the Python error set when
// the key has none: "Unable to find hash function for key of type: <type>"
// for what the interpreter cannot hash (its TypeError replaced), any other
// error as it came.
std::int64_t storeHash(HashScope& scope, PyObject* key) {
  const std::int64_t hash = getPyHash(scope, key);
  if (hash == -1 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "Unable to find hash function for key of type: %s", Py_TYPE(key)->tp_name);
    }
    return -1;
  }
  return hash;
}

// A lookup's hash and key (an EnumValueRepr stands for this prefix's
// EnumValue): empty when the prefix lacks the value (absent); a hash of -1
// with the interpreter's error pending when the key cannot be hashed.
using Probe = std::optional<std::pair<std::int64_t, shared_py_object>>;

Probe probe(const swine_ptr<Fixture>& fixture, PyObject* key) {
  PrefixHashScope scope(fixture);
  return getPyHashAndKey(scope, key);
}

bool failed(const Probe& found) { return found && found->first == -1 && PyErr_Occurred(); }

// Stores one pair under the caller's fixture lock and modifyExt; false with
// the Python error set when the key has no hash.
bool storeItem(Dict& dict, HashScope& scope, PyObject* key, PyObject* value) {
  const std::int64_t hash = storeHash(scope, key);
  if (hash == -1 && PyErr_Occurred()) return false;
  dict.setItem(static_cast<std::uint64_t>(hash), key, value);
  return true;
}

// A new Dict object with an empty payload; engine error when none can be
// made.
shared_py_object allocateDict() {
  shared_py_object object(DictObject::allocate(g_dictType));
  if (!object) PyToolkit::throwErrorWithPyErrorCheck("Unable to create a Dict: ", "no memory");
  return object;
}

// The language cache holds new dicts under their address, so that loading
// the stored dict again gives this object.
PyObject* cacheNew(const swine_ptr<Fixture>& fixture, shared_py_object& object) {
  fixture->getLangCacheView().add(dictOf(object.get()).getAddress(), object.get());
  return object.steal();
}

// --- filling -----------------------------------------------------------------

// The pairs of an iteration of two-item sequences, as the built-in dict
// takes them: any sequence or iterable of two items (a list [k, v] too).
bool fillFromPairs(Dict& dict, HashScope& scope, PyObject* other) {
  const shared_py_object iterator(PyObject_GetIter(other));
  if (!iterator) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_TypeError, "argument must be a sequence or dict");
    }
    return false;
  }
  for (Py_ssize_t index = 0;; ++index) {
    const shared_py_object element(PyIter_Next(iterator.get()));
    if (!element) return !PyErr_Occurred();
    const shared_py_object pair(PySequence_Fast(element.get(), ""));
    if (!pair) {
      if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "cannot convert dictionary update sequence element #%zd to a sequence", index);
      }
      return false;
    }
    if (PySequence_Fast_GET_SIZE(pair.get()) != 2) {
      // The store's fixed text, whatever the element and its length.
      PyErr_SetString(PyExc_ValueError, "dictionary update sequence element #0 has length 1; 2 is required");
      return false;
    }
    // Held: storing may run Python code that changes the element.
    const shared_py_object key = shared_py_object::borrow(PySequence_Fast_GET_ITEM(pair.get(), 0));
    const shared_py_object value = shared_py_object::borrow(PySequence_Fast_GET_ITEM(pair.get(), 1));
    if (!storeItem(dict, scope, key.get(), value.get())) return false;
  }
}

// The pairs of a mapping that is neither a dict nor a Dict: its keys() and
// its items by subscript, as the built-in dict's update takes them.
bool fillFromMapping(Dict& dict, HashScope& scope, PyObject* other) {
  const shared_py_object keys(PyObject_CallMethod(other, "keys", nullptr));
  if (!keys) return false;
  const shared_py_object iterator(PyObject_GetIter(keys.get()));
  if (!iterator) return false;
  while (const shared_py_object key{PyIter_Next(iterator.get())}) {
    const shared_py_object value(PyObject_GetItem(other, key.get()));
    if (!value || !storeItem(dict, scope, key.get(), value.get())) return false;
  }
  return !PyErr_Occurred();
}

// Fills a dict from the arguments of update() / kovrel.dict: at most one
// positional argument (a dict, a Dict, a mapping or an iterable of pairs),
// then the keywords in their order. The first failing store ends it with
// its error; what was stored before stays, as the built-in update keeps it.
// Under the caller's fixture lock and modifyExt; `self` is the Dict object
// being filled, or null for a new one.
bool fill(Dict& dict, const swine_ptr<Fixture>& fixture, PyObject* self, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (nargs > 1) {
    PyErr_SetString(PyExc_TypeError, "dict expected at most 1 argument");
    return false;
  }
  PrefixHashScope scope(fixture);
  if (nargs == 1) {
    PyObject* other = PyTuple_GET_ITEM(args, 0);
    if (PyDict_Check(other)) {
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      Py_ssize_t at = 0;
      while (PyDict_Next(other, &at, &key, &value)) {
        // Borrowed from the dict; storing may run Python code.
        const shared_py_object heldKey = shared_py_object::borrow(key);
        const shared_py_object heldValue = shared_py_object::borrow(value);
        if (!storeItem(dict, scope, heldKey.get(), heldValue.get())) return false;
      }
    } else if (DictObject_Check(other)) {
      // The dict itself holds its pairs already.
      if (other != self) {
        Dict& source = dictOf(other);
        source.getFixture();
        const std::shared_ptr<DictIterator> items = source.getIterator(other, kItems);
        while (!items->isEnd()) {
          const shared_py_object pair = items->next();
          if (!storeItem(dict, scope, PyTuple_GET_ITEM(pair.get(), 0), PyTuple_GET_ITEM(pair.get(), 1))) {
            return false;
          }
        }
      }
    } else {
      const int mapping = PyObject_HasAttrStringWithError(other, "keys");
      if (mapping < 0) return false;
      if (!(mapping ? fillFromMapping(dict, scope, other) : fillFromPairs(dict, scope, other))) return false;
    }
  }
  if (kwargs && PyDict_GET_SIZE(kwargs) != 0) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(kwargs, &at, &key, &value)) {
      const shared_py_object heldKey = shared_py_object::borrow(key);
      const shared_py_object heldValue = shared_py_object::borrow(value);
      if (!storeItem(dict, scope, heldKey.get(), heldValue.get())) return false;
    }
  }
  return true;
}

// --- iterators ---------------------------------------------------------------

// A new iterator object over `owner` (a Dict object) in the mode.
PyObject* makeIterator(PyObject* owner, int mode) {
  Dict& dict = dictOf(owner);
  shared_py_object iterator(g_iteratorType->tp_alloc(g_iteratorType, 0));
  if (!iterator) return nullptr;
  DictIteratorObject* object = DictIteratorObject::cast(iterator.get());
  // Built empty first, so that the object's release finds it built when
  // the engine fails to make the iterator.
  object->wrapper.construct();
  object->wrapper.m_ext = mode == kKeys ? dict.getIterator(owner, kKeys)
                                        : DictView::getIterator(DictViewState{&dict, mode, {}});
  object->dict = Py_NewRef(owner);
  return iterator.steal();
}

PyObject* newIterator(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object) DictIteratorObject::cast(object)->wrapper.construct();
  return object;
}

void iteratorDealloc(PyObject* self) {
  if (!Py_IsInitialized() || Py_IsFinalizing()) return;
  DictIteratorObject* object = DictIteratorObject::cast(self);
  object->ahead.drop();
  {
    const ApiLockGuard lock = PyToolkit::lockApi();
    // The dict holds its iterators weakly: the engine iterator goes here,
    // and with it its reference to the Dict object.
    object->wrapper.destroy();
    Py_CLEAR(object->dict);
  }
  Py_TYPE(self)->tp_free(self);
}

static_assert(ReadAhead::kMax <= DictIterator::kBatch);

PyObject* iteratorNext(PyObject* self) {
  DictIteratorObject* object = DictIteratorObject::cast(self);
  if (PyObject* item = object->ahead.take()) return item;
  return readEntry([&]() -> PyObject* {
    if (object->exhausted) return nullptr;
    DictIterator* iterator = object->wrapper.ext();
    // Items read ahead at an earlier epoch are read again as they are now.
    iterator->unread(object->ahead.drop());
    // The dict's prefix must still be open, and refreshed, before the
    // engine reads it.
    DictObject::cast(object->dict)->readFixture();
    if (iterator->isEnd()) {
      object->exhausted = true;
      object->wrapper.m_ext.reset();
      Py_CLEAR(object->dict);
      return nullptr;
    }
    // The first item is returned, the rest kept.
    PyObject* batch[ReadAhead::kMax];
    const std::size_t read = iterator->next(batch, object->ahead.batchSize());
    for (std::size_t i = 1; i < read; ++i) object->ahead.push(batch[i]);
    object->ahead.seal();
    return batch[0];
  });
}

// --- dict slots --------------------------------------------------------------

Py_ssize_t dictLength(PyObject* self) {
  return readEntry([&]() -> Py_ssize_t {
    DictObject::cast(self)->readFixture();
    return static_cast<Py_ssize_t>(dictOf(self).size());
  });
}

PyObject* dictSubscript(PyObject* self, PyObject* key) {
  return readEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = DictObject::cast(self)->readFixture();
    const Probe found = probe(fixture, key);
    if (!found) {
      setKeyError(key);
      return nullptr;
    }
    if (failed(found)) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
      PyErr_Clear();
      const shared_py_object text(PyUnicode_FromFormat("Cannot get hash for key: %S", key));
      if (text) setKeyError(text.get());
      return nullptr;
    }
    shared_py_object value = dictOf(self).getItem(static_cast<std::uint64_t>(found->first), found->second.get());
    if (!value) setKeyError(key);
    return value.steal();
  });
}

int dictContains(PyObject* self, PyObject* key) {
  return readEntry([&]() -> int {
    const swine_ptr<Fixture> fixture = DictObject::cast(self)->readFixture();
    const Probe found = probe(fixture, key);
    if (!found) return 0;
    if (failed(found)) return -1;
    return dictOf(self).has(static_cast<std::uint64_t>(found->first), found->second.get()) ? 1 : 0;
  });
}

// Assignment (value) and deletion (null). Deleting an absent key raises
// KeyError(key) and changes nothing.
int dictAssign(PyObject* self, PyObject* key, PyObject* value) {
  return guardedEntry([&]() -> int {
    const swine_ptr<Fixture> fixture = dictOf(self).getFixture();
    PrefixHashScope scope(fixture);
    const std::int64_t hash = storeHash(scope, key);
    if (hash == -1 && PyErr_Occurred()) return -1;
    const FixtureLock lock(fixture);
    if (!value && !dictOf(self).has(static_cast<std::uint64_t>(hash), key)) {
      setKeyError(key);
      return -1;
    }
    DictObject::cast(self)->modifyExt().setItem(static_cast<std::uint64_t>(hash), key, value);
    return 0;
  });
}

// Whether a value is the one the dict holds under `key` (by Python ==);
// -1 with the error set.
int holdsEqual(PyObject* self, const swine_ptr<Fixture>& fixture, PyObject* key, PyObject* value) {
  const Probe found = probe(fixture, key);
  if (failed(found)) return -1;
  if (!found) return 0;
  const shared_py_object mine = dictOf(self).getItem(static_cast<std::uint64_t>(found->first), found->second.get());
  if (!mine) return 0;
  return PyObject_RichCompareBool(mine.get(), value, Py_EQ);
}

// Equality by pairs: x a dict or a Dict with as many pairs, each key of one
// found in the other with a value Python calls equal. Anything else is
// unequal. A built-in dict's pairs are looked up here, hashed for this
// prefix (keys read back from the store, such as Tuples, need not have a
// Python hash); a Dict's keys are looked up there, hashed for its prefix.
PyObject* dictRichCompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  return readEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = DictObject::cast(self)->readFixture();
    Dict& dict = dictOf(self);
    bool equal = false;
    if (PyDict_Check(other)) {
      equal = dict.size() == static_cast<std::uint64_t>(PyDict_GET_SIZE(other));
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      Py_ssize_t at = 0;
      while (equal && PyDict_Next(other, &at, &key, &value)) {
        // Borrowed from the dict; the comparison may run Python code.
        const shared_py_object heldKey = shared_py_object::borrow(key);
        const shared_py_object heldValue = shared_py_object::borrow(value);
        const int same = holdsEqual(self, fixture, heldKey.get(), heldValue.get());
        if (same < 0) return nullptr;
        equal = same == 1;
      }
    } else if (DictObject_Check(other)) {
      const swine_ptr<Fixture> otherFixture = DictObject::cast(other)->readFixture();
      equal = dict.size() == dictOf(other).size();
      if (equal && other != self) {
        const std::shared_ptr<DictIterator> items = dict.getIterator(self, kItems);
        while (equal && !items->isEnd()) {
          const shared_py_object pair = items->next();
          PyObject* key = PyTuple_GET_ITEM(pair.get(), 0);
          const int same = holdsEqual(other, otherFixture, key, PyTuple_GET_ITEM(pair.get(), 1));
          if (same < 0) return nullptr;
          equal = same == 1;
        }
      }
    }
    return PyBool_FromLong((op == Py_EQ) == equal ? 1 : 0);
  });
}

// The text of a dict being written: the Dicts entered and not yet closed,
// innermost last, each with its items iterator. Every entered Dict is left
// again (Py_ReprLeave) when the text ends, on error too.
class ReprWalk {
public:
  ReprWalk() = default;
  ReprWalk(const ReprWalk&) = delete;
  ReprWalk& operator=(const ReprWalk&) = delete;
  ~ReprWalk() {
    for (auto it = m_open.rbegin(); it != m_open.rend(); ++it) Py_ReprLeave(it->object.get());
  }

  // Opens a Dict, or writes "{...}" for one already open (a dict that
  // holds itself, as Python's shows it). False with the error pending.
  bool enter(shared_py_object dict) {
    DictObject::cast(dict.get())->readFixture();
    // Made before the dict is marked entered: nothing may throw between
    // Py_ReprEnter and the entry that leaves it again.
    std::shared_ptr<DictIterator> items = dictOf(dict.get()).getIterator(dict.get(), kItems);
    m_open.reserve(m_open.size() + 1);
    const int entered = Py_ReprEnter(dict.get());
    if (entered < 0) return false;
    if (entered > 0) {
      m_text += "{...}";
      return true;
    }
    m_text += "{";
    m_open.push_back(Open{std::move(dict), std::move(items), true});
    return true;
  }

  // One step: the next pair of the innermost open Dict, or its end. False
  // with the error pending.
  bool step() {
    Open& top = m_open.back();
    if (top.items->isEnd()) {
      m_text += "}";
      Py_ReprLeave(top.object.get());
      m_open.pop_back();
      return true;
    }
    if (!top.first) m_text += ", ";
    top.first = false;
    const shared_py_object pair = top.items->next();
    if (!appendRepr(m_text, PyTuple_GET_ITEM(pair.get(), 0))) return false;
    m_text += ": ";
    PyObject* value = PyTuple_GET_ITEM(pair.get(), 1);
    if (DictObject_Check(value)) return enter(shared_py_object::borrow(value));
    return appendRepr(m_text, value);
  }

  bool done() const noexcept { return m_open.empty(); }
  const std::string& text() const noexcept { return m_text; }

private:
  struct Open {
    shared_py_object object;
    std::shared_ptr<DictIterator> items;
    bool first;
  };

  std::string m_text;
  std::vector<Open> m_open;
};

// "{" repr(key) ": " repr(value) ", " ... "}", in iteration order. Dicts
// nested as values are written on a work list, not by recursion, so that no
// depth of nesting runs out of stack.
PyObject* dictRepr(PyObject* self) {
  return readEntry([&]() -> PyObject* { return walkRepr<ReprWalk>(self); });
}

PyObject* dictIter(PyObject* self) {
  return readEntry([&]() -> PyObject* {
    DictObject::cast(self)->readFixture();
    return makeIterator(self, kKeys);
  });
}

// --- dict methods ------------------------------------------------------------

bool argumentCount(const char* name, Py_ssize_t nargs) {
  if (nargs < 1) {
    // The texts of get and fromkeys begin with a blank.
    const bool blank = std::string(name) == "get" || std::string(name) == "fromkeys";
    PyErr_Format(PyExc_TypeError, "%s%s expected at least 1 argument", blank ? " " : "", name);
    return false;
  }
  if (nargs > 2) {
    PyErr_Format(PyExc_TypeError, "%s expected at most 2 arguments", name);
    return false;
  }
  return true;
}

PyObject* dictGet(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!argumentCount("get", nargs)) return nullptr;
  return readEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = DictObject::cast(self)->readFixture();
    const Probe found = probe(fixture, args[0]);
    if (failed(found)) return nullptr;
    if (found) {
      shared_py_object value = dictOf(self).getItem(static_cast<std::uint64_t>(found->first), found->second.get());
      if (value) return value.steal();
    }
    return Py_NewRef(nargs == 2 ? args[1] : Py_None);
  });
}

PyObject* dictPop(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!argumentCount("pop", nargs)) return nullptr;
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = dictOf(self).getFixture();
    const Probe found = probe(fixture, args[0]);
    if (failed(found)) return nullptr;
    // Every pop is a change: refused in a read-only prefix or section, and
    // the prefix marked modified for the next commit.
    const FixtureLock lock(fixture);
    if (found && dictOf(self).has(static_cast<std::uint64_t>(found->first), found->second.get())) {
      return DictObject::cast(self)
          ->modifyExt()
          .pop(static_cast<std::uint64_t>(found->first), found->second.get())
          .steal();
    }
    if (nargs == 2) return Py_NewRef(args[1]);
    setKeyErrorText("not found");
    return nullptr;
  });
}

PyObject* dictPopItem(PyObject* self, PyObject*) {
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = dictOf(self).getFixture();
    const FixtureLock lock(fixture);
    Dict& dict = DictObject::cast(self)->modifyExt();
    // The first pair in iteration order.
    shared_py_object pair;
    {
      const std::shared_ptr<DictIterator> items = dict.getIterator(self, kItems);
      if (items->isEnd()) {
        setKeyErrorText("popitem(): dictionary is empty");
        return nullptr;
      }
      pair = items->next();
    }
    PrefixHashScope scope(fixture);
    const std::int64_t hash = storeHash(scope, PyTuple_GET_ITEM(pair.get(), 0));
    if (hash == -1 && PyErr_Occurred()) return nullptr;
    dict.pop(static_cast<std::uint64_t>(hash), PyTuple_GET_ITEM(pair.get(), 0));
    return pair.steal();
  });
}

PyObject* dictSetDefault(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!argumentCount("setdefault", nargs)) return nullptr;
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = DictObject::cast(self)->readFixture();
    PrefixHashScope scope(fixture);
    const std::int64_t hash = getPyHash(scope, args[0]);
    if (hash == -1 && PyErr_Occurred()) return nullptr;
    const std::uint64_t stored = static_cast<std::uint64_t>(hash);
    // A held key is only read: no fixture lock, so a read-only prefix
    // answers it.
    if (shared_py_object value = dictOf(self).getItem(stored, args[0])) return value.steal();
    PyObject* value = nargs == 2 ? args[1] : Py_None;
    const FixtureLock lock(fixture);
    DictObject::cast(self)->modifyExt().setItem(stored, args[0], value);
    return dictOf(self).getItem(stored, args[0]).steal();
  });
}

PyObject* dictClear(PyObject* self, PyObject*) {
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = dictOf(self).getFixture();
    const FixtureLock lock(fixture);
    DictObject::cast(self)->modifyExt().clear();
    Py_RETURN_NONE;
  });
}

PyObject* dictUpdate(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) > 1) {
    PyErr_SetString(PyExc_TypeError, "dict expected at most 1 argument");
    return nullptr;
  }
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = dictOf(self).getFixture();
    const FixtureLock lock(fixture);
    Dict& dict = DictObject::cast(self)->modifyExt();
    if (!fill(dict, fixture, self, args, kwargs)) return nullptr;
    Py_RETURN_NONE;
  });
}

// A copy in the source's prefix. Under the mutation guard, as every maker:
// a dict made while another thread's atomic section is open would otherwise
// join that section and go with its cancel.
PyObject* dictCopy(PyObject* self, PyObject*) {
  return guardedEntry([&]() -> PyObject* {
    const Dict& source = dictOf(self);
    const swine_ptr<Fixture> fixture = source.getFixture();
    const FixtureLock lock(fixture);
    shared_py_object copy = allocateDict();
    fixture->onUpdated();
    DictObject::cast(copy.get())->construct(fixture, source);
    fixture->onUpdated();
    return cacheNew(fixture, copy);
  });
}

// A new Dict in the current prefix, whatever prefix d belongs to, mapping
// each key of the iterable to the value (None by default).
PyObject* dictFromKeys(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (!argumentCount("fromkeys", nargs)) return nullptr;
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = PyWorkspace::getWorkspace().getCurrentFixture();
    const shared_py_object iterator(PyObject_GetIter(args[0]));
    if (!iterator) {
      if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, "argument must be a sequence or dict");
      }
      return nullptr;
    }
    PyObject* value = nargs == 2 ? args[1] : Py_None;
    const FixtureLock lock(fixture);
    shared_py_object object = allocateDict();
    fixture->onUpdated();
    Dict& dict = DictObject::cast(object.get())->construct(fixture);
    PrefixHashScope scope(fixture);
    while (const shared_py_object key{PyIter_Next(iterator.get())}) {
      // A failed maker leaves nothing: the new dict goes with its object.
      if (!storeItem(dict, scope, key.get(), value)) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    fixture->onUpdated();
    return cacheNew(fixture, object);
  });
}

PyObject* makeView(PyObject* self, int mode) {
  return readEntry([&]() -> PyObject* {
    Dict& dict = dictOf(self);
    // A closed prefix refuses the view as it refuses every other read.
    dict.getFixture();
    shared_py_object view(g_viewType.tp_alloc(&g_viewType, 0));
    if (!view) return nullptr;
    DictViewObject* object = DictViewObject::cast(view.get());
    ::new (static_cast<void*>(&object->state)) DictViewState{&dict, mode, shared_py_object::borrow(self)};
    object->filled = true;
    return view.steal();
  });
}

PyObject* dictKeys(PyObject* self, PyObject*) { return makeView(self, kKeys); }
PyObject* dictValues(PyObject* self, PyObject*) { return makeView(self, kValues); }
PyObject* dictItems(PyObject* self, PyObject*) { return makeView(self, kItems); }

template <typename F>
PyCFunction method(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

PyMethodDef g_dictMethods[] = {
    {"clear", method(dictClear), METH_NOARGS, "Clear all items from dict."},
    {"copy", method(dictCopy), METH_NOARGS, "Copy dict."},
    {"fromkeys", method(dictFromKeys), METH_FASTCALL, "Make dict from keys."},
    {"get", method(dictGet), METH_FASTCALL, "Get element or return default value."},
    {"pop", method(dictPop), METH_FASTCALL, "Pops element from dict."},
    {"popitem", method(dictPopItem), METH_NOARGS,
     "Removes and returns the first (key, value) pair in iteration order."},
    {"setdefault", method(dictSetDefault), METH_FASTCALL,
     "If key is in the dictionary, return its value. If not, insert key with a value of default ."},
    {"update", method(dictUpdate), METH_VARARGS | METH_KEYWORDS, "Update dict values"},
    {"keys", method(dictKeys), METH_NOARGS, "Get keys dict view."},
    {"values", method(dictValues), METH_NOARGS, "Get values dict view."},
    {"items", method(dictItems), METH_NOARGS, "Get items dict view."},
    {nullptr, nullptr, 0, nullptr},
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyMappingMethods g_dictMapping = [] {
  PyMappingMethods mapping{};
  mapping.mp_length = &dictLength;
  mapping.mp_subscript = &dictSubscript;
  mapping.mp_ass_subscript = &dictAssign;
  return mapping;
}();

PySequenceMethods g_dictSequence = [] {
  PySequenceMethods sequence{};
  sequence.sq_contains = &dictContains;
  return sequence;
}();
#pragma GCC diagnostic pop

// --- views -------------------------------------------------------------------

// The owner of a built view; "Object instance inaccessible" for a view
// type called directly.
PyObject* ownerOf(PyObject* self) {
  DictViewObject* object = DictViewObject::cast(self);
  if (!object->filled) THROWF(InternalException) << "Object instance inaccessible";
  return object->state.owner.get();
}

PyObject* newView(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object) DictViewObject::cast(object)->filled = false;
  return object;
}

void viewDealloc(PyObject* self) {
  if (!Py_IsInitialized() || Py_IsFinalizing()) return;
  DictViewObject* object = DictViewObject::cast(self);
  if (object->filled) {
    const ApiLockGuard lock = PyToolkit::lockApi();
    object->filled = false;
    object->state.~DictViewState();
  }
  Py_TYPE(self)->tp_free(self);
}

Py_ssize_t viewLength(PyObject* self) {
  return readEntry([&]() -> Py_ssize_t {
    PyObject* owner = ownerOf(self);
    DictObject::cast(owner)->readFixture();
    return static_cast<Py_ssize_t>(dictOf(owner).size());
  });
}

PyObject* viewIter(PyObject* self) {
  return readEntry([&]() -> PyObject* {
    PyObject* owner = ownerOf(self);
    DictObject::cast(owner)->readFixture();
    return makeIterator(owner, DictViewObject::cast(self)->state.mode);
  });
}

// Keys by lookup; a (key, value) pair by lookup and ==; a value by a walk.
// A view type called directly walks nothing: its iterator raises.
int viewContains(PyObject* self, PyObject* item) {
  DictViewObject* view = DictViewObject::cast(self);
  if (view->filled && view->state.mode == kKeys) return dictContains(view->state.owner.get(), item);
  if (view->filled && view->state.mode == kItems) {
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) return 0;
    PyObject* owner = view->state.owner.get();
    const int held = dictContains(owner, PyTuple_GET_ITEM(item, 0));
    if (held <= 0) return held;
    const shared_py_object value(dictSubscript(owner, PyTuple_GET_ITEM(item, 0)));
    if (!value) return -1;
    return PyObject_RichCompareBool(value.get(), PyTuple_GET_ITEM(item, 1), Py_EQ);
  }
  const shared_py_object iterator(viewIter(self));
  if (!iterator) return -1;
  while (const shared_py_object value{PyIter_Next(iterator.get())}) {
    const int same = PyObject_RichCompareBool(value.get(), item, Py_EQ);
    if (same != 0) return same;
  }
  return PyErr_Occurred() ? -1 : 0;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PySequenceMethods g_viewSequence = [] {
  PySequenceMethods sequence{};
  sequence.sq_length = &viewLength;
  sequence.sq_contains = &viewContains;
  return sequence;
}();
#pragma GCC diagnostic pop

// --- collection binding ------------------------------------------------------

PyObject* wrapDict(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access) {
  return DictObject::wrap<&g_dictType>(fixture, address, access);
}

}  // namespace

void completeDictType(PyTypeObject& type) {
  g_dictType = &type;
  type.tp_basicsize = sizeof(DictObject);
  type.tp_new = &DictObject::tpNew;
  type.tp_dealloc = &DictObject::dealloc;
  type.tp_repr = &dictRepr;
  type.tp_str = &dictRepr;
  type.tp_as_mapping = &g_dictMapping;
  type.tp_as_sequence = &g_dictSequence;
  type.tp_richcompare = &dictRichCompare;
  type.tp_hash = PyObject_HashNotImplemented;
  type.tp_iter = &dictIter;
  type.tp_methods = g_dictMethods;
}

void completeDictIteratorType(PyTypeObject& type) {
  g_iteratorType = &type;
  type.tp_basicsize = sizeof(DictIteratorObject);
  type.tp_new = &newIterator;
  type.tp_dealloc = &iteratorDealloc;
  type.tp_iter = PyObject_SelfIter;
  type.tp_iternext = &iteratorNext;
}

void completeDictViewType() {
  PyTypeObject& type = g_viewType;
  type.tp_name = "Dict";
  type.tp_doc = "kovrel dict collection object";
  type.tp_basicsize = sizeof(DictViewObject);
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  type.tp_new = &newView;
  type.tp_dealloc = &viewDealloc;
  type.tp_as_sequence = &g_viewSequence;
  type.tp_iter = &viewIter;
  type.tp_hash = PyObject_HashNotImplemented;
  // Not inherited: set here so that a view can be made and freed before
  // (or without) the type being made ready.
  type.tp_alloc = PyType_GenericAlloc;
  type.tp_free = PyObject_Free;
}

void installDictTypes() {
  // Ready, though not in kovrel.types: an unready type has no metatype, and
  // type(view) would hand Python code an object it cannot even look at.
  if (PyType_Ready(&g_viewType) < 0) {
    PyErr_Clear();
    THROWF(InternalException) << "Initialization of type Dict view failed";
  }
  object_model::CollectionBinding binding;
  binding.wrap = &wrapDict;
  binding.extract = &DictObject::extract<&g_dictType>;
  object_model::setCollectionBinding(object_model::StorageClass::KVL_DICT, binding);
  PyTypeManager::get().registerType(bindings::TypeId::KVL_DICT, g_dictType);
}

PyObject* DictObject_new() { return DictObject::allocate(g_dictType); }

bool DictObject_Check(PyObject* object) noexcept { return object && g_dictType && Py_IS_TYPE(object, g_dictType); }

PyObject* tryMakeDict(const swine_ptr<Fixture>& fixture, PyObject* args, PyObject* kwargs, AccessFlags access) {
  // Taken before the object is made, so that a dict dropped on a failure
  // is dropped under it.
  const FixtureLock lock(fixture);
  shared_py_object object = allocateDict();
  fixture->onUpdated();
  Dict& dict = DictObject::cast(object.get())->construct(fixture, access);
  // A failed maker leaves nothing: the new dict goes with its object.
  if (!fill(dict, fixture, object.get(), args, kwargs)) return nullptr;
  fixture->onUpdated();
  return cacheNew(fixture, object);
}

PyObject* kvl_dict(PyObject*, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) > 1) {
    PyErr_SetString(PyExc_TypeError, "dict expected at most 1 argument");
    return nullptr;
  }
  return guardedEntry([&]() -> PyObject* {
    return tryMakeDict(PyWorkspace::getWorkspace().getCurrentFixture(), args, kwargs, {});
  });
}

}  // namespace kvl::python
