/*
 * Bridges the C++ engine and the Python C API: it reads options, attributes and sequences, answers
 * questions about memo types, and turns callables into names and back. Most failures leave as
 * InputException, and throwErrorWithPyErrorCheck() folds a pending Python error into the message.
 * The memo type queries go through decorationOf() to the record PyTypeManager holds, and give a
 * neutral answer when there is none. Names written by getFullyQualifiedName() are read back by
 * getFunctionFromFullyQualifiedName(), so the two must agree on the dotted format;
 * unstorableByName() checks that round trip beforehand.
 */
#include "bindings/python/PyToolkit.hpp"

#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "bindings/python/PyTypeManager.hpp"
#include "core/pools/RC_LimitedStringPool.hpp"
#include "core/utils/Exception.hpp"

namespace kvl::python {

namespace {

std::string typeNameOfObject(PyObject* object) {
  return PyTypeManager::getTypeName(object ? Py_TYPE(object) : nullptr);
}

// Works from the type of the object through the non-throwing lookup, so an object of an
// unregistered type gives false instead of an exception, as the noexcept callers need.
bool hasRegisteredExactType(PyObject* object, TypeId id) noexcept {
  if (!object) return false;
  auto found = PyTypeManager::get().tryGetTypeIdOfType(Py_TYPE(object));
  return found && *found == id;
}

// The item of an options dictionary that must be an int: empty when absent.
// The item's reference is released on every path by the owner.
shared_py_object getIntItem(PyObject* dict, const std::string& key) {
  shared_py_object item(getValue(dict, key));
  // bool is a subclass of int in Python, so True and False pass this check and are later converted
  // to 1 and 0.
  if (item && !PyLong_Check(item.get())) {
    THROWF(InputException) << "Invalid type of: " << key
                           << ". Integer expected but got: " << typeNameOfObject(item.get());
  }
  return item;
}

template <typename T>
std::optional<T> convertedInt(const shared_py_object& item, const std::string& key, T (*convert)(PyObject*)) {
  if (!item) return std::nullopt;
  T value = convert(item.get());
  // The converters return -1 (all bits set for the unsigned one) on failure, which can also be a
  // real value, so only the error indicator tells them apart. A negative int given for an unsigned
  // option ends here with the OverflowError text in the message.
  if (PyErr_Occurred()) PyToolkit::throwErrorWithPyErrorCheck("Invalid value of: " + key + ". ", "");
  return value;
}

// An attribute of the object as UTF-8 text: found is false when it is
// missing, encoded false when it is not a str or cannot be encoded. The
// interpreter's error of either case is cleared.
struct AttributeText {
  bool found = false;
  bool encoded = false;
  std::string text;
};

// Lets callers tell three outcomes apart without a pending error: a missing attribute gives found
// and encoded false, a non-str one gives found alone, and a readable one gives both with the text
// copied. The copy is needed because the UTF-8 buffer belongs to the str, whose reference is
// dropped on return.
AttributeText attributeText(PyObject* object, const char* name) {
  AttributeText result;
  shared_py_object value(PyObject_GetAttrString(object, name));
  if (!value) {
    PyErr_Clear();
    return result;
  }
  result.found = true;
  if (!PyUnicode_Check(value.get())) return result;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value.get(), &size);
  if (!text) {
    PyErr_Clear();
    return result;
  }
  result.encoded = true;
  result.text.assign(text, static_cast<std::size_t>(size));
  return result;
}

// Null stands for "no type", "not a memo type" and "no decoration" alike, so the queries built on
// it need a single test. The pointer refers to the manager's own record and is not owned by the
// caller.
const MemoTypeDecoration* decorationOf(PyTypeObject* type) noexcept {
  PyTypeManager& manager = PyTypeManager::get();
  if (!type || !manager.isMemoType(type)) return nullptr;
  return manager.tryGetMemoTypeDecoration(type);
}

std::string_view tagText(PyObject* object) {
  if (!object || !PyUnicode_Check(object)) THROWF(InputException) << "Unable to resolve object as tag";
  return PyTypeManager::get().extractString(object);
}

}  // namespace

// --- Python errors ----------------------------------------------------------

void PyToolkit::throwErrorWithPyErrorCheck(std::string_view message, std::string_view fallback) {
  // The pending error is consumed by getLastErrorString(), so after the throw its text survives
  // only inside the exception. The fallback is used only when Python reported nothing.
  std::string text(message);
  if (PyErr_Occurred()) {
    text += getLastErrorString();
  } else {
    text += fallback;
  }
  THROWF(InputException) << text;
  // Tells the compiler that control does not come back from the throw, so callers may use this
  // function to end a path.
  __builtin_unreachable();
}

void PyToolkit::setErrorWithValue(PyObject* errorClass, std::uint64_t value) {
  PyObject* argument = PyLong_FromUnsignedLongLong(value);
  if (!argument) return;  // MemoryError pending
  // PyErr_SetObject takes its own reference to the argument, so the one created above still has to
  // be released.
  PyErr_SetObject(errorClass, argument);
  Py_DECREF(argument);
}

std::string PyToolkit::getLastErrorString() {
  // Takes ownership of the pending exception and clears the indicator, which must happen before
  // PyObject_Str runs: that call executes Python code and must not start with an error set. With
  // no error pending the result is an empty string.
  shared_py_object error(PyErr_GetRaisedException());
  if (!error) return std::string();
  shared_py_object text(PyObject_Str(error.get()));
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (!utf8) {
    // Formatting the exception failed and raised an error of its own; it is dropped so that the
    // function returns with no error pending.
    PyErr_Clear();
    return "Unknown Python error";
  }
  return utf8;
}

// --- Options ------------------------------------------------------------------

PyObject* getValue(PyObject* dict, const std::string& key) {
  if (!dict || !PyDict_Check(dict)) THROWF(InputException) << "Invalid type of object. Dictionary expected";
  PyObject* item = nullptr;
  // Gives a new reference that the caller must release, or null without an error when the key is
  // absent. Only a negative result is a failure, so absence and error are not confused.
  if (PyDict_GetItemStringRef(dict, key.c_str(), &item) < 0) {
    PyToolkit::throwErrorWithPyErrorCheck("Invalid key: " + key + ". ", "");
  }
  return item;
}

std::optional<bool> PyToolkit::getBool(PyObject* dict, const std::string& key) {
  shared_py_object item(getValue(dict, key));
  if (!item) return std::nullopt;
  // Stricter than the integer options: 1 and 0 are refused here, as only the two bool objects
  // pass.
  if (!PyBool_Check(item.get())) THROWF(InputException) << "Invalid type of: " << key << ". Boolean expected";
  return item.get() == Py_True;
}

std::optional<long> PyToolkit::getLong(PyObject* dict, const std::string& key) {
  return convertedInt<long>(getIntItem(dict, key), key, &PyLong_AsLong);
}

std::optional<unsigned long long> PyToolkit::getUnsignedLongLong(PyObject* dict, const std::string& key) {
  return convertedInt<unsigned long long>(getIntItem(dict, key), key, &PyLong_AsUnsignedLongLong);
}

namespace {

// A reference that can no longer be given back (the interpreter has
// finalised: nothing of it may run) stays with the process to its end. The
// leak check of the sanitizer builds is told that it is kept on purpose, so
// that it scans the object as held.
void abandon(PyObject* object) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  if (object) __lsan_ignore_object(object);
#else
  (void)object;
#endif
}

}  // namespace

// None is treated like no dictionary at all, and every get() then answers with an empty optional.
// Any other object is accepted here and is checked to be a dict only when an option is read.
Config::Config(PyObject* dict) noexcept : m_dict(dict && dict != Py_None ? Py_NewRef(dict) : nullptr) {}

Config::~Config() {
  if (!m_dict) return;
  // A decref may run destructors in the interpreter, so it is done only while the interpreter is
  // alive; otherwise the reference is given up without being released.
  if (isPythonAlive()) {
    Py_DECREF(m_dict);
  } else {
    abandon(m_dict);
  }
}

// Gives up the reference without a decref. The member becomes null, so the destructor has nothing
// left to release and later reads see no options.
void Config::forget() noexcept { abandon(std::exchange(m_dict, nullptr)); }

template <>
std::optional<long> Config::get<long>(const std::string& key) const {
  return m_dict ? PyToolkit::getLong(m_dict, key) : std::nullopt;
}
template <>
std::optional<unsigned long long> Config::get<unsigned long long>(const std::string& key) const {
  return m_dict ? PyToolkit::getUnsignedLongLong(m_dict, key) : std::nullopt;
}
template <>
std::optional<bool> Config::get<bool>(const std::string& key) const {
  return m_dict ? PyToolkit::getBool(m_dict, key) : std::nullopt;
}

// --- Protocols ----------------------------------------------------------------

shared_py_object PyToolkit::getItem(PyObject* sequence, std::size_t index) {
  shared_py_object item(PySequence_GetItem(sequence, static_cast<Py_ssize_t>(index)));
  if (!item) THROWF(InputException) << "Unable to get sequence item at index " << index;
  return item;
}

shared_py_object PyToolkit::getMappingItem(PyObject* object, PyObject* key) {
  shared_py_object item(PyObject_GetItem(object, key));
  if (!item) THROWF(InputException) << "Unable to get mapping item";
  return item;
}

shared_py_object PyToolkit::getIterator(PyObject* object) {
  shared_py_object iterator(PyObject_GetIter(object));
  if (!iterator) THROWF(InputException) << "Unable to get iterator";
  return iterator;
}

shared_py_object PyToolkit::next(PyObject* iterator) {
  // PyIter_Next gives null both at the end and on an error; the error stays
  // pending so that the entry point reports it instead of a partial result.
  return shared_py_object(PyIter_Next(iterator));
}

std::size_t PyToolkit::length(PyObject* object) {
  const Py_ssize_t size = PyObject_Length(object);
  if (size < 0) THROWF(InputException) << "Unable to get sequence length";
  return static_cast<std::size_t>(size);
}

PyObject** PyToolkit::unpackTuple(PyObject* object) {
  if (!object || !PyTuple_Check(object)) THROWF(InputException) << "Invalid type in unpackTuple";
  // The array is the tuple's own storage: its items are borrowed, and the pointer is valid only
  // while the caller keeps the tuple alive.
  return PySequence_Fast_ITEMS(object);
}

bool PyToolkit::compare(PyObject* a, PyObject* b) {
  // Identical objects count as equal without calling their __eq__, so a NaN object compares equal
  // to itself here, unlike with Python's == operator.
  const int equal = PyObject_RichCompareBool(a, b, Py_EQ);
  if (equal < 0) THROWF(InputException) << "Comparison failed";
  return equal == 1;
}

shared_py_object PyToolkit::makeTuple(const std::vector<PyObject*>& items) {
  shared_py_object tuple(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!tuple) return tuple;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // PyTuple_SET_ITEM steals a reference, so each item gets a new one first and the caller keeps
    // its own. Without it the tuple's destruction would release references it does not own.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(items[i]));
  }
  return tuple;
}

bool PyToolkit::hasLangRefs(PyObject* object) noexcept {
  // An ordinary object is expected to carry one reference held by the engine; for memo objects the
  // slot, when set, supplies the number instead. Anything above it belongs to Python code: a plain
  // object with a count of 2 gives true, with a count of 1 false.
  Py_ssize_t engineRefs = 1;
  if (isAnyMemoObject(object)) {
    const MemoSlots& slots = PyTypeManager::get().getMemoSlots();
    if (slots.memoRefCount) engineRefs = slots.memoRefCount(object, 1);
  }
  return Py_REFCNT(object) > engineRefs;
}

// --- Memo instances and module objects ----------------------------------

bool PyToolkit::isAnyMemoObject(PyObject* object) noexcept {
  return object && (isMemoObject(object) || isImmutableObject(object));
}

bool PyToolkit::isMemoObject(PyObject* object) noexcept {
  return object && PyTypeManager::get().isMutableMemoType(Py_TYPE(object));
}

bool PyToolkit::isImmutableObject(PyObject* object) noexcept {
  if (!object) return false;
  PyTypeManager& manager = PyTypeManager::get();
  // Embedded views count as immutable objects too, so code that must tell them from standalone
  // instances has to ask isEmbeddedObject() as well.
  return manager.isImmutableMemoType(Py_TYPE(object)) || manager.isEmbeddedViewType(Py_TYPE(object));
}

bool PyToolkit::isEmbeddedObject(PyObject* object) noexcept {
  return object && PyTypeManager::get().isEmbeddedViewType(Py_TYPE(object));
}

bool PyToolkit::isClassObject(PyObject* object) noexcept { return hasRegisteredExactType(object, TypeId::KVL_CLASS); }
bool PyToolkit::isFieldDef(PyObject* object) noexcept { return hasRegisteredExactType(object, TypeId::KVL_FIELD_DEF); }
bool PyToolkit::isTag(PyObject* object) noexcept { return hasRegisteredExactType(object, TypeId::KVL_TAG); }

// --- Memo types -------------------------------------------------------------

bool PyToolkit::isMemoType(PyTypeObject* type) noexcept { return PyTypeManager::get().isMemoType(type); }

std::uint16_t PyToolkit::getMemoTypeFlags(PyTypeObject* type) noexcept {
  const MemoTypeDecoration* decoration = decorationOf(type);
  // Narrows the 32-bit flags to their low 16 bits, so a flag defined above 0x8000 would not be
  // seen by the tests below. A type without a decoration gives 0 and fails each of them. Example:
  // m_flags 0x14 is kImmutable (0x04) plus kIntern (0x10), so isImmutableType() and isInternType()
  // hold and the other tests do not.
  return decoration ? static_cast<std::uint16_t>(decoration->m_flags & 0xFFFF) : 0;
}

bool PyToolkit::hasNoDefaultTags(PyTypeObject* type) noexcept {
  return getMemoTypeFlags(type) & MemoTypeDecoration::kNoDefaultTags;
}
bool PyToolkit::isImmutableType(PyTypeObject* type) noexcept {
  return getMemoTypeFlags(type) & MemoTypeDecoration::kImmutable;
}
bool PyToolkit::hasProtectedFields(PyTypeObject* type) noexcept {
  return getMemoTypeFlags(type) & MemoTypeDecoration::kProtectFields;
}
bool PyToolkit::isInternType(PyTypeObject* type) noexcept {
  return getMemoTypeFlags(type) & MemoTypeDecoration::kIntern;
}
bool PyToolkit::hasAccessControl(PyTypeObject* type) noexcept {
  return getMemoTypeFlags(type) & MemoTypeDecoration::kAccessControl;
}

bool PyToolkit::isSingletonType(PyTypeObject* type) noexcept {
  const newfunc singletonNew = PyTypeManager::get().getMemoSlots().singletonNew;
  // A singleton type is recognised by its tp_new slot, not by a flag. The null test matters: while
  // the slot is unset, a type whose tp_new is null would otherwise match.
  return type && singletonNew && type->tp_new == singletonNew;
}

const char* PyToolkit::getPrefixName(PyTypeObject* type) noexcept {
  const MemoTypeDecoration* decoration = decorationOf(type);
  return decoration && decoration->hasPrefix() ? decoration->m_prefixName.c_str() : nullptr;
}

const char* PyToolkit::getMemoTypeId(PyTypeObject* type) noexcept {
  const MemoTypeDecoration* decoration = decorationOf(type);
  return decoration ? decoration->m_typeId : nullptr;
}

const std::vector<std::string>* PyToolkit::getInitVars(PyTypeObject* type) noexcept {
  const MemoTypeDecoration* decoration = decorationOf(type);
  // Points into the decoration itself, not to a copy. Null means the type has no decoration,
  // whereas a decorated type without init variables gives an empty vector.
  return decoration ? &decoration->m_initVars : nullptr;
}

PyTypeObject* PyToolkit::getBaseMemoType(PyTypeObject* type) noexcept {
  if (!type || !type->tp_base) return nullptr;
  // Looks two steps up the tp_base chain: the direct base is skipped and its own base is tested.
  // For a chain T, A, B the candidate is B, and A is not examined.
  PyTypeObject* parent = type->tp_base->tp_base;
  return isMemoType(parent) ? parent : nullptr;
}

std::optional<std::string> PyToolkit::getModuleName(PyTypeObject* type) {
  AttributeText module = attributeText(reinterpret_cast<PyObject*>(type), "__module__");
  if (!module.encoded) return std::nullopt;
  if (module.text != "__main__") return module.text;
  // A class of the main program: the module its source file would have.
  const MemoTypeDecoration* decoration = decorationOf(type);
  if (!decoration || !decoration->m_pyFile) return std::nullopt;
  return getModuleNameFromFile(decoration->m_pyFile);
}

std::string PyToolkit::getModuleNameFromFile(std::string_view path) {
  // Backslashes are tried only when the path has no slash. Then only the last extension is cut:
  // "/app/my.mod.py" becomes "my.mod.py" and then "my.mod". A name without a dot is kept whole.
  std::size_t cut = path.rfind('/');
  if (cut == std::string_view::npos) cut = path.rfind('\\');
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (std::size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

std::optional<std::string> getNameVariant(PyTypeObject* type, const char* typeId, int variant) {
  // Variant 0 is the explicit type id, if given. Variant 1 is built from the class: type Task in
  // module jobs gives "cls:Task.pkg:jobs", or "cls:Task" when no module name can be found.
  // Variants 2 and 3 are valid but have no name, while any other number is refused.
  switch (variant) {
    case 0:
      if (!typeId) return std::nullopt;
      return std::string(typeId);
    case 1: {
      std::string key = "cls:" + PyTypeManager::getTypeName(type);
      if (std::optional<std::string> module = PyToolkit::getModuleName(type)) key += ".pkg:" + *module;
      return key;
    }
    case 2:
    case 3:
      return std::nullopt;
  }
  THROWF(InputException) << "Invalid type name variant id: " << variant;
  __builtin_unreachable();
}

// --- Tags ---------------------------------------------------------------------

std::uint32_t PyToolkit::addTagFromString(PyObject* object, pools::RC_LimitedStringPool& pool) {
  return pool.add(tagText(object));
}

std::uint32_t PyToolkit::addTagFromString(PyObject* object, pools::RC_LimitedStringPool& pool, bool& addRef) {
  // Copied into a string because a string_view need not end with a zero byte, and this pool
  // overload is given a plain C string.
  const std::string text(tagText(object));
  return pool.add(text.c_str(), addRef);
}

std::uint32_t PyToolkit::getTagFromString(PyObject* object, const pools::RC_LimitedStringPool& pool) {
  return pool.find(tagText(object));
}

// --- CALLABLE members -----------------------------------------------------

std::string PyToolkit::getFullyQualifiedName(PyObject* object) {
  if (!object) THROWF(InputException) << "Null function object";
  // Modules are handled first because they have no __qualname__; their __name__ alone is the full
  // name. A dotted module name such as "pkg.jobs" therefore has the same shape as an attribute
  // path.
  if (PyModule_Check(object)) {
    AttributeText name = attributeText(object, "__name__");
    if (!name.found) THROWF(InputException) << "Failed to get module name";
    if (!name.encoded) THROWF(InputException) << "Failed to decode module name as UTF-8";
    return name.text;
  }
  // Checked before the attributes are read, since bound methods and built-in functions can supply
  // names too and would otherwise get past the tests below.
  if (Py_IS_TYPE(object, &PyMethod_Type)) THROWF(InputException) << "Methods are not allowed as CALLABLE members";
  if (PyCFunction_Check(object)) {
    THROWF(InputException) << "Built-in C functions are not allowed as CALLABLE members";
  }
  AttributeText name = attributeText(object, "__name__");
  AttributeText qualname = attributeText(object, "__qualname__");
  AttributeText module = attributeText(object, "__module__");
  if (!name.found || !qualname.found || !module.found) {
    THROWF(InputException) << "Failed to get function name, qualname, or module";
  }
  if (!name.encoded || !qualname.encoded || !module.encoded) {
    THROWF(InputException) << "Failed to decode function attributes as UTF-8";
  }
  if (name.text == "<lambda>") THROWF(InputException) << "Lambda functions are not allowed as CALLABLE members";
  // Python puts "<locals>" in the qualified name of anything defined inside a function. Such an
  // object is not an attribute of its module, so a lookup by name could not reach it.
  if (qualname.text.find("<locals>") != std::string::npos) {
    THROWF(InputException) << "Decorated or nested functions are not allowed as CALLABLE members";
  }
  // For method run of class Task in module pkg.jobs, read through the class, this gives
  // "pkg.jobs.Task.run". getPyHash() hashes this text for keys in persisted sets and dicts, so
  // changing the format would change their stored hashes.
  return module.text + "." + qualname.text;
}

shared_py_object PyToolkit::getFunctionFromFullyQualifiedName(const char* text, std::size_t length) {
  static constexpr std::string_view kFailed = "Failed to unload CALLABLE: ";
  std::string name;
  try {
    name.assign(text, length);
  } catch (const std::bad_alloc&) {
    THROWF(InputException) << kFailed << "memory allocation failed";
  }
  const std::size_t firstDot = name.find('.');
  // Only the part before the first dot is imported; without a dot that is the whole name, and the
  // module itself is the result.
  shared_py_object current(PyImport_ImportModule(name.substr(0, firstDot).c_str()));
  if (!current) throwErrorWithPyErrorCheck(kFailed, "could not import module");
  // Follows the remaining parts as attributes. For "pkg.jobs.run" it imports pkg, then fetches
  // jobs and run in turn. A submodule is thus found only if it is already an attribute of its
  // package.
  for (std::size_t start = firstDot; start != std::string::npos;) {
    const std::size_t end = name.find('.', start + 1);
    const std::string part = name.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    // The new reference is obtained before the old one is released by the assignment, so the
    // parent object stays alive during the lookup.
    current = shared_py_object(PyObject_GetAttrString(current.get(), part.c_str()));
    if (!current) throwErrorWithPyErrorCheck(kFailed, "attribute missing");
    start = end;
  }
  return current;
}

// An empty result means the object can be stored by name; otherwise the text says why not. Unlike
// getFullyQualifiedName() it reports a problem as a value and leaves the decision to throw to the
// caller.
std::optional<std::string> PyToolkit::unstorableByName(PyObject* object) {
  const bool isModule = PyModule_Check(object);
  const char* kind = isModule ? "module" : PyType_Check(object) ? "class" : "function";
  std::string name;
  bool named = false;
  if (isModule) {
    AttributeText text = attributeText(object, "__name__");
    named = text.encoded;
    name = std::move(text.text);
  } else {
    AttributeText module = attributeText(object, "__module__");
    AttributeText qualname = attributeText(object, "__qualname__");
    named = module.encoded && qualname.encoded;
    name = module.text + "." + qualname.text;
  }
  if (named) {
    // The read's own resolution, so that what passes here is what a later
    // process reads back (given the same modules).
    try {
      const shared_py_object found = getFunctionFromFullyQualifiedName(name.data(), name.size());
      // Identity is required, not equality: if the name has since been bound to another object,
      // for instance a wrapper, reading it back would give that one instead.
      if (found.get() == object) return std::nullopt;
    } catch (const std::exception&) {
    }
    // Reached when the lookup threw or found another object. Any Python error left by the attempt
    // is cleared, as the returned text is the only report.
    PyErr_Clear();
  }
  return std::string("Cannot store ") + kind + " " + (named ? name : "<unnamed>") +
         ": it cannot be found again by its module and qualified name";
}

}  // namespace kvl::python
