#include "object_model/value/UnloadMember.hpp"

#include "object_model/object/Object.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <exception>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/types/ValueWords.hpp"
#include "core/serialization/serial.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/collection/CollectionKinds.hpp"
#include "object_model/enum/EnumSerialization.hpp"
#include "object_model/value/ClassMember.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/value/MemberRecords.hpp"
#include "object_model/value/StoredText.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"

namespace kvl::object_model {
namespace {

using python::PyToolkit;
using python::PyTypeManager;
using python::shared_py_object;
using python::ValueWordKind;

constexpr unsigned kInstanceIdBits = 14;
constexpr std::uint64_t kInstanceIdMask = (std::uint64_t{1} << kInstanceIdBits) - 1;

using Unloader = PyObject* (*)(const swine_ptr<Fixture>&, std::uint64_t word, unsigned slot, AccessFlags);
using Releaser = void (*)(const swine_ptr<Fixture>&, std::uint64_t word);

// The words that are their whole value, as the fill reads them too.
template <StorageClass KIND>
PyObject* unloadPlain(const swine_ptr<Fixture>&, std::uint64_t word, unsigned, AccessFlags) {
  bool plain = false;
  return unloadPlainWord(KIND, word, plain);
}
constexpr Unloader unloadNone = unloadPlain<StorageClass::NONE>;
constexpr Unloader unloadInt64 = unloadPlain<StorageClass::INT64>;
constexpr Unloader unloadFloat = unloadPlain<StorageClass::FP_NUMERIC64>;
constexpr Unloader unloadBoolean = unloadPlain<StorageClass::BOOLEAN>;

PyObject* unloadPacked(const swine_ptr<Fixture>&, std::uint64_t word, unsigned slot, AccessFlags) {
  // 21 cells of 3 bits fill a word.
  if (slot >= 21) THROWF(InternalException) << "Invalid packed slot: " << slot;
  const unsigned code = static_cast<unsigned>((word >> (3 * slot)) & 3);
  return PyTypeManager::get().getLangConstant(code);
}

// A conversion the interpreter refused: its error is dropped for ours.
[[noreturn]] void throwConversionFailed(const char* message) {
  PyErr_Clear();
  THROWF(InputException) << message;
  __builtin_unreachable();
}

template <ValueWordKind KIND>
PyObject* unloadValueWord(const swine_ptr<Fixture>&, std::uint64_t word, unsigned, AccessFlags) {
  static constexpr const char* kMessages[python::kValueWordKinds] = {
      "Failed to convert to Datetime", "Failed to convert to Datetime with TZ", "Failed to convert to Date",
      "Failed to convert to Time",     "Failed to convert to Time with TZ",     "Failed to convert to Decimal",
  };
  PyObject* result = python::unpackValueWord(KIND, word);
  if (!result) throwConversionFailed(kMessages[static_cast<int>(KIND)]);
  return result;
}

PyObject* unloadString(const swine_ptr<Fixture>& fixture, std::uint64_t word, unsigned, AccessFlags) {
  MemLock lock;
  std::span<const std::byte> record;
  return unloadStringRecord(*fixture, word, lock, record);
}

PyObject* unloadBytes(const swine_ptr<Fixture>& fixture, std::uint64_t word, unsigned, AccessFlags) {
  MemLock lock;
  const auto bytes = readBytesRecord(*fixture, word, lock);
  PyObject* result =
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
  if (!result) throwConversionFailed("Failed to convert to bytes");
  return result;
}

PyObject* unloadCallable(const swine_ptr<Fixture>& fixture, std::uint64_t word, unsigned, AccessFlags) {
  MemLock lock;
  const std::string_view name = readStringRecord(*fixture, word, lock);
  // The import may run Python code: the name is copied off the mapping first.
  const std::string copy(name);
  return PyToolkit::getFunctionFromFullyQualifiedName(copy.data(), copy.size()).steal();
}

PyObject* unloadSerialized(const swine_ptr<Fixture>& fixture, std::uint64_t word, unsigned, AccessFlags) {
  std::vector<std::byte> bytes;
  {
    MemLock lock;
    const auto stored = readBytesRecord(*fixture, word, lock);
    bytes.assign(stored.begin(), stored.end());
  }
  const std::byte* at = bytes.data();
  const std::byte* end = at + bytes.size();
  const auto typeId = serial::read<std::uint16_t>(at, end);
  if (typeId != toInt(TypeId::OBJECT_ITERABLE)) {
    THROWF(InputException) << "Unsupported serialized type id: " << typeId;
  }
  const auto deserialize = getMemberServices().deserializeQuery;
  if (!deserialize) THROWF(InternalException) << "Serialized queries cannot be read: no query service";
  return deserialize(fixture, at, end);
}

// The memo object of the fixture with the unique address when one of that
// instance id is stored there, else null.
shared_py_object tryLoadUnique(const swine_ptr<Fixture>& fixture, std::uint64_t uniqueAddress, AccessFlags access) {
  return PyToolkit::tryUnloadObject(fixture, uniqueAddress >> kInstanceIdBits, getClassFactory(*fixture), nullptr,
                                    static_cast<std::uint16_t>(uniqueAddress & kInstanceIdMask), access);
}

// A weak reference of this prefix: its object, else its expired reference.
PyObject* unloadWeakRef(const swine_ptr<Fixture>& fixture, std::uint64_t word, unsigned, AccessFlags access) {
  if (shared_py_object object = tryLoadUnique(fixture, word, access)) return object.steal();
  return PyToolkit::unloadWeakRef(fixture, word >> kInstanceIdBits, fixture->getUUID(), word).steal();
}

// A reference into another prefix: the object there when that prefix is
// open and still holds it, else the record's expired reference.
PyObject* unloadLongWeakRef(const swine_ptr<Fixture>& fixture, std::uint64_t word, unsigned, AccessFlags access) {
  const LongWeakRef ref = readLongWeakRef(*fixture, word);
  const swine_ptr<Fixture> target = fixture->getSnapshot().getFixture(ref.m_prefix_uuid);
  if (shared_py_object object = tryLoadUnique(target, ref.m_unique_address, access)) return object.steal();
  return PyToolkit::unloadLongWeakRef(fixture, word).steal();
}

PyObject* unloadEnumValue(const swine_ptr<Fixture>& fixture, std::uint64_t word, unsigned, AccessFlags) {
  return unloadEnumValueMember(fixture, word);
}

void releaseRecord(const swine_ptr<Fixture>& fixture, std::uint64_t word) { freeMemberRecord(*fixture, word); }

template <StorageClass SC>
PyObject* unloadCollectionMember(const swine_ptr<Fixture>& fixture, std::uint64_t word, unsigned,
                                 AccessFlags access) {
  using Loader = shared_py_object (*)(const swine_ptr<Fixture>&, std::uint64_t, AccessFlags);
  static constexpr Loader kLoader = SC == StorageClass::KVL_LIST      ? &PyToolkit::unloadList
                                    : SC == StorageClass::KVL_TUPLE   ? &PyToolkit::unloadTuple
                                    : SC == StorageClass::BYTES_ARRAY ? &PyToolkit::unloadByteArray
                                    : SC == StorageClass::KVL_SET     ? &PyToolkit::unloadSet
                                    : SC == StorageClass::KVL_DICT    ? &PyToolkit::unloadDict
                                    : SC == StorageClass::KVL_INDEX   ? &PyToolkit::unloadIndex
                                                                      : &PyToolkit::unloadWeakSet;
  return kLoader(fixture, word, access).steal();
}

template <StorageClass SC>
void releaseCollectionMember(const swine_ptr<Fixture>& fixture, std::uint64_t word) {
  releaseCollection(fixture, SC, word);
}

PyObject* unloadObjectRef(const swine_ptr<Fixture>& fixture, std::uint64_t word, unsigned, AccessFlags access) {
  // A memo object in memory for the address stands for what is stored
  // there (the loader's first answer too): the class factory, whose look-up
  // locks the fixture's resources, and the allocation check are not needed.
  python::shared_py_object cached{fixture->getLangCacheView().get(word)};
  if (!cached) return PyToolkit::unloadUncachedObject(fixture, word, getClassFactory(*fixture), access).steal();
  const auto& services = getMemoObjectServices();
  const Object* object = services.objectOf ? services.objectOf(cached.get()) : nullptr;
  if (object && object->isMaterialized()) return cached.steal();
  return PyToolkit::unloadObject(fixture, word, getClassFactory(*fixture), nullptr, 0, access).steal();
}

// A reference to an immutable object embedded in a host record: the view
// of it, read through the host (loaded, and its instance id checked).
PyObject* unloadEmbeddedObjectRef(const swine_ptr<Fixture>& fixture, std::uint64_t word, unsigned,
                                  AccessFlags access) {
  const auto instanceId = static_cast<std::uint16_t>(word & kInstanceIdMask);
  if (instanceId == 0) THROWF(InternalException) << "Invalid embedded object reference: " << word;
  return PyToolkit::unloadAnyObject(fixture, word >> kInstanceIdBits, getClassFactory(*fixture), nullptr, instanceId,
                                    access)
      .steal();
}

PyObject* unloadClass(const swine_ptr<Fixture>& fixture, std::uint64_t word, unsigned, AccessFlags) {
  return unloadClassMember(fixture, word);
}

struct Tables {
  std::array<Unloader, kStorageClassSlots> unload{};
  std::array<Releaser, kStorageClassSlots> release{};
};

const Tables& tables() {
  static const Tables instance = [] {
    using SC = StorageClass;
    Tables t;
    auto unload = [&t](SC storageClass, Unloader unloader) { t.unload[toInt(storageClass)] = unloader; };
    unload(SC::NONE, unloadNone);
    unload(SC::INT64, unloadInt64);
    unload(SC::FP_NUMERIC64, unloadFloat);
    unload(SC::BOOLEAN, unloadBoolean);
    unload(SC::PACK_2, unloadPacked);
    unload(SC::DATE, unloadValueWord<ValueWordKind::DATE>);
    unload(SC::DATETIME, unloadValueWord<ValueWordKind::DATETIME>);
    unload(SC::DATETIME_TZ, unloadValueWord<ValueWordKind::DATETIME_TZ>);
    unload(SC::TIME, unloadValueWord<ValueWordKind::TIME>);
    unload(SC::TIME_TZ, unloadValueWord<ValueWordKind::TIME_TZ>);
    unload(SC::DECIMAL, unloadValueWord<ValueWordKind::DECIMAL>);
    unload(SC::STRING_REF, unloadString);
    unload(SC::BYTES, unloadBytes);
    unload(SC::CALLABLE, unloadCallable);
    unload(SC::KVL_SERIALIZED, unloadSerialized);
    unload(SC::OBJECT_LONG_WEAK_REF, unloadLongWeakRef);
    unload(SC::KVL_ENUM_VALUE, unloadEnumValue);
    unload(SC::KVL_LIST, unloadCollectionMember<SC::KVL_LIST>);
    unload(SC::KVL_TUPLE, unloadCollectionMember<SC::KVL_TUPLE>);
    unload(SC::BYTES_ARRAY, unloadCollectionMember<SC::BYTES_ARRAY>);
    unload(SC::KVL_SET, unloadCollectionMember<SC::KVL_SET>);
    unload(SC::KVL_DICT, unloadCollectionMember<SC::KVL_DICT>);
    unload(SC::KVL_INDEX, unloadCollectionMember<SC::KVL_INDEX>);
    unload(SC::KVL_WEAK_SET, unloadCollectionMember<SC::KVL_WEAK_SET>);
    unload(SC::OBJECT_REF, unloadObjectRef);
    unload(SC::OBJECT_WEAK_REF, unloadWeakRef);
    t.release[toInt(SC::OBJECT_REF)] = releaseObjectRefMember;
    unload(SC::KVL_CLASS, unloadClass);
    t.release[toInt(SC::KVL_CLASS)] = releaseClassMember;
    unload(SC::EMBEDDED_OBJECT_REF, unloadEmbeddedObjectRef);
    t.release[toInt(SC::EMBEDDED_OBJECT_REF)] = releaseEmbeddedObjectRefMember;
    t.release[toInt(SC::KVL_LIST)] = releaseCollectionMember<SC::KVL_LIST>;
    t.release[toInt(SC::KVL_TUPLE)] = releaseCollectionMember<SC::KVL_TUPLE>;
    t.release[toInt(SC::BYTES_ARRAY)] = releaseCollectionMember<SC::BYTES_ARRAY>;
    t.release[toInt(SC::KVL_SET)] = releaseCollectionMember<SC::KVL_SET>;
    t.release[toInt(SC::KVL_DICT)] = releaseCollectionMember<SC::KVL_DICT>;
    t.release[toInt(SC::KVL_WEAK_SET)] = releaseCollectionMember<SC::KVL_WEAK_SET>;
    t.release[toInt(SC::KVL_INDEX)] = releaseCollectionMember<SC::KVL_INDEX>;
    // The records below belong to their member alone.
    for (SC owner : {SC::STRING_REF, SC::CALLABLE, SC::BYTES, SC::KVL_SERIALIZED, SC::OBJECT_LONG_WEAK_REF}) {
      t.release[toInt(owner)] = releaseRecord;
    }
    return t;
  }();
  return instance;
}

}  // namespace

PyObject* unloadStringRecord(Memspace& memspace, std::uint64_t word, MemLock& lock, std::span<const std::byte>& record,
                             std::optional<std::uint64_t> allocSize) {
  const std::string_view text = readStringRecord(memspace, word, lock, allocSize);
  PyObject* result = decodeStoredText(text.data(), text.size());
  if (!result) throwConversionFailed("Failed to convert to string");
  const std::byte* end = reinterpret_cast<const std::byte*>(text.data() + text.size());
  record = {lock.data(), end};
  return result;
}

PyObject* unloadMember(const swine_ptr<Fixture>& fixture, StorageClass storageClass, std::uint64_t word,
                       unsigned packedSlot, AccessFlags access) {
  const Unloader unloader = tables().unload[toInt(storageClass)];
  if (!unloader) {
    THROWF(InternalException) << "Unable to unload a member of storage class " << storageClass << " ("
                              << unsigned{toInt(storageClass)} << ")";
  }
  return unloader(fixture, word, packedSlot, access);
}

namespace {

// The releases that may set off more releases: a memo object, an embedded
// child's host or a collection losing its last reference is deleted, and
// what its members hold goes with it.
bool cascades(StorageClass storageClass) noexcept {
  switch (storageClass) {
    case StorageClass::OBJECT_REF:
    case StorageClass::EMBEDDED_OBJECT_REF:
    case StorageClass::KVL_LIST:
    case StorageClass::KVL_TUPLE:
    case StorageClass::BYTES_ARRAY:
    case StorageClass::KVL_SET:
    case StorageClass::KVL_DICT:
    case StorageClass::KVL_WEAK_SET:
    case StorageClass::KVL_INDEX:
      return true;
    default:
      return false;
  }
}

// The work list of the cascading releases running on this thread. A chain
// of N objects released by recursion would take a dozen C++ frames per link
// (the object's deletion, its collector, its members, the next object...),
// so a release that starts while another runs is only queued here, and the
// outermost one runs the queue to its end. Kept as a stack whose entries
// pushed by one release are reversed before the next is taken, so the
// releases run in the recursion's order (each member's cascade whole, in
// member order); each runs once the release that set it off has finished
// rather than inside it, and all of them before the outermost call
// returns, as before. The members of what is deleted were read before its
// storage was freed: a queued entry carries its word, not a mapping.
struct PendingRelease {
  swine_ptr<Fixture> fixture;
  Releaser releaser;
  std::uint64_t word;
};

struct ReleaseQueue {
  std::vector<PendingRelease> pending;
  bool running = false;
};

thread_local ReleaseQueue t_releases;

// Past this many entries the capacity a long cascade left is given back.
constexpr std::size_t kKeptCapacity = 1024;

}  // namespace

bool memberHoldsRecord(StorageClass storageClass) noexcept { return tables().release[toInt(storageClass)] != nullptr; }

void unrefMember(const swine_ptr<Fixture>& fixture, StorageClass storageClass, std::uint64_t word) {
  const Releaser releaser = tables().release[toInt(storageClass)];
  if (!releaser) return;
  if (!cascades(storageClass)) return releaser(fixture, word);
  ReleaseQueue& queue = t_releases;
  if (queue.running) {
    queue.pending.push_back({fixture, releaser, word});
    return;
  }
  queue.running = true;
  struct Stop {
    ReleaseQueue& queue;
    ~Stop() {
      queue.running = false;
      queue.pending.clear();
      if (queue.pending.capacity() > kKeptCapacity) queue.pending.shrink_to_fit();
    }
  } stop{queue};
  // Every queued release runs even when one fails (each gives back a
  // reference that nothing else would); the first failure is passed on.
  std::exception_ptr failure;
  const auto run = [&](Releaser release, const swine_ptr<Fixture>& target, std::uint64_t at) {
    const std::size_t mark = queue.pending.size();
    try {
      release(target, at);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    std::reverse(queue.pending.begin() + static_cast<std::ptrdiff_t>(mark), queue.pending.end());
  };
  run(releaser, fixture, word);
  while (!queue.pending.empty()) {
    const PendingRelease next = std::move(queue.pending.back());
    queue.pending.pop_back();
    run(next.releaser, next.fixture, next.word);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kvl::object_model
