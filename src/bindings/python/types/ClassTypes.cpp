/*
 * Exposes persisted classes and their fields to Python through three extension types: a shared
 * class wrapper, an attribute-lookup object for a memo type's fields, and a value object holding
 * one field. The complete* functions fill in the type slots and store the type pointers that the
 * *_new functions later allocate through, so they have to run first; registerClassTypes also reads
 * those pointers and skips a null one. A lookup on the second type builds an instance of the
 * third. Calls from Python enter through lockedEntry or guardedEntry, while deallocators take the
 * API lock themselves.
 */
#include "bindings/python/types/ClassTypes.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/class/ClassFields.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

using object_model::Class;
using object_model::ClassFields;
using object_model::FieldDef;
using object_model::getClassFactory;

namespace {

// Null until the matching complete* function has run. The pointers are stored as given, with no
// reference taken here.
PyTypeObject* g_classType = nullptr;
PyTypeObject* g_classFieldsType = nullptr;
PyTypeObject* g_fieldDefType = nullptr;

using ClassObject = PySharedWrapper<Class>;

// The object owns the heap-allocated fields: ClassFieldsObject_new hands them over and
// deallocClassFields deletes them.
struct ClassFieldsObject {
  PyObject_HEAD
  // Null for an object made by calling the type.
  ClassFields* fields;
};

// The field is a C++ object inside memory that Python allocates, so newFieldDef constructs it in
// place and deallocFieldDef destroys it by hand.
struct FieldDefObject {
  PyObject_HEAD
  FieldDef field;
};

// Deallocators may run while the interpreter shuts down. They then return at once, leaving the
// memory unreleased rather than using the API lock or the type's free slot.
bool isInterpreterGone() noexcept { return !Py_IsInitialized() || Py_IsFinalizing(); }

// --- kovrel.Class -----------------------------------------------------------

Class& classOf(PyObject* self) { return *ClassObject::cast(self)->ext(); }

void deallocClass(PyObject* self) {
  if (isInterpreterGone()) return;
  {
    // The inner scope ends the lock before tp_free: only the release of the wrapped class needs
    // it.
    const ApiLockGuard lock = PyToolkit::lockApi();
    ClassObject::cast(self)->destroy();
  }
  Py_TYPE(self)->tp_free(self);
}

// The Python type bound to the class in its prefix, or null (new reference).
PyObject* boundType(Class& cls) {
  // A null result can mean an unregistered class, with no Python error set, or a failed lookup
  // with one pending. Callers tell the two apart with PyErr_Occurred.
  const swine_ptr<Fixture> fixture = cls.getFixture();
  auto& factory = getClassFactory(*fixture);
  if (!factory.isRegistered(cls)) return nullptr;
  return factory.getLangType(cls);
}

std::string idText(const object_model::ObjectId& id) { return id.toString(); }

// Returns an empty holder with a Python error pending when the dict cannot be built, so callers
// can pass the null straight on.
shared_py_object flagsDict(Class& cls) {
  shared_py_object dict(PyDict_New());
  if (!dict) return {};
  const std::pair<const char*, bool> flags[] = {
      {"singleton", cls.isSingleton()},         {"no_default_tags", cls.isNoDefaultTags()},
      {"immutable", cls.isImmutable()},         {"intern", cls.isIntern()},
      {"protect_fields", cls.hasProtectedFields()}, {"access_control", cls.isAccessControlled()},
  };
  for (const auto& [name, value] : flags) {
    // PyDict_SetItemString takes its own reference, so the borrowed Py_True and Py_False need no
    // count here.
    if (PyDict_SetItemString(dict.get(), name, value ? Py_True : Py_False) < 0) return {};
  }
  return dict;
}

template <typename F>
PyObject* classMethod(PyObject* self, F&& body) {
  // The class is fetched inside the entry, so the error raised for an emptied wrapper is handled
  // like one thrown by the body.
  return lockedEntry([&]() -> PyObject* { return body(classOf(self)); });
}

PyObject* classType(PyObject* self, PyObject*) {
  return classMethod(self, [](Class& cls) -> PyObject* {
    PyObject* type = boundType(cls);
    // Throws only if no Python error is pending; otherwise the null return passes that earlier
    // error on.
    if (!type && !PyErr_Occurred()) THROWF(ClassNotFoundException) << "Class not found: " << cls.getName();
    return type;
  });
}

PyObject* classIsKnownType(PyObject* self, PyObject*) {
  return classMethod(self, [](Class& cls) -> PyObject* {
    // Only the type's existence matters here, so the holder drops the new reference on return.
    const shared_py_object type(boundType(cls));
    if (!type && PyErr_Occurred()) return nullptr;
    return PyBool_FromLong(type ? 1 : 0);
  });
}

PyObject* classGetAttributes(PyObject* self, PyObject*) {
  return classMethod(self, [](Class& cls) -> PyObject* {
    shared_py_object list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& [name, id] : cls.getMembersInfo()) {
      // Builds a (name, flag) pair, the flag being 1 when the member's primary index is not zero.
      // The s# format reads a Py_ssize_t length, hence the casts.
      shared_py_object item(Py_BuildValue("(s#i)", name.data(), static_cast<Py_ssize_t>(name.size()),
                                          id.primary().m_index != 0 ? 1 : 0));
      // PyList_Append adds its own reference, and the holder releases the local one at the end of
      // each pass.
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.steal();
  });
}

PyObject* classTypeInfo(PyObject* self, PyObject*) {
  return classMethod(self, [](Class& cls) -> PyObject* { return ClassObject_typeInfo(cls); });
}

}  // namespace

PyObject* ClassObject_typeInfo(Class& cls) {
  const std::string name = cls.getName();
  // A class of a module this process cannot name (a script's own) has none.
  const std::optional<std::string> module = cls.tryGetModuleName();
  const std::string classId = idText(cls.getClassId());
  shared_py_object flags = flagsDict(cls);
  if (!flags) return nullptr;
  shared_py_object singleton;
  if (cls.hasSingletonInstance()) {
    const std::string text = idText(cls.getSingletonObjectId());
    singleton = shared_py_object(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  } else {
    // The holder releases one reference when it goes, so None has to be counted too.
    singleton = shared_py_object(Py_NewRef(Py_None));
  }
  if (!singleton) return nullptr;
  const shared_py_object moduleName(module ? PyUnicode_FromStringAndSize(module->data(),
                                                                       static_cast<Py_ssize_t>(module->size()))
                                           : Py_NewRef(Py_None));
  if (!moduleName) return nullptr;
  // The s# and O formats copy the text and add references, so the local strings and holders can be
  // released after the call.
  return Py_BuildValue("(s#Os#OO)", name.data(), static_cast<Py_ssize_t>(name.size()), moduleName.get(),
                       classId.data(), static_cast<Py_ssize_t>(classId.size()), flags.get(), singleton.get());
}

namespace {

PyObject* classGetTypeFlags(PyObject* self, PyObject*) {
  return classMethod(self, [](Class& cls) -> PyObject* { return flagsDict(cls).steal(); });
}

PyObject* classResetProtectFields(PyObject* self, PyObject*) {
  // Uses guardedEntry instead of classMethod because this call changes the class:
  // resetProtectFields needs the mutation guard as well as the API lock.
  return guardedEntry([&]() -> PyObject* {
    resetProtectFields(classOf(self));
    Py_RETURN_NONE;
  });
}

PyMethodDef g_classMethods[] = {
    {"type", &classType, METH_NOARGS, "Retrieve associated Python type"},
    {"is_known_type", &classIsKnownType, METH_NOARGS, "Check if the corresponding Python type exists"},
    {"type_exists", &classIsKnownType, METH_NOARGS,
     "Check if the associated Python type exists without raising an exception"},
    {"get_attributes", &classGetAttributes, METH_NOARGS, "Get memo class attributes"},
    {"type_info", &classTypeInfo, METH_NOARGS, "Get memo class type information"},
    {"get_type_flags", &classGetTypeFlags, METH_NOARGS, "Get persisted memo class flags"},
    {"reset_protect_fields", &classResetProtectFields, METH_NOARGS, "Disable field protection for this memo class"},
    {nullptr, nullptr, 0, nullptr},
};

// --- kovrel.FieldDef --------------------------------------------------------

PyObject* newFieldDef(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* object = type->tp_alloc(type, 0);
  // tp_alloc only provides zeroed memory and runs no constructor. Without this step the assignment
  // in FieldDefObject_new and the destructor call would act on an object that was never
  // constructed.
  if (object) ::new (static_cast<void*>(&reinterpret_cast<FieldDefObject*>(object)->field)) FieldDef();
  return object;
}

PyObject* FieldDefObject_new(FieldDef field) {
  PyObject* object = newFieldDef(g_fieldDefType, nullptr, nullptr);
  if (object) reinterpret_cast<FieldDefObject*>(object)->field = std::move(field);
  return object;
}

void deallocFieldDef(PyObject* self) {
  if (isInterpreterGone()) return;
  reinterpret_cast<FieldDefObject*>(self)->field.~FieldDef();
  Py_TYPE(self)->tp_free(self);
}

// --- kovrel.ClassFields -----------------------------------------------------

// The class of a memo type in the prefix of its scope (the decoration's
// prefix, else the current one), created there when missing.
std::shared_ptr<Class> resolveClass(PyTypeObject* type) {
  // Passed to ClassFields as its resolver, so it runs when a field lookup first needs the class,
  // not when the Python object is made.
  MemoTypeDecoration& decoration = PyTypeManager::get().getMemoTypeDecoration(type);
  Workspace& workspace = PyWorkspace::getWorkspace();
  const std::uint64_t uuid = fixedPrefixUUID(decoration, workspace);
  const swine_ptr<Fixture> fixture = workspace.getFixture(uuid, AccessType::READ_ONLY);
  return getClassFactory(*fixture).getOrCreateType(type);
}

PyObject* newClassFields(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object) reinterpret_cast<ClassFieldsObject*>(object)->fields = nullptr;
  return object;
}

void deallocClassFields(PyObject* self) {
  if (isInterpreterGone()) return;
  ClassFields* fields = reinterpret_cast<ClassFieldsObject*>(self)->fields;
  // An object made by calling the type has nothing to delete and skips the lock.
  if (fields) {
    const ApiLockGuard lock = PyToolkit::lockApi();
    delete fields;
  }
  Py_TYPE(self)->tp_free(self);
}

PyObject* classFieldsGetAttr(PyObject* self, PyObject* name) {
  // Dunder names are the object's own (its type, its repr ...): looking
  // them up needs no class and no workspace.
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
  // Null without an error means the name is not a str, which the generic lookup then reports. Null
  // with an error means the UTF-8 conversion failed.
  if (!text) {
    if (PyErr_Occurred()) return nullptr;
    return PyObject_GenericGetAttr(self, name);
  }
  if (std::strncmp(text, "__", 2) == 0) return PyObject_GenericGetAttr(self, name);
  ClassFields* fields = reinterpret_cast<ClassFieldsObject*>(self)->fields;
  PyObject* field = lockedEntry([&]() -> PyObject* {
    // Checked inside the entry so that the exception becomes a Python error and does not escape
    // through the attribute slot.
    if (!fields) THROWF(InputException) << "ClassFields object holds no memo type";
    std::optional<FieldDef> found = fields->getField(text);
    // Null without a Python error means that no stored field has this name.
    return found ? FieldDefObject_new(std::move(*found)) : nullptr;
  });
  // A found field or a real error ends here; only an unknown name goes on to the generic lookup,
  // which raises AttributeError if it finds nothing either.
  if (field || PyErr_Occurred()) return field;
  return PyObject_GenericGetAttr(self, name);
}

}  // namespace

void completeClassType(PyTypeObject& type) {
  // tp_alloc reserves this many bytes per instance, so the size must cover the whole C++ struct
  // and not just the Python header.
  type.tp_basicsize = sizeof(ClassObject);
  type.tp_dealloc = &deallocClass;
  type.tp_methods = g_classMethods;
  g_classType = &type;
}

void completeClassFieldsType(PyTypeObject& type) {
  type.tp_basicsize = sizeof(ClassFieldsObject);
  type.tp_new = &newClassFields;
  type.tp_dealloc = &deallocClassFields;
  type.tp_getattro = &classFieldsGetAttr;
  g_classFieldsType = &type;
}

void completeFieldDefType(PyTypeObject& type) {
  type.tp_basicsize = sizeof(FieldDefObject);
  type.tp_new = &newFieldDef;
  type.tp_dealloc = &deallocFieldDef;
  g_fieldDefType = &type;
}

void registerClassTypes() {
  PyTypeManager& manager = PyTypeManager::get();
  if (g_classType) manager.registerType(bindings::TypeId::KVL_CLASS, g_classType);
  if (g_fieldDefType) manager.registerType(bindings::TypeId::KVL_FIELD_DEF, g_fieldDefType);
  // Classes and fields as tags: only these two rows of the tag index's
  // services are ours; the others are left as they are.
  object_model::TagLangServices services = object_model::getTagLangServices();
  // The services are read, changed in two entries and written back whole, which keeps the other
  // entries. The cast is unchecked, so the caller must pass a class wrapper.
  services.classAddressOf = [](PyObject* object) -> std::uint64_t { return classOf(object).getAddress(); };
  services.fieldTagOf = [](PyObject* object) -> std::uint64_t {
    const FieldDef& field = FieldDefObject_get(object);
    // Puts the class UID in the upper 32 bits and the member index in the lower ones: UID 3 with
    // index 5 gives 0x300000005. The cast widens the UID before the shift.
    return static_cast<std::uint64_t>(field.m_class_uid) << 32 | field.m_member_index;
  };
  object_model::setTagLangServices(services);
}

PyObject* ClassObject_new(std::shared_ptr<Class> cls) {
  if (!g_classType) THROWF(InternalException) << "kovrel.Class type not ready";
  PyObject* object = g_classType->tp_alloc(g_classType, 0);
  // If allocation failed, the shared pointer is simply released on return and the caller gets null
  // with the Python error set.
  if (object) ClassObject::cast(object)->construct(std::move(cls));
  return object;
}

PyObject* ClassFieldsObject_new(PyObject* memoType) {
  if (!g_classFieldsType) THROWF(InternalException) << "kovrel.ClassFields type not ready";
  // The unique_ptr keeps ownership until the Python object exists, so a throw from init or a
  // failed allocation still frees the fields.
  auto fields = std::make_unique<ClassFields>(&resolveClass);
  fields->init(memoType);
  PyObject* object = newClassFields(g_classFieldsType, nullptr, nullptr);
  if (object) reinterpret_cast<ClassFieldsObject*>(object)->fields = fields.release();
  return object;
}

// Matches the exact type, not subclasses, and answers false for null or before the type is
// completed.
bool FieldDefObject_Check(PyObject* object) noexcept { return g_fieldDefType && object && Py_IS_TYPE(object, g_fieldDefType); }

// The reference points into the Python object and is valid only while that object lives.
const FieldDef& FieldDefObject_get(PyObject* object) noexcept { return reinterpret_cast<FieldDefObject*>(object)->field; }

void assertProtectFieldsNotDecorated(Class& cls) {
  const shared_py_object type(boundType(cls));
  // A class with no Python type bound has no decorator that could contradict the change.
  if (!type) return;
  const MemoTypeDecoration* decoration =
      PyTypeManager::get().tryGetMemoTypeDecoration(reinterpret_cast<PyTypeObject*>(type.get()));
  if (decoration && (decoration->m_flags & MemoTypeDecoration::kProtectFields) != 0) {
    throw std::runtime_error(
        "Type is still decorated with protect_fields=True; remove it or set protect_fields=False first");
  }
}

void resetProtectFields(Class& cls) {
  const swine_ptr<Fixture> fixture = cls.getFixture();
  // The inherited-protection refusal comes first, as Class::resetProtectFields
  // would give it; both refusals leave the flag as it is.
  if (const auto& base = cls.getBaseClass(); base && base->hasProtectedFields()) cls.resetProtectFields();
  assertProtectFieldsNotDecorated(cls);
  // Taken only after both refusals have passed, so a refused call never locks the prefix; it is
  // held until the flag is cleared.
  const FixtureLock lock(fixture);
  cls.resetProtectFields();
}

}  // namespace kvl::python
