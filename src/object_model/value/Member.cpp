/*
 * Converts Python values to member words by dispatching on TypeId to one small converter per type.
 * A caller first asks getMemberStorageClass for the storage class, then passes it to createMember,
 * which looks up the converter and returns its word, bare or paired with the class in an
 * o_typed_item. Scalars are encoded in the word itself, while strings, bytes, callables and
 * queries become records and the word is what the record call returns. Dicts, sets, queries and
 * immutable memo instances go through the hooks in g_services, so setMemberServices must run
 * before such a value is stored.
 */
#include "object_model/value/Member.hpp"

#include <array>
#include <bit>
#include <span>
#include <string>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/types/ValueWords.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/collection/CollectionKinds.hpp"
#include "object_model/enum/EnumSerialization.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/value/ClassMember.hpp"
#include "object_model/value/MemberRecords.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {
namespace {

using python::PyToolkit;
using python::PyTypeManager;

using Converter = std::uint64_t (*)(const swine_ptr<Fixture>&, PyObject*, StorageClass, AccessFlags);

// Every hook is null until setMemberServices runs. It is a plain global without a lock, and the
// rows read it at each call, so it has to be set before members are created on other threads.
MemberServices g_services;

std::uint64_t convertNone(const swine_ptr<Fixture>&, PyObject*, StorageClass, AccessFlags) { return 0; }

// -1 is both a legal integer and the error mark, so only a pending Python error tells them apart:
// a real -1 passes and is stored as the word 0xFFFFFFFFFFFFFFFF.
std::uint64_t convertInteger(const swine_ptr<Fixture>&, PyObject* value, StorageClass, AccessFlags) {
  const std::int64_t result = PyTypeManager::get().extractInt64(value);
  if (result == -1 && PyErr_Occurred()) {
    // The Python error must go before the C++ exception replaces it; left pending, it would
    // surface in a later, unrelated Python call.
    PyErr_Clear();
    THROWF(InputException) << "Python integer is out of int64 range";
  }
  return static_cast<std::uint64_t>(result);
}

// As with integers, -1.0 is a failure only when a Python error is pending. The bits are kept
// unchanged, so 1.0 becomes 0x3FF0000000000000 and NaN payloads or a negative zero are not
// normalised here.
std::uint64_t convertFloat(const swine_ptr<Fixture>&, PyObject* value, StorageClass, AccessFlags) {
  const double result = PyFloat_AsDouble(value);
  if (result == -1.0 && PyErr_Occurred()) PyToolkit::throwErrorWithPyErrorCheck("Unable to read float: ", "");
  return std::bit_cast<std::uint64_t>(result);
}

// Tests identity with the True singleton, not truthiness. The codes 1 and 2, with 0 from
// convertNone, agree with the PACK_2 codes, so the same converters serve packed and plain storage.
std::uint64_t convertBoolean(const swine_ptr<Fixture>&, PyObject* value, StorageClass, AccessFlags) {
  return value == Py_True ? 2 : 1;
}

std::uint64_t convertString(const swine_ptr<Fixture>& fixture, PyObject* value, StorageClass, AccessFlags access) {
  return createStringRecord(*fixture, PyTypeManager::get().extractString(value), access);
}

std::uint64_t convertBytes(const swine_ptr<Fixture>& fixture, PyObject* value, StorageClass, AccessFlags access) {
  const auto [data, size] = PyTypeManager::get().extractBytes(value);
  return createBytesRecord(*fixture, std::as_bytes(std::span(data, size)), access);
}

// Stored by name: refused unless the name gives the value back (also inside
// containers, where no attribute set checked it first).
std::uint64_t convertCallable(const swine_ptr<Fixture>& fixture, PyObject* value, StorageClass, AccessFlags access) {
  // Checked before the record is created, so a refused callable leaves no string record behind.
  if (const auto refusal = PyToolkit::unstorableByName(value)) THROWF(InputException) << *refusal;
  return createStringRecord(*fixture, PyToolkit::getFullyQualifiedName(value), access);
}

// Enum values: the value's identity in this prefix (EnumSerialization.hpp).
template <bool IsRepr>
std::uint64_t convertEnumValue(const swine_ptr<Fixture>& fixture, PyObject* value, StorageClass, AccessFlags) {
  return createEnumValueMember(fixture, value, IsRepr);
}

// The result of valueWordKindOf is dereferenced untested, so instantiate this only for ids that
// have a value word kind.
template <TypeId ID>
std::uint64_t convertValueWord(const swine_ptr<Fixture>&, PyObject* value, StorageClass, AccessFlags) {
  return python::packValueWord(*python::valueWordKindOf(ID), value);
}

[[noreturn]] void throwNoConverter(TypeId id) {
  THROWF(InternalException) << "Value of TypeID: " << toInt(id) << " cannot be converted to a member";
  __builtin_unreachable();
}

std::uint64_t convertQuery(const swine_ptr<Fixture>& fixture, PyObject* value, StorageClass, AccessFlags access) {
  if (!g_services.serializeQuery) throwNoConverter(TypeId::OBJECT_ITERABLE);
  // Two bytes are reserved for the type id and the hook appends after them: id 13 is stored as 0D
  // 00, then the query's own bytes. The hook must not clear or overwrite what is already in the
  // vector.
  std::vector<std::byte> bytes(2);
  storeLE<std::uint16_t>(bytes.data(), toInt(TypeId::OBJECT_ITERABLE));
  g_services.serializeQuery(value, bytes);
  return createBytesRecord(*fixture, bytes, access);
}

// Built-in containers convert their items as members, recursively. The
// interpreter's depth guard ends a container that holds itself with its
// RecursionError; as its budget is sized for the interpreter's own frames,
// not for the deeper ones of a collection being built, the nesting is also
// capped here.
constexpr int kMaxContainerNesting = 1000;
// Counts the container conversions now active on this thread. Each nested container re-enters
// convertBuiltinCollection through createMember, so the count equals the depth.
thread_local int t_container_nesting = 0;

template <TypeId ID>
std::uint64_t convertBuiltinCollection(const swine_ptr<Fixture>& fixture, PyObject* value, StorageClass,
                                       AccessFlags access) {
  // Lists and tuples become this layer's collections; dicts and sets those
  // of the service.
  constexpr bool kOwn = ID == TypeId::LIST || ID == TypeId::TUPLE;
  if (!kOwn && !g_services.makeCollection) throwNoConverter(ID);
  // Runs before the interpreter's guard is entered, so this throw has nothing to undo. The
  // outermost container sees 0 and the 1000th level sees 999; the 1001st sees 1000 and is refused.
  if (t_container_nesting >= kMaxContainerNesting) {
    THROWF(InputException) << "maximum recursion depth exceeded while storing a container as a member";
  }
  // A nonzero result means the guard was not entered and a Python error is set, so no
  // Py_LeaveRecursiveCall may follow. That is why the scope object below is created only after
  // this test.
  if (Py_EnterRecursiveCall(" while storing a container as a member")) {
    PyToolkit::throwErrorWithPyErrorCheck("", "maximum recursion depth exceeded");
  }
  // Pairs the count and the interpreter's guard on every way out, including an exception thrown
  // while a nested item is converted. Without it one failed store would leave this thread's depth
  // too high for good.
  struct Leave {
    Leave() noexcept { ++t_container_nesting; }
    ~Leave() {
      --t_container_nesting;
      Py_LeaveRecursiveCall();
    }
  } leave;
  if constexpr (kOwn) {
    return makeCollectionFromBuiltin(fixture, ID, value, access);
  } else {
    return g_services.makeCollection(fixture, ID, value, access);
  }
}

// A persistent collection: referenced, or moved here first (CollectionKinds.hpp).
std::uint64_t convertCollection(const swine_ptr<Fixture>& fixture, PyObject* value, StorageClass storageClass,
                                AccessFlags) {
  return convertCollectionReference(fixture, storageClass, value);
}

// A memo class: its class in the target, referenced (ClassMember.hpp).
std::uint64_t convertMemoType(const swine_ptr<Fixture>& fixture, PyObject* value, StorageClass, AccessFlags) {
  return createClassMember(fixture, value);
}

// A memo object: referenced, or across prefixes a long weak reference
// (Object.hpp).
std::uint64_t convertMemoObject(const swine_ptr<Fixture>& fixture, PyObject* value, StorageClass storageClass,
                                AccessFlags) {
  // The choice between the two forms was made earlier by getMemberStorageClass with the target
  // fixture; this row relies on it and does not compare prefixes itself.
  if (storageClass == StorageClass::OBJECT_LONG_WEAK_REF) return createWeakMember(fixture, value, storageClass);
  return createObjectRefMember(fixture, value);
}

// An immutable memo instance: through the memo types' hook.
std::uint64_t convertImmutableMemoObject(const swine_ptr<Fixture>& fixture, PyObject* value, StorageClass,
                                         AccessFlags) {
  if (!g_services.makeImmutableRef) throwNoConverter(TypeId::MEMO_IMMUTABLE_OBJECT);
  return g_services.makeImmutableRef(fixture, value);
}

// A weak proxy: its target's unique address, or a long weak reference.
std::uint64_t convertWeakProxy(const swine_ptr<Fixture>& fixture, PyObject* value, StorageClass storageClass,
                               AccessFlags) {
  return createWeakMember(fixture, value, storageClass);
}

using ConverterTable = std::array<Converter, bindings::kTypeIdSlots>;

// Built once, on the first call; C++ makes the initialisation of a local static thread-safe, and
// the table is constant afterwards.
const ConverterTable& converters() {
  static const ConverterTable table = [] {
    // Value initialisation nulls every slot, so an id not registered below is refused by
    // createMember instead of calling through a garbage pointer.
    ConverterTable t{};
    // The index is not checked here: a newly registered id must be below kTypeIdSlots.
    auto set = [&t](TypeId id, Converter converter) { t[toInt(id)] = converter; };
    set(TypeId::NONE, convertNone);
    set(TypeId::INTEGER, convertInteger);
    set(TypeId::FLOAT, convertFloat);
    set(TypeId::STRING, convertString);
    set(TypeId::LIST, convertBuiltinCollection<TypeId::LIST>);
    set(TypeId::DICT, convertBuiltinCollection<TypeId::DICT>);
    set(TypeId::SET, convertBuiltinCollection<TypeId::SET>);
    set(TypeId::TUPLE, convertBuiltinCollection<TypeId::TUPLE>);
    set(TypeId::DATETIME, convertValueWord<TypeId::DATETIME>);
    set(TypeId::DATETIME_TZ, convertValueWord<TypeId::DATETIME_TZ>);
    set(TypeId::DATE, convertValueWord<TypeId::DATE>);
    set(TypeId::TIME, convertValueWord<TypeId::TIME>);
    set(TypeId::TIME_TZ, convertValueWord<TypeId::TIME_TZ>);
    set(TypeId::DECIMAL, convertValueWord<TypeId::DECIMAL>);
    set(TypeId::OBJECT_ITERABLE, convertQuery);
    set(TypeId::BYTES, convertBytes);
    set(TypeId::BOOLEAN, convertBoolean);
    set(TypeId::FUNCTION, convertCallable);
    set(TypeId::KVL_LIST, convertCollection);
    set(TypeId::KVL_TUPLE, convertCollection);
    set(TypeId::KVL_BYTES_ARRAY, convertCollection);
    set(TypeId::KVL_SET, convertCollection);
    set(TypeId::KVL_DICT, convertCollection);
    set(TypeId::KVL_WEAK_SET, convertCollection);
    set(TypeId::KVL_INDEX, convertCollection);
    set(TypeId::MEMO_OBJECT, convertMemoObject);
    set(TypeId::MEMO_IMMUTABLE_OBJECT, convertImmutableMemoObject);
    set(TypeId::KVL_WEAK_PROXY, convertWeakProxy);
    set(TypeId::MEMO_TYPE, convertMemoType);
    set(TypeId::KVL_ENUM_VALUE, convertEnumValue<false>);
    set(TypeId::KVL_ENUM_VALUE_REPR, convertEnumValue<true>);
    return t;
  }();
  return table;
}

}  // namespace

// Replaces the whole set: a hook left null in the argument removes the one installed before, so
// fill in all of them before the call.
void setMemberServices(const MemberServices& services) noexcept { g_services = services; }

const MemberServices& getMemberServices() noexcept { return g_services; }

StorageClass getMemberStorageClass(TypeId id, bool packed) {
  return StorageClassMapper::get().getPreStorageClass(id, packed);
}

// Takes two steps: the class that follows from the type alone, then getStorageClass adjusts it for
// this value and target. Use this form when the value may belong to another prefix.
StorageClass getMemberStorageClass(TypeId id, bool packed, const swine_ptr<Fixture>& target, PyObject* value) {
  return getStorageClass(getMemberStorageClass(id, packed), target, value);
}

template <>
std::uint64_t createMember<std::uint64_t>(const swine_ptr<Fixture>& fixture, TypeId id, PyObject* value,
                                          StorageClass storageClass, AccessFlags access) {
  const std::size_t index = toInt(id);
  const ConverterTable& table = converters();
  // The bound is tested first because the id may lie outside the table; the null test then catches
  // ids inside it that have no converter.
  if (index >= table.size() || !table[index]) throwNoConverter(id);
  return table[index](fixture, value, storageClass, access);
}

// The storage class is recorded as given, next to the word made under it, so both must come from
// the same choice: later reading and release pick their row by that class.
template <>
o_typed_item createMember<o_typed_item>(const swine_ptr<Fixture>& fixture, TypeId id, PyObject* value,
                                        StorageClass storageClass, AccessFlags access) {
  return o_typed_item(toInt(storageClass), createMember<std::uint64_t>(fixture, id, value, storageClass, access));
}

}  // namespace kvl::object_model
