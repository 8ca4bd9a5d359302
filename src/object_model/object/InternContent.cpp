// Intern content keys and comparison (InternContent.hpp).
//
// Every shape of a value is first described as a Val (its token and what
// its payload is read from); one streamer and one comparator then work on
// Vals, so that each pair of shapes follows the same rules and a swapped
// pair gives the negated result.
#include "object_model/object/InternContent.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/python/PyTypeManager.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/dict/o_dict.hpp"
#include "object_model/object/ObjectHeader.hpp"
#include "object_model/object/init/ImmutableInitializerLookup.hpp"
#include "object_model/object/init/ObjectInitializer.hpp"
#include "object_model/object/o_immutable_object.hpp"
#include "object_model/object/o_object.hpp"
#include "object_model/object/o_packed_offset_index.hpp"
#include "object_model/set/o_set.hpp"
#include "object_model/tuple/o_py_containers.hpp"
#include "object_model/tuple/o_tuple.hpp"

namespace kvl::object_model {

using bindings::TypeId;
using python::PyTypeManager;

namespace {

// Start state and multiplier of the byte fold in Streamer::fold, which has the form of FNV-1a.
// Every content key depends on both, so after a change to either, keys computed earlier no longer
// match keys of the same content.
constexpr std::uint64_t kBasis = 0x14650fb0739d0383ULL;
constexpr std::uint64_t kPrime = 0x100000001b3ULL;
// Extra budget taken for an object opened through a stored reference. It is charged to the limit
// only and never folded into the state, so an object embedded in its host and the same content
// behind a reference still give equal keys.
constexpr std::uint64_t kReferenceCharge = 1024;
// Bounds recursion where the budgets can't: a sub-hash starts with a fresh budget, so a cycle of
// references would never use one up. Each step from an object into an object-valued field takes
// two levels, one in subHash and one in Streamer::value, so about 500 objects in a chain reach the
// bound.
constexpr int kMaxDepth = 1000;
constexpr const char* kBudgetText = "Intern content stream size threshold exceeded; possible reference cycle";

// The numbers are part of the content: they are folded into the stream and also decide the order
// of two values of different kinds. Renumbering changes keys and order alike. Separate tokens keep
// True, 1 and 1.0 distinct although Python calls them equal.
enum Token : std::uint8_t {
  kObject = 1,
  kField = 2,
  kTuple = 3,
  kSet = 4,
  kDict = 5,
  kPair = 6,
  kNoneToken = 7,
  kBool = 8,
  kInt = 9,
  kFloat = 10,
  kString = 11,
  kBytesToken = 12,
  kWord = 13,
};

// State of one top-level call, shared by reference among all its nested streamers and comparators.
// A null memspace is accepted as long as no stored object has to be opened; objectAt refuses the
// first one that must be.
struct Ctx {
  Memspace* memspace = nullptr;
  int depth = 0;
};

// Nesting across sub-hashes and comparisons (their budgets restart).
class Nesting {
public:
  explicit Nesting(Ctx& ctx) : m_ctx(ctx) {
    if (++m_ctx.depth > kMaxDepth) {
      // The destructor does not run when the constructor throws, so the level taken above is given
      // back here.
      --m_ctx.depth;
      THROWF(InputException) << kBudgetText;
    }
  }
  ~Nesting() { --m_ctx.depth; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;

private:
  Ctx& m_ctx;
};

// An object's content: an initializer, or a stored field map (kept mapped
// by `keep` when reached through a reference).
struct ObjSrc {
  // Selects the shape: when set, the fields come from `source`; when null, they come from `map` up
  // to `limit`, and `source` stays unused.
  ImmutableObjectInitializer* init = nullptr;
  EmbeddedSource source;
  const std::byte* map = nullptr;
  const std::byte* limit = nullptr;
  std::shared_ptr<StoredFieldMap> keep;

  std::uint32_t classRef() const {
    return init ? source.classRef : o_embedded_object::getClassRef(map, limit);
  }
};

// A value of any shape.
struct Val {
  std::uint8_t token = 0;
  std::uint8_t storageClass = 0;  // token 13
  std::uint64_t word = 0;         // 8 (0 or 1), 9, 10, 13
  // Borrowed, like `image` and `py` below: a Val holds no Python reference and no mapping of its
  // own, except through `object.keep`. The container, initializer or record it was read from has
  // to outlive it.
  const char* data = nullptr;     // 11, 12
  std::uint64_t length = 0;
  const std::byte* image = nullptr;  // stored 3, 4, 5
  const std::byte* limit = nullptr;
  PyObject* py = nullptr;  // Python 3, 4, 5
  ObjSrc object;           // 1
};

struct Field {
  std::uint32_t key;
  Val value;
};

// Drops the pending Python error before throwing, so that the C++ exception is the only report of
// the failure.
[[noreturn]] void pyFail(const char* text) {
  PyErr_Clear();
  THROWF(InputException) << text;
  __builtin_unreachable();
}

// --- objects reached by reference ---

ObjSrc objectAt(Ctx& ctx, UniqueAddress address) {
  if (ctx.memspace == nullptr) THROWF(InputException) << "Fixture is required for intern object references";
  // Shared because Val and ObjSrc are copied into vectors. `map` and `limit` point into this
  // mapping and stay valid only while some copy of `keep` lives.
  auto stored = std::make_shared<StoredFieldMap>(openStoredFieldMap(*ctx.memspace, address));
  ObjSrc result;
  result.map = stored->fieldMap;
  result.limit = stored->limit;
  result.keep = std::move(stored);
  return result;
}

ObjSrc objectOfInitializer(ImmutableObjectInitializer& init) {
  ObjSrc result;
  result.init = &init;
  result.source = init.embeddedSource();
  return result;
}

// The unique address of a materialized immutable memo instance (installed
// by the immutable objects; 0 when unknown).
std::uint64_t (*g_uniqueAddressOf)(PyObject*) = nullptr;

ObjSrc objectOfPythonMemo(Ctx& ctx, PyObject* value) {
  if (!PyTypeManager::get().isImmutableMemoType(Py_TYPE(value))) {
    THROWF(InputException) << "Interned object content can only reference immutable memo objects";
  }
  // An object still being staged has no record to open, so its initializer is tried first and its
  // staged content stands in for it. Only without one is the unique address needed; 0 covers both
  // an unknown address and a lookup that was never installed.
  if (ImmutableObjectInitializer* init = tryGetImmutableInitializer(value)) return objectOfInitializer(*init);
  const std::uint64_t unique = g_uniqueAddressOf ? g_uniqueAddressOf(value) : 0;
  if (unique == 0) THROWF(InputException) << "Non-materialized intern memo object has no initializer";
  return objectAt(ctx, UniqueAddress::fromValue(unique));
}

// --- values of every shape ---

Val word(std::uint8_t token, std::uint64_t value) {
  Val v;
  v.token = token;
  v.word = value;
  return v;
}

// Kinds whose whole value is one 64-bit word. They share the token kWord, so the storage class is
// streamed and compared next to the word; otherwise a date and a time with equal words would count
// as the same content.
bool isOtherWord(StorageClass sc) {
  switch (sc) {
    case StorageClass::PTIME64: case StorageClass::DATE: case StorageClass::DATETIME:
    case StorageClass::DATETIME_TZ: case StorageClass::TIME: case StorageClass::TIME_TZ:
    case StorageClass::DECIMAL:
      return true;
    default:
      return false;
  }
}

Val otherWord(std::uint8_t storageClass, std::uint64_t value) {
  Val v = word(kWord, value);
  v.storageClass = storageClass;
  return v;
}

Val fromFixed(Ctx& ctx, StorageClass sc, std::uint64_t value) {
  switch (sc) {
    case StorageClass::NONE: return word(kNoneToken, 0);
    case StorageClass::INT64: case StorageClass::PACKED_INT32: return word(kInt, value);
    case StorageClass::FP_NUMERIC64: return word(kFloat, value);
    // Any nonzero word becomes 1, so a stored boolean matches the 1 that fromPython gives for
    // True.
    case StorageClass::BOOLEAN: return word(kBool, value != 0 ? 1 : 0);
    case StorageClass::OBJECT_REF: {
      Val v;
      v.token = kObject;
      // The word is a plain address without an instance id. Id 0 tells openStoredFieldMap to skip
      // the instance comparison.
      v.object = objectAt(ctx, UniqueAddress(Address(value), 0));
      return v;
    }
    case StorageClass::EMBEDDED_OBJECT_REF: {
      // The word is (field map address << 14) | instance id: address 0x1000 with id 5 is
      // 0x4000005, and its low 14 bits give 5 back. An id of 0 is refused because
      // openStoredFieldMap would take it as leave to skip the instance comparison.
      if ((value & 0x3FFF) == 0) THROWF(InputException) << "Invalid intern object reference";
      Val v;
      v.token = kObject;
      v.object = objectAt(ctx, UniqueAddress::fromValue(value));
      return v;
    }
    default:
      if (isOtherWord(sc)) return otherWord(toInt(sc), value);
      THROWF(InternalException) << "Unsupported fixed intern content kind: " << getStorageClassName(sc);
  }
  __builtin_unreachable();
}

Val fromItem(const std::byte* item, const std::byte* limit) {
  const auto element = o_tuple_item::elementFromItem(item, limit, "Unsupported tuple intern content kind");
  Val v;
  switch (element.kind) {
    case packed::kNone: return word(kNoneToken, 0);
    case packed::kInt64: return word(kInt, element.value);
    // Takes the low 32 bits as an unsigned number, so 7 gives the word 7 whether it was stored
    // packed or as a full int64, and both forms produce the same key.
    case packed::kPackedInt32: return word(kInt, element.value & 0xFFFFFFFFULL);
    case packed::kDouble: return word(kFloat, element.value);
    case packed::kBoolean: return word(kBool, element.value != 0 ? 1 : 0);
    case packed::kStringRef: case packed::kEmbeddedString:
    case packed::kBytes: case packed::kEmbeddedBytes:
      // How the bytes are stored, by reference or inline, is dropped here; only string against
      // bytes remains, since the storage form must not influence the key.
      v.token = element.kind == packed::kStringRef || element.kind == packed::kEmbeddedString ? kString : kBytesToken;
      v.data = reinterpret_cast<const char*>(element.bytes());
      v.length = element.length;
      return v;
    case packed::kEmbeddedTuple: case packed::kEmbeddedSet: case packed::kEmbeddedDict:
      v.token = element.kind == packed::kEmbeddedTuple ? kTuple : element.kind == packed::kEmbeddedSet ? kSet : kDict;
      v.image = element.bytes();
      // The nested image is bounded by its own length rather than by the enclosing limit, so
      // reading it can't run on into the items that follow.
      v.limit = element.bytes() + element.length;
      return v;
    case packed::kEmbeddedObject:
      v.token = kObject;
      // An embedded object needs no mapping of its own: its bytes lie inside the image being read.
      // `keep` stays empty, so no reference charge applies either.
      v.object.map = element.bytes();
      v.object.limit = element.bytes() + element.length;
      return v;
    default:
      if (isOtherWord(static_cast<StorageClass>(element.kind))) return otherWord(element.kind, element.value);
      THROWF(InternalException) << "Unsupported tuple intern content kind: "
                                << getStorageClassName(static_cast<StorageClass>(element.kind));
  }
  __builtin_unreachable();
}

Val container(std::uint8_t token, PyObject* value) {
  Val v;
  v.token = token;
  v.py = value;
  return v;
}

Val text(std::uint8_t token, const char* data, std::uint64_t length) {
  Val v;
  v.token = token;
  v.data = data;
  v.length = length;
  return v;
}

Val fromPython(Ctx& ctx, PyObject* value) {
  const std::optional<TypeId> id = PyTypeManager::get().tryGetTypeId(value);
  switch (id.value_or(TypeId::NULL_OBJECT)) {
    case TypeId::NONE: return word(kNoneToken, 0);
    case TypeId::BOOLEAN: return word(kBool, value == Py_True ? 1 : 0);
    case TypeId::INTEGER: {
      int overflow = 0;
      const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
      // On overflow the call returns -1 with `overflow` set and no Python error, while a plain -1
      // is also a valid value, so both tests are needed. 2**63 is refused here; -1 passes.
      if (overflow != 0 || (n == -1 && PyErr_Occurred())) pyFail("Python integer is out of int64 range");
      return word(kInt, static_cast<std::uint64_t>(n));
    }
    case TypeId::FLOAT: {
      const double d = PyFloat_AsDouble(value);
      std::uint64_t bits;
      // Floats are taken by their bits, not by numeric equality: 0.0 and -0.0 are different
      // content, while two NaNs with identical bits are the same.
      std::memcpy(&bits, &d, sizeof(bits));
      return word(kFloat, bits);
    }
    case TypeId::STRING: {
      const std::string_view s = PyTypeManager::get().extractString(value);
      return text(kString, s.data(), s.size());
    }
    case TypeId::BYTES: {
      const auto [data, size] = PyTypeManager::get().extractBytes(value);
      return text(kBytesToken, data, size);
    }
    // Lists and tuples share one token, so [1, 2] and (1, 2) are equal content. The items are not
    // read yet; tupleItems does that when the value is streamed or compared.
    case TypeId::LIST: case TypeId::TUPLE: return container(kTuple, value);
    case TypeId::DICT: return container(kDict, value);
    case TypeId::SET: return container(kSet, value);
    case TypeId::DATETIME: case TypeId::DATETIME_TZ: case TypeId::DATE: case TypeId::TIME:
    case TypeId::TIME_TZ: case TypeId::DECIMAL: {
      const auto element = o_py_tuple::elementFromPythonObject(value);
      return otherWord(element.kind, element.value);
    }
    case TypeId::MEMO_IMMUTABLE_OBJECT: {
      Val v;
      v.token = kObject;
      v.object = objectOfPythonMemo(ctx, value);
      return v;
    }
    default:
      PyErr_Clear();
      THROWF(InputException) << "Unsupported intern content Python type: " << Py_TYPE(value)->tp_name;
  }
  __builtin_unreachable();
}

// Here the storage class chosen at staging decides the shape, not the Python type as in
// fromPython. Sets and dicts get their type check later, in pySetSize and pyDictSize.
Val fromStaged(Ctx& ctx, StorageClass sc, PyObject* value) {
  switch (sc) {
    case StorageClass::STRING_REF: case StorageClass::POOLED_STRING: case StorageClass::STR64: {
      const std::string_view s = PyTypeManager::get().extractString(value);
      return text(kString, s.data(), s.size());
    }
    case StorageClass::BYTES: case StorageClass::BYTES_ARRAY: {
      const auto [data, size] = PyTypeManager::get().extractBytes(value);
      return text(kBytesToken, data, size);
    }
    case StorageClass::KVL_LIST: case StorageClass::KVL_TUPLE:
      // Checked here because PySequence_Fast, used later, accepts any iterable and would build a
      // temporary list from it, leaving the borrowed items without a lasting holder.
      if (!PyList_Check(value) && !PyTuple_Check(value)) {
        THROWF(InputException) << "Intern tuple content expects a Python tuple or list";
      }
      return container(kTuple, value);
    case StorageClass::KVL_SET: return container(kSet, value);
    case StorageClass::KVL_DICT: return container(kDict, value);
    case StorageClass::OBJECT_REF: case StorageClass::EMBEDDED_OBJECT_REF: case StorageClass::EMBEDDED_OBJECT: {
      Val v;
      v.token = kObject;
      v.object = objectOfPythonMemo(ctx, value);
      return v;
    }
    default:
      THROWF(InternalException) << "Unsupported initializer intern object kind: " << getStorageClassName(sc);
  }
  __builtin_unreachable();
}

// --- fields of an object ---

std::uint32_t packedFieldKey(std::uint32_t key, std::uint32_t slot) {
  // One bit, 25 bits of key and 6 bits of slot fill the 32-bit field key, which gives each slot a
  // field of its own: key 3, slot 2 becomes 0x80000000 | 0xC0 | 2 = 0x800000C2.
  return 0x80000000u | ((key & 0x1FFFFFFu) << 6) | slot;
}

Val packedValue(unsigned code) {
  switch (code) {
    case 0: return word(kNoneToken, 0);
    case 1: return word(kBool, 0);
    case 2: return word(kBool, 1);
    default: THROWF(InternalException) << "Invalid PACK_2 intern content value: " << code;
  }
  __builtin_unreachable();
}

// The fields a fixed value gives (none, one, or one per packed slot).
template <typename F>
void fixedFields(Ctx& ctx, std::uint32_t key, std::uint8_t storageClass, std::uint64_t value, F&& visit) {
  const auto sc = static_cast<StorageClass>(storageClass);
  // These give no field at all, so an object with a deleted member has the same content as one
  // where the member was never set.
  if (sc == StorageClass::UNDEFINED || sc == StorageClass::DELETED) return;
  if (sc != StorageClass::PACK_2) {
    // The value is passed as a maker instead of being built, so that countFields can count without
    // opening referenced objects.
    visit(key, [&] { return fromFixed(ctx, sc, value); });
    return;
  }
  for (std::uint32_t slot = 0; slot <= 20; ++slot) {
    // Each slot is 3 bits: 4 marks a value, the low two bits are its code. For the word 0x146
    // (binary 101 000 110) slot 0 holds 6, so True; slot 1 holds 0 and gives no field; slot 2
    // holds 5, so False. Code 3 gives no field either.
    const std::uint64_t group = (value >> (3 * slot)) & 7;
    if ((group & 4) == 0 || (group & 3) == 3) continue;
    visit(packedFieldKey(key, slot), [group] { return packedValue(static_cast<unsigned>(group & 3)); });
  }
}


// The key of an extra pair may be stored in either integer form; both come back as the same 32-bit
// member key.
std::uint32_t extraKey(const std::byte* item, const std::byte* limit) {
  const std::uint8_t kind = o_tuple_item::kind(item);
  if (kind == packed::kPackedInt32) {
    const std::byte* at = item + 1;
    return packed::readVarint(at, limit);
  }
  if (kind == packed::kInt64) {
    // One kind byte and the eight bytes of the integer must lie before the limit ahead of the
    // load.
    packed::requireWithin(item, 9, limit);
    return static_cast<std::uint32_t>(loadLE<std::uint64_t>(item + 1));
  }
  THROWF(InternalException) << "Embedded object field map key is not an integer";
  __builtin_unreachable();
}

// visit(field key, make) for every field; `make` gives its value.
template <typename F>
void forEachField(Ctx& ctx, const ObjSrc& object, F&& visit) {
  // Staged fields arrive in the initializer's order, stored ones from the tables first and then
  // the extra pairs. The orders may differ, so callers must not rely on them: Streamer::object
  // sums field hashes and Comparator::object looks fields up by key.
  if (object.init) {
    for (const XValue& fixed : object.source.content.fixed) {
      fixedFields(ctx, fixed.key(), fixed.storageClass(), fixed.value(), visit);
    }
    for (const StagedValue& staged : object.source.content.staged) {
      if (staged.object == nullptr || staged.storageClass == StorageClass::DELETED) continue;
      // Staged under its position key, which has to equal the key of the extra pair in the record;
      // otherwise the staged and the stored form of one object would get different keys.
      visit(staged.positionKey, [&] { return fromStaged(ctx, staged.storageClass, staged.object); });
    }
    return;
  }
  o_embedded_object::forEachFixedValue(object.map, object.limit,
                                       [&](std::uint32_t key, std::uint8_t sc, std::uint64_t value) {
                                         fixedFields(ctx, key, sc, value, visit);
                                       });
  const std::byte* extra = o_embedded_object::getExtraDict(object.map, object.limit);
  const std::byte* pair = o_dict::pairsBegin(extra, object.limit);
  const std::byte* end = o_dict::pairsEnd(extra, object.limit);
  while (pair < end) {
    const std::uint32_t key = extraKey(pair, end);
    const std::byte* value = o_dict::pairValue(pair, end);
    visit(key, [&] { return fromItem(value, end); });
    pair += o_dict::pairSize(pair, end);
  }
}

// Ignores the makers, so nothing is decoded into a Val and no reference is opened.
std::uint64_t countFields(Ctx& ctx, const ObjSrc& object) {
  std::uint64_t count = 0;
  forEachField(ctx, object, [&](std::uint32_t, auto&&) { ++count; });
  return count;
}

// Builds every value, opening each referenced object; those records stay mapped through `keep` for
// as long as the returned vector lives.
std::vector<Field> fieldsOf(Ctx& ctx, const ObjSrc& object) {
  std::vector<Field> fields;
  forEachField(ctx, object, [&](std::uint32_t key, auto&& make) { fields.push_back({key, make()}); });
  return fields;
}

// --- Python containers ---

class PySeq {
public:
  explicit PySeq(PyObject* value)
      : m_fast(PySequence_Fast(value, "Intern tuple content expects a Python tuple or list")) {
    // Throwing here leaks nothing: `m_fast` is null, and the destructor of a half-built object
    // does not run.
    if (!m_fast) pyFail("Intern tuple content expects a Python tuple or list");
  }
  ~PySeq() { Py_XDECREF(m_fast); }
  PySeq(const PySeq&) = delete;
  PySeq& operator=(const PySeq&) = delete;
  Py_ssize_t size() const { return PySequence_Fast_GET_SIZE(m_fast); }
  PyObject* at(Py_ssize_t i) const { return PySequence_Fast_GET_ITEM(m_fast, i); }

private:
  PyObject* m_fast;
};

// Accepts a frozenset as well as a set; both stream under kSet.
std::uint64_t pySetSize(PyObject* value) {
  if (!PyAnySet_Check(value)) THROWF(InputException) << "Intern set content expects a Python set";
  const Py_ssize_t n = PySet_Size(value);
  if (n < 0) pyFail("Unable to read Python set size");
  return static_cast<std::uint64_t>(n);
}

std::uint64_t pyDictSize(PyObject* value) {
  if (!PyDict_Check(value)) THROWF(InputException) << "Intern dict content expects a Python dict";
  const Py_ssize_t n = PyDict_Size(value);
  if (n < 0) pyFail("Unable to read Python dict size");
  return static_cast<std::uint64_t>(n);
}

// The items of a tuple value, in order.
std::vector<Val> tupleItems(Ctx& ctx, const Val& v) {
  std::vector<Val> items;
  if (v.py) {
    // For a list or tuple PySequence_Fast returns the object itself with one more reference, so
    // the items stay held by `v.py` after `seq` is gone and the borrowed pointers in the result
    // remain usable.
    PySeq seq(v.py);
    items.reserve(static_cast<std::size_t>(seq.size()));
    for (Py_ssize_t i = 0; i < seq.size(); ++i) items.push_back(fromPython(ctx, seq.at(i)));
    return items;
  }
  const std::byte* item = o_tuple<0>::itemsBegin(v.image, v.limit);
  const std::byte* end = o_tuple<0>::itemsEnd(v.image, v.limit);
  const std::uint32_t count = o_tuple<0>::count(v.image, v.limit);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The count comes from the image itself, so each step is also checked against the end before
    // an item is read.
    if (item >= end) THROWF(InternalException) << "Packed image runs past its end";
    items.push_back(fromItem(item, end));
    item += o_tuple_item::sizeOf(item, end);
  }
  return items;
}

// The members of a set value, or the (key, value) pairs of a dict value
// (flattened: key, value, key, value, ...).
std::vector<Val> members(Ctx& ctx, const Val& v) {
  std::vector<Val> out;
  if (v.py) {
    if (v.token == kSet) {
      // Called for its type check; the size is not used.
      pySetSize(v.py);
      PyObject* iterator = PyObject_GetIter(v.py);
      if (!iterator) pyFail("Unable to iterate Python set");
      PyObject* item;
      try {
        while ((item = PyIter_Next(iterator)) != nullptr) {
          Py_DECREF(item);  // the set holds it
          out.push_back(fromPython(ctx, item));
        }
      } catch (...) {
        Py_DECREF(iterator);
        throw;
      }
      Py_DECREF(iterator);
      // PyIter_Next returns null both at the end and on an error, so the loop alone can't tell a
      // complete walk from a broken one.
      if (PyErr_Occurred()) pyFail("Unable to iterate Python set");
      return out;
    }
    pyDictSize(v.py);
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    // Key and value are borrowed references, kept alive by the dict, so nothing is released here
    // and the dict must not change during the walk.
    while (PyDict_Next(v.py, &pos, &key, &value)) {
      out.push_back(fromPython(ctx, key));
      out.push_back(fromPython(ctx, value));
    }
    return out;
  }
  if (v.token == kSet) {
    const std::byte* item = o_set::elementsBegin(v.image, v.limit);
    const std::byte* end = o_set::elementsEnd(v.image, v.limit);
    const std::uint32_t count = o_set::count(v.image, v.limit);
    for (std::uint32_t i = 0; i < count; ++i) {
      if (item >= end) THROWF(InternalException) << "Packed image runs past its end";
      out.push_back(fromItem(item, end));
      item += o_tuple_item::sizeOf(item, end);
    }
    return out;
  }
  const std::byte* pair = o_dict::pairsBegin(v.image, v.limit);
  const std::byte* end = o_dict::pairsEnd(v.image, v.limit);
  const std::uint32_t count = o_dict::count(v.image, v.limit);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (pair >= end) THROWF(InternalException) << "Packed image runs past its end";
    out.push_back(fromItem(pair, end));
    out.push_back(fromItem(o_dict::pairValue(pair, end), end));
    pair += o_dict::pairSize(pair, end);
  }
  return out;
}

// --- the streamer ---

class Streamer {
public:
  explicit Streamer(Ctx& ctx) : m_ctx(ctx) {}

  std::uint64_t state() const noexcept { return m_state; }

  void byte(std::uint8_t b) {
    // The budget is charged before folding, here and in the writers below, so an oversized string
    // is refused before any of its bytes are hashed.
    m_budget.add(1);
    fold(b);
  }
  void u32(std::uint32_t value) {
    m_budget.add(4);
    // Bytes are taken by shifting, low byte first, so the key does not depend on the byte order of
    // the machine.
    for (int i = 0; i < 4; ++i) fold(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void u64(std::uint64_t value) {
    m_budget.add(8);
    for (int i = 0; i < 8; ++i) fold(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  void bytes(const char* data, std::uint64_t length) {
    m_budget.add(length);
    for (std::uint64_t i = 0; i < length; ++i) fold(static_cast<std::uint8_t>(data[i]));
  }

  void value(const Val& v);
  void object(const ObjSrc& object);

private:
  void fold(std::uint8_t b) noexcept { m_state = (m_state ^ b) * kPrime; }

  Ctx& m_ctx;
  std::uint64_t m_state = kBasis;
  StreamBudget m_budget;
};

// A sub-hash: a fresh state and budget.
template <typename F>
std::uint64_t subHash(Ctx& ctx, F&& write) {
  Nesting nesting(ctx);
  Streamer streamer(ctx);
  write(streamer);
  return streamer.state();
}

std::uint64_t valueHash(Ctx& ctx, const Val& v) {
  return subHash(ctx, [&](Streamer& s) { s.value(v); });
}

// Key and value are hashed together as a unit. If they were summed separately, {1: 2, 3: 4} and
// {1: 4, 3: 2} would give the same total.
std::uint64_t pairHash(Ctx& ctx, const Val& key, const Val& value) {
  return subHash(ctx, [&](Streamer& s) {
    s.byte(kPair);
    s.value(key);
    s.value(value);
  });
}

// The field key goes into the hash, so equal values under swapped keys produce different sums in
// Streamer::object.
std::uint64_t fieldHash(Ctx& ctx, std::uint32_t key, const Val& value) {
  return subHash(ctx, [&](Streamer& s) {
    s.byte(kField);
    s.u32(key);
    s.value(value);
  });
}

// Sums of the member hashes (a set) or pair hashes (a dict).
std::uint64_t unorderedSum(Ctx& ctx, const Val& v, const std::vector<Val>& items) {
  // Addition wraps modulo 2^64 and does not depend on order, which is what makes a set or dict
  // independent of its iteration order. Unlike XOR, it doesn't cancel two equal hashes to zero.
  std::uint64_t sum = 0;
  if (v.token == kSet) {
    for (const Val& member : items) sum += valueHash(ctx, member);
  } else {
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) sum += pairHash(ctx, items[i], items[i + 1]);
  }
  return sum;
}

void Streamer::value(const Val& v) {
  Nesting nesting(m_ctx);
  switch (v.token) {
    case kNoneToken: byte(kNoneToken); return;
    case kBool: byte(kBool); byte(static_cast<std::uint8_t>(v.word)); return;
    case kInt: case kFloat: byte(v.token); u64(v.word); return;
    case kWord: byte(kWord); byte(v.storageClass); u64(v.word); return;
    // The length precedes the bytes, so the boundary between neighbouring strings is part of the
    // stream: ("ab", "c") and ("a", "bc") differ.
    case kString: case kBytesToken: byte(v.token); u64(v.length); bytes(v.data, v.length); return;
    case kTuple: {
      const std::vector<Val> items = tupleItems(m_ctx, v);
      byte(kTuple);
      u64(items.size());
      // Tuple items go into this same stream and budget, in order, unlike the members of sets and
      // dicts, which are hashed separately.
      for (const Val& item : items) value(item);
      return;
    }
    case kSet: case kDict: {
      const std::vector<Val> items = members(m_ctx, v);
      byte(v.token);
      u64(v.token == kSet ? items.size() : items.size() / 2);
      // Whatever its size, a set or dict adds 17 bytes here: the token, the count and the sum. Its
      // members are charged to budgets of their own.
      u64(unorderedSum(m_ctx, v, items));
      return;
    }
    case kObject:
      // `keep` is set only for objects opened through objectAt; embedded and staged ones are not
      // charged.
      if (v.object.keep) m_budget.add(kReferenceCharge);
      object(v.object);
      return;
    default:
      THROWF(InternalException) << "Unknown intern content token " << int{v.token};
  }
}

void Streamer::object(const ObjSrc& object) {
  // The count is written ahead of the sum, so the fields are walked twice; the check after the
  // second walk makes sure that both saw the same number. Neither an address nor an instance id is
  // streamed, only the class reference and the fields.
  const std::uint64_t count = countFields(m_ctx, object);
  byte(kObject);
  u32(object.classRef());
  byte(kField);
  u64(count);
  std::uint64_t sum = 0;
  std::uint64_t visited = 0;
  forEachField(m_ctx, object, [&](std::uint32_t key, auto&& make) {
    sum += fieldHash(m_ctx, key, make());
    ++visited;
  });
  if (visited != count) THROWF(InternalException) << "Unable to normalize intern fields";
  u64(sum);
}

std::uint64_t objectKey(Ctx& ctx, const ObjSrc& object) {
  Streamer streamer(ctx);
  streamer.object(object);
  return streamer.state();
}

// --- the comparator ---

// Little-endian byte-string order of two words.
int compareLE(std::uint64_t a, std::uint64_t b) {
  // Compares the way memcmp would order the little-endian bytes, not by number: 256 (00 01 ...)
  // sorts before 1 (01 00 ...). It is a consistent order for the index, not one to use for ranges.
  for (int i = 0; i < 8; ++i) {
    const auto x = static_cast<std::uint8_t>(a >> (8 * i));
    const auto y = static_cast<std::uint8_t>(b >> (8 * i));
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Orders two contents as -1, 0 or 1: by token, then by payload, with sizes settled before members.
// Both budgets are charged alike, and each field, member or pair half is compared by a new
// Comparator, so only Ctx::depth carries through the whole comparison.
class Comparator {
public:
  explicit Comparator(Ctx& ctx) : m_ctx(ctx) {}

  int value(const Val& a, const Val& b);
  int object(const ObjSrc& a, const ObjSrc& b);

private:
  void charge(std::uint64_t n) {
    m_left.add(n);
    m_right.add(n);
  }
  // A comparison with fresh budgets (a field, member or pair).
  int fresh(const Val& a, const Val& b) {
    Nesting nesting(m_ctx);
    Comparator sub(m_ctx);
    return sub.value(a, b);
  }
  int tuples(const Val& a, const Val& b);
  int unordered(const Val& a, const Val& b);

  Ctx& m_ctx;
  StreamBudget m_left;
  StreamBudget m_right;
};

int Comparator::value(const Val& a, const Val& b) {
  Nesting nesting(m_ctx);
  charge(1);
  if (a.token != b.token) return a.token < b.token ? -1 : 1;
  switch (a.token) {
    case kNoneToken: return 0;
    case kBool: case kInt: case kFloat:
      charge(8);
      return compareLE(a.word, b.word);
    case kWord:
      charge(9);
      if (a.storageClass != b.storageClass) return a.storageClass < b.storageClass ? -1 : 1;
      return compareLE(a.word, b.word);
    case kString: case kBytesToken: {
      charge(8);
      // Settled first, so the memcmp below reads the same number of bytes on both sides. It also
      // means that strings sort by length before content.
      if (const int c = compareLE(a.length, b.length)) return c;
      charge(a.length);
      const int c = std::memcmp(a.data, b.data, a.length);
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case kTuple: return tuples(a, b);
    case kSet: case kDict: return unordered(a, b);
    case kObject:
      if (a.object.keep || b.object.keep) charge(kReferenceCharge);
      return object(a.object, b.object);
    default:
      THROWF(InternalException) << "Unknown intern content token " << int{a.token};
  }
  __builtin_unreachable();
}

int Comparator::tuples(const Val& a, const Val& b) {
  charge(9);
  const std::vector<Val> left = tupleItems(m_ctx, a);
  const std::vector<Val> right = tupleItems(m_ctx, b);
  // Equal sizes from here on, which makes indexing `right` by positions of `left` valid.
  if (const int c = compareLE(left.size(), right.size())) return c;
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (const int c = value(left[i], right[i])) return c;
  }
  return 0;
}

// `index` is the position in the flattened members vector, so for a dict it is that of the key,
// and the value sits at index + 1. Entries with equal hashes may sort in either order, since the
// search walks the whole run.
struct Hashed {
  std::uint64_t hash;
  std::size_t index;
  bool operator<(const Hashed& other) const noexcept { return hash < other.hash; }
};

// Sets and dicts: members (keys) matched through their hashes, then
// compared; unequal ones order by their stream hashes.
int Comparator::unordered(const Val& a, const Val& b) {
  charge(9);
  const std::vector<Val> left = members(m_ctx, a);
  const std::vector<Val> right = members(m_ctx, b);
  if (const int c = compareLE(left.size(), right.size())) return c;
  // Members come flattened: a set advances by one Val, a dict by a key and its value.
  const std::size_t step = a.token == kSet ? 1 : 2;
  std::vector<Hashed> rightKeys;
  rightKeys.reserve(right.size() / step);
  for (std::size_t i = 0; i < right.size(); i += step) rightKeys.push_back({valueHash(m_ctx, right[i]), i});
  std::sort(rightKeys.begin(), rightKeys.end());
  bool equal = true;
  for (std::size_t i = 0; equal && i < left.size(); i += step) {
    const std::uint64_t hash = valueHash(m_ctx, left[i]);
    auto it = std::lower_bound(rightKeys.begin(), rightKeys.end(), Hashed{hash, 0});
    bool found = false;
    for (; it != rightKeys.end() && it->hash == hash; ++it) {
      // Equal hashes only nominate a candidate; the full comparison decides, so a hash collision
      // does not make two different members equal.
      if (fresh(left[i], right[it->index]) != 0) continue;
      found = true;
      // The key has matched, so a different value settles the result and the remaining candidates
      // are not tried.
      if (step == 2 && fresh(left[i + 1], right[it->index + 1]) != 0) equal = false;
      break;
    }
    if (!found) equal = false;
  }
  if (equal) return 0;
  // Reached only for unequal content, and never returns 0, so colliding sums can't make two
  // different sets or dicts pass as equal.
  return compareLE(unorderedSum(m_ctx, a, left), unorderedSum(m_ctx, b, right)) < 0 ? -1 : 1;
}

int Comparator::object(const ObjSrc& a, const ObjSrc& b) {
  charge(1 + 4);
  const std::uint32_t leftRef = a.classRef();
  const std::uint32_t rightRef = b.classRef();
  // Objects of different classes are never equal, even with identical fields, and their fields
  // aren't read.
  if (leftRef != rightRef) return compareLE(leftRef, rightRef);
  charge(8);
  const std::vector<Field> left = fieldsOf(m_ctx, a);
  const std::vector<Field> right = fieldsOf(m_ctx, b);
  // Counts again as a cross-check that the collected fields are complete before they are matched.
  if (left.size() != countFields(m_ctx, a) || right.size() != countFields(m_ctx, b)) {
    THROWF(InternalException) << "Unable to compare intern fields";
  }
  if (const int c = compareLE(left.size(), right.size())) return c;
  std::vector<std::pair<std::uint32_t, std::size_t>> byKey;
  byKey.reserve(right.size());
  for (std::size_t i = 0; i < right.size(); ++i) byKey.emplace_back(right[i].key, i);
  std::sort(byKey.begin(), byKey.end());
  bool equal = true;
  for (const Field& field : left) {
    // Index 0 is the smallest second element, so the search lands on the first entry with this
    // key, if there is one.
    const auto it = std::lower_bound(byKey.begin(), byKey.end(), std::make_pair(field.key, std::size_t{0}));
    if (it == byKey.end() || it->first != field.key || fresh(field.value, right[it->second].value) != 0) {
      equal = false;
      break;
    }
  }
  if (equal) return 0;
  std::uint64_t leftSum = 0;
  std::uint64_t rightSum = 0;
  // Only unequal objects pay for these sums. They reuse the fields already collected and hash them
  // as Streamer::object does.
  for (const Field& field : left) leftSum += fieldHash(m_ctx, field.key, field.value);
  for (const Field& field : right) rightSum += fieldHash(m_ctx, field.key, field.value);
  return compareLE(leftSum, rightSum) < 0 ? -1 : 1;
}

// Leaves `keep` empty: the caller must keep the record mapped for the whole call.
ObjSrc objectOfMap(const std::byte* map, const std::byte* limit) {
  ObjSrc result;
  result.map = map;
  result.limit = limit;
  return result;
}

int compareObjects(Memspace* memspace, const ObjSrc& a, const ObjSrc& b) {
  Ctx ctx{memspace};
  Comparator comparator(ctx);
  return comparator.object(a, b);
}

}  // namespace

void StreamBudget::add(std::uint64_t bytes) {
  // The first test keeps the addition in the second from wrapping: the count never exceeds kLimit,
  // so a length near 2^64 is refused before it is added. A refused charge leaves the count
  // unchanged.
  if (bytes > kLimit || m_count + bytes > kLimit) THROWF(InputException) << kBudgetText;
  m_count += bytes;
}

StoredFieldMap openStoredFieldMap(Memspace& memspace, UniqueAddress object) {
  const std::uint64_t address = object.getAddress().getValue();
  const auto refuse = [] {
    THROWF(InputException) << "intern object reference does not resolve to an immutable object";
  };
  Allocator::Allocation allocation;
  try {
    // The address may point inside a record, at an embedded child. The allocation found gives the
    // start and size of the host.
    allocation = memspace.findAllocation(address, ObjectRecord::kRealm);
  } catch (const BadAddressException&) {
    // Always throws, so the code below runs only with a found allocation; a bad address reaches
    // the caller as the same InputException as the other refusals.
    refuse();
  }
  StoredFieldMap result;
  result.host = v_object<o_object_record, 0, 1>(memspace, allocation.first);
  const auto* record = reinterpret_cast<const std::byte*>(result.host.fetch());
  const std::byte* limit = record + allocation.second;
  // The header and field map offsets are used only after the allocation proves long enough to hold
  // them.
  if (allocation.second < o_immutable_object::kFieldMapOffset) refuse();
  const o_object_base& base = o_object_base::at(record);
  if (!base.isImmutableImage()) refuse();
  // A nonzero id must match the record's, which catches an address whose place was given to
  // another instance. Id 0, as from a plain OBJECT_REF address, skips the comparison.
  if (object.getInstanceId() != 0 && object.getInstanceId() != base.getInstanceId()) refuse();
  const std::uint64_t offset = address - allocation.first;
  if (offset == 0) {
    result.fieldMap = o_immutable_object::getFieldMap(record);
  } else {
    // An inner address counts only if the host lists it as a child: with the record at 4096,
    // address 4196 is offset 100, and 100 must be in the offset index. Otherwise arbitrary bytes
    // would be read as a field map.
    if (!o_packed_offset_index::contains(o_immutable_object::getOffsetIndex(record, limit), limit, offset)) refuse();
    result.fieldMap = record + offset;
  }
  // For an embedded child too, this is the end of the whole host record, not of the child.
  result.limit = limit;
  return result;
}

// Staged content goes through the same Streamer::object as a stored map, so the key can be looked
// up before anything is written. A null memspace works unless a stored object has to be opened.
std::uint64_t getInternContentKey(Memspace* memspace, ImmutableObjectInitializer& initializer) {
  Ctx ctx{memspace};
  return objectKey(ctx, objectOfInitializer(initializer));
}

std::uint64_t getInternContentKey(Memspace* memspace, const std::byte* fieldMap, const std::byte* limit) {
  Ctx ctx{memspace};
  return objectKey(ctx, objectOfMap(fieldMap, limit));
}

// A memo object passed as the value gives its own content key, because Streamer::value adds no
// bytes of its own ahead of an object.
std::uint64_t getInternValueKey(Memspace* memspace, PyObject* value) {
  Ctx ctx{memspace};
  Streamer streamer(ctx);
  streamer.value(fromPython(ctx, value));
  return streamer.state();
}

// The initializer is the left side, so a negative result means that the staged content sorts
// before the stored one.
int compareInternContent(Memspace* memspace, ImmutableObjectInitializer& initializer, const std::byte* fieldMap,
                         const std::byte* limit) {
  return compareObjects(memspace, objectOfInitializer(initializer), objectOfMap(fieldMap, limit));
}

int compareInternContent(Memspace* memspace, const std::byte* leftMap, const std::byte* leftLimit,
                         const std::byte* rightMap, const std::byte* rightLimit) {
  return compareObjects(memspace, objectOfMap(leftMap, leftLimit), objectOfMap(rightMap, rightLimit));
}

int compareInternContent(Memspace* memspace, ImmutableObjectInitializer& left, ImmutableObjectInitializer& right) {
  return compareObjects(memspace, objectOfInitializer(left), objectOfInitializer(right));
}

// Sets one pointer for the whole process, without a lock, so it belongs in setup. Until it is
// installed, materialized memo objects met as Python values are refused; those with an open
// initializer don't need it.
void setInternUniqueAddressOf(std::uint64_t (*uniqueAddressOf)(PyObject*)) noexcept {
  g_uniqueAddressOf = uniqueAddressOf;
}

}  // namespace kvl::object_model
