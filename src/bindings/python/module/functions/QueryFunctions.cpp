/*
 * Turns query results into narrower query results, and query results or enum values into bytes and
 * back. The narrowing calls share one path: beginFTQuery starts the source query's stream and
 * fills a list of observers, the stream is split, tied to snapshots or cut to a state range, and a
 * new ObjectIterable is built from the source query, that stream and its observers. The entry
 * points parse arguments first and do the work in a try function inside lockedEntry. The try
 * functions rely on those checks where they cast without testing, so a new caller has to repeat
 * them.
 */
#include "bindings/python/module/functions/QueryFunctions.hpp"

#include <cstring>
#include <optional>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "bindings/python/module/SnapshotType.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumSerialization.hpp"
#include "core/memory/cache/Prefix.hpp"
#include "core/storage/BaseStorage.hpp"
#include "object_model/tags/ModCandidates.hpp"
#include "object_model/tags/OR_QueryObserver.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

using bindings::TypeId;
using object_model::ObjectIterable;

// The id takes the first two bytes and the object's own writer adds its body behind them. A query
// result (13) therefore starts with the bytes 0D 00, an enum value (111) with 6F 00.
PyObject* trySerialize(PyObject* object) {
  const TypeId typeId = PyTypeManager::get().getTypeId(object);
  std::vector<std::byte> form(sizeof(std::uint16_t));
  const auto id = static_cast<std::uint16_t>(typeId);
  std::memcpy(form.data(), &id, sizeof id);  // little-endian hosts only
  const object_model::EnumLangServices& enums = object_model::getEnumLangServices();
  switch (typeId) {
    case TypeId::OBJECT_ITERABLE:
      PyObjectIterable::cast(object)->ext()->serialize(form);
      break;
    case TypeId::KVL_ENUM_VALUE:
      // The accessor is tested first so that an uninstalled one ends in an exception and not in a
      // call through an empty function.
      if (!enums.getEnumValue) THROWF(InternalException) << "Enum language services not installed";
      object_model::serializeEnumValue(enums.getEnumValue(object), form);
      break;
    case TypeId::KVL_ENUM_VALUE_REPR:
      if (!enums.getEnumValueRepr) THROWF(InternalException) << "Enum language services not installed";
      object_model::serializeEnumValueRepr(enums.getEnumValueRepr(object), form);
      break;
    default:
      // Leaves by exception, so the two id bytes already written are dropped with the buffer and
      // no header without a body gets out.
      THROWF(InputException) << "Unsupported or non-serializable type: " << id;
  }
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(form.data()), static_cast<Py_ssize_t>(form.size()));
}

PyObject* trySplitBy(PyObject* tags, PyObject* queryArg, bool exclusive) {
  // Has to come before the cast below: the entry point parses the arguments but does not look at
  // the type of query.
  if (!isObjectIterable(queryArg)) THROWF(InputException) << "Invalid argument type";
  const ObjectIterable& query = *PyObjectIterable::cast(queryArg)->ext();
  ObjectIterable::Observers observers;
  std::unique_ptr<FT_Iterator> begun = query.beginFTQuery(observers, -1);
  // The tag index comes from the query's own fixture, so the tags are applied in the prefix the
  // query reads, whichever prefix is current.
  const swine_ptr<Fixture> fixture = query.getFixture();
  object_model::TagIndex& index = fixture->getResourceManager().select<object_model::TagIndex>();
  // The stream is handed over here and begun is null afterwards. The split's own observer joins
  // those beginFTQuery collected, and the result carries both.
  auto [split, observer] = index.splitBy(tags, std::move(begun), exclusive);
  observers.push_back(std::move(observer));
  return newObjectIterable(std::make_shared<ObjectIterable>(query, std::move(split), std::move(observers)));
}

// Expects arguments the entry point has checked: args[0] is the query and everything from args[1]
// on is a snapshot. With nargs 3 the loop opens two snapshot fixtures.
PyObject* trySplitBySnapshots(PyObject* const* args, Py_ssize_t nargs) {
  const ObjectIterable& query = *PyObjectIterable::cast(args[0])->ext();
  const swine_ptr<Fixture> fixture = query.getFixture();
  std::vector<swine_ptr<Fixture>> snapshots;
  for (Py_ssize_t i = 1; i < nargs; ++i) {
    Snapshot& snapshot = *PySnapshot::cast(args[i])->ext();
    // Each snapshot is opened on the query's prefix UUID, so that all views show the same prefix.
    // The list keeps the argument order.
    snapshots.push_back(snapshot.getFixture(fixture->getUUID(), AccessType::READ_ONLY));
  }
  ObjectIterable::Observers observers;
  std::unique_ptr<FT_Iterator> begun = query.beginFTQuery(observers, -1);
  auto split = std::make_shared<ObjectIterable>(query, std::move(begun), std::move(observers));
  // Set before the Python object is made, so no caller can see the result without its snapshots.
  split->setSnapshots(snapshots);
  PyObject* result = newObjectIterable(split);
  // The snapshots' views must outlive the result that loads from them.
  if (result) {
    // The source query too: it may hold a view of its own.
    shared_py_object held(PyTuple_New(nargs));
    if (!held) PyToolkit::throwErrorWithPyErrorCheck("", "");
    // PyTuple_SET_ITEM takes over a reference, while args holds borrowed ones. Without the new
    // reference the tuple would later release references that belong to the caller.
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(held.get(), i, Py_NewRef(args[i]));
    split->attachLangObject(held.get());
  }
  return result;
}

// A state number of a scope: an int that fits 32 bits unsigned.
bool readStateNum(PyObject* item, std::uint32_t& out) {
  // Python's bool is a subclass of int and passes this test, so True reads as 1.
  if (!PyLong_Check(item)) return false;
  const unsigned long value = PyLong_AsUnsignedLong(item);
  // Two tests are needed: a negative or too large int raises an error, but where unsigned long has
  // 64 bits, 4294967296 converts cleanly and only the comparison refuses it. 4294967295 is the
  // largest value accepted. The error is cleared because callers report their own.
  if (PyErr_Occurred() || value > 0xFFFFFFFFul) {
    PyErr_Clear();
    return false;
  }
  out = static_cast<std::uint32_t>(value);
  return true;
}

// Narrows the query to the nodes that selectModCandidates picks for the states from to last. An
// empty `to` means up to the prefix's own state number.
PyObject* trySelectModCandidates(PyObject* queryArg, std::uint32_t from, std::optional<std::uint32_t> to) {
  const ObjectIterable& query = *PyObjectIterable::cast(queryArg)->ext();
  const swine_ptr<Fixture> fixture = query.getFixture();
  Prefix& prefix = fixture->getPrefix();
  const std::uint32_t last = to ? *to : prefix.getStateNum(true);
  // Equal ends pass, so 5 - 5 is a valid range. An open range can fail here too: from 9 on a
  // prefix at state 7 is refused as 9 - 7.
  if (last < from) THROWF(InputException) << "Invalid state range: " << from << " - " << last;
  BaseStorage* storage = prefix.getStorage();
  if (!storage) THROWF(InputException) << "Operation not supported: fetchChangeLog";
  ObjectIterable::Observers observers;
  std::unique_ptr<FT_Iterator> begun = query.beginFTQuery(observers, -1);
  std::unique_ptr<FT_Iterator> narrowed =
      object_model::selectModCandidates(std::move(begun), *storage, fixture->getPageShift(), from, last);
  // The narrowed stream holds the query's nodes: observers watch it anew.
  ObjectIterable::Observers bound;
  if (narrowed) {
    for (const std::unique_ptr<object_model::QueryObserver>& observer : observers) {
      // Has to run before narrowed is moved into the result, since it needs the stream itself. The
      // move passes on only the pointer, so the stream stays at the address the observers were
      // bound to.
      bound.push_back(observer->rebind(*narrowed));
    }
  }
  return newObjectIterable(std::make_shared<ObjectIterable>(query, std::move(narrowed), std::move(bound)));
}

}  // namespace

PyObject* kvl_select_mod_candidates(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"query", "scope", nullptr};
  PyObject* query = nullptr;
  PyObject* scope = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|:_select_mod_candidates", const_cast<char**>(keywords), &query,
                                   &scope)) {
    return nullptr;
  }
  std::uint32_t from = 0;
  std::optional<std::uint32_t> to;
  // The order of the tests matters: the tuple macros check nothing themselves, so type and size
  // must be known before an item is read. A scope of (5, 9) gives both ends, (5, None) leaves the
  // upper one open.
  bool valid = isObjectIterable(query) && PyTuple_Check(scope) && PyTuple_GET_SIZE(scope) == 2 &&
               readStateNum(PyTuple_GET_ITEM(scope, 0), from);
  if (valid && PyTuple_GET_ITEM(scope, 1) != Py_None) {
    std::uint32_t last = 0;
    valid = readStateNum(PyTuple_GET_ITEM(scope, 1), last);
    // Assigned even when the read failed; the test below returns before the value is used.
    to = last;
  }
  if (!valid) {
    PyErr_SetString(PyExc_TypeError, "Invalid argument type");
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* { return trySelectModCandidates(query, from, to); });
}

PyObject* kvl_split_by_snapshots(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 3) {
    PyErr_SetString(PyExc_TypeError, "splitBySnapshots requires at least 3 arguments");
    return nullptr;
  }
  bool valid = isObjectIterable(args[0]);
  // Stops at the first argument that is no snapshot. This loop is what allows trySplitBySnapshots
  // to cast every argument unchecked.
  for (Py_ssize_t i = 1; i < nargs && valid; ++i) valid = isSnapshotObject(args[i]);
  if (!valid) {
    PyErr_SetString(PyExc_TypeError, "Invalid argument type");
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* { return trySplitBySnapshots(args, nargs); });
}

PyObject* kvl_split_by(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"tags", "query", "exclusive", nullptr};
  PyObject* tags = nullptr;
  PyObject* query = nullptr;
  // Stays 1 when the caller leaves the argument out. The p format takes any object and stores its
  // truth value as 0 or 1.
  int exclusive = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|p:split_by", const_cast<char**>(keywords), &tags, &query,
                                   &exclusive)) {
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* { return trySplitBy(tags, query, exclusive != 0); });
}

PyObject* kvl_serialize(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "serialize requires exactly 1 argument");
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* { return trySerialize(args[0]); });
}

PyObject* kvl_deserialize(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "deserialize requires exactly 1 argument");
    return nullptr;
  }
  if (!PyBytes_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "Invalid argument type (expected bytes)");
    return nullptr;
  }
  // The bytes are decoded inside lockedEntry; deserializeResult gets what came out, after the
  // locked body has ended.
  return deserializeResult(
      lockedEntry([&]() -> PyObject* { return tryDeserialize(PyWorkspace::getWorkspace(), args[0]); }));
}

}  // namespace kvl::python
