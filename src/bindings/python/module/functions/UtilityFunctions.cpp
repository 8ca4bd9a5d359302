// The object and prefix utilities: assign, touch, getrefcount, get_address,
// get_type, get_type_info, _get_memo_class and copy_prefix.
//
// Reference counts are the two counters of the stored header (tag
// references, object references); a memo object's own type tags are not
// counted, so a fresh object nothing refers to answers 0. Pending tag
// changes of the object count too: outside a read-only section they are
// flushed first; inside one, where nothing may be written, they are added
// to the stored counts as the flush would apply them.
#include <Python.h>

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/embedded/EmbeddedViews.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/memo/MemoFunctions.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "bindings/python/types/ClassTypes.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/storage/copy_prefix.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/ObjectRecord.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureCatalog.hpp"
#include "workspace/ReadOnlyContext.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

using object_model::Class;
using object_model::ClassFactory;
using object_model::ImmutableObject;
using object_model::Object;
using object_model::TagIndex;

PyObject* invalidArgument() {
  PyErr_SetString(PyExc_TypeError, "Invalid argument type");
  return nullptr;
}

// Tag references plus object references, less the type tags when there is
// any tag reference (they are among the tag references).
std::uint64_t visibleRefs(std::uint64_t counts, std::int64_t pendingTags, unsigned typeTags) {
  const std::int64_t tags = static_cast<std::int64_t>(counts & 0xffffffffu) + pendingTags;
  const std::int64_t objects = static_cast<std::int64_t>(counts >> 32);
  std::int64_t total = tags + objects;
  if (tags > 0) total -= typeTags;
  return total < 0 ? 0 : static_cast<std::uint64_t>(total);
}

// The pending tag changes of a materialised object: flushed when a write
// may run, else counted (the difference the flush would make to its tag
// references).
std::int64_t settlePendingTags(const swine_ptr<Fixture>& fixture, std::uint64_t uniqueAddress) {
  if (fixture->getAccessType() != AccessType::READ_WRITE) return 0;
  TagIndex* tags = fixture->getResourceManager().trySelect<TagIndex>();
  if (!tags || !tags->hasPendingUpdates(uniqueAddress)) return 0;
  if (ReadOnlyContext::isActive()) return tags->pendingTagRefDelta(uniqueAddress);
  const FixtureLock lock(fixture);
  fixture->onUpdated();
  fixture->flush();
  return 0;
}

std::uint64_t memoRefCount(PyObject* object) {
  if (isMutableMemoObject(object)) {
    Object* payload = liveMemoPayload(object);
    if (!payload) PyToolkit::throwErrorWithPyErrorCheck("", "Python error");
    if (!payload->isMaterialized()) return visibleRefs(payload->getRefCounts(), 0, 0);
    const std::int64_t pending = settlePendingTags(payload->getFixture(), payload->getUniqueAddress());
    return visibleRefs(payload->getRefCounts(), pending, payload->record()->getTypeTagCount());
  }
  ImmutableObject* payload = liveImmutablePayload(object);
  if (!payload) PyToolkit::throwErrorWithPyErrorCheck("", "Python error");
  if (!payload->isMaterialized()) return 0;
  // A record written before tags were counted shows its object references.
  const std::int64_t pending = settlePendingTags(payload->getFixture(), payload->getUniqueAddress());
  if (!payload->countsTags()) return payload->getRefCounts() >> 32;
  return visibleRefs(payload->getRefCounts(), pending, payload->getTypeTagCount());
}

// A class's stored counters (its record mapped on first use).
std::uint64_t classRefs(const Class& cls) {
  const std::uint64_t counts = cls.getRefCounts();
  return (counts & 0xffffffffu) + (counts >> 32);
}

// The memo type's classes in every open prefix.
std::uint64_t memoTypeRefs(PyTypeObject* type) {
  Workspace& workspace = PyWorkspace::getWorkspace();
  std::uint64_t total = 0;
  workspace.forEachFixture([&](const Fixture& fixture) {
    ClassFactory& factory = object_model::getClassFactory(const_cast<Fixture&>(fixture));
    if (const std::shared_ptr<Class> cls = factory.tryGetExistingType(type)) total += classRefs(*cls);
    return true;
  });
  return total;
}

bool isClassObject(PyObject* object) {
  return PyTypeManager::get().tryGetTypeId(object) == bindings::TypeId::KVL_CLASS;
}

// An optional unsigned 64-bit size argument: None or absent is none.
bool parseSize(PyObject* argument, std::optional<std::uint64_t>& out, const char* error) {
  if (!argument || argument == Py_None) return true;
  if (!PyLong_Check(argument)) {
    PyErr_SetString(PyExc_TypeError, error);
    return false;
  }
  const unsigned long long value = PyLong_AsUnsignedLongLong(argument);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, error);
    return false;
  }
  out = value;
  return true;
}

}  // namespace

PyObject* kvl_assign(PyObject*, PyObject* args, PyObject* kwargs) {
  return guardedEntry([&]() -> PyObject* {
    if (!kwargs || !PyDict_Check(kwargs)) return invalidArgument();
    const Py_ssize_t count = PyTuple_GET_SIZE(args);
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* object = PyTuple_GET_ITEM(args, i);
      PyObject* name = nullptr;
      PyObject* value = nullptr;
      Py_ssize_t position = 0;
      while (PyDict_Next(kwargs, &position, &name, &value)) {
        if (PyObject_SetAttr(object, name, value) < 0) {
          // The cause stays chained for the reader; what was set stays set.
          PyObject* cause = PyErr_GetRaisedException();
          PyErr_Format(PyExc_RuntimeError, "Failed to set attribute '%U'", name);
          PyObject* raised = PyErr_GetRaisedException();
          PyException_SetCause(raised, cause);
          PyErr_SetRaisedException(raised);
          return nullptr;
        }
      }
    }
    Py_RETURN_NONE;
  });
}

PyObject* kvl_touch(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  // Every argument is checked before any object is touched.
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    if (!isMemoObject(args[i])) return invalidArgument();
  }
  return guardedEntry([&]() -> PyObject* {
    for (Py_ssize_t i = 0; i < nargs; ++i) {
      PyObject* object = args[i];
      if (isMutableMemoObject(object)) {
        Object* payload = liveMemoPayload(object);
        if (!payload) return nullptr;
        if (!payload->isMaterialized()) continue;
        const swine_ptr<Fixture> fixture = payload->getFixture();
        const FixtureLock lock(fixture);
        fixture->onUpdated();
        // modifyExt: an active atomic section keeps the object as touched.
        MemoObject::cast(object)->modifyExt().touch();
        continue;
      }
      // An immutable object never changes: touching it checks that its
      // prefix could take a change, and records it with an atomic section.
      ImmutableObject* payload = liveImmutablePayload(object);
      if (!payload) return nullptr;
      if (!payload->isMaterialized()) continue;
      const swine_ptr<Fixture> fixture = payload->getFixture();
      const FixtureLock lock(fixture);
      fixture->onUpdated();
      registerWithAtomicSection(object);
    }
    Py_RETURN_NONE;
  });
}

PyObject* kvl_getrefcount(PyObject*, PyObject* args) {
  PyObject* object = nullptr;
  if (!PyArg_ParseTuple(args, "O:getrefcount", &object)) return invalidArgument();
  return lockedEntry([&]() -> PyObject* {
    if (isMemoObject(object)) return PyLong_FromUnsignedLongLong(memoRefCount(object));
    if (isClassObject(object)) {
      // ext() refuses a wrapper whose class is gone.
      return PyLong_FromUnsignedLongLong(classRefs(*PySharedWrapper<Class>::cast(object)->ext()));
    }
    if (PyType_Check(object) && isMemoType(reinterpret_cast<PyTypeObject*>(object))) {
      return PyLong_FromUnsignedLongLong(memoTypeRefs(reinterpret_cast<PyTypeObject*>(object)));
    }
    THROWF(InputException) << "Unable to retrieve ref count for type: " << Py_TYPE(object)->tp_name;
    return nullptr;
  });
}

PyObject* kvl_get_address(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "getAddress requires exactly 1 argument");
    return nullptr;
  }
  PyObject* object = args[0];
  return lockedEntry([&]() -> PyObject* {
    if (isMutableMemoObject(object)) {
      Object* payload = liveMemoPayload(object);
      if (!payload) return nullptr;
      return PyLong_FromUnsignedLongLong(payload->getAddress());
    }
    if (isImmutableMemoObject(object)) {
      ImmutableObject* payload = liveImmutablePayload(object);
      if (!payload) return nullptr;
      return PyLong_FromUnsignedLongLong(payload->getAddress());
    }
    // A view's bytes lie inside its root's record: the root's address plus
    // their offset.
    if (isEmbeddedObjectView(object)) return PyLong_FromUnsignedLongLong(EmbeddedObject_getAddress(object));
    THROWF(InputException) << "Unable to retrieve address for type: " << Py_TYPE(object)->tp_name;
    return nullptr;
  });
}

PyObject* kvl_get_type(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "getType requires exactly 1 argument");
    return nullptr;
  }
  PyObject* object = args[0];
  if (!isMemoObject(object)) return Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(object)));
  return lockedEntry([&]() -> PyObject* {
    swine_ptr<Fixture> fixture;
    std::shared_ptr<Class> cls;
    if (isMutableMemoObject(object)) {
      Object* payload = liveMemoPayload(object);
      if (!payload) return nullptr;
      fixture = payload->getFixture();
      cls = payload->getClassPtr();
    } else {
      ImmutableObject* payload = liveImmutablePayload(object);
      if (!payload) return nullptr;
      fixture = payload->getFixture();
      cls = payload->getClassPtr();
    }
    ClassFactory& factory = object_model::getClassFactory(*fixture);
    if (!factory.isRegistered(*cls)) {
      THROWF(ClassNotFoundException) << "Could not find type: " << cls->getName();
    }
    return factory.getLangType(*cls);
  });
}

PyObject* kvl_get_type_info(PyObject*, PyObject* args) {
  PyObject* argument = nullptr;
  if (!PyArg_ParseTuple(args, "O:get_type_info", &argument) || !PyType_Check(argument) ||
      !isMemoType(reinterpret_cast<PyTypeObject*>(argument))) {
    PyErr_Clear();
    return invalidArgument();
  }
  auto* type = reinterpret_cast<PyTypeObject*>(argument);
  return lockedEntry([&]() -> PyObject* {
    const MemoTypeDecoration& decoration = PyTypeManager::get().getMemoTypeDecoration(type);
    const std::string prefix = decoration.hasPrefix() ? decoration.m_prefixName.get() : std::string();
    shared_py_object dict(PyDict_New());
    if (!dict) return nullptr;
    if (PyDict_SetItemString(dict.get(), "singleton", isSingletonMemoType(type) ? Py_True : Py_False) < 0) {
      return nullptr;
    }
    const shared_py_object name(PyUnicode_FromStringAndSize(prefix.data(), static_cast<Py_ssize_t>(prefix.size())));
    if (!name || PyDict_SetItemString(dict.get(), "prefix", name.get()) < 0) return nullptr;
    return dict.steal();
  });
}

PyObject* kvl_get_memo_class(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "getMemoClass requires exactly 1 argument");
    return nullptr;
  }
  PyObject* object = args[0];
  if (!isMemoObject(object)) return invalidArgument();
  // The type-info tuple reads the class's record: under the API lock.
  return lockedEntry([&]() -> PyObject* {
    std::shared_ptr<Class> cls;
    if (isMutableMemoObject(object)) {
      Object* payload = liveMemoPayload(object);
      if (!payload) PyErr_Clear();
      if (payload) cls = payload->getClassPtr();
    } else {
      ImmutableObject* payload = liveImmutablePayload(object);
      if (!payload) PyErr_Clear();
      if (payload) cls = payload->getClassPtr();
    }
    if (!cls) {
      PyErr_SetString(PyExc_RuntimeError, "Memo object has no instance");
      return nullptr;
    }
    return ClassObject_typeInfo(*cls);
  });
}

PyObject* kvl_copy_prefix(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"output", "prefix", "page_io_step_size", "meta_io_step_size", nullptr};
  PyObject* output = nullptr;
  PyObject* prefix = nullptr;
  PyObject* pageStep = nullptr;
  PyObject* metaStep = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:copy_prefix", const_cast<char**>(keywords), &output,
                                   &prefix, &pageStep, &metaStep)) {
    return nullptr;
  }
  std::string outputPath;
  std::string sourcePath;
  std::optional<std::uint64_t> pageStepSize;
  std::optional<std::uint64_t> metaStepSize;
  // The source's file is found under the API lock; the copy runs without
  // it, and without the GIL, through a read-only storage of its own: the
  // workspace (and any writer of the file) goes on meanwhile, and the copy
  // holds one committed state.
  PyObject* found = lockedEntry([&]() -> PyObject* {
    if (!PyUnicode_Check(output)) {
      PyErr_SetString(PyExc_TypeError, "Invalid output argument type");
      return nullptr;
    }
    if (!parseSize(pageStep, pageStepSize, "Invalid page_io_step_size argument type")) return nullptr;
    if (!parseSize(metaStep, metaStepSize, "Invalid meta_io_step_size argument type")) return nullptr;
    const char* outputText = PyUnicode_AsUTF8(output);
    if (!outputText) return nullptr;
    outputPath = outputText;
    struct stat existing {};
    if (!outputPath.empty() && (outputPath.back() == '/' ||
                                (::stat(outputPath.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)))) {
      PyErr_Format(PyExc_OSError, "Output file points to a directory:  '%s'", outputText);
      return nullptr;
    }
    Workspace& workspace = PyWorkspace::getWorkspace();
    swine_ptr<Fixture> fixture;
    std::optional<PrefixName> name;
    if (prefix && prefix != Py_None) {
      if (!PyUnicode_Check(prefix)) THROWF(InputException) << "Invalid argument type: expected prefix name string";
      const char* text = PyUnicode_AsUTF8(prefix);
      if (!text) return nullptr;
      name.emplace(text);
      fixture = workspace.tryFindFixture(*name);
    } else {
      fixture = workspace.getCurrentFixture();
    }
    if (fixture) {
      sourcePath = fixture->getPrefix().getStorage()->asFile().getPath();
    } else {
      if (!name) THROWF(InputException) << "No current prefix";
      if (!workspace.exists(*name)) THROWF(InputException) << "Prefix does not exist: " << name->get();
      sourcePath = workspace.getFixtureCatalog().getPrefixFileName(*name);
    }
    Py_RETURN_NONE;
  });
  if (!found) return nullptr;
  Py_DECREF(found);
  return runSafe([&]() -> PyObject* {
    try {
      withGILReleased([&] {
        BDevStorage source(sourcePath, AccessType::READ_ONLY, LockFlags(), metaStepSize,
                           StorageFlags(StorageOptions::NO_LOAD));
        copyPrefix(source, outputPath, std::nullopt, LockFlags(), pageStepSize);
        source.close();
      });
    } catch (const IOException& error) {
      std::string message = error.getMessage();
      while (!message.empty() && message.back() == '\n') message.pop_back();
      // The refusals of the output path are the caller's: OSError.
      if (message.rfind("Output file", 0) != 0) throw;
      PyErr_SetString(PyExc_OSError, message.c_str());
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

}  // namespace kvl::python
