// load and load_all: a graph of persisted objects copied out into plain
// Python values. Memo objects (and embedded views) become dicts of their
// loaded members, or what their __load__ gives; lists, kovrel.List and
// kovrel.Tuple, tuples, sets and kovrel.Set, dicts and kovrel.Dict become
// new built-in containers of loaded items; simple values are kept.
//
// The walk runs on a work list of frames, one per container being built, so
// that a chain of any length loads without deepening the C++ stack. The
// frames on the list are exactly the values on the current loading path:
// meeting one of them again is a cycle ("Recursive loading detected"), while
// a value shared by two branches is loaded once per branch.
#include <Python.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/memo/MemoFunctions.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/module/TypeTable.hpp"

namespace kvl::python {

namespace {

using bindings::TypeId;

// What a frame builds from the loaded forms of its children.
enum class Build {
  LIST,     // a list of the children
  TUPLE,    // a tuple of the children
  DICT,     // children are key, value, key, value ...
  MEMBERS,  // children are the member values; `names` holds their names
  FORWARD,  // one child (a __load__ result): its loaded form is the result
};

struct Frame {
  shared_py_object source;  // on the loading path while the frame lives
  Build build = Build::LIST;
  std::vector<shared_py_object> children;
  std::vector<shared_py_object> names;
  std::vector<shared_py_object> loaded;
};

// One value met by the walk: either its loaded form at once (`value`) or a
// frame whose children must be loaded first.
struct Step {
  shared_py_object value;
  bool framed = false;
  Frame frame;
  bool failed = false;
};

Step fail() {
  Step step;
  step.failed = true;
  return step;
}

Step done(shared_py_object value) {
  Step step;
  if (!value) step.failed = true;
  step.value = std::move(value);
  return step;
}

Step framed(PyObject* source, Build build) {
  Step step;
  step.framed = true;
  step.frame.source = shared_py_object::borrow(source);
  step.frame.build = build;
  return step;
}

// The items of an iterable, in iteration order; false with the error set.
bool collectItems(PyObject* source, std::vector<shared_py_object>& out) {
  const shared_py_object iterator(PyObject_GetIter(source));
  if (!iterator) return false;
  const Py_ssize_t hint = PyObject_LengthHint(source, 0);
  if (hint > 0) out.reserve(static_cast<std::size_t>(hint));
  while (PyObject* item = PyIter_Next(iterator.get())) out.emplace_back(item);
  return !PyErr_Occurred();
}

// Key, value, key, value ... of a mapping.
bool collectPairs(PyObject* source, std::vector<shared_py_object>& out) {
  if (PyDict_Check(source)) {
    out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(source)) * 2);
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    while (PyDict_Next(source, &position, &key, &value)) {
      out.push_back(shared_py_object::borrow(key));
      out.push_back(shared_py_object::borrow(value));
    }
    return true;
  }
  const shared_py_object items(PyMapping_Items(source));
  if (!items) return false;
  const Py_ssize_t count = PyList_GET_SIZE(items.get());
  out.reserve(static_cast<std::size_t>(count) * 2);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
      PyErr_SetString(PyExc_TypeError, "items() must give (key, value) pairs");
      return false;
    }
    out.push_back(shared_py_object::borrow(PyTuple_GET_ITEM(pair, 0)));
    out.push_back(shared_py_object::borrow(PyTuple_GET_ITEM(pair, 1)));
  }
  return true;
}

// The attribute "__load__" when it is there: the attribute, or empty with
// no error when it is missing (an AttributeError is cleared; any other
// error stays and `failed` is set).
shared_py_object findLoadMethod(PyObject* value, bool& failed) {
  failed = false;
  shared_py_object method(PyObject_GetAttrString(value, "__load__"));
  if (!method) {
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
    } else {
      failed = true;
    }
  }
  return method;
}

// Calls __load__: with no arguments without keywords, else with exactly the
// keywords that its signature names.
shared_py_object callLoadMethod(PyObject* method, PyObject* kwargs, PyObject* exclude) {
  if (exclude && PySequence_Check(exclude)) {
    PyErr_SetString(PyExc_AttributeError, "Cannot exclude values when __load__ is implemented");
    return {};
  }
  if (!kwargs) return shared_py_object(PyObject_CallNoArgs(method));
  const shared_py_object inspect(PyImport_ImportModule("inspect"));
  if (!inspect) return {};
  const shared_py_object signature(PyObject_CallMethod(inspect.get(), "signature", "O", method));
  if (!signature) return {};
  const shared_py_object parameters(PyObject_GetAttrString(signature.get(), "parameters"));
  if (!parameters) {
    PyErr_SetString(PyExc_RuntimeError, "Failed to get parameters");
    return {};
  }
  const shared_py_object iterator(PyObject_GetIter(parameters.get()));
  if (!iterator) {
    PyErr_SetString(PyExc_RuntimeError, "Failed to get iterator");
    return {};
  }
  const shared_py_object passed(PyDict_New());
  if (!passed) return {};
  while (PyObject* name = PyIter_Next(iterator.get())) {
    const shared_py_object held(name);
    PyObject* given = nullptr;
    if (PyDict_GetItemRef(kwargs, name, &given) < 0) return {};
    if (!given) continue;
    const int set = PyDict_SetItem(passed.get(), name, given);
    Py_DECREF(given);
    if (set < 0) return {};
  }
  if (PyErr_Occurred()) return {};
  const shared_py_object noArgs(PyTuple_New(0));
  if (!noArgs) return {};
  return shared_py_object(PyObject_Call(method, noArgs.get(), passed.get()));
}

// The step of a value that answers __load__: one child, the call's result.
Step forwardTo(PyObject* value, PyObject* method, PyObject* kwargs, PyObject* exclude) {
  shared_py_object result = callLoadMethod(method, kwargs, exclude);
  if (!result) return fail();
  Step step = framed(value, Build::FORWARD);
  step.frame.children.push_back(std::move(result));
  return step;
}

// A memo object or embedded view: its __load__, else its members as a dict
// (by its __dict__, which leaves out what data masking hides).
Step memoStep(PyObject* value, PyObject* kwargs, PyObject* exclude, bool loadAll) {
  if (!loadAll) {
    bool failed = false;
    const shared_py_object method = findLoadMethod(value, failed);
    if (failed) return fail();
    if (method && PyCallable_Check(method.get())) return forwardTo(value, method.get(), kwargs, exclude);
  }
  shared_py_object members;
  if (isMutableMemoObject(value)) {
    members = shared_py_object(MemoObject_getDict(value, nullptr));
  } else if (isImmutableMemoObject(value)) {
    members = shared_py_object(MemoObject_getDictImmutable(value, nullptr));
  } else {
    members = shared_py_object(PyObject_GetAttrString(value, "__dict__"));
    if (members && !PyDict_Check(members.get())) {
      PyErr_SetString(PyExc_TypeError, "Embedded memo __dict__ did not return a dict");
      return fail();
    }
  }
  if (!members) return fail();
  Step step = framed(value, Build::MEMBERS);
  PyObject* name = nullptr;
  PyObject* member = nullptr;
  Py_ssize_t position = 0;
  while (PyDict_Next(members.get(), &position, &name, &member)) {
    if (exclude) {
      const int excluded = PySequence_Contains(exclude, name);
      if (excluded < 0) return fail();
      if (excluded) continue;
    }
    step.frame.names.push_back(shared_py_object::borrow(name));
    step.frame.children.push_back(shared_py_object::borrow(member));
  }
  return step;
}

Step containerStep(PyObject* value, Build build) {
  Step step = framed(value, build);
  const bool ok = build == Build::DICT ? collectPairs(value, step.frame.children)
                                       : collectItems(value, step.frame.children);
  if (!ok) return fail();
  return step;
}

// The container views of immutable images, found among the module's types
// by name once: a tuple view loads as a tuple, a set view as a list, a dict
// view as a dict.
struct ContainerViews {
  PyTypeObject* tuple = nullptr;
  PyTypeObject* set = nullptr;
  PyTypeObject* dict = nullptr;
};

const ContainerViews& containerViews() {
  static const ContainerViews views = [] {
    ContainerViews found;
    for (std::size_t i = 0; i < kTypeCount; ++i) {
      PyTypeObject* type = typeObject(i);
      const std::string_view name = type && type->tp_name ? type->tp_name : "";
      if (name == "kovrel.EmbeddedTuple") found.tuple = type;
      if (name == "kovrel.EmbeddedSet") found.set = type;
      if (name == "kovrel.EmbeddedDict") found.dict = type;
    }
    return found;
  }();
  return views;
}

// The first step of loading one value.
Step expand(PyObject* value, PyObject* kwargs, PyObject* exclude, bool loadAll) {
  if (PyToolkit::isEmbeddedObject(value)) return memoStep(value, kwargs, exclude, loadAll);
  const ContainerViews& views = containerViews();
  PyTypeObject* type = Py_TYPE(value);
  if (type == views.tuple) return containerStep(value, Build::TUPLE);
  if (type == views.set) return containerStep(value, Build::LIST);
  if (type == views.dict) return containerStep(value, Build::DICT);
  const std::optional<TypeId> id = PyTypeManager::get().tryGetTypeId(value);
  if (!id) {
    // A type the module does not know: its own __load__, else itself.
    if (!loadAll) {
      bool failed = false;
      const shared_py_object method = findLoadMethod(value, failed);
      if (failed) return fail();
      if (method && PyCallable_Check(method.get())) return forwardTo(value, method.get(), kwargs, exclude);
    }
    return done(shared_py_object::borrow(value));
  }
  if (PyTypeManager::get().isSimplePyType(*id)) return done(shared_py_object::borrow(value));
  switch (*id) {
    case TypeId::LIST:
    case TypeId::KVL_LIST:
    case TypeId::SET:
    case TypeId::KVL_SET:
      return containerStep(value, Build::LIST);
    case TypeId::TUPLE:
    case TypeId::KVL_TUPLE:
      return containerStep(value, Build::TUPLE);
    case TypeId::DICT:
    case TypeId::KVL_DICT:
      return containerStep(value, Build::DICT);
    case TypeId::MEMO_OBJECT:
    case TypeId::MEMO_IMMUTABLE_OBJECT:
      return memoStep(value, kwargs, exclude, loadAll);
    case TypeId::KVL_ENUM_VALUE:
      return done(shared_py_object(PyObject_Str(value)));
    default:
      PyErr_Format(PyExc_RuntimeError, "__load__ not implemented for type: %s", Py_TYPE(value)->tp_name);
      return fail();
  }
}

// The loaded form of a frame whose children are all loaded.
shared_py_object finish(Frame& frame) {
  std::vector<shared_py_object>& loaded = frame.loaded;
  const auto count = static_cast<Py_ssize_t>(loaded.size());
  switch (frame.build) {
    case Build::FORWARD:
      return std::move(loaded.front());
    case Build::LIST:
    case Build::TUPLE: {
      shared_py_object out(frame.build == Build::LIST ? PyList_New(count) : PyTuple_New(count));
      if (!out) return out;
      for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = loaded[static_cast<std::size_t>(i)].steal();
        if (frame.build == Build::LIST) {
          PyList_SET_ITEM(out.get(), i, item);
        } else {
          PyTuple_SET_ITEM(out.get(), i, item);
        }
      }
      return out;
    }
    case Build::DICT: {
      shared_py_object out(PyDict_New());
      if (!out) return out;
      for (std::size_t i = 0; i + 1 < loaded.size(); i += 2) {
        if (PyDict_SetItem(out.get(), loaded[i].get(), loaded[i + 1].get()) < 0) return {};
      }
      return out;
    }
    case Build::MEMBERS: {
      shared_py_object out(PyDict_New());
      if (!out) return out;
      for (std::size_t i = 0; i < loaded.size(); ++i) {
        if (PyDict_SetItem(out.get(), frame.names[i].get(), loaded[i].get()) < 0) return {};
      }
      return out;
    }
  }
  return {};
}

bool raiseCycle() {
  PyErr_SetString(PyExc_RecursionError, "Recursive loading detected");
  return false;
}

// Parses load's and load_all's argument: exactly one positional value.
PyObject* singleValue(PyObject* args, const char* format) {
  PyObject* value = nullptr;
  if (!PyArg_ParseTuple(args, format, &value)) return nullptr;
  return value;
}

}  // namespace

PyObject* loadValue(PyObject* value, PyObject* kwargs, PyObject* exclude, bool loadAll) {
  Step first = expand(value, kwargs, exclude, loadAll);
  if (first.failed) return nullptr;
  if (!first.framed) return first.value.steal();
  // The values on the loading path: the sources of the frames.
  std::unordered_set<PyObject*> path;
  std::vector<Frame> frames;
  path.insert(first.frame.source.get());
  frames.push_back(std::move(first.frame));
  for (;;) {
    Frame& top = frames.back();
    if (top.loaded.size() < top.children.size()) {
      PyObject* child = top.children[top.loaded.size()].get();
      if (path.count(child) != 0) {
        raiseCycle();
        return nullptr;
      }
      // Nested values are loaded without load-all and without exclude.
      Step step = expand(child, kwargs, nullptr, false);
      if (step.failed) return nullptr;
      if (!step.framed) {
        top.loaded.push_back(std::move(step.value));
        continue;
      }
      path.insert(step.frame.source.get());
      frames.push_back(std::move(step.frame));  // `top` is stale from here
      continue;
    }
    shared_py_object result = finish(top);
    if (!result) return nullptr;
    path.erase(top.source.get());
    frames.pop_back();
    if (frames.empty()) return result.steal();
    frames.back().loaded.push_back(std::move(result));
  }
}

PyObject* kvl_load(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* value = singleValue(args, "O:load");
  if (!value) return nullptr;
  PyObject* exclude = nullptr;
  if (kwargs) {
    if (PyDict_GetItemStringRef(kwargs, "exclude", &exclude) < 0) return nullptr;
  }
  const shared_py_object heldExclude(exclude);
  if (exclude) {
    if (!PySequence_Check(exclude) || PyUnicode_Check(exclude)) {
      PyErr_SetString(PyExc_TypeError, "Invalid argument type. Exclude shoud be a sequence");
      return nullptr;
    }
    if (!isMemoObject(value) && !PyToolkit::isEmbeddedObject(value)) {
      PyErr_SetString(PyExc_TypeError, "Exclude is only supported for memo objects");
      return nullptr;
    }
  }
  return lockedEntry([&]() -> PyObject* { return loadValue(value, kwargs, exclude, false); });
}

PyObject* kvl_load_all(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* value = singleValue(args, "O:load_all");
  if (!value) return nullptr;
  return lockedEntry([&]() -> PyObject* { return loadValue(value, kwargs, nullptr, true); });
}

}  // namespace kvl::python
