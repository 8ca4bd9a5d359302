// PyToolkit: the static operations through which the engine reads and
// touches Python values without knowing the interpreter: the API lock and the
// GIL, Python errors, options of configuration dictionaries, the sequence,
// mapping and iterator protocols, questions about memo types, tags made from
// strings, and functions, classes and modules stored by name (CALLABLE
// members).
//
// Loaders (the last section): the Python object of a persisted object, one
// per persisted object while the language cache holds it. They are defined
// with the object model (loaders/Loaders.cpp), whose types they open.
//
// Every operation requires the GIL and, except the lock and GIL operations
// themselves, the API lock. Refusals are InputException with a fixed message
// (RuntimeError with that message at the Python boundary, runSafe). Protocol
// operations leave the interpreter's own error pending when they refuse.
// Objects passed in are borrowed; objects given back are new references
// (shared_py_object, or a PyObject* documented as new).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/python/ApiLock.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "core/utils/PyGIL.hpp"

namespace kvl {
class Fixture;
}

namespace kvl::pools {
class RC_LimitedStringPool;
}

namespace kvl::object_model {
class Class;
class ClassFactory;
}

namespace kvl::python {

class PyToolkit {
public:
  // --- API lock and GIL (ApiLock.hpp) -----------------------------------
  static ApiLockGuard lockApi() { return python::lockApi(); }
  static ApiLockGuard lockApiWithoutGIL() { return python::lockApiWithoutGIL(); }
  // Takes the GIL for the calling thread (any thread) when the interpreter
  // is initialised; otherwise a guard that does nothing.
  static GILGuard ensureGIL() { return GILGuard(); }
  static bool isPythonAlive() noexcept { return kvl::isPythonAlive(); }

  // --- Python errors ------------------------------------------------------
  // Throws InputException: the message followed by the text of the pending
  // interpreter error (fetched and cleared; "Unknown Python error" when it
  // has no text), or, when none is pending, by the fallback. No separator is
  // added.
  [[noreturn]] static void throwErrorWithPyErrorCheck(std::string_view message, std::string_view fallback);
  // Sets the error of the class with a Python int of the value as argument.
  static void setErrorWithValue(PyObject* errorClass, std::uint64_t value);
  // Fetches, normalises and clears the pending error; the text of its value
  // ("" when none is pending).
  static std::string getLastErrorString();

  // --- Options of a configuration dictionary --------------------------
  // Empty when the key is absent. "Invalid type of: <key>. Boolean expected"
  // unless the item is exactly a bool.
  static std::optional<bool> getBool(PyObject* dict, const std::string& key);
  // Empty when absent. "Invalid type of: <key>. Integer expected but got:
  // <type>" unless the item is an int; a value out of range: "Invalid value
  // of: <key>. " followed by the interpreter's error.
  static std::optional<long> getLong(PyObject* dict, const std::string& key);
  static std::optional<unsigned long long> getUnsignedLongLong(PyObject* dict, const std::string& key);

  // --- Protocols ------------------------------------------------------------
  // "Unable to get sequence item at index <index>".
  static shared_py_object getItem(PyObject* sequence, std::size_t index);
  // "Unable to get mapping item".
  static shared_py_object getMappingItem(PyObject* object, PyObject* key);
  // "Unable to get iterator".
  static shared_py_object getIterator(PyObject* object);
  // The next item, or null. A null result is the end only when no
  // interpreter error is pending: an iterator that raised leaves its error
  // pending, and the caller stops and lets it propagate.
  static shared_py_object next(PyObject* iterator);
  // "Unable to get sequence length".
  static std::size_t length(PyObject* object);
  // The tuple's item array (borrowed); "Invalid type in unpackTuple" unless
  // a tuple or subclass.
  static PyObject** unpackTuple(PyObject* object);
  // Python ==; "Comparison failed" when the comparison raises.
  static bool compare(PyObject* a, PyObject* b);
  // A new tuple of the objects (each gains a reference); null with
  // MemoryError pending when it cannot be made.
  static shared_py_object makeTuple(const std::vector<PyObject*>& items);
  static bool isReferencedMoreThan(PyObject* object, Py_ssize_t n) noexcept { return Py_REFCNT(object) > n; }
  // The object's reference count exceeds the references the engine holds
  // on it: for a memo instance its count of engine-held references, for
  // other objects 1.
  static bool hasLangRefs(PyObject* object) noexcept;
  static bool isIterable(PyObject* object) noexcept { return object && Py_TYPE(object)->tp_iter != nullptr; }
  static bool isSequence(PyObject* object) noexcept { return object && PySequence_Check(object); }
  static bool isString(PyObject* object) noexcept { return object && PyUnicode_Check(object); }
  static bool isType(PyObject* object) noexcept { return object && PyType_Check(object); }
  static bool isNotNull(PyObject* object) noexcept { return object != nullptr; }

  // --- Memo instances and module objects (by their types) -------------
  static bool isAnyMemoObject(PyObject* object) noexcept;
  static bool isMemoObject(PyObject* object) noexcept;
  static bool isImmutableObject(PyObject* object) noexcept;
  static bool isEmbeddedObject(PyObject* object) noexcept;
  // Exact types kovrel.Class, kovrel.FieldDef, kovrel.Tag.
  static bool isClassObject(PyObject* object) noexcept;
  static bool isFieldDef(PyObject* object) noexcept;
  static bool isTag(PyObject* object) noexcept;

  // --- Memo types (false, 0 or null for other types) --------------------
  static bool isMemoType(PyTypeObject* type) noexcept;
  static std::uint16_t getMemoTypeFlags(PyTypeObject* type) noexcept;
  static bool hasNoDefaultTags(PyTypeObject* type) noexcept;
  static bool isImmutableType(PyTypeObject* type) noexcept;
  static bool hasProtectedFields(PyTypeObject* type) noexcept;
  static bool isInternType(PyTypeObject* type) noexcept;
  static bool hasAccessControl(PyTypeObject* type) noexcept;
  static bool isSingletonType(PyTypeObject* type) noexcept;
  static const char* getPrefixName(PyTypeObject* type) noexcept;
  static const char* getMemoTypeId(PyTypeObject* type) noexcept;
  static const std::vector<std::string>* getInitVars(PyTypeObject* type) noexcept;
  // The base of the type's base when that is a memo type: the memo type of
  // the user class's parent.
  static PyTypeObject* getBaseMemoType(PyTypeObject* type) noexcept;
  // The type's __module__; for "__main__" the module named by the memo
  // decoration's source file, or none.
  static std::optional<std::string> getModuleName(PyTypeObject* type);
  // The file name without directory and extension: cut after the last "/"
  // (or, when there is none, the last "\"), then before the last ".".
  static std::string getModuleNameFromFile(std::string_view path);

  // --- Tags -----------------------------------------------------------------
  // The pool key of a str tag, added (count + 1, or a new entry), or found
  // (0 when absent). "Unable to resolve object as tag" for other objects.
  static std::uint32_t addTagFromString(PyObject* object, pools::RC_LimitedStringPool& pool);
  // Tag form of the pool's add: a present text gains a reference only when
  // addRef is true on entry; a new one sets it.
  static std::uint32_t addTagFromString(PyObject* object, pools::RC_LimitedStringPool& pool, bool& addRef);
  static std::uint32_t getTagFromString(PyObject* object, const pools::RC_LimitedStringPool& pool);

  // --- CALLABLE members -----------------------------------------------------
  // The module name of a module; "<module>.<qualname>" of a function or
  // class. Refuses methods, built-in functions, lambdas and nested functions.
  static std::string getFullyQualifiedName(PyObject* object);
  // Imports the first component of the name and walks the others as
  // attributes. Failures: "Failed to unload CALLABLE: " and the reason.
  // Unsafe by design: it imports the module that a prefix file names; prefix
  // files are trusted input.
  static shared_py_object getFunctionFromFullyQualifiedName(const char* text, std::size_t length);
  // Why a module, class or function cannot be stored by name: the refusal
  // "Cannot store <kind> <name>: it cannot be found again by its module and
  // qualified name" when the name a read would resolve (as above) does not
  // give this very object back (type(None), a lambda, a local class, a
  // module made at run time); none when it can be stored. Leaves no Python
  // error.
  static std::optional<std::string> unstorableByName(PyObject* object);

  // --- Loaders ----------------------------------------------------------------
  // (first address, size) of an allocation.
  using Allocation = std::pair<std::uint64_t, std::uint64_t>;

  // The memo object at the address (an instance id of 0 checks none), or
  // null when no object of that instance id is there. A cached Python object
  // is the result while it stands for the object stored there; one that
  // stands for an object gone (a dropped object, an expired reference) is
  // passed over and replaced by the object loaded from storage. Loaded
  // objects join the cache unless opened no_cache or of a no_cache class.
  static shared_py_object tryUnloadObject(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                          object_model::ClassFactory& factory, PyTypeObject* defaultType,
                                          std::uint16_t instanceId, AccessFlags access,
                                          std::optional<Allocation> allocation = std::nullopt);
  // The same; null: InputException "Invalid UUID or object has been deleted".
  static shared_py_object unloadObject(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                       object_model::ClassFactory& factory, PyTypeObject* defaultType,
                                       std::uint16_t instanceId, AccessFlags access);
  // unloadObject for an address the caller has just found absent from the
  // language cache (nothing ran since): loaded from storage without a second
  // look at the cache.
  static shared_py_object unloadUncachedObject(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                               object_model::ClassFactory& factory, AccessFlags access);
  // The object holding the address: a memo object, or the embedded view
  // inside one. Nothing there: "Invalid UUID or object has been deleted".
  static shared_py_object unloadAnyObject(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                          object_model::ClassFactory& factory, PyTypeObject* defaultType,
                                          std::uint16_t instanceId, AccessFlags access);
  // The same for an object whose class is known: the host is loaded as that
  // class (unloadObjectOfClass; type null: the class's bound type, else the
  // memo base type), and a host of another instance id is refused alike.
  static shared_py_object unloadAnyObject(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                          const std::shared_ptr<object_model::Class>& cls, PyTypeObject* type,
                                          std::uint16_t instanceId, AccessFlags access);
  // The mutable memo object at the address, of the class (the class stored
  // in the image wins, with the type bound to it when there is one).
  static shared_py_object unloadObjectOfClass(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                              const std::shared_ptr<object_model::Class>& cls, PyTypeObject* type,
                                              AccessFlags access, object_model::ClassFactory* factory);
  // Embedded immutable objects and members: the layer of immutable objects
  // fills them (loaders/Loaders.hpp); until then InternalException.
  static shared_py_object unloadEmbeddedObject(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                               object_model::ClassFactory& factory, PyTypeObject* defaultType,
                                               std::uint16_t instanceId, AccessFlags access, PyObject* host,
                                               std::optional<Allocation> hostAllocation);
  static shared_py_object unloadEmbeddedInstance(const swine_ptr<Fixture>& fixture, PyObject* root,
                                                 std::span<const std::byte> member);
  // The persistent collection at the address: the cached object, else a new
  // one of the kind's Python type (object_model/collection/CollectionKinds:
  // setCollectionBinding), cached unless no_cache. The Index is always
  // cached and is given the pending-change callback below.
  static shared_py_object unloadList(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access);
  static shared_py_object unloadTuple(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access);
  static shared_py_object unloadSet(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access);
  static shared_py_object unloadDict(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access);
  static shared_py_object unloadByteArray(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                          AccessFlags access);
  static shared_py_object unloadWeakSet(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                        AccessFlags access);
  static shared_py_object unloadIndex(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access);
  // The callback an Index calls while it holds changes not yet written:
  // true takes one more reference to the Python object, false gives one of
  // those back (none taken: nothing). It holds no reference of its own.
  static std::function<void(bool)> makePendingChangeCallback(PyObject* index);
  // A weak reference (same prefix) whose object is not there: the cached
  // MemoExpiredRef of that unique address, else a new one, cached under
  // the address unless a live object holds it. Never the object of another
  // instance id.
  static shared_py_object unloadWeakRef(const swine_ptr<Fixture>& fixture, std::uint64_t address,
                                        std::uint64_t prefixUUID, std::uint64_t uniqueAddress);
  // A long weak reference (record in this fixture) whose object is not
  // there: its MemoExpiredRef, cached under the record's address.
  static shared_py_object unloadLongWeakRef(const swine_ptr<Fixture>& fixture, std::uint64_t recordAddress);
  // New reference to the type of the class's instances: the type bound to
  // the class, else the default, else the memo base type.
  static PyTypeObject* getLangTypeOfClass(object_model::ClassFactory& factory, const object_model::Class& cls,
                                          PyTypeObject* defaultType);
};

// New reference to the item of a dict (or subclass) under the key, or null
// when absent. "Invalid type of object. Dictionary expected".
PyObject* getValue(PyObject* dict, const std::string& key);

// The key of a memo type under a class-name variant: 0 the decorator's type
// id (when given), 1 "cls:<tp_name>" followed by ".pkg:<module>" when the
// module name is known; 2 and 3 none. Another variant: InputException
// "Invalid type name variant id: <variant>".
std::optional<std::string> getNameVariant(PyTypeObject* type, const char* typeId, int variant);

// The options dictionary given to _init (or a lock-flags dictionary), or
// none. Holds one reference to it; the destructor releases it only while the
// interpreter is alive, and then requires the GIL (it may run after
// finalisation: the reference then stays with the process).
class Config {
public:
  Config() noexcept = default;
  // Borrowed dictionary (null or None: none).
  explicit Config(PyObject* dict) noexcept;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
  ~Config();

  // Empty without a dictionary or without the key; refusals as PyToolkit's
  // getLong, getUnsignedLongLong and getBool.
  template <typename T>
  std::optional<T> get(const std::string& key) const;

  PyObject* getDict() const noexcept { return m_dict; }
  // Drops the dictionary without releasing it (the process is ending and no
  // Python object may be touched).
  void forget() noexcept;

private:
  PyObject* m_dict = nullptr;
};

template <>
std::optional<long> Config::get<long>(const std::string& key) const;
template <>
std::optional<unsigned long long> Config::get<unsigned long long>(const std::string& key) const;
template <>
std::optional<bool> Config::get<bool>(const std::string& key) const;

}  // namespace kvl::python
