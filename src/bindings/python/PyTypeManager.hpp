// PyTypeManager: the process-wide registry through which the engine knows
// Python values. It classifies any object into a TypeId (TypeId.hpp), owns
// the module's three error classes, hands out the payload of the plain value
// kinds (the extraction family), and keeps the registries of memo types,
// enums and embedded-view shadow types that other layers look up by name.
//
// One instance per process, made by the first get() (module start-up, or the
// first thread that needs a type id) and destroyed at process exit. When the
// interpreter is gone by then, it releases no Python reference: the pointers
// are forgotten and only the containers are freed.
//
// Memo classes, their instances and embedded views are known only by the
// deallocation slot of their type: the module installs its deallocators with
// setMemoSlots. Its static types (collections, tags, enums, query results...)
// enter the type-id maps through registerType.
//
// Thread safety: every call requires the GIL, which serialises the maps; the
// manager has no lock of its own. Callers on background threads hold the API
// lock and the GIL.
//
// References: the type-id-to-type map and the enum map hold one reference
// per entry; the memo-type name map and the embedded-view map hold one only
// for heap types; the type-to-type-id map holds none.
#pragma once

#include <Python.h>

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "bindings/python/MemoTypeDecoration.hpp"
#include "bindings/python/TypeId.hpp"
#include "core/utils/hash.hpp"

namespace kvl {
class ProcessTimer;
}

namespace kvl::python {

using bindings::TypeId;

// The hash of pointer keys of the manager's maps: FNV-1a over the pointer's
// eight bytes.
struct PointerHash {
  template <typename T>
  std::size_t operator()(T* key) const noexcept {
    return Fnv1aHash()(reinterpret_cast<std::uintptr_t>(key));
  }
};

// Deallocation slots and constructor that mark the module's memo types, the
// module's count of the references that engine objects hold to a memo
// instance (its getMemoRefCount: the count, or the default for any other
// object), and the unique address of a memo instance or embedded view (0
// when it has none yet), under which sets and dicts keep it.
struct MemoSlots {
  destructor mutableMemoDealloc = nullptr;
  destructor immutableMemoDealloc = nullptr;
  destructor embeddedViewDealloc = nullptr;
  newfunc singletonNew = nullptr;
  Py_ssize_t (*memoRefCount)(PyObject* object, Py_ssize_t byDefault) = nullptr;
  std::uint64_t (*uniqueAddress)(PyObject* object) = nullptr;
};

class PyTypeManager {
public:
  // The four key variants of an enum definition (absent ones empty).
  using EnumKeyVariants = std::array<std::optional<std::string>, 4>;
  // The type id of the memo base class of the module's Python code.
  static constexpr std::string_view kMemoBaseTypeId = "larvik-ateliers/kovrel/MemoBase";

  // The process's manager, made on first use.
  static PyTypeManager& get();

  PyTypeManager(const PyTypeManager&) = delete;
  PyTypeManager& operator=(const PyTypeManager&) = delete;
  ~PyTypeManager();

  // --- Classification -----------------------------------------------------
  // Unsupported: InputException "Type unsupported by kovrel: <tp_name>".
  // A null object is TypeId::NULL_OBJECT.
  TypeId getTypeId(PyObject* object) const;
  TypeId getTypeId(PyTypeObject* type) const;
  std::optional<TypeId> tryGetTypeId(PyObject* object) const noexcept;
  std::optional<TypeId> tryGetTypeIdOfType(PyTypeObject* type) const noexcept;
  // The ids whose values loaders return unchanged: None, int, float, str, the
  // date and time kinds, bool, Decimal, functions.
  bool isSimplePyType(TypeId id) const noexcept;
  // New reference to the type registered for the id, or to None.
  PyObject* getPyType(TypeId id) const;
  static bool isNull(PyObject* object) noexcept { return object == nullptr || object == Py_None; }
  // tp_name ("" for a null name).
  static std::string getTypeName(PyTypeObject* type);

  // Registers a type under an id in both type-id maps (the module's static
  // types; the constructor's built-in ones). A second registration of the id
  // replaces the type bound to it.
  void registerType(TypeId id, PyTypeObject* type);
  void setMemoSlots(const MemoSlots& slots) noexcept { m_memoSlots = slots; }
  const MemoSlots& getMemoSlots() const noexcept { return m_memoSlots; }
  bool isMutableMemoType(const PyTypeObject* type) const noexcept;
  bool isImmutableMemoType(const PyTypeObject* type) const noexcept;
  bool isEmbeddedViewType(const PyTypeObject* type) const noexcept;
  // Mutable or immutable memo type.
  bool isMemoType(const PyTypeObject* type) const noexcept {
    return isMutableMemoType(type) || isImmutableMemoType(type);
  }

  // --- Errors and constants -----------------------------------------------
  // Borrowed references.
  PyObject* getBadPrefixError() const noexcept { return m_badPrefixError; }
  PyObject* getClassNotFoundError() const noexcept { return m_classNotFoundError; }
  PyObject* getReferenceError() const noexcept { return m_referenceError; }
  // New reference: 0 None, 1 False, 2 True; another code: InputException
  // "Invalid value code: <code>".
  PyObject* getLangConstant(unsigned code) const;

  // --- Memo types -----------------------------------------------------------
  // Called once per new memo type by the memo class wrapper: keeps the
  // decoration and registers the type under each of its class-name variants;
  // a type with kMemoBaseTypeId becomes the memo base type (TypeId
  // MEMO_OBJECT). typeId is a retained string or null.
  void addMemoType(PyTypeObject* type, const char* typeId, MemoTypeDecoration&& decoration);
  // Borrowed type, or null.
  PyTypeObject* findMemoType(std::string_view nameVariant) const;
  // Once per registered name variant.
  void forAllMemoTypes(const std::function<void(PyTypeObject*)>& visit) const;
  // InputException "Not a registered memo type: <tp_name>".
  MemoTypeDecoration& getMemoTypeDecoration(PyTypeObject* type);
  MemoTypeDecoration& getMemoTypeDecoration(PyObject* type) {
    return getMemoTypeDecoration(reinterpret_cast<PyTypeObject*>(type));
  }
  // Null when the type is not registered.
  MemoTypeDecoration* tryGetMemoTypeDecoration(PyTypeObject* type) noexcept;
  // A new reference for a heap type, else borrowed; InternalException
  // "MemoBase type not found" before one is registered.
  PyTypeObject* getMemoBaseType() const;
  bool isMemoBaseType(PyTypeObject* type) const noexcept { return type && type == m_memoBaseType; }
  // The shadow view type cached for the key; on a miss the factory is asked
  // and a non-null result (a new reference, which the cache takes over) is
  // kept. Borrowed result; null when the factory gives null.
  PyTypeObject* getEmbeddedViewType(std::uint64_t key,
                                    const std::function<PyTypeObject*(std::uint64_t)>& factory);
  // A copy of the text that lives until process exit (tp_name of types
  // made at run time, texts of decorations); null gives null.
  static const char* retainString(const char* text);
  static const char* retainString(std::string&& text);

  // --- Enums ----------------------------------------------------------------
  // Registers the Python Enum object under each present key variant, in
  // order; a variant already taken: InputException "Enum with name
  // '<variant>' already exists" (variants stored before stay stored).
  void addEnum(PyObject* enumObject, const EnumKeyVariants& variants);
  // New reference to the Enum object of the first present variant found, or
  // null.
  PyObject* tryFindEnum(const EnumKeyVariants& variants) const;

  // An embedded immutable object view: InputException "Embedded immutable
  // object references cannot cross prefixes"; any other object passes.
  void validateForeignObjectReference(PyObject* object) const;

  // --- Payload of plain values -------------------------------------------
  // bytes or subclass: (data, size) owned by the object. InputException
  // "Expected a bytes object, got <type>"; "Unable to read Python bytes".
  std::pair<const char*, std::size_t> extractBytes(PyObject* object) const;
  // str or subclass: its UTF-8 text (with its size), owned by the object.
  // "Expected a string object, got <type>"; "Unable to encode Python string
  // as UTF-8". A pending interpreter error is cleared before these throw.
  std::string_view extractString(PyObject* object) const;
  // int or subclass (bool included). "Expected an integer object, got
  // <type>". Out of range: -1 with OverflowError pending.
  std::int64_t extractInt64(PyObject* object) const;
  // The 64-bit key word of a value by its type id: the date, time and
  // decimal kinds (7 to 11 and 18) their word (types/ValueWords, which
  // throws for refused values); an int through the interpreter's unsigned
  // conversion (out of range: all ones with OverflowError pending). Other
  // ids: InputException "Unable to convert object of type <type> to UInt64".
  std::uint64_t extractUInt64(PyObject* object) const;
  std::uint64_t extractUInt64(TypeId id, PyObject* object) const;

  // --- Workspace end ------------------------------------------------------
  // Drops what registered types cache for the closing workspace: the cached
  // prefix UUID of every decoration, the embedded-view types, and the
  // registered Python enums with their bindings to the closed prefixes (the
  // next _make_enum defines them anew). Types and errors stay registered.
  void close(ProcessTimer* parent = nullptr);

  // --- Interpreter end ----------------------------------------------------
  // Lets go of every Python reference the manager holds and empties its
  // registries (no error classes, no memo types afterwards). For a program
  // that embeds the interpreter and finalises it itself: call it with the
  // GIL, once no kovrel code runs again, right before Py_FinalizeEx, so that
  // what the manager kept goes with the interpreter instead of outliving it
  // (the manager is destroyed only at process exit, after the interpreter).
  // Nothing when no manager was made.
  static void releaseBeforeFinalize() noexcept;

private:
  PyTypeManager();
  void registerBuiltins();
  void releaseReferences() noexcept;
  void forgetReferences() noexcept;

  using DecorationMap = std::unordered_map<PyTypeObject*, MemoTypeDecoration, PointerHash>;
  DecorationMap m_decorations;
  std::unordered_map<std::uint16_t, PyObject*, Fnv1aHash> m_typeById;
  std::unordered_map<PyTypeObject*, TypeId, PointerHash> m_idByType;
  std::unordered_map<std::string, PyTypeObject*, Fnv1aHash> m_memoTypesByName;
  std::unordered_map<std::string, PyObject*, Fnv1aHash> m_enums;
  std::unordered_map<std::uint64_t, PyTypeObject*, Fnv1aHash> m_embeddedViewTypes;
  PyObject* m_badPrefixError = nullptr;
  PyObject* m_classNotFoundError = nullptr;
  PyObject* m_referenceError = nullptr;
  PyTypeObject* m_memoBaseType = nullptr;
  std::bitset<bindings::kTypeIdSlots> m_simpleTypes;
  MemoSlots m_memoSlots;
  // The datetime module's C interface (held for the process's life).
  const void* m_datetimeApi = nullptr;
  PyTypeObject* m_dateTimeType = nullptr;
  PyTypeObject* m_timeType = nullptr;
};

}  // namespace kvl::python
