/*
 * Implements join for Python: kvl_join settles on one prefix, turns the arguments and `on` into
 * queries of that prefix, and wraps the engine's JoinIterable in a Python object. The slots of
 * that object run iteration, len and truth on the engine join, and an iterator made here is also
 * entered in the prefix's ObjectIteratorPool. The join receives filteredNow as a function, so data
 * filters are looked up by the join and not fixed when it is made. The two complete functions must
 * run before the first join, because they set the type pointers that allocation goes through.
 */
#include "bindings/python/iter/PyJoinIterable.hpp"

#include <optional>
#include <string>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/iter/ObjectIteratorPool.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/iter/SharedSlots.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

using object_model::JoinIterable;
using object_model::JoinIterator;
using object_model::ObjectIterable;

PyTypeObject* g_joinType = nullptr;
PyTypeObject* g_joinIteratorType = nullptr;

// The query as the caller may see it now: the data filter of the caller's
// context AND-ed in.
std::shared_ptr<const ObjectIterable> filteredNow(const std::shared_ptr<ObjectIterable>& query) {
  std::vector<std::shared_ptr<ObjectIterable>> filters = dataFilterAccepts(query->getFixture(), query->getType());
  if (filters.empty()) return query;
  // The filters go onto a copy, so the query object shared with Python and with other joins stays
  // unfiltered.
  auto view = std::make_shared<ObjectIterable>(*query, ObjectIterable::Filters{});
  view->addDataFilters(filters);
  return view;
}

PyObject* joinIter(PyObject* self) {
  return lockedEntry([&]() -> PyObject* {
    const JoinIterable& join = *PyJoinIterable::cast(self)->ext();
    const swine_ptr<Fixture> fixture = join.getFixture();
    // The Python object comes first: if its allocation fails, no engine iterator has been made,
    // and if iter() throws, the smart pointer releases the still empty wrapper.
    shared_py_object iterator(newShared<JoinIterator>(g_joinIteratorType, nullptr, nullptr));
    if (!iterator) return nullptr;
    std::shared_ptr<JoinIterator>& engine = PyJoinIterator::cast(iterator.get())->m_ext;
    engine = join.iter();
    // A prefix without a pool is accepted: its iterator works, but no pool refresh will detach it.
    if (auto* pool = fixture->getResourceManager().trySelect<ObjectIteratorPool>()) pool->add(engine);
    return iterator.steal();
  });
}

Py_ssize_t joinLength(PyObject* self) {
  return lockedEntry([&]() -> Py_ssize_t {
    const JoinIterable& join = *PyJoinIterable::cast(self)->ext();
    // Not read again: the local holds on to the prefix while the count runs.
    const swine_ptr<Fixture> fixture = join.getFixture();
    return static_cast<Py_ssize_t>(join.getSize());
  });
}

int joinBool(PyObject* self) {
  return lockedEntry([&]() -> int { return PyJoinIterable::cast(self)->ext()->isEmpty() ? 0 : 1; });
}

PyObject* joinIteratorNext(PyObject* self) {
  // An empty result becomes null with no error set, which Python takes as the end of the
  // iteration.
  return lockedEntry([&]() -> PyObject* { return PyJoinIterator::cast(self)->ext()->next().steal(); });
}

PySequenceMethods g_joinSequence = [] {
  PySequenceMethods methods{};
  methods.sq_length = &joinLength;
  return methods;
}();

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyNumberMethods g_joinNumber = [] {
  PyNumberMethods methods{};
  // Without nb_bool Python would fall back to sq_length and count the join just to test its truth.
  methods.nb_bool = &joinBool;
  return methods;
}();
#pragma GCC diagnostic pop

// A joined query: a query result, or a memo class (all its instances).
std::shared_ptr<ObjectIterable> joinedQuery(const swine_ptr<Fixture>& fixture, PyObject* argument) {
  if (isObjectIterable(argument)) {
    PyObjectIterable::cast(argument)->ext();  // "no longer accessible" when empty
    // The query object itself is shared, not copied; the ext() call before it has already thrown
    // if the wrapper is empty.
    return PyObjectIterable::cast(argument)->m_ext;
  }
  if (PyType_Check(argument)) {
    auto* type = reinterpret_cast<PyTypeObject*>(argument);
    PyTypeManager& types = PyTypeManager::get();
    // The memo base type is refused here, whereas find accepts it as a first argument and searches
    // without a class.
    if (!types.isMemoType(type) || types.isMemoBaseType(type)) {
      THROWF(InputException) << "Invalid argument type in join() query";
    }
    object_model::ClassFactory& factory = object_model::getClassFactory(*fixture);
    std::shared_ptr<object_model::Class> cls = factory.tryGetExistingType(type);
    // Unlike find, which answers with no results for a class this prefix has not stored, join
    // creates the class. The lock is taken just for that case, after the plain lookup has failed.
    if (!cls) {
      const FixtureLock lock(fixture);
      cls = factory.getOrCreateType(type);
    }
    // Refused here already when the caller may not query the class.
    (void)dataFilterAccepts(fixture, cls);
    object_model::TagIndex& tags = fixture->getResourceManager().select<object_model::TagIndex>();
    // With no terms, the class is the sole condition. The filter list stays empty because
    // filteredNow adds the caller's filters later.
    std::unique_ptr<FT_Iterator> query = tags.find(nullptr, 0, cls.get());
    return std::make_shared<ObjectIterable>(fixture, std::move(query), cls, type, ObjectIterable::Filters{}, false);
  }
  // Both errors are InputException; the branch just picks the message. A list or str is told that
  // an ObjectIterable was expected, while an int, being neither iterable nor a sequence, gets the
  // general one.
  if (Py_TYPE(argument)->tp_iter || PySequence_Check(argument)) {
    THROWF(InputException) << "Expected an ObjectIterable object";
  }
  THROWF(InputException) << "Invalid argument type in join() query";
  return nullptr;
}

std::uint64_t prefixOf(PyObject* argument) {
  // A class names no prefix, so a join of classes alone runs in the current one.
  if (!isObjectIterable(argument)) return 0;
  return PyObjectIterable::cast(argument)->ext()->getFixture()->getUUID();
}

PyObject* tryJoin(Snapshot& snapshot, PyObject* args, PyObject* on, const std::optional<std::string>& prefixName) {
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  swine_ptr<Fixture> fixture;
  if (prefixName) {
    // With a prefix named by the caller, the prefixes of the arguments are not compared here.
    fixture = snapshot.getFixture(PrefixName(*prefixName), AccessType::READ_WRITE);
  } else {
    // `on` takes no part in choosing the prefix.
    std::uint64_t scope = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
      const std::uint64_t uuid = prefixOf(PyTuple_GET_ITEM(args, i));
      // Arguments with scopes 0, 7 and 7 settle on 7, while 7 and 9 are refused.
      if (uuid == 0) continue;
      if (scope != 0 && scope != uuid) THROWF(InputException) << "Inconsistent prefixes in join() query";
      scope = uuid;
    }
    fixture = scope != 0 ? snapshot.getFixture(scope) : snapshot.getCurrentFixture();
    if (!fixture) THROWF(InputException) << "Prefix: " << scope << " not found";
  }
  std::vector<std::shared_ptr<ObjectIterable>> factors;
  factors.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) factors.push_back(joinedQuery(fixture, PyTuple_GET_ITEM(args, i)));
  std::shared_ptr<ObjectIterable> onQuery = joinedQuery(fixture, on);
  fixture->refreshIfNeeded();
  auto join = std::make_shared<JoinIterable>(fixture, std::move(factors), std::move(onQuery), &filteredNow);
  shared_py_object result(newShared<JoinIterable>(g_joinType, nullptr, nullptr));
  // If allocation fails, the finished join is released with its shared pointer and Python's own
  // error stands.
  if (!result) return nullptr;
  PyJoinIterable::cast(result.get())->m_ext = std::move(join);
  return result.steal();
}

}  // namespace

void completeJoinIterableType(PyTypeObject& type) {
  // The address is kept, so the type object must outlive every later allocation and must not move.
  g_joinType = &type;
  type.tp_basicsize = sizeof(PyJoinIterable);
  type.tp_new = &newShared<JoinIterable>;
  type.tp_dealloc = &deallocShared<JoinIterable>;
  type.tp_iter = &joinIter;
  type.tp_as_sequence = &g_joinSequence;
  type.tp_as_number = &g_joinNumber;
}

void completeJoinIteratorType(PyTypeObject& type) {
  g_joinIteratorType = &type;
  type.tp_basicsize = sizeof(PyJoinIterator);
  type.tp_new = &newShared<JoinIterator>;
  type.tp_dealloc = &deallocShared<JoinIterator>;
  // An iterator has to return itself from iter(), or a for loop over it would fail.
  type.tp_iter = PyObject_SelfIter;
  type.tp_iternext = &joinIteratorNext;
}

PyObject* kvl_join(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* on = kwargs ? PyDict_GetItemString(kwargs, "on") : nullptr;
  if (!on) {
    PyErr_SetString(PyExc_TypeError, "join() missing 1 required keyword argument: 'on'");
    return nullptr;
  }
  std::optional<std::string> prefixName;
  if (!readFindPrefix("join", kwargs, prefixName)) return nullptr;
  // PyDict_GetItemString gave a borrowed reference; this one keeps `on` alive until the join is
  // built.
  const shared_py_object held = shared_py_object::borrow(on);
  return lockedEntry([&]() -> PyObject* { return tryJoin(PyWorkspace::getWorkspace(), args, on, prefixName); });
}

}  // namespace kvl::python
