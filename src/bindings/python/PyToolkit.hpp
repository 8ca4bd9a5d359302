// PyToolkit: the static operations through which the engine reads and
// touches Python values without knowing the interpreter: the API lock and the
// GIL, Python errors, options of configuration dictionaries, the sequence,
// mapping and iterator protocols, questions about memo types, tags made from
// strings, and functions, classes and modules stored by name (CALLABLE
// members).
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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/python/ApiLock.hpp"
#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/utils/PyGIL.hpp"

namespace kvl::pools {
class RC_LimitedStringPool;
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
// interpreter is alive (it may run after finalisation) and then requires
// the GIL.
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
  void forget() noexcept { m_dict = nullptr; }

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
