// o_immutable_object: the one record of an immutable memo instance, written
// once and never changed; o_embedded_object: the field map that hosts and
// their embedded children share.
//
// Record (persisted; offsets from the record's first byte):
//   0   12   o_object_base (ObjectHeader.hpp): counters at their pending
//            counts, bit 15 of the instance word set
//   12  1    u8 number of type tags (class depth + 1, raised later by the
//            type tags given to embedded children)
// Tag references. The record holds one tag reference per type tag from its
// writing on (the tag-reference count starts at byte 12 and is raised with
// it), whether or not the index stores the type tags, and one more per
// plain tag of the object or of any embedded child: it is referenced while
// the count exceeds byte 12 or an object reference is held. A record
// written before tags were counted on immutable objects holds fewer tag
// references than byte 12 (none at all): its tags are unknown, so it is
// never taken for unreferenced, and its tags stay uncounted (countsTags).
//   13  var  field map of the host
//   var var  o_packed_offset_index: the offsets of every embedded child, at
//            every depth, ascending
// The record is allocated with measure(), which reserves the offset index
// for the worst offsets; bytes after the written index are never read.
//
// Field map, back to back:
//   varint class ref | pos_vt | index_vt | o_dict of the extra pairs
// pos_vt and index_vt are the fixed-value tables of the mutable record
// (o_object.hpp), split between the two as there. An extra
// pair has the PACKED_INT32 position key of a member as key and one packed
// item as value: EMBEDDED_STRING for the string classes, EMBEDDED_BYTES for
// bytes, EMBEDDED_TUPLE / _DICT / _SET for the built-in containers, and
// EMBEDDED_OBJECT (u32 length, then the child's own field map) for a not
// yet materialized immutable instance. A child's offset is the distance from
// the host's first byte to its class ref.
//
// Two passes: measure, allocate once, write. The measure is exact for the
// field map (every nested container measured once per PackedWriteSession)
// and the writer checks against the allocation before every part it
// writes: an error, never a byte past it.
//
// Every call requires the GIL (staged values are Python objects). Readers
// take `limit`, the end of the record's bytes.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "object_model/tuple/o_py_containers.hpp"
#include "object_model/value/StorageClass.hpp"
#include "object_model/value/XValue.hpp"

namespace kvl::object_model {

// A value of a fixed-value table.
struct FixedValue {
  StorageClass storageClass;
  std::uint64_t value;
};

// The pos_vt / index_vt pair of the mutable record's format (o_object.hpp:
// objectFixedValueTables), which the field map uses unchanged. measure and
// write take the fixed values sorted by key, one per key, and split them
// between the two tables as the mutable record does; sizeOf gives the
// bytes of both tables at `at`; find looks a key up in pos_vt, then in
// index_vt (the raw entry, UNDEFINED and DELETED included), all reads
// bounded by limit.
struct FixedValueTables {
  std::uint64_t (*measure)(std::span<const XValue> values);
  void (*write)(std::byte* dest, std::span<const XValue> values);
  std::uint64_t (*posSize)(const std::byte* at, const std::byte* limit);
  std::uint64_t (*indexSize)(const std::byte* at, const std::byte* limit);
  std::optional<FixedValue> (*find)(const std::byte* posVT, const std::byte* limit, std::uint32_t key);
};

// A value staged as a Python object: its member's position key and slot,
// the storage class it was staged with, and the object (null or DELETED: the
// key's pair is removed).
struct StagedValue {
  std::uint32_t positionKey;
  std::uint32_t slot;
  StorageClass storageClass;
  PyObject* object;
};

// What an instance holds before materialization (its initializer's content):
// fixed values sorted by key, one per key; staged values sorted by key.
struct ImmutableContent {
  std::span<const XValue> fixed;
  std::span<const StagedValue> staged;
};

// The class ref and content of a not yet materialized immutable instance
// (ImmutableObjectInitializer::embeddedSource).
struct EmbeddedSource {
  std::uint32_t classRef = 0;
  ImmutableContent content;
};

// An embedded child comes from the initializer of a not yet materialized
// immutable instance (init/ImmutableInitializerLookup.hpp): its class ref
// through the initializer's class services, its content from its staged
// values. A materialized instance is refused with InputException "Only
// non-materialized immutable memo objects can be embedded", one without an
// initializer with "Non-materialized immutable memo object has no active
// initializer". The writer of EMBEDDED_OBJECT elements that o_py_containers
// uses is the one below.
const EmbeddedObjectWriter& embeddedChildWriter() noexcept;

// Children at every depth of the staged values (Algorithm of the record's
// measure): an instance with an initializer counts 1 plus its own; tuples,
// lists, sets and dicts (keys and values) the sum of their items.
std::uint64_t countEmbeddedObjects(const ImmutableContent& content);
// The same walk over one staged value: refuses, with the errors the record's
// measure gives, a value that cannot be embedded, so that an attribute set
// refuses it before its field exists.
void requireEmbeddableValue(PyObject* value);

struct o_embedded_object {
  static std::uint64_t measure(std::uint32_t classRef, const ImmutableContent& content);
  // Writes exactly measure() bytes; `recorder` (or null) receives the
  // offsets of the children.
  static void write(std::byte* dest, std::uint32_t classRef, const ImmutableContent& content,
                    ChildOffsetRecorder* recorder);

  static std::uint32_t getClassRef(const std::byte* fieldMap, const std::byte* limit);
  static const std::byte* getPosVT(const std::byte* fieldMap, const std::byte* limit);
  static const std::byte* getIndexVT(const std::byte* fieldMap, const std::byte* limit);
  static const std::byte* getExtraDict(const std::byte* fieldMap, const std::byte* limit);
  static std::uint64_t sizeOf(const std::byte* fieldMap, const std::byte* limit);
  // The fixed value of a key and slot: UNDEFINED and DELETED entries are
  // absent; a PACK_2 word gives NONE / BOOLEAN for the slot's code, absent
  // for a clear presence bit or code 3.
  static std::optional<FixedValue> tryGetFixedValue(const std::byte* fieldMap, const std::byte* limit,
                                                    std::uint32_t key, std::uint32_t slot);
  // Every entry of pos_vt, then of index_vt, as (key, storage class, word),
  // empty and deleted entries included.
  static void forEachFixedValue(const std::byte* fieldMap, const std::byte* limit,
                                const std::function<void(std::uint32_t, std::uint8_t, std::uint64_t)>& visit);
  // The value item of the extra pair of the key, or null.
  static const std::byte* findExtra(const std::byte* fieldMap, const std::byte* limit, std::uint32_t key);
};

struct o_immutable_object {
  static constexpr std::size_t kTypeTagCountOffset = 12;
  static constexpr std::size_t kFieldMapOffset = 13;

  // Bytes to allocate (an upper bound: the offset index is reserved for the
  // worst offsets).
  static std::uint64_t measure(std::uint32_t classRef, std::uint64_t initialCounts, std::uint8_t typeTagCount,
                               const ImmutableContent& content);
  // Writes the record into `capacity` bytes at `record`; InternalException
  // "Immutable record exceeds its allocation" before writing past them.
  // `children` (or null) receives the offset of each embedded child's field
  // map and the instance written there.
  static void write(std::byte* record, std::uint64_t capacity, std::uint32_t classRef,
                    std::uint64_t initialCounts, std::uint8_t typeTagCount, const ImmutableContent& content,
                    ChildOffsetRecorder* children = nullptr);

  static const std::byte* getFieldMap(const std::byte* record) noexcept { return record + kFieldMapOffset; }
  static std::uint8_t getTypeTagCount(const std::byte* record) noexcept {
    return std::to_integer<std::uint8_t>(record[kTypeTagCountOffset]);
  }
  static std::uint32_t getClassRef(const std::byte* record, const std::byte* limit);
  static const std::byte* getOffsetIndex(const std::byte* record, const std::byte* limit);
  static std::optional<FixedValue> tryGetFixedValue(const std::byte* record, const std::byte* limit,
                                                    std::uint32_t key, std::uint32_t slot) {
    return o_embedded_object::tryGetFixedValue(getFieldMap(record), limit, key, slot);
  }
  static const std::byte* findExtra(const std::byte* record, const std::byte* limit, std::uint32_t key) {
    return o_embedded_object::findExtra(getFieldMap(record), limit, key);
  }
  // Walks the whole record at [record, limit) as it is opened: the head,
  // the field map (class ref, both tables, every extra pair and every image
  // nested in it, the children's field maps at every depth) and the offset
  // index, which must list exactly the children found, in order. Returns
  // the bytes used, through the end of the offset index. Damage fails with
  // the readers' errors ("Packed image runs past its end", "bad data", ...)
  // or InternalException "Immutable record is damaged: <what>"; nothing at
  // or past limit is read. The accessors below then read it safely.
  static std::uint64_t check(const std::byte* record, const std::byte* limit);
  // Whether the record counts its tags (see the top of this file).
  static bool countsTags(const std::byte* record);
  // Tag counter above the type-tag count, or any object reference; always
  // true for a record that does not count its tags.
  static bool hasRefs(const std::byte* record);
  static bool hasAnyRefs(const std::byte* record);
};

}  // namespace kvl::object_model
