/*
 * Sizes, writes, validates and reads the packed records of immutable instances, including
 * instances nested in their containers. For a host record the children are counted first, which
 * also refuses values that cannot be packed; then the size is measured, and then the bytes are
 * written, with the child offsets recorded on the way and stored last as the index. Measuring and
 * writing recurse through the container writers, which come back here for a nested instance. Past
 * the fixed 13-byte head, readers find a part by stepping over the parts before it. The check
 * walks a whole record and compares the children it meets with the index.
 */
#include "object_model/object/o_immutable_object.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/dict/o_dict.hpp"
#include "object_model/object/ObjectHeader.hpp"
#include "object_model/object/init/ImmutableInitializerLookup.hpp"
#include "object_model/object/init/ObjectInitializer.hpp"
#include "object_model/object/o_object.hpp"
#include "object_model/object/o_packed_offset_index.hpp"
#include "object_model/set/o_set.hpp"
#include "object_model/tuple/o_tuple.hpp"

namespace kvl::object_model {

using bindings::TypeId;
using python::PyTypeManager;
using python::shared_py_object;

namespace {

// Bounds the recursion both when staged values are counted and when a record is checked. The two
// walks number depth alike: a value staged on the host is at depth 0, an item of its list at depth
// 1. A record that passed the count is therefore not refused for its depth by the check.
constexpr int kMaxNesting = 1000;

const FixedValueTables& tables() noexcept { return objectFixedValueTables(); }

// The returned content consists of spans, which own nothing: the instance's initializer must stay
// alive and unchanged while the source is in use.
EmbeddedSource sourceOf(PyObject* instance) { return getImmutableInitializer(instance).embeddedSource(); }

// Together with writeChild this closes the recursion: a child's field map may hold containers,
// whose measure reaches this function again for the instances inside them. Both functions look the
// source up afresh, so the staged content must not change between them.
std::uint64_t measureChild(PyObject* instance) {
  const EmbeddedSource source = sourceOf(instance);
  return o_embedded_object::measure(source.classRef, source.content);
}

void writeChild(std::byte* dest, PyObject* instance, ChildOffsetRecorder* recorder) {
  const EmbeddedSource source = sourceOf(instance);
  o_embedded_object::write(dest, source.classRef, source.content, recorder);
}

// The initializer order matters: the measuring function first, then the writing one.
const EmbeddedObjectWriter kChildWriter = {measureChild, writeChild};

// --- counting children ---

std::uint64_t countValue(PyObject* value, int depth);

// The walk that counts the children also refuses, before anything is
// measured, the values that cannot be written inline.
void requireEmbeddable(PyObject* value) {
  // A type without an id is mapped to NULL_OBJECT, which has no case below and so ends in the
  // refusal.
  const std::optional<TypeId> id = PyTypeManager::get().tryGetTypeId(value);
  switch (id.value_or(TypeId::NULL_OBJECT)) {
    case TypeId::NONE: case TypeId::INTEGER: case TypeId::FLOAT: case TypeId::STRING:
    case TypeId::DATETIME: case TypeId::DATETIME_TZ: case TypeId::DATE: case TypeId::TIME:
    case TypeId::TIME_TZ: case TypeId::BYTES: case TypeId::BOOLEAN: case TypeId::DECIMAL:
      return;
    case TypeId::MEMO_IMMUTABLE_OBJECT:
      sourceOf(value);  // refuses a materialized instance
      return;
    default:
      // Drops any pending Python error, so that the exception thrown next is the one error
      // reported.
      PyErr_Clear();
      THROWF(InputException) << "Unsupported embedded Python object type: " << Py_TYPE(value)->tp_name;
  }
}

// Skips the same entries that fieldMapPairs erases, since a removed value writes no child and
// needs no room in the offset index.
std::uint64_t countContent(const ImmutableContent& content, int depth) {
  std::uint64_t count = 0;
  for (const StagedValue& staged : content.staged) {
    if (staged.object == nullptr || staged.storageClass == StorageClass::DELETED) continue;
    count += countValue(staged.object, depth);
  }
  return count;
}

// Counts instances, not containers: a tuple holding one child and a list with another child gives
// 2, and a dict of integers gives 0. The depth is tested before the value is looked at, so even a
// scalar at depth 1000 is refused.
std::uint64_t countValue(PyObject* value, int depth) {
  if (depth >= kMaxNesting) {
    THROWF(InputException) << "maximum recursion depth exceeded while packing a container";
  }
  // An instance with an initializer is counted here and does not reach requireEmbeddable. A
  // materialized one does, and is refused there.
  if (ImmutableObjectInitializer* initializer = tryGetImmutableInitializer(value)) {
    return 1 + countContent(initializer->content(), depth + 1);
  }
  std::uint64_t count = 0;
  if (PyTuple_Check(value) || PyList_Check(value)) {
    for (Py_ssize_t i = 0; i < Py_SIZE(value); ++i) {
      PyObject* item = PyTuple_Check(value) ? PyTuple_GET_ITEM(value, i) : PyList_GET_ITEM(value, i);
      count += countValue(item, depth + 1);
    }
  } else if (PyAnySet_Check(value)) {
    shared_py_object iterator(PyObject_GetIter(value));
    if (!iterator) {
      PyErr_Clear();
      return 0;
    }
    while (shared_py_object item{PyIter_Next(iterator.get())}) count += countValue(item.get(), depth + 1);
    PyErr_Clear();  // what was counted so far stands
  } else if (PyDict_Check(value)) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value, &pos, &key, &item)) count += countValue(key, depth + 1) + countValue(item, depth + 1);
  } else {
    requireEmbeddable(value);
  }
  return count;
}

// --- the extra pairs ---

o_tuple_item::Element fieldMapElement(StorageClass storageClass, PyObject* object, ChildOffsetRecorder* recorder) {
  // The storage class chosen at staging selects the encoding, not the Python type. For the
  // containers the size is measured here and the bytes come from a callback; the lambdas capture
  // nothing, so the object travels as their void* argument and must stay alive until they have
  // run.
  if (object == nullptr) THROWF(InternalException) << "Cannot store null object in embedded field map";
  switch (storageClass) {
    case StorageClass::STRING_REF:
    case StorageClass::POOLED_STRING:
    case StorageClass::STR64:
      return o_tuple_item::makeEmbeddedString(PyTypeManager::get().extractString(object));
    case StorageClass::BYTES:
    case StorageClass::BYTES_ARRAY: {
      const auto [data, size] = PyTypeManager::get().extractBytes(object);
      return o_tuple_item::makeEmbeddedBytes(data, size);
    }
    case StorageClass::OBJECT_REF:
    case StorageClass::EMBEDDED_OBJECT: {
      // Refusals (materialized, no initializer) come from the lookup.
      sourceOf(object);
      return o_py_tuple::elementFromPythonObject(object, recorder);
    }
    case StorageClass::KVL_LIST:
    case StorageClass::KVL_TUPLE:
      return o_tuple_item::makeEmbeddedTupleFromPython(
          o_py_tuple::measure(object), [](std::byte* d, void* s, ChildOffsetRecorder* r) {
            o_py_tuple::write(d, static_cast<PyObject*>(s), r);
          }, object, recorder);
    case StorageClass::KVL_DICT:
      return o_tuple_item::makeEmbeddedDictFromPython(
          o_py_dict::measure(object), [](std::byte* d, void* s, ChildOffsetRecorder* r) {
            o_py_dict::write(d, static_cast<PyObject*>(s), r);
          }, object, recorder);
    case StorageClass::KVL_SET:
      return o_tuple_item::makeEmbeddedSetFromPython(
          o_py_set::measure(object), [](std::byte* d, void* s, ChildOffsetRecorder* r) {
            o_py_set::write(d, static_cast<PyObject*>(s), r);
          }, object, recorder);
    default:
      THROWF(InputException) << "Storage class cannot be stored in embedded field map: "
                             << getStorageClassName(storageClass);
  }
  // Each case returns or throws; this tells the compiler that control does not run off the end.
  __builtin_unreachable();
}

// Applies the staged values in order, so a later entry for a key overrides an earlier one: a
// string for key 5 followed by DELETED for key 5 leaves no pair. It runs once to measure, with a
// null recorder, and again to write; both runs must yield the same pairs, or the measured size
// would not fit the bytes.
o_dict::Builder fieldMapPairs(const ImmutableContent& content, ChildOffsetRecorder* recorder) {
  o_dict::Builder pairs;
  for (const StagedValue& staged : content.staged) {
    const auto key = o_tuple_item::makeInt(staged.positionKey);
    if (staged.object != nullptr && staged.storageClass != StorageClass::DELETED) {
      pairs.insertOrAssign(key, fieldMapElement(staged.storageClass, staged.object, recorder));
    } else {
      pairs.erase(key);
    }
  }
  return pairs;
}

// The pointer order is tested first because a negative distance would turn into a huge unsigned
// one: 3 bytes past the end would read as 2^64 - 3 bytes of room.
void requireRoom(const std::byte* at, std::uint64_t size, const std::byte* end) {
  if (at > end || static_cast<std::uint64_t>(end - at) < size) {
    THROWF(InternalException) << "Immutable record exceeds its allocation";
  }
}

// --- the check of a whole record ---

[[noreturn]] void damaged(const char* what) {
  THROWF(InternalException) << "Immutable record is damaged: " << what;
  __builtin_unreachable();
}

// Walks every part of a record, nested images and children's field maps
// included, collecting the children's offsets in the order the writer
// recorded them. Collision buckets hold copies of their pairs, which are
// bounds-checked by the containers' validate but not walked for children.
class RecordCheck {
public:
  explicit RecordCheck(const std::byte* record) : m_record(record) {}

  // Returns the bytes used by the whole field map, so the caller can locate what follows it or
  // compare the size with the enclosing item. Locating the extra dict already steps over the class
  // ref and both tables within the limit.
  std::uint64_t fieldMap(const std::byte* map, const std::byte* end, int depth) {
    if (depth > kMaxNesting) damaged("nested too deep");
    const std::byte* extra = o_embedded_object::getExtraDict(map, end);
    return static_cast<std::uint64_t>(extra - map) + dict(extra, end, depth);
  }

  const std::vector<std::uint64_t>& children() const noexcept { return m_children; }

private:
  std::uint64_t dict(const std::byte* image, const std::byte* end, int depth) {
    // Validation comes before the walk, which relies on the block bounds and pair sizes. The size
    // returned is that of the whole image, not just of the pairs walked.
    const std::uint64_t size = o_dict::validate(image, end);
    const std::byte* blockEnd = o_dict::pairsEnd(image, end);
    for (const std::byte* pair = o_dict::pairsBegin(image, end); pair < blockEnd;) {
      const std::byte* value = o_dict::pairValue(pair, blockEnd);
      // Keys are walked too, since a key such as a tuple can hold children, and before their
      // values, because the collected order must equal the recorded order.
      item(pair, blockEnd, depth);
      item(value, blockEnd, depth);
      pair += o_dict::pairSize(pair, blockEnd);
    }
    return size;
  }

  std::uint64_t set(const std::byte* image, const std::byte* end, int depth) {
    const std::uint64_t size = o_set::validate(image, end);
    const std::byte* blockEnd = o_set::elementsEnd(image, end);
    for (const std::byte* at = o_set::elementsBegin(image, end); at < blockEnd;) at += item(at, blockEnd, depth);
    return size;
  }

  std::uint64_t tuple(const std::byte* image, const std::byte* end, int depth) {
    const std::uint64_t size = o_tuple<0>::validate(image, end);
    const std::byte* itemsEnd = o_tuple<0>::itemsEnd(image, end);
    for (const std::byte* at = o_tuple<0>::itemsBegin(image, end); at < itemsEnd;) at += item(at, itemsEnd, depth);
    return size;
  }

  // One item: its own bounds, and a nested image that fills it exactly.
  std::uint64_t item(const std::byte* at, const std::byte* end, int depth) {
    const std::uint64_t size = o_tuple_item::sizeOf(at, end);
    const std::uint8_t kind = o_tuple_item::kind(at);
    // The four nested kinds form one contiguous range, so the two comparisons let scalars out
    // early and leave the embedded object as the default case of the switch below.
    if (kind < packed::kEmbeddedTuple || kind > packed::kEmbeddedObject) return size;
    if (depth >= kMaxNesting) damaged("nested too deep");
    // A nested item starts with its kind byte and a 4-byte length, so the image begins 5 bytes in.
    const std::byte* image = at + 5;
    const std::byte* imageEnd = at + size;
    std::uint64_t used = 0;
    switch (kind) {
      case packed::kEmbeddedTuple: used = tuple(image, imageEnd, depth + 1); break;
      case packed::kEmbeddedSet: used = set(image, imageEnd, depth + 1); break;
      case packed::kEmbeddedDict: used = dict(image, imageEnd, depth + 1); break;
      default:
        // Recorded before descending, so a parent precedes its own children and the offsets
        // ascend: a child at 100 is listed before one nested in it at 130.
        m_children.push_back(static_cast<std::uint64_t>(image - m_record));
        used = fieldMap(image, imageEnd, depth + 1);
    }
    // An item of 25 bytes must hold an image of exactly 20; a shorter one would leave unexplained
    // bytes inside the item.
    if (used != size - 5) damaged("a nested image does not fill its item");
    return size;
  }

  const std::byte* m_record;
  std::vector<std::uint64_t> m_children;
};

}  // namespace

const EmbeddedObjectWriter& embeddedChildWriter() noexcept { return kChildWriter; }

std::uint64_t countEmbeddedObjects(const ImmutableContent& content) { return countContent(content, 0); }

// The count is discarded; the walk is run for its refusals. It starts at depth 0, as the walk for
// the record does, so both apply the same nesting limit to the value.
void requireEmbeddableValue(PyObject* value) { countValue(value, 0); }

// --- o_embedded_object ---

std::uint64_t o_embedded_object::measure(std::uint32_t classRef, const ImmutableContent& content) {
  PackedWriteSession session;
  // No recorder is passed, since offsets exist only once the bytes are placed.
  return packed::vsize(classRef) + tables().measure(content.fixed) + o_dict::measure(fieldMapPairs(content, nullptr));
}

void o_embedded_object::write(std::byte* dest, std::uint32_t classRef, const ImmutableContent& content,
                              ChildOffsetRecorder* recorder) {
  PackedWriteSession session;
  std::byte* at = packed::writeVarint(dest, classRef);
  tables().write(at, content.fixed);
  // The table writer returns no end position, so the same values are measured to find where the
  // extra dict starts.
  at += tables().measure(content.fixed);
  o_dict::finishDictConstruction(at, fieldMapPairs(content, recorder));
}

std::uint32_t o_embedded_object::getClassRef(const std::byte* fieldMap, const std::byte* limit) {
  return packed::readVarint(fieldMap, limit);
}

// Reading the class ref moves the local pointer past the varint, and its new position is the
// result; the value read is not needed here.
const std::byte* o_embedded_object::getPosVT(const std::byte* fieldMap, const std::byte* limit) {
  packed::readVarint(fieldMap, limit);
  return fieldMap;
}

const std::byte* o_embedded_object::getIndexVT(const std::byte* fieldMap, const std::byte* limit) {
  const std::byte* pos = getPosVT(fieldMap, limit);
  const std::uint64_t size = tables().posSize(pos, limit);
  // Checked before the addition, so that a damaged size cannot produce a pointer beyond the limit.
  packed::requireWithin(pos, size, limit);
  return pos + size;
}

const std::byte* o_embedded_object::getExtraDict(const std::byte* fieldMap, const std::byte* limit) {
  const std::byte* index = getIndexVT(fieldMap, limit);
  const std::uint64_t size = tables().indexSize(index, limit);
  packed::requireWithin(index, size, limit);
  return index + size;
}

std::uint64_t o_embedded_object::sizeOf(const std::byte* fieldMap, const std::byte* limit) {
  const std::byte* extra = getExtraDict(fieldMap, limit);
  return static_cast<std::uint64_t>(extra - fieldMap) + o_dict::sizeOf(extra, limit);
}

std::optional<FixedValue> o_embedded_object::tryGetFixedValue(const std::byte* fieldMap, const std::byte* limit,
                                                              std::uint32_t key, std::uint32_t slot) {
  const std::optional<FixedValue> found = tables().find(getPosVT(fieldMap, limit), limit, key);
  if (!found || found->storageClass == StorageClass::UNDEFINED || found->storageClass == StorageClass::DELETED) {
    return std::nullopt;
  }
  // Ordinary entries are returned whole and the slot is ignored; it matters just for PACK_2, where
  // several members share one word.
  if (found->storageClass != StorageClass::PACK_2) return found;
  // A 64-bit word holds 21 groups of 3 bits, slots 0 to 20. Slot 21 would need a shift of 65 for
  // its presence bit, which C++ leaves undefined.
  if (slot > 20) return std::nullopt;
  const unsigned shift = 3 * slot;
  // The top bit of a group marks presence and the lower two hold the code. For slot 2 the shift is
  // 6: the word 0x180 has bit 8 set and code 2 in bits 6 and 7, which gives BOOLEAN 1.
  if (!((found->value >> (shift + 2)) & 1)) return std::nullopt;
  switch ((found->value >> shift) & 3) {
    case 0: return FixedValue{StorageClass::NONE, 0};
    case 1: return FixedValue{StorageClass::BOOLEAN, 0};
    case 2: return FixedValue{StorageClass::BOOLEAN, 1};
    default: return std::nullopt;
  }
}

void o_embedded_object::forEachFixedValue(
    const std::byte* fieldMap, const std::byte* limit,
    const std::function<void(std::uint32_t, std::uint8_t, std::uint64_t)>& visit) {
  const std::byte* pos = getPosVT(fieldMap, limit);
  ObjectLayout layout = ObjectLayout::walkPos(pos, limit);
  // Must follow walkPos, whose posEnd tells where the index table starts.
  layout.walkIndex(pos, limit, layout.posEnd);
  for (std::uint32_t i = 0; i < layout.posCount; ++i) {
    // Keys of this table are implicit: with first = 10, entry 2 has key 12, its class byte at
    // posClasses + 2 and its word at posValues + 16.
    visit(layout.first + i, std::to_integer<std::uint8_t>(pos[layout.posClasses + i]),
          loadLE<std::uint64_t>(pos + layout.posValues + 8ULL * i));
  }
  for (std::uint32_t i = 0; i < layout.indexCount; ++i) {
    XValue item;
    // Copied out rather than read in place, because the field map starts at byte 13 after a
    // variable-length class ref and its items need not be aligned.
    std::memcpy(static_cast<void*>(&item), pos + layout.indexItems + sizeof(XValue) * i, sizeof(XValue));
    visit(item.key(), item.storageClass(), item.value());
  }
}

const std::byte* o_embedded_object::findExtra(const std::byte* fieldMap, const std::byte* limit, std::uint32_t key) {
  // The key must be encoded as fieldMapPairs encodes it, or the lookup would miss the pair.
  return o_dict::find(getExtraDict(fieldMap, limit), limit, o_tuple_item::makeInt(key));
}

// --- o_immutable_object ---

std::uint64_t o_immutable_object::measure(std::uint32_t classRef, std::uint64_t, std::uint8_t,
                                          const ImmutableContent& content) {
  // Opened ahead of both the count and the measure of the field map, so that the whole pass runs
  // within one outer session.
  PackedWriteSession session;
  const std::uint64_t children = countEmbeddedObjects(content);
  // The worst offsets: the first needs 9 bytes, every other 10.
  std::vector<std::uint64_t> reserve(children);
  // A value of 2^63 - 1 fills nine 7-bit groups and 2^63 needs a tenth. Counting up by one keeps
  // the list ascending without duplicates, as real offsets are.
  for (std::uint64_t i = 0; i < children; ++i) reserve[i] = (std::uint64_t{1} << 63) - 1 + i;
  return kFieldMapOffset + o_embedded_object::measure(classRef, content) + o_packed_offset_index::measure(reserve);
}

void o_immutable_object::write(std::byte* record, std::uint64_t capacity, std::uint32_t classRef,
                               std::uint64_t initialCounts, std::uint8_t typeTagCount,
                               const ImmutableContent& content, ChildOffsetRecorder* children) {
  PackedWriteSession session;
  const std::byte* end = record + capacity;
  // Measured before anything is stored, so that a field map too large for the allocation is
  // refused with the record still untouched.
  const std::uint64_t fieldMapSize = o_embedded_object::measure(classRef, content);
  requireRoom(record, kFieldMapOffset + fieldMapSize, end);
  o_object_base& base = o_object_base::at(record);
  base.init(initialCounts);
  // The check refuses a record in which this mark is missing.
  base.setImmutableImage(true);
  record[kTypeTagCountOffset] = std::byte{typeTagCount};
  ChildOffsetRecorder recorder;
  // Offsets are taken from the host's first byte, for nested children too, which is how the check
  // computes them.
  recorder.start = record;
  o_embedded_object::write(record + kFieldMapOffset, classRef, content, &recorder);
  std::byte* index = record + kFieldMapOffset + fieldMapSize;
  // The index can be sized just now, when the real offsets are known. The caller's capacity
  // normally covers it, because measure reserved for larger offsets.
  requireRoom(index, o_packed_offset_index::measure(recorder.offsets), end);
  o_packed_offset_index::write(index, recorder.offsets);
  // Handed over last, since the move empties the offsets that the index was written from.
  if (children != nullptr) *children = std::move(recorder);
}

std::uint32_t o_immutable_object::getClassRef(const std::byte* record, const std::byte* limit) {
  return o_embedded_object::getClassRef(getFieldMap(record), limit);
}

const std::byte* o_immutable_object::getOffsetIndex(const std::byte* record, const std::byte* limit) {
  return getFieldMap(record) + o_embedded_object::sizeOf(getFieldMap(record), limit);
}

// Returns the bytes in use, which can be fewer than were allocated, because the reserve for the
// offset index is seldom filled.
std::uint64_t o_immutable_object::check(const std::byte* record, const std::byte* limit) {
  // The first comparison keeps the distance from being negative; the second ensures that the
  // 13-byte head exists before its counters are read.
  if (limit < record || limit - record < static_cast<std::ptrdiff_t>(kFieldMapOffset)) packed::pastEnd();
  const o_object_base& base = o_object_base::at(record);
  if (base.getVersion() != 0) damaged("unknown version");
  if (!base.isImmutableImage()) damaged("not an immutable record");
  RecordCheck walk(record);
  const std::byte* index = getFieldMap(record) + walk.fieldMap(getFieldMap(record), limit, 0);
  const std::uint64_t total = o_packed_offset_index::total(index, limit);
  const std::byte* indexEnd = index + total;
  // The index lists exactly the children found, in the order written.
  const std::vector<std::uint64_t>& children = walk.children();
  std::size_t listed = 0;
  const auto last = o_packed_offset_index::end(index, indexEnd);
  for (auto it = o_packed_offset_index::begin(index, indexEnd); it != last; ++it, ++listed) {
    // The bound is tested before the element is read. With children at 40 and 95, an index of 40,
    // 95, 120 fails here on its third entry.
    if (listed >= children.size() || *it != children[listed]) damaged("the offset index does not list its children");
  }
  // Catches the opposite case, an index that ends early: just 40 listed for those two children.
  if (listed != children.size()) damaged("the offset index does not list its children");
  return static_cast<std::uint64_t>(indexEnd - record);
}

// With 3 type tags, a tag count of 3 or more means the tags were counted, while a count of 0 means
// they were not.
bool o_immutable_object::countsTags(const std::byte* record) {
  return o_object_base::at(record).header().getTagRefs() >= getTypeTagCount(record);
}

// With 3 type tags and no object reference, a tag count of 3 gives false and 4 gives true. A count
// of 0 also gives true, through the first test.
bool o_immutable_object::hasRefs(const std::byte* record) {
  // A record whose tags were never counted may carry any of them: kept.
  return !countsTags(record) || o_object_base::at(record).header().isReferenced(getTypeTagCount(record));
}

// Unlike hasRefs, this does not set the type-tag count against the counters.
bool o_immutable_object::hasAnyRefs(const std::byte* record) { return o_object_base::at(record).header().hasRefs(); }

}  // namespace kvl::object_model
