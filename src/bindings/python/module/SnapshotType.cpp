/*
 * Wraps a shared pointer to a workspace view in a Python object and lets Python open, query and
 * release it. Requests enter through kvl_snapshot, which collects state numbers in a Requested and
 * picks the view in trySnapshot, or through kvl_get_snapshot_of, which starts from a memo object;
 * both end in newSnapshotObject. The methods check the type of self and parse arguments first,
 * then touch the view inside lockedEntry, where the C++ exceptions of the try functions can be
 * thrown. completeSnapshotType must have run before an object is made or checked, since it sets
 * the type pointer they share.
 */
#include "bindings/python/module/SnapshotType.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bindings/python/TypeId.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/module/functions/Fetch.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/module/functions/PrefixArgs.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "core/memory/cache/Prefix.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/enum/EnumSerialization.hpp"
#include "object_model/object/ImmutableObject.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"
#include "workspace/WorkspaceView.hpp"


namespace kvl::python {

namespace {

// Borrowed pointer to the type being completed, null until completeSnapshotType runs. The type
// checks here compare against it exactly, so an instance of a subclass does not pass.
PyTypeObject* g_snapshotType = nullptr;

// Casts without checking; the methods call checkSelf first, while the sequence slots rely on the
// interpreter having found them through the object's own type.
PySnapshot* snapshotOf(PyObject* self) { return PySnapshot::cast(self); }

// Methods may be called unbound (Snapshot.fetch(other, ...)).
bool checkSelf(PyObject* self) {
  if (Py_TYPE(self) == g_snapshotType) return true;
  PyErr_SetString(PyExc_TypeError, "Invalid argument type");
  return false;
}

// Constructor arguments are ignored. The object starts without a view; newSnapshotObject puts one
// in afterwards.
PyObject* newSnapshot(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* object = type->tp_alloc(type, 0);
  // tp_alloc hands out zeroed memory but runs no C++ constructor, so the members are built in
  // place here, and deallocSnapshot ends them with the matching destroy().
  if (object) snapshotOf(object)->construct();
  return object;
}

// The last holder of a view destroys it (closing its fixtures): under the
// API lock. Nothing at all while the interpreter finalises.
void deallocSnapshot(PyObject* self) {
  if (!Py_IsInitialized() || Py_IsFinalizing()) return;
  {
    const ApiLockGuard lock = PyToolkit::lockApi();
    // Drops this object's share of the view while the lock is held. The inner block releases the
    // lock before the memory itself is freed, which needs only the GIL.
    snapshotOf(self)->destroy();
  }
  Py_TYPE(self)->tp_free(self);
}

// ---- snapshot() ------------------------------------------------------------

// What `snapshot` was asked for: a state number for every prefix and/or
// per-prefix numbers.
struct Requested {
  // Optional, so that an explicit state number 0 still counts as a request and differs from none
  // given.
  std::optional<std::uint64_t> stateNum;
  // Keyed by the text PrefixName returns, not by the raw key of the dict.
  std::unordered_map<std::string, std::uint64_t> stateNums;
};

// A dict of prefix names to state numbers, merged into `requested`; false
// with the Python error set.
bool mergeStateNums(PyObject* dict, Requested& requested) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  // PyDict_Next lends key and value without a new reference, so nothing is released on the early
  // returns.
  while (PyDict_Next(dict, &position, &key, &value)) {
    if (!PyUnicode_Check(key) || !PyLong_Check(value)) {
      PyErr_SetString(PyExc_TypeError, "Invalid argument type");
      return false;
    }
    const char* text = PyUnicode_AsUTF8(key);
    if (!text) return false;
    const unsigned long long number = PyLong_AsUnsignedLongLong(value);
    // All bits set is both the error mark and the valid number 2^64-1, so only a pending Python
    // error tells them apart. A negative int ends here with OverflowError.
    if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    std::string name;
    // This runs before lockedEntry is entered, so an exception from PrefixName has to be turned
    // into a Python error here instead of passing through the interpreter's C frames.
    try {
      name = PrefixName(text).get();
    } catch (...) {
      translateException();
      return false;
    }
    const auto [at, added] = requested.stateNums.emplace(name, number);
    // The map may already hold numbers from the first argument's dict. Repeating the same number
    // is accepted; asking {"a": 3} and then {"a": 4} is a conflict.
    if (!added && at->second != number) {
      PyErr_Format(PyExc_TypeError, "Conflicting state numbers requested for the same prefix: %s", name.c_str());
      return false;
    }
  }
  return true;
}

// An int sets the number for every prefix; a dict adds per-prefix numbers;
// a value of another type is ignored.
bool readStateNums(PyObject* value, Requested& requested, bool refuseSecondInt) {
  if (!value) return true;
  if (PyLong_Check(value)) {
    // Set for the second argument only: snapshot(5, 7) is refused, while snapshot(None, 7) and
    // snapshot({"a": 3}, 7) take 7 as the number for every prefix.
    if (refuseSecondInt && requested.stateNum) {
      PyErr_SetString(PyExc_TypeError, "Duplicate state_num argument");
      return false;
    }
    const unsigned long number = PyLong_AsUnsignedLong(value);
    if (number == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    // The number for every prefix must fit 32 bits: 4294967295 passes, 4294967296 raises. The
    // per-prefix numbers of a dict do not go through this check.
    if (number > UINT32_MAX) {
      PyErr_SetString(PyExc_OverflowError, "state number out of range");
      return false;
    }
    requested.stateNum = number;
    return true;
  }
  if (PyDict_Check(value)) return mergeStateNums(value, requested);
  return true;
}

// Throws on a bad combination, so it is called inside lockedEntry.
PyObject* trySnapshot(const Requested& requested, bool frozen) {
  Workspace& workspace = PyWorkspace::getWorkspace();
  // An empty dict adds no entry, so snapshot({}) counts as a request for the head.
  const bool numbered = requested.stateNum || !requested.stateNums.empty();
  std::shared_ptr<Snapshot> view;
  if (frozen) {
    if (numbered) {
      THROWF(InputException)
          << "Frozen snapshot can only be taken for the head state (i.e. no state numbers can be requested)";
    }
    view = workspace.getFrozenWorkspaceHeadView();
  } else if (!numbered) {
    // The head view shows what other processes committed up to now.
    workspace.refresh(true);
    // Must follow the refresh; taken before it, the view could miss those commits.
    view = workspace.getSnapshot();
  } else {
    // Both kinds of number are passed on together, so snapshot(5, {"a": 3}) hands over 5 as the
    // general number and 3 for "a".
    view = workspace.getSnapshot(requested.stateNum, requested.stateNums);
  }
  return newSnapshotObject(std::move(view));
}

// ---- methods -----------------------------------------------------------------

// The identifier and type of fetch and exists, after the swap a type given
// first allows; false with the Python error set.
bool orderFetchArgs(PyObject*& identifier, PyObject*& type) {
  // Only a type followed by a text is swapped: fetch(T, "id") becomes fetch("id", T). A type given
  // alone stays the identifier, which is the singleton form.
  if (identifier && type && PyType_Check(identifier) && PyUnicode_Check(type)) std::swap(identifier, type);
  // Tested after the swap, so two texts fail here, and so does an explicit None as the type.
  if (type && !PyType_Check(type)) {
    PyErr_SetString(PyExc_TypeError, "Invalid argument type: type");
    return false;
  }
  return true;
}

PyObject* snapshotExists(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!checkSelf(self)) return nullptr;
  static const char* keywords[] = {"identifier", "expected_type", "prefix", nullptr};
  PyObject* identifier = nullptr;
  PyObject* type = nullptr;
  const char* prefixName = nullptr;
  // The "s" format lends a pointer into the caller's string, valid for the length of this call,
  // and refuses None: a prefix is left out, not passed as None.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|Os:exists", const_cast<char**>(keywords), &identifier, &type,
                                   &prefixName)) {
    return nullptr;
  }
  if (!orderFetchArgs(identifier, type)) return nullptr;
  return lockedEntry([&]() -> PyObject* {
    // The result is a plain bool with no room for a failure, hence the check for a pending error
    // before it is used.
    const bool found = tryExistsIn(*snapshotOf(self)->ext(), identifier, type, prefixName);
    // A text without a UTF-8 form leaves the interpreter's error pending.
    if (PyErr_Occurred()) return nullptr;
    return PyBool_FromLong(found);
  });
}

PyObject* snapshotFetch(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!checkSelf(self)) return nullptr;
  static const char* keywords[] = {"id", "type", "prefix", nullptr};
  PyObject* identifier = nullptr;
  PyObject* type = nullptr;
  const char* prefixName = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|Os:fetch", const_cast<char**>(keywords), &identifier, &type,
                                   &prefixName)) {
    // Replaces the parser's detailed message with a fixed one; exists leaves the parser's message
    // in place.
    PyErr_SetString(PyExc_TypeError, "Invalid arguments");
    return nullptr;
  }
  if (!orderFetchArgs(identifier, type)) return nullptr;
  return lockedEntry([&]() -> PyObject* {
    return tryFetchFrom(*snapshotOf(self)->ext(), identifier, type, prefixName);
  });
}

PyObject* snapshotFind(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!checkSelf(self)) return nullptr;
  std::optional<std::string> prefixName;
  // Only the keywords are read here. The positional arguments go to tryFindIn untouched as one
  // tuple.
  if (!readFindPrefix("find", kwargs, prefixName)) return nullptr;
  return lockedEntry([&]() -> PyObject* {
    // The result keeps this object, and so the view, alive.
    return tryFindIn(*snapshotOf(self)->ext(), args, prefixName, self);
  });
}

PyObject* snapshotDeserialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (!checkSelf(self)) return nullptr;
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "deserialize requires exactly 1 argument");
    return nullptr;
  }
  // deserializeResult wraps the whole lockedEntry call, so it sees the Python error, if any, that
  // the entry left behind.
  return deserializeResult(lockedEntry([&]() -> PyObject* {
    PyObject* result = tryDeserialize(*snapshotOf(self)->ext(), args[0]);
    // A query result of a view must not outlive the view it reads.
    if (result && isObjectIterable(result)) PyObjectIterable::cast(result)->m_ext->attachLangObject(self);
    return result;
  }));
}

// Ends the view itself, unlike __exit__, which only gives up this object's share. Other Python
// objects holding the same view, as get_snapshot_of can create, find it closed too.
PyObject* snapshotClose(PyObject* self, PyObject*) {
  if (!checkSelf(self)) return nullptr;
  return lockedEntry([&]() -> PyObject* {
    PySnapshot* wrapper = snapshotOf(self);
    Snapshot& snapshot = *wrapper->ext();
    // Tells the shared workspace from a view: a mutable snapshot must not be closed on behalf of
    // one holder.
    if (snapshot.isMutable()) {
      // The workspace itself (get_snapshot_of an object of the head): it is
      // everyone's, so this object only lets go of it.
      wrapper->m_ext.reset();
    } else {
      snapshot.close(false, nullptr);
    }
    Py_RETURN_NONE;
  });
}

PyObject* snapshotGetStateNum(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (!checkSelf(self)) return nullptr;
  return lockedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = getPrefixFromArgs(*snapshotOf(self)->ext(), args, kwargs, "prefix");
    // Comes before the read, so the number returned is the one the fixture has after the refresh.
    fixture->refreshIfNeeded();
    return PyLong_FromUnsignedLong(fixture->getPrefix().getStateNum(false));
  });
}

PyObject* snapshotEnter(PyObject* self, PyObject*) {
  if (!checkSelf(self)) return nullptr;
  // The caller owns what a method returns, so self needs a new reference; without it the object
  // would be released once too often.
  return Py_NewRef(self);
}

// The exception details passed in are ignored, and the None returned is false, so an exception
// raised in the with block goes on to the caller.
PyObject* snapshotExit(PyObject* self, PyObject*) {
  if (!checkSelf(self)) return nullptr;
  return lockedEntry([&]() -> PyObject* {
    // If this was the last share, the view is destroyed here, inside lockedEntry; otherwise it
    // stays open for its other holders.
    snapshotOf(self)->m_ext.reset();
    Py_RETURN_NONE;
  });
}

// Counts fixtures. As the type's length slot it may also decide truth: without a bool slot, Python
// treats an object of length 0 as false.
Py_ssize_t snapshotLength(PyObject* self) {
  return lockedEntry(
      [&]() -> Py_ssize_t { return static_cast<Py_ssize_t>(snapshotOf(self)->ext()->getFixtureCount()); });
}

// Follows the slot's protocol: 1 for found, 0 for not found, -1 with the Python error set.
int snapshotContains(PyObject* self, PyObject* name) {
  if (!PyUnicode_Check(name)) {
    PyErr_SetString(PyExc_TypeError, "Prefix name must be a string");
    return -1;
  }
  const char* text = PyUnicode_AsUTF8(name);
  if (!text) return -1;
  // PrefixName is built inside the entry, so a name it refuses by throwing is handled there. The
  // text belongs to the name object, which the caller keeps alive.
  return lockedEntry([&]() -> int { return snapshotOf(self)->ext()->prefixExists(PrefixName(text)) ? 1 : 0; });
}

// Casts through void (*)() because the handlers have differing signatures. The compiler no longer
// checks them, so the flags beside each table entry must match its function's real parameters.
template <typename F>
PyCFunction method(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// The type keeps a pointer to this table, so it has static storage, and the all-null entry marks
// its end. __exit__ is METH_VARARGS because the with statement passes it three arguments.
PyMethodDef g_snapshotMethods[] = {
    {"exists", method(snapshotExists), METH_VARARGS | METH_KEYWORDS,
     "Check if a specific UUID points to a valid kovrel object instance or if singleton of a given type exists"},
    {"fetch", method(snapshotFetch), METH_VARARGS | METH_KEYWORDS,
     "Fetch kovrel object instance by its ID or type (in case of a singleton)"},
    {"find", method(snapshotFind), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"deserialize", method(snapshotDeserialize), METH_FASTCALL, "Deserialize from bytes within the snapshot's context"},
    {"close", method(snapshotClose), METH_NOARGS, "Close kovrel snapshot"},
    {"get_state_num", method(snapshotGetStateNum), METH_VARARGS | METH_KEYWORDS, "Get state number of the snapshot"},
    {"__enter__", method(snapshotEnter), METH_NOARGS, "Enter kovrel snapshot context"},
    {"__exit__", method(snapshotExit), METH_VARARGS, "Exit kovrel snapshot's context"},
    {nullptr, nullptr, 0, nullptr},
};

// The slots not set stay null, so len() and the in operator work but indexing does not.
PySequenceMethods g_snapshotSequence = [] {
  PySequenceMethods methods{};
  methods.sq_length = &snapshotLength;
  methods.sq_contains = &snapshotContains;
  return methods;
}();

}  // namespace

// Stores the address of the type, which must therefore outlive the module's use of it. The fields
// have to be filled before PyType_Ready, which builds the type's method dictionary from them.
void completeSnapshotType(PyTypeObject& type) {
  g_snapshotType = &type;
  // tp_alloc reserves this many bytes, and construct() needs room for the whole PySnapshot.
  type.tp_basicsize = sizeof(PySnapshot);
  type.tp_new = &newSnapshot;
  type.tp_dealloc = &deallocSnapshot;
  type.tp_methods = g_snapshotMethods;
  type.tp_as_sequence = &g_snapshotSequence;
}

// Takes over the caller's share of the view. If the allocation fails, that share is dropped on
// return and the result is null with the Python error set.
PyObject* newSnapshotObject(std::shared_ptr<Snapshot> snapshot) {
  PyObject* object = newSnapshot(g_snapshotType, nullptr, nullptr);
  if (object) snapshotOf(object)->m_ext = std::move(snapshot);
  return object;
}

// Accepts null and sets no Python error, so it serves as a plain question.
bool isSnapshotObject(PyObject* object) noexcept { return object && Py_TYPE(object) == g_snapshotType; }

// Passes any result through unchanged. A null result must come with a Python error pending,
// because PyErr_ExceptionMatches may not be called without one.
PyObject* deserializeResult(PyObject* result) {
  // The texts of a damaged enum form need not be UTF-8: bad input like any
  // other damage, not a decoding error of the caller's.
  if (!result && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, "Invalid serialized enum value: text is not UTF-8");
  }
  return result;
}

// The form is a two-byte type id followed by a body, whose layout is left to the deserializer
// chosen by that id.
PyObject* tryDeserialize(Snapshot& snapshot, PyObject* bytes) {
  if (!PyBytes_Check(bytes)) THROWF(InputException) << "Invalid argument type";
  // A copy: the bytes object is the caller's and may be shared.
  const auto* data = reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(bytes));
  const std::vector<std::byte> form(data, data + PyBytes_GET_SIZE(bytes));
  const swine_ptr<Fixture> fixture = snapshot.getCurrentFixture();
  const std::byte* at = form.data();
  const std::byte* const end = at + form.size();
  // Guards the copy below: an empty or one-byte form is refused before the id is read.
  if (end - at < 2) THROWF(InternalException) << "Not enough bytes to read";
  std::uint16_t typeId = 0;
  // memcpy avoids an unaligned read through a cast pointer. The bytes 02 01 give 0x0102, which is
  // 258, on a little-endian host.
  std::memcpy(&typeId, at, sizeof typeId);  // little-endian, as written
  at += sizeof typeId;
  // The id comes from the input and may match no enumerator; the default case turns such a number
  // into an error.
  switch (static_cast<bindings::TypeId>(typeId)) {
    case bindings::TypeId::OBJECT_ITERABLE:
      return newObjectIterable(object_model::ObjectIterable::deserialize(fixture, at, end));
    case bindings::TypeId::KVL_ENUM_VALUE:
      return object_model::deserializeEnumValue(fixture, at, end);
    case bindings::TypeId::KVL_ENUM_VALUE_REPR:
      return object_model::deserializeEnumValueRepr(fixture, at, end);
    default:
      THROWF(InputException) << "Unsupported serialized type id: " << typeId;
  }
  // Reached by no path, since each case returns or throws; it tells the compiler that no return
  // value is lacking.
  __builtin_unreachable();
}

PyObject* kvl_snapshot(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"state_num", "prefix_state_nums", "frozen", nullptr};
  PyObject* stateNum = nullptr;
  PyObject* prefixStateNums = nullptr;
  int frozen = 0;
  // The "p" format takes the truth value of any object, so frozen need not be a bool.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOp:snapshot", const_cast<char**>(keywords), &stateNum,
                                   &prefixStateNums, &frozen)) {
    PyErr_SetString(PyExc_TypeError, "Invalid arguments");
    return nullptr;
  }
  Requested requested;
  if (!readStateNums(stateNum, requested, false)) return nullptr;
  // Read second, so that an int here can be recognised as a duplicate of one already stored.
  // Either argument may be an int or a dict, and bad values are reported before the workspace is
  // touched.
  if (!readStateNums(prefixStateNums, requested, true)) return nullptr;
  return lockedEntry([&]() -> PyObject* { return trySnapshot(requested, frozen != 0); });
}

PyObject* kvl_get_snapshot_of(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "get_snapshot_of requires exactly 1 argument");
    return nullptr;
  }
  PyObject* object = args[0];
  // Has to come before the casts below, which do not check the type themselves.
  if (!isMemoObject(object)) {
    PyErr_SetString(PyExc_TypeError, "Invalid argument type (must be a memo object)");
    return nullptr;
  }
  return runSafe([&]() -> PyObject* {
    // Mutable and immutable memo objects are different wrapper structs, so each needs its own
    // cast. Holding the fixture in a local keeps it alive while its snapshot is asked for a shared
    // pointer.
    const swine_ptr<Fixture> fixture = isImmutableMemoObject(object)
                                           ? ImmutableMemoObject::cast(object)->ext().getFixture()
                                           : MemoObject::cast(object)->ext().getFixture();
    // The snapshot that opened the prefix: a view for an object fetched
    // through one, the workspace for an object of the head. A view nobody
    // holds any more is gone: std::bad_weak_ptr.
    return newSnapshotObject(fixture->getSnapshot().shared_from_this());
  });
}

}  // namespace kvl::python
