/*
 * Implements find and predicate for Python, along with the query result and iterator types they
 * hand out. A call reads the prefix argument, chooses a prefix from it or from the terms, splits
 * off a leading type, builds the tag query and wraps it as an ObjectIterable. The result stores no
 * data filter: iteration, len, truth and subscripts first derive a filtered view for the current
 * caller and work on that. The complete functions must run before a query is made, since they set
 * the type pointers, and the first find registers the result type and its services with the
 * engine.
 */
#include "bindings/python/iter/PyObjectIterable.hpp"

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/iter/ObjectIteratorPool.hpp"
#include "bindings/python/iter/SharedSlots.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/base32.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/ImmutableObject.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/init/ImmutableInitializerLookup.hpp"
#include "object_model/tags/PredicateFactory.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/DataFilterState.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

using object_model::ObjectIterable;
using object_model::ObjectIterator;

// Set by the complete functions. isObjectIterable and isObjectIterator compare against these
// pointers too, so before completion they answer false.
PyTypeObject* g_iterableType = nullptr;
PyTypeObject* g_iteratorType = nullptr;

// The reference is borrowed from the wrapper's shared pointer; use sharedOf where the query must
// be owned across further calls.
ObjectIterable& iterableOf(PyObject* self) { return *PyObjectIterable::cast(self)->ext(); }

void refusePredicate(const ObjectIterable& query, const char* what) {
  // The caller's words complete the sentence: "be counted" gives "predicate queries cannot be
  // counted directly".
  if (query.isPredicate()) throw PermissionException(std::string("predicate queries cannot ") + what + " directly");
}

}  // namespace

// Returns either no filter or exactly one. An empty list means that the query may be used as it
// is; a caller who may not query at all gets a PermissionException instead. The argument `use`
// only completes the message of that exception.
std::vector<std::shared_ptr<ObjectIterable>> dataFilterAccepts(const swine_ptr<Fixture>& fixture,
                                                               const std::shared_ptr<object_model::Class>& cls,
                                                               const char* use) {
  const std::shared_ptr<DataFilterState> state = fixture->getDataFilterState();
  // Decided by the class alone, before the filter state matters: a class without access control
  // needs no filter. A query without a class goes on and takes the prefix's filter if there is
  // one.
  if (cls && !cls->isAccessControlled()) return {};
  if (!state) {
    // Refused per prefix: a filter bound to another prefix says nothing of
    // who may see the objects of this one.
    if (cls) {
      throw PermissionException(std::string("data filter must be initialized before ") + use +
                                " an access-controlled type");
    }
    return {};
  }
  PyObject* value = nullptr;
  if (PyContextVar_Get(state->getContextVar(), nullptr, &value) < 0) {
    PyToolkit::throwErrorWithPyErrorCheck("", "");
  }
  // PyContextVar_Get hands over a new reference, released here on every path, including the
  // throwing ones. An unset variable without a default is no error: it leaves the value null.
  const shared_py_object held(value);
  // Unset and None count alike: debug mode then shows everything, otherwise the use is refused.
  if (!value || value == Py_None) {
    if (state->isDebug()) return {};
    throw PermissionException("data filter predicate is not set");
  }
  std::shared_ptr<ObjectIterable> predicate =
      fixture->getResourceManager().select<object_model::PredicateFactory>().get(value);
  // Addresses of one prefix name nothing in another: a predicate of
  // another prefix matches nothing here.
  if (predicate->getFixture()->getUUID() != fixture->getUUID()) {
    predicate = std::make_shared<ObjectIterable>(fixture, nullptr, nullptr, nullptr, ObjectIterable::Filters{}, true);
  }
  return {std::move(predicate)};
}

namespace {

// The query as the caller may see it now: the data filter is read from the
// caller's context at every use (iteration, count, truth, subscript), never
// kept with the query object, so that one result used under two accounts
// shows each its own view.
std::shared_ptr<const ObjectIterable> filteredNow(const std::shared_ptr<ObjectIterable>& query) {
  std::vector<std::shared_ptr<ObjectIterable>> filters = dataFilterAccepts(query->getFixture(), query->getType());
  if (filters.empty()) return query;
  auto view = std::make_shared<ObjectIterable>(*query, ObjectIterable::Filters{});
  view->addDataFilters(filters);
  return view;
}

std::shared_ptr<ObjectIterable> sharedOf(PyObject* self) {
  // Hands out ownership, unlike iterableOf: the query stays alive while filters are looked up, and
  // filteredNow needs the shared pointer to return it uncopied.
  PyObjectIterable::cast(self)->ext();  // "no longer accessible" when empty
  return PyObjectIterable::cast(self)->m_ext;
}

PyObject* iterableIter(PyObject* self) {
  return lockedEntry([&]() -> PyObject* {
    const std::shared_ptr<ObjectIterable> base = sharedOf(self);
    // Checked before the filter is read, so a predicate gets this message and not one about a
    // missing data filter.
    refusePredicate(*base, "be iterated");
    const swine_ptr<Fixture> fixture = base->getFixture();
    const std::shared_ptr<const ObjectIterable> query = filteredNow(base);
    shared_py_object iterator(newShared<ObjectIterator>(g_iteratorType, nullptr, nullptr));
    if (!iterator) return nullptr;
    // The engine iterator comes from the filtered view, so it keeps to the filter of the context
    // in which iter() was called. The wrapper owns it; the pool only watches it.
    std::shared_ptr<ObjectIterator>& engine = PyObjectIterator::cast(iterator.get())->m_ext;
    engine = query->iter();
    if (auto* pool = fixture->getResourceManager().trySelect<ObjectIteratorPool>()) pool->add(engine);
    return iterator.steal();
  });
}

Py_ssize_t iterableLength(PyObject* self) {
  return lockedEntry([&]() -> Py_ssize_t {
    const std::shared_ptr<ObjectIterable> base = sharedOf(self);
    refusePredicate(*base, "be counted");
    // Not read again: the local holds on to the prefix during the count.
    const swine_ptr<Fixture> fixture = base->getFixture();
    return static_cast<Py_ssize_t>(filteredNow(base)->getSize());
  });
}

int iterableBool(PyObject* self) {
  return lockedEntry([&]() -> int {
    const std::shared_ptr<ObjectIterable> base = sharedOf(self);
    refusePredicate(*base, "be tested for truth");
    return filteredNow(base)->isEmpty() ? 0 : 1;
  });
}

// A position of a tuple key; a negative one or one past 64 bits is past
// every result.
std::uint64_t positionOf(PyObject* item) {
  if (!PyLong_Check(item)) THROWF(InputException) << "Expected integer indexes in the tuple";
  const unsigned long long value = PyLong_AsUnsignedLongLong(item);
  // All bits set is both the error mark and the valid value 2^64 - 1, so only a pending Python
  // error tells them apart.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // The overflow error must be cleared before PyObject_Str, which may not run with an error
    // pending. Turning the number into text can fail too, as for an int past the interpreter's
    // digit limit; the message then shows "?".
    PyErr_Clear();
    const shared_py_object text(PyObject_Str(item));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!utf8) PyErr_Clear();
    THROWF(IndexException) << "Index " << (utf8 ? utf8 : "?") << " out of range";
  }
  return value;
}

PyObject* subscriptByPositions(const ObjectIterable& query, PyObject* key) {
  const Py_ssize_t count = PyTuple_GET_SIZE(key);
  std::vector<std::uint64_t> positions;
  positions.reserve(static_cast<std::size_t>(count));
  // All positions are converted before the tuple is made, so a bad one is reported before any
  // lookup starts.
  for (Py_ssize_t i = 0; i < count; ++i) positions.push_back(positionOf(PyTuple_GET_ITEM(key, i)));
  shared_py_object result(PyTuple_New(count));
  if (!result) return nullptr;
  query.getItemsByIndices(positions, [&](std::uint32_t place, PyObject* object) {
    // The callback names the slot to fill, so the tuple does not depend on the order of the calls.
    // PyTuple_SET_ITEM takes over a reference, hence the new one.
    PyTuple_SET_ITEM(result.get(), place, Py_NewRef(object));
  });
  return result.steal();
}

// Turns a Python slice into unsigned bounds with start <= stop. With 10 results, [-3:] gives start
// 7 and no stop, and [-20:5] gives start 0 and stop 5, because a bound still negative after adding
// the count becomes 0. Positive bounds are not cut to the count.
object_model::SliceDef sliceOf(const ObjectIterable& query, PyObject* key) {
  Py_ssize_t start = 0;
  Py_ssize_t stop = 0;
  Py_ssize_t step = 0;
  if (PySlice_Unpack(key, &start, &stop, &step) < 0) {
    // A step of 0 ends here as well: PySlice_Unpack refuses it, and its error is replaced by the
    // engine's own.
    PyErr_Clear();
    THROWF(InputException) << "Invalid slice object";
  }
  std::optional<Py_ssize_t> size;
  const auto count = [&] {
    // Counted at most once and only for a negative bound: [2:10] never counts the query.
    if (!size) size = static_cast<Py_ssize_t>(query.getSize());
    return *size;
  };
  if (start < 0) start += count();
  if (stop < 0) stop += count();
  if (start < 0) start = 0;
  if (stop < 0) stop = 0;
  if (step < 0) THROWF(InputException) << "Reversed order iteration over kvl query results is not supported";
  // The step is stored in 32 bits; a larger one would be cut silently by the cast below.
  if (step > static_cast<Py_ssize_t>(std::numeric_limits<std::uint32_t>::max())) {
    THROWF(InputException) << "Invalid slice object";
  }
  // Bounds in falling order are exchanged, so [5:2] is read as [2:5].
  if (start > stop) std::swap(start, stop);
  object_model::SliceDef slice;
  slice.m_start = static_cast<std::uint64_t>(start);
  // PySlice_Unpack reports a missing stop as PY_SSIZE_T_MAX.
  slice.m_stop = stop == PY_SSIZE_T_MAX ? object_model::SliceDef::kNoStop : static_cast<std::uint64_t>(stop);
  slice.m_step = static_cast<std::uint32_t>(step);
  return slice;
}

PyObject* iterableSubscript(PyObject* self, PyObject* key) {
  return lockedEntry([&]() -> PyObject* {
    const std::shared_ptr<ObjectIterable> base = sharedOf(self);
    const ObjectIterable& query = *base;
    refusePredicate(query, "be indexed or sliced");
    // Positions count within the filtered view, so the same position can name different objects
    // for two callers.
    if (PyTuple_Check(key)) return subscriptByPositions(*filteredNow(base), key);
    if (PySlice_Check(key)) {
      // Negative bounds count the results the caller sees now.
      const object_model::SliceDef slice = sliceOf(*filteredNow(base), key);
      // Tested before the check for an earlier slice, so [:] also works on a sliced result and
      // returns the same object.
      if (slice.isDefault()) return Py_NewRef(self);
      if (query.isSliced()) {
        THROWF(InputException) << "Cannot slice an already sliced iterable (Operation not supported)";
      }
      // The slice is put on the unfiltered query, not on the view used for counting; its filter is
      // looked up at its own next use. Negative bounds, however, are already fixed to the count
      // seen here.
      return newObjectIterable(std::make_shared<ObjectIterable>(query, slice));
    }
    THROWF(InputException) << "Invalid subscript type for ObjectIterable: " << Py_TYPE(key)->tp_name;
    return nullptr;
  });
}

PyObject* iterableCompare(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "Expected exactly one argument");
    return nullptr;
  }
  if (!isObjectIterable(args[0])) {
    PyErr_SetString(PyExc_TypeError, "Expected an ObjectIterable");
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* {
    // Compares the stored queries as they are: no data filter is read, and predicates are
    // accepted, unlike in the slots above.
    return PyFloat_FromDouble(iterableOf(self).compareTo(iterableOf(args[0])));
  });
}

PyObject* iterableSignature(PyObject* self, PyObject*) {
  return lockedEntry([&]() -> PyObject* {
    const std::vector<std::uint8_t> bytes = iterableOf(self).getSignature();
    // Base32 takes five bits a character, rounded up: 20 bytes are 160 bits and need 32
    // characters, plus one spare. The returned length cuts the text to what was written.
    std::string text((8 * bytes.size() + 4) / 5 + 1, '\0');
    const std::size_t length = base32Encode(bytes.data(), bytes.size(), text.data());
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(length));
  });
}

PyObject* iteratorNext(PyObject* self) {
  return lockedEntry([&]() -> PyObject* {
    // Null without an error set: the end (StopIteration).
    return PyObjectIterator::cast(self)->ext()->next().steal();
  });
}

PyMethodDef g_iterableMethods[] = {
    {"compare", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&iterableCompare)), METH_FASTCALL,
     "Similarity with another query: 0.0 the same, 1.0 unrelated"},
    {"signature", &iterableSignature, METH_NOARGS, "The query's signature as base32 text"},
    {nullptr, nullptr, 0, nullptr},
};

// The null third slot leaves results without item assignment or deletion.
PyMappingMethods g_iterableMapping = {&iterableLength, &iterableSubscript, nullptr};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyNumberMethods g_iterableNumber = [] {
  PyNumberMethods methods{};
  // Without nb_bool Python would take truth from the mapping length and count the whole query.
  methods.nb_bool = &iterableBool;
  return methods;
}();
#pragma GCC diagnostic pop

// The scope a term names: a memo object's prefix, a query result's, the
// first such of an iterable's items; 0 for none (a Tag never decides).
std::uint64_t fixtureUUIDOf(PyObject* term) {
  if (!term) return 0;
  if (PyTypeManager::get().tryGetTypeId(term) == bindings::TypeId::KVL_TAG) return 0;
  if (isObjectIterable(term)) return iterableOf(term).getFixture()->getUUID();
  if (const object_model::MemoObjectAccess* access = object_model::getMemoObjectAccess()) {
    if (object_model::ObjectAnyBase* any = access->objectOf(term)) {
      swine_ptr<Fixture> fixture;
      // The prefix is asked for only once the object is known to be usable: a defunct object, or
      // an immutable one not yet materialized, names no scope and yields 0.
      if (auto* object = dynamic_cast<object_model::Object*>(any)) {
        if (!object->isDefunct()) fixture = object->getFixture();
      } else if (auto* immutable = dynamic_cast<object_model::ImmutableObject*>(any)) {
        if (immutable->isMaterialized()) fixture = immutable->getFixture();
      }
      return fixture ? fixture->getUUID() : 0;
    }
  }
  // Strings, types and anything but a list or tuple name no scope. The check also admits just the
  // two kinds that the PySequence_Fast macros below may be used on.
  if (PyType_Check(term) || PyUnicode_Check(term) || (!PyList_Check(term) && !PyTuple_Check(term))) return 0;
  // The depth bound of the query builder (TagIndexFind.cpp), so that a
  // deeply nested term cannot exhaust the stack here either.
  static thread_local int depth = 0;
  if (depth >= 200) THROWF(InputException) << "maximum recursion depth exceeded in a find query";
  // Counts the nesting down again on return and on exceptions alike; otherwise one failed query
  // would shorten the depth left to later ones on this thread.
  struct Level {
    Level() { ++depth; }
    ~Level() { --depth; }
  } level;
  std::uint64_t found = 0;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(term);
  for (Py_ssize_t i = 0; i < size; ++i) {
    const std::uint64_t uuid = fixtureUUIDOf(PySequence_Fast_GET_ITEM(term, i));
    if (uuid == 0) continue;
    // Nested lists count as one term: [a, [b]] with both in prefix 7 yields 7, and with 7 and 9 it
    // is refused.
    if (found != 0 && found != uuid) THROWF(InputException) << "Inconsistent prefixes in find query";
    if (found == 0) found = uuid;
  }
  return found;
}

void registerTypes() {
  // The static runs this once, at the first find or predicate; if a step throws, the next call
  // tries again. g_iterableType must already be set by then.
  static const bool registered = [] {
    installObjectIterableServices();
    PyTypeManager::get().registerType(bindings::TypeId::OBJECT_ITERABLE, g_iterableType);
    // The table is read, changed and stored back, so services installed by others survive, and an
    // existing beginSubQuery is left in place.
    object_model::TagLangServices services = object_model::getTagLangServices();
    if (!services.beginSubQuery) {
      services.beginSubQuery = [](PyObject* object) { return iterableOf(object).beginFTQueryUnobserved(-1); };
      object_model::setTagLangServices(services);
    }
    return true;
  }();
  (void)registered;
}

PyObject* tryFind(Snapshot& snapshot, PyObject* args, const std::optional<std::string>& prefixName, bool predicate) {
  registerTypes();
  // With no arguments the pointer is formed but not read, since count is 0.
  PyObject* const* terms = &PyTuple_GET_ITEM(args, 0);
  std::size_t count = static_cast<std::size_t>(PyTuple_GET_SIZE(args));
  swine_ptr<Fixture> fixture;
  if (prefixName) {
    // A named prefix decides alone: the terms are then not scanned for scopes, so neither is their
    // consistency checked here.
    fixture = snapshot.getFixture(PrefixName(*prefixName));
  } else {
    std::uint64_t scope = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t uuid = fixtureUUIDOf(terms[i]);
      if (uuid == 0) continue;
      if (scope != 0 && scope != uuid) THROWF(InputException) << "Inconsistent prefixes in find query";
      if (scope == 0) scope = uuid;
    }
    fixture = scope != 0 ? snapshot.getFixture(scope) : snapshot.getCurrentFixture();
    if (!fixture) THROWF(InputException) << "Prefix: " << scope << " not found";
  }
  // Only the first argument may name the result type.
  PyTypeObject* resultType = nullptr;
  std::shared_ptr<object_model::Class> resultClass;
  bool noResults = false;
  if (count > 0 && PyType_Check(terms[0])) {
    resultType = reinterpret_cast<PyTypeObject*>(terms[0]);
    PyTypeManager& types = PyTypeManager::get();
    // For the memo base type or a type that is no memo, resultClass stays null: the search is not
    // narrowed by class, and the type only travels along as resultType.
    if (types.isMemoType(resultType) && !types.isMemoBaseType(resultType)) {
      resultClass = object_model::getClassFactory(*fixture).tryGetExistingType(resultType);
      if (!resultClass) {
        // Never stored in this prefix: nothing can match.
        resultType = nullptr;
        noResults = true;
      }
    }
    // The leading type is taken off in every case, so tags.find gets only the remaining terms. A
    // type in a later place stays a term.
    ++terms;
    --count;
  }
  // Comes before tags.find, so the query is built on the refreshed state.
  fixture->refreshIfNeeded();
  // Refused here already when the caller may not query the class at all;
  // the filter itself is applied at each use of the result.
  if (!predicate) (void)dataFilterAccepts(fixture, resultClass);
  object_model::TagIndex& tags = fixture->getResourceManager().select<object_model::TagIndex>();
  std::unique_ptr<FT_Iterator> query = tags.find(terms, count, resultClass.get(), noResults);
  auto result = std::make_shared<ObjectIterable>(fixture, std::move(query), resultClass, resultType,
                                                 ObjectIterable::Filters{}, predicate);
  return newObjectIterable(std::move(result));
}

PyObject* findEntry(const char* name, PyObject* args, PyObject* kwargs, bool predicate) {
  std::optional<std::string> prefixName;
  // Runs before the lock is taken; false means that a Python error is already set.
  if (!readFindPrefix(name, kwargs, prefixName)) return nullptr;
  return lockedEntry([&]() -> PyObject* { return tryFind(PyWorkspace::getWorkspace(), args, prefixName, predicate); });
}

}  // namespace

// Has three outcomes: true with `out` empty when no prefix was passed, true with `out` set, or
// false with a Python error set. An explicit prefix=None is no absence and ends in the TypeError.
bool readFindPrefix(const char* function, PyObject* kwargs, std::optional<std::string>& out) {
  PyObject* prefix = kwargs ? PyDict_GetItemString(kwargs, "prefix") : nullptr;
  if (!prefix) return true;
  if (PyUnicode_Check(prefix)) {
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(prefix, &length);
    if (!text) return false;
    // Copied with its length, so the name outlives the Python object and may contain zero bytes.
    // Bytes are taken over below without decoding.
    out.emplace(text, static_cast<std::size_t>(length));
  } else if (PyBytes_Check(prefix)) {
    out.emplace(PyBytes_AS_STRING(prefix), static_cast<std::size_t>(PyBytes_GET_SIZE(prefix)));
  } else {
    PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be str or bytes, not %s", function, "prefix",
                 Py_TYPE(prefix)->tp_name);
    return false;
  }
  return true;
}

// Does not go through lockedEntry as findEntry does, so exceptions from tryFind reach the caller
// as C++ exceptions. A given keepAlive is attached to the query itself, not to its Python wrapper.
PyObject* tryFindIn(Snapshot& snapshot, PyObject* args, const std::optional<std::string>& prefixName,
                    PyObject* keepAlive) {
  PyObject* result = tryFind(snapshot, args, prefixName, false);
  if (result && keepAlive) PyObjectIterable::cast(result)->m_ext->attachLangObject(keepAlive);
  return result;
}

void completeObjectIterableType(PyTypeObject& type) {
  // The address is kept for allocation and type checks, so the type object must stay where it is.
  g_iterableType = &type;
  type.tp_basicsize = sizeof(PyObjectIterable);
  type.tp_new = &newShared<ObjectIterable>;
  type.tp_dealloc = &deallocShared<ObjectIterable>;
  type.tp_iter = &iterableIter;
  type.tp_as_mapping = &g_iterableMapping;
  type.tp_as_number = &g_iterableNumber;
  type.tp_methods = g_iterableMethods;
}

void completeObjectIteratorType(PyTypeObject& type) {
  g_iteratorType = &type;
  type.tp_basicsize = sizeof(PyObjectIterator);
  type.tp_new = &newShared<ObjectIterator>;
  type.tp_dealloc = &deallocShared<ObjectIterator>;
  // Returning itself from iter() is what lets an iterator be used directly in a for loop.
  type.tp_iter = PyObject_SelfIter;
  type.tp_iternext = &iteratorNext;
}

PyObject* newObjectIterable(std::shared_ptr<object_model::ObjectIterable> result) {
  PyObject* object = newShared<ObjectIterable>(g_iterableType, nullptr, nullptr);
  // On a failed allocation the query is released with the parameter, and null is returned.
  if (object) PyObjectIterable::cast(object)->m_ext = std::move(result);
  return object;
}

void installObjectIterableServices() noexcept {
  // Starts from the installed table so that its other services are kept; a repeated call sets the
  // same two functions again.
  object_model::MemberServices services = object_model::getMemberServices();
  services.serializeQuery = [](PyObject* query, std::vector<std::byte>& out) { iterableOf(query).serialize(out); };
  services.deserializeQuery = [](const swine_ptr<Fixture>& fixture, const std::byte* at,
                                 const std::byte* end) -> PyObject* {
    return newObjectIterable(ObjectIterable::deserialize(fixture, at, end));
  };
  object_model::setMemberServices(services);
}

// Compares the exact type: an instance of a subclass would not be recognized, and null yields
// false.
bool isObjectIterable(PyObject* object) noexcept { return object && Py_TYPE(object) == g_iterableType; }
bool isObjectIterator(PyObject* object) noexcept { return object && Py_TYPE(object) == g_iteratorType; }

PyObject* kvl_find(PyObject*, PyObject* args, PyObject* kwargs) { return findEntry("find", args, kwargs, false); }

PyObject* kvl_predicate(PyObject*, PyObject* args, PyObject* kwargs) {
  // The flag skips the data filter check at creation and marks the result, which then refuses
  // iteration, len, truth and subscripts.
  return findEntry("predicate", args, kwargs, true);
}

}  // namespace kvl::python
