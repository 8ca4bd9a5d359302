// What a caller may see and how persisted classes name their fields:
// _init_data_masking and _init_data_filter (bind a masking or filter state,
// for the workspace or per prefix, to a context variable), set_field_access,
// get_field_access and reset_protect_fields (the per-account access modes of
// protected fields), rename_field, and filter (a query result narrowed by a
// Python callable).
//
// Security-relevant, so refusing by default: a binding is never replaced by
// another one (RuntimeError "... binding for fixture/workspace cannot be
// changed"), a masking binding names open prefixes only and binds nothing
// unless all are open, and every argument is checked before anything is
// bound or set (account ids that do not fit 64 unsigned bits, unknown mode
// names, non-str field names).
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/module/functions/AccessFunctions.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/module/functions/PrefixNames.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/DataFilterState.hpp"
#include "workspace/DataMaskingState.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

using object_model::Class;

// Shared by both refusals in readMode: TypeError when the mode is not a str, ValueError when it is
// a str with another text.
constexpr const char* kModeMessage = "mode must be either 'DEBUG' or 'RELEASE'";

// The four field access modes, by bit.
constexpr std::array<std::pair<std::string_view, std::uint8_t>, 4> kFieldModes = {{
    {"CREATE", 1},
    {"READ", 2},
    {"UPDATE", 4},
    {"DELETE", 8},
}};

// Absent or None: RELEASE. False with the Python error set otherwise.
bool readMode(PyObject* mode, bool& debug) {
  // Set first, so that the early return for an absent mode leaves a defined value. The comparison
  // below is exact: "debug" in lower case is refused.
  debug = false;
  if (!mode || mode == Py_None) return true;
  if (!PyUnicode_Check(mode)) {
    PyErr_SetString(PyExc_TypeError, kModeMessage);
    return false;
  }
  const char* text = PyUnicode_AsUTF8(mode);
  // A str with a lone surrogate has no UTF-8 form; the interpreter's own encoding error is then
  // already set and goes to the caller unchanged.
  if (!text) return false;
  const std::string_view value(text);
  if (value != "DEBUG" && value != "RELEASE") {
    PyErr_SetString(PyExc_ValueError, kModeMessage);
    return false;
  }
  debug = value == "DEBUG";
  return true;
}

bool checkContextVar(PyObject* variable) {
  // ContextVar cannot be subclassed, so the exact test loses nothing.
  if (PyContextVar_CheckExact(variable)) return true;
  PyErr_SetString(PyExc_TypeError, "context_var must be a contextvars.ContextVar");
  return false;
}

// The prefix names of a given prefix argument; false with the Python error
// set.
bool readPrefixes(PyObject* prefix, std::vector<std::string>& names) {
  if (!extractPrefixNames(prefix, names)) return false;
  // An argument that reads well but names nothing, such as an empty list, is refused here.
  // Otherwise the loop in bindState would run zero times and the call would report success without
  // binding anything.
  if (names.empty()) {
    PyErr_SetString(PyExc_ValueError, "prefix must include at least one prefix");
    return false;
  }
  return true;
}

// Binds `state` where nothing is bound, leaves an equal binding and refuses
// any other, prefix by prefix in order (those before a refusal stay bound).
template <typename State, typename Same, typename Bind>
void bindState(const char* what, const std::vector<std::string>* names, Same&& same, Bind&& bind,
               const std::shared_ptr<State>& state,
               std::shared_ptr<State> (Workspace::*bound)(const PrefixName&) const) {
  Workspace& workspace = PyWorkspace::getWorkspace();
  // A null list means the workspace as a whole, which is looked up under an empty PrefixName and
  // bound with a null prefix pointer. An empty list is something else and would bind nothing,
  // which is why readPrefixes refuses it.
  if (!names) {
    const std::shared_ptr<State> existing = (workspace.*bound)(PrefixName());
    if (!existing) {
      bind(workspace, nullptr, state);
    } else if (!same(*existing)) {
      THROWF(InputException) << what << " binding for workspace cannot be changed";
    }
    return;
  }
  // One state object is handed to every prefix that has none yet, so these prefixes share it. With
  // names a, b and c where b carries a different state, a is bound, b raises and c is never looked
  // at.
  for (const std::string& name : *names) {
    const PrefixName prefix(name);
    const std::shared_ptr<State> existing = (workspace.*bound)(prefix);
    if (!existing) {
      bind(workspace, &prefix, state);
    } else if (!same(*existing)) {
      THROWF(InputException) << what << " binding for fixture cannot be changed";
    }
  }
}

// --- field access -----------------------------------------------------------

PyTypeObject* memoTypeArgument(PyObject* argument) {
  // The type check must come first, because the cast below it is only valid for a type object.
  if (!PyType_Check(argument)) THROWF(InputException) << "First argument must be a type";
  auto* type = reinterpret_cast<PyTypeObject*>(argument);
  if (!PyTypeManager::get().isMemoType(type)) THROWF(InputException) << "First argument must be a kovrel memo type";
  return type;
}

// The prefix the type is bound to (opened read/write when not open), else
// the current prefix.
swine_ptr<Fixture> fixtureOfType(PyTypeObject* type) {
  // kvl_rename_field comes here with a type that may not be a memo type, so the decoration is read
  // only after the test. A UUID of 0 stands for a type with no fixed prefix and leads to the
  // current fixture, as does a type that is no memo type.
  Workspace& workspace = PyWorkspace::getWorkspace();
  if (PyTypeManager::get().isMemoType(type)) {
    const std::uint64_t uuid = fixedPrefixUUID(PyTypeManager::get().getMemoTypeDecoration(type), workspace);
    if (uuid != 0) return workspace.getFixture(uuid, AccessType::READ_WRITE);
  }
  return workspace.getCurrentFixture();
}

// Asks for the class with getOrCreateType, so the call can write to the prefix even when it ends
// in the refusal below. Callers therefore hold a FixtureLock around it.
std::shared_ptr<Class> protectedClassOf(PyTypeObject* type, const swine_ptr<Fixture>& fixture) {
  std::shared_ptr<Class> cls = object_model::getClassFactory(*fixture).getOrCreateType(type);
  if (!cls->hasProtectedFields()) {
    THROWF(InputException) << "Class " << cls->getName() << " does not have protected fields enabled";
  }
  return cls;
}

std::uint64_t accountOf(PyObject* value) {
  const unsigned long long id = PyLong_AsUnsignedLongLong(value);
  // The value of -1 alone proves no error: 18446744073709551615 is a proper id with the same bits.
  // Only with an error pending is the conversion a failure, as for -1 or 2**64, which both raise
  // OverflowError.
  if (id == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // The pending Python error is dropped before the exception is thrown, so that the entry
    // reports the message below and not the overflow.
    PyErr_Clear();
    THROWF(InputException) << "Invalid account ID";
  }
  return id;
}

// Takes one int or a sequence and gives a list in the order received, duplicates included. A bool
// is an int to Python, so True reads as account 1. An empty sequence gives an empty list and
// raises nothing.
std::vector<std::uint64_t> readAccounts(PyObject* argument) {
  std::vector<std::uint64_t> accounts;
  if (PyLong_Check(argument)) {
    accounts.push_back(accountOf(argument));
    return accounts;
  }
  if (!PySequence_Check(argument)) THROWF(InputException) << "account_id must be an int or a sequence of ints";
  // Returns a list or tuple as it is and copies any other sequence into a list. The items read
  // below are borrowed from it, so it has to stay held until the loop ends.
  const shared_py_object items(PySequence_Fast(argument, ""));
  if (!items) {
    PyErr_Clear();
    THROWF(InputException) << "account_id must be an int or a sequence of ints";
  }
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    if (!PyLong_Check(item)) THROWF(InputException) << "account_id sequence must contain only ints";
    accounts.push_back(accountOf(item));
  }
  return accounts;
}

// Joins the named modes into one mask: ["CREATE", "READ"] gives 1 | 2 = 3, a repeated name changes
// nothing and an empty sequence gives 0. A bare str is a sequence too, so "READ" is read letter by
// letter and fails with "Invalid field access mode: R".
std::uint8_t readModes(PyObject* argument) {
  if (!PySequence_Check(argument)) THROWF(InputException) << "mode must be a sequence of field access enum values";
  const shared_py_object items(PySequence_Fast(argument, ""));
  if (!items) {
    PyErr_Clear();
    THROWF(InputException) << "mode must be a sequence of field access enum values";
  }
  std::uint8_t mask = 0;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    const std::optional<bindings::TypeId> id = PyTypeManager::get().tryGetTypeId(item);
    const bool enumValue = id == bindings::TypeId::KVL_ENUM_VALUE || id == bindings::TypeId::KVL_ENUM_VALUE_REPR;
    if (!enumValue && !PyUnicode_Check(item)) THROWF(InputException) << "Field access mode must contain enum values";
    // Enum values and plain strings meet here: both are compared by their str() text, so an enum
    // value counts by the name it prints. The text object must outlive utf8, which points into it.
    const shared_py_object text(PyObject_Str(item));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (!utf8) {
      PyErr_Clear();
      THROWF(InputException) << "Field access mode must contain enum values";
    }
    std::uint8_t bit = 0;
    for (const auto& [name, value] : kFieldModes) {
      if (name == utf8) bit = value;
    }
    // No mode has the bit 0, so 0 after the loop means that no name matched. The match is exact,
    // including upper case.
    if (bit == 0) THROWF(InputException) << "Invalid field access mode: " << utf8;
    mask |= bit;
  }
  return mask;
}

}  // namespace

PyObject* kvl_init_data_filter(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"context_var", "prefix", "mode", nullptr};
  PyObject* variable = nullptr;
  PyObject* prefix = nullptr;
  PyObject* mode = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO:_init_data_filter", const_cast<char**>(keywords), &variable,
                                   &prefix, &mode)) {
    return nullptr;
  }
  bool debug = false;
  // These checks run before the entry and report through the Python error already set, so a wrong
  // argument ends the call before any state object is made.
  if (!checkContextVar(variable) || !readMode(mode, debug)) return nullptr;
  std::vector<std::string> names;
  const bool perPrefix = prefix && prefix != Py_None;
  if (perPrefix && !readPrefixes(prefix, names)) return nullptr;
  return lockedEntry([&]() -> PyObject* {
    // Made on each call, before it is known whether it is needed. When an equal binding exists,
    // nobody takes this one and it goes away with the entry.
    auto state = std::make_shared<DataFilterState>(variable, debug);
    bindState<DataFilterState>(
        "data filter", perPrefix ? &names : nullptr,
        [&](const DataFilterState& bound) { return bound.getContextVar() == variable && bound.isDebug() == debug; },
        [](Workspace& workspace, const PrefixName* name, const std::shared_ptr<DataFilterState>& made) {
          if (name) {
            workspace.initDataFilter(*name, made);
          } else {
            workspace.initDataFilter(made);
          }
        },
        state, &Workspace::getDataFilterState);
    Py_RETURN_NONE;
  });
}

PyObject* kvl_init_data_masking(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"context_var", "prefix", "missing_value_placeholder", "mode", nullptr};
  PyObject* variable = nullptr;
  PyObject* prefix = nullptr;
  PyObject* placeholderArg = nullptr;
  PyObject* mode = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:_init_data_masking", const_cast<char**>(keywords), &variable,
                                   &prefix, &placeholderArg, &mode)) {
    return nullptr;
  }
  bool debug = false;
  if (!checkContextVar(variable) || !readMode(mode, debug)) return nullptr;
  // None and an absent argument are treated alike, so None cannot itself be used as the
  // placeholder.
  PyObject* placeholder = placeholderArg == Py_None ? nullptr : placeholderArg;
  std::vector<std::string> names;
  const bool perPrefix = prefix && prefix != Py_None;
  if (perPrefix && !readPrefixes(prefix, names)) return nullptr;
  return lockedEntry([&]() -> PyObject* {
    if (perPrefix) {
      // Nothing is bound unless every named prefix is open.
      Workspace& workspace = PyWorkspace::getWorkspace();
      // A loop of its own ahead of the binding: with names a and b where b is not open, the call
      // ends here before a is touched. It runs in the same locked entry as the binding. A conflict
      // with an existing binding is found only later, in bindState, and does not undo earlier
      // prefixes.
      for (const std::string& name : names) {
        if (!workspace.tryFindFixture(PrefixName(name))) {
          PyErr_SetString(PyExc_ValueError, "data masking prefix must be open");
          return nullptr;
        }
      }
    }
    auto state = std::make_shared<DataMaskingState>(variable, placeholder, debug);
    bindState<DataMaskingState>(
        "data masking", perPrefix ? &names : nullptr,
        [&](const DataMaskingState& bound) {
          // The placeholder is compared by identity, not by value: a second call with an equal but
          // separate object is refused as a change. The test of hasPlaceholder keeps "none given"
          // apart from any placeholder that was given.
          return bound.getContextVar() == variable && bound.getPlaceholder() == placeholder &&
                 bound.hasPlaceholder() == (placeholder != nullptr) && bound.isDebug() == debug;
        },
        [](Workspace& workspace, const PrefixName* name, const std::shared_ptr<DataMaskingState>& made) {
          if (name) {
            workspace.initDataMasking(*name, made);
          } else {
            workspace.initDataMasking(made);
          }
        },
        state, &Workspace::getDataMaskingState);
    Py_RETURN_NONE;
  });
}

PyObject* kvl_set_field_access(PyObject*, PyObject* args) {
  return guardedEntry([&]() -> PyObject* {
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    // Positions 0 to 2 are the type, the accounts and the modes, and the field names start at 3,
    // so four arguments are the least that names a field.
    if (count < 4) {
      THROWF(InputException) << "set_field_access requires type, account_id, mode, and at least one field name";
    }
    PyTypeObject* type = memoTypeArgument(PyTuple_GET_ITEM(args, 0));
    const std::vector<std::uint64_t> accounts = readAccounts(PyTuple_GET_ITEM(args, 1));
    const std::uint8_t mask = readModes(PyTuple_GET_ITEM(args, 2));
    std::vector<std::string> fields;
    for (Py_ssize_t i = 3; i < count; ++i) {
      PyObject* name = PyTuple_GET_ITEM(args, i);
      // Anything but a str gives null without a Python error, a str that cannot be encoded gives
      // null with one. Both end in the same message, and the clear below covers the second case.
      const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
      if (!text) {
        PyErr_Clear();
        THROWF(InputException) << "Field names must be strings";
      }
      fields.emplace_back(text);
    }
    // The prefix is looked up, and perhaps opened, only after all arguments have been read, so a
    // bad field name has no effect on it. The lock is taken before the class is fetched, because
    // fetching may create it.
    const swine_ptr<Fixture> fixture = fixtureOfType(type);
    const FixtureLock lock(fixture);
    protectedClassOf(type, fixture)->setFieldAccess(accounts, mask, fields);
    Py_RETURN_NONE;
  });
}

PyObject* kvl_get_field_access(PyObject*, PyObject* args) {
  PyObject* typeArg = nullptr;
  unsigned long long account = 0;
  if (!PyArg_ParseTuple(args, "OK:get_field_access", &typeArg, &account)) return nullptr;
  return lockedEntry([&]() -> PyObject* {
    PyTypeObject* type = memoTypeArgument(typeArg);
    const swine_ptr<Fixture> fixture = fixtureOfType(type);
    std::shared_ptr<Class> cls;
    {
      // A class made here is a change of the prefix.
      const FixtureLock lock(fixture);
      // The shared pointer carries the class out of the block. The fixture lock ends there, and
      // the list is built without it.
      cls = protectedClassOf(type, fixture);
    }
    shared_py_object result(PyList_New(0));
    if (!result) return nullptr;
    for (const auto& [name, mask] : cls->getFieldAccess(account)) {
      // A tuple has a fixed size, so the bits are counted first and the names filled in by a
      // second pass in table order. A mask of 11 is 1 + 2 + 8: the count is 3 and the tuple is
      // ("CREATE", "READ", "DELETE"). A mask of 0 gives an empty tuple.
      Py_ssize_t set = 0;
      for (const auto& [modeName, bit] : kFieldModes) set += (mask & bit) != 0 ? 1 : 0;
      shared_py_object modes(PyTuple_New(set));
      if (!modes) return nullptr;
      Py_ssize_t at = 0;
      for (const auto& [modeName, bit] : kFieldModes) {
        if ((mask & bit) == 0) continue;
        PyObject* text = PyUnicode_FromStringAndSize(modeName.data(), static_cast<Py_ssize_t>(modeName.size()));
        if (!text) return nullptr;
        // Hands the reference to the tuple, so text must not be released here. If a later name
        // fails, the tuple releases those already placed; slots still null are allowed.
        PyTuple_SET_ITEM(modes.get(), at++, text);
      }
      // Build and append each take their own references, so the local holders may drop theirs at
      // the end of each pass.
      shared_py_object pair(Py_BuildValue("(sO)", name.c_str(), modes.get()));
      if (!pair || PyList_Append(result.get(), pair.get()) < 0) return nullptr;
    }
    return result.steal();
  });
}

PyObject* kvl_reset_protect_fields(PyObject*, PyObject* args) {
  PyObject* typeArg = nullptr;
  if (!PyArg_ParseTuple(args, "O:reset_protect_fields", &typeArg)) return nullptr;
  return guardedEntry([&]() -> PyObject* {
    PyTypeObject* type = memoTypeArgument(typeArg);
    const swine_ptr<Fixture> fixture = fixtureOfType(type);
    const FixtureLock lock(fixture);
    // Does not go through protectedClassOf, so a class without protected fields is no error here
    // and goes on to the reset.
    const std::shared_ptr<Class> cls = object_model::getClassFactory(*fixture).getOrCreateType(type);
    // Looked at before the type's own decoration, so a type that fails both tests hears about its
    // base class first. A class with no base skips this test.
    if (const std::shared_ptr<Class>& base = cls->getBaseClass(); base && base->hasProtectedFields()) {
      THROWF(InputException) << "Cannot disable protected fields on class " << cls->getName()
                             << " because it inherits from a protect_fields base class";
    }
    // The stored class and the Python decoration must agree: while the decorator still asks for
    // protection, the reset is refused and the class stays as it was.
    if (PyTypeManager::get().getMemoTypeDecoration(type).m_flags & MemoTypeDecoration::kProtectFields) {
      THROWF(InputException) << "Type is still decorated with protect_fields=True; remove it or set "
                                "protect_fields=False first";
    }
    cls->resetProtectFields();
    Py_RETURN_NONE;
  });
}

PyObject* kvl_rename_field(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"class_obj", "from_name", "to_name", nullptr};
  PyObject* typeArg = nullptr;
  const char* from = nullptr;
  const char* to = nullptr;
  // The "s" format takes only str without null characters. Both pointers point into the argument
  // objects, which live until the call returns.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oss:rename_field", const_cast<char**>(keywords), &typeArg, &from,
                                   &to)) {
    return nullptr;
  }
  if (!PyType_Check(typeArg)) {
    PyErr_SetString(PyExc_TypeError, "First argument must be a type");
    return nullptr;
  }
  return guardedEntry([&]() -> PyObject* {
    auto* type = reinterpret_cast<PyTypeObject*>(typeArg);
    const swine_ptr<Fixture> fixture = fixtureOfType(type);
    const FixtureLock lock(fixture);
    // Only the type test above is made here, not the memo type test of the field access functions.
    // Whether the type has a class in this fixture is left to getExistingType.
    object_model::getClassFactory(*fixture).getExistingType(type)->renameField(from, to);
    Py_RETURN_NONE;
  });
}

PyObject* kvl_filter(PyObject*, PyObject* args, PyObject* kwargs) {
  // Positional only: a keyword is the interpreter's argument error.
  static const char* keywords[] = {"", "", nullptr};
  PyObject* callable = nullptr;
  PyObject* query = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:filter", const_cast<char**>(keywords), &callable, &query)) {
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* {
    if (!PyCallable_Check(callable)) THROWF(InputException) << "Invalid filter object";
    // Must come before the cast, which takes the object for a PyObjectIterable without looking.
    if (!isObjectIterable(query)) THROWF(InputException) << "Invalid query object";
    const object_model::ObjectIterable& source = *PyObjectIterable::cast(query)->ext();
    object_model::ObjectIterable::Filters filters;
    // The callable is only stored as the single new filter and is not called here. The source is
    // read through a const reference, and the caller gets a new iterable made from it.
    filters.push_back(shared_py_object::borrow(callable));
    return newObjectIterable(std::make_shared<object_model::ObjectIterable>(source, filters));
  });
}

}  // namespace kvl::python
