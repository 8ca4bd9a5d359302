// MinimalTagIndex: the stand-in for the prefix's tag index until tags and
// queries exist. It gives the object model what it calls of a tag index and
// no more: a persisted root (an o_tag_index record, catalogued under
// "kvl::object_model::TagIndex") and the type tags of memo objects (one per
// class of an object's base chain), kept in a persisted set. No other tag
// exists.
//
// o_tag_index as written here, 34 bytes, allocator slot 0, zero at
// creation: u16 version 0, then four u64 words reserved for the index's
// containers; the first (offset 2) holds the address of the type-tag set
// once the first type tag is stored, a b-index of 16-byte items {u64 class
// record address, u64 unique address of the object}, ordered by class, then
// object.
//
// Type-tag changes are pending until a flush (the fixture's flush and
// commit run it): an add cancels a pending remove of the same pair and the
// reverse. The flush stores each pending add whose object is still stored
// (ObjectStem.hpp: a deleted object's pending tags are skipped) and raises
// the object's tag-reference count by one; a pending remove erases the
// stored pair and lowers the count of an object still stored. So an object
// with all its type tags counts exactly its type-tag count of tag
// references (o_object.hpp). clearPending and rollback discard what is
// pending; detach forgets every mapping and the opened set.
//
// TagDef is the payload of a tag made from a memo type; resolveClassTag
// gives the prefix UUID and the class record address of the type's class
// (the address under which the type tags of the class's instances are
// added, so a tag query by class and the instances' type tags agree).
//
// Thread safety: none; every call holds the API lock (the flush holds the
// fixture lock as the fixture's handlers run it).
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "core/storage/ByteOrder.hpp"
#include "core/vspace/has_fixture.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/vspace/v_object.hpp"

namespace kvl::object_model {

class ClassFactory;
class EnumFactory;

struct o_tag_index {
  static constexpr std::size_t kSize = 34;
  std::byte m_bytes[kSize];
};
static_assert(sizeof(o_tag_index) == o_tag_index::kSize);

// An item of the type-tag set.
struct TypeTagItem {
  std::uint64_t classAddress = 0;
  std::uint64_t uniqueAddress = 0;
  friend bool operator<(const TypeTagItem& a, const TypeTagItem& b) noexcept {
    return a.classAddress != b.classAddress ? a.classAddress < b.classAddress : a.uniqueAddress < b.uniqueAddress;
  }
  friend bool operator==(const TypeTagItem& a, const TypeTagItem& b) noexcept {
    return a.classAddress == b.classAddress && a.uniqueAddress == b.uniqueAddress;
  }
};
static_assert(sizeof(TypeTagItem) == 16);

class MinimalTagIndex {
public:
  using Record = has_fixture<v_object<o_tag_index, 0, 0>>;

  // New: an empty root record.
  MinimalTagIndex(const swine_ptr<Fixture>& fixture, ClassFactory& classFactory, EnumFactory& enumFactory);
  // Open: the root at `address` (a catalogue value).
  MinimalTagIndex(const swine_ptr<Fixture>& fixture, std::uint64_t address, ClassFactory& classFactory,
                  EnumFactory& enumFactory);
  MinimalTagIndex(const MinimalTagIndex&) = delete;
  MinimalTagIndex& operator=(const MinimalTagIndex&) = delete;

  std::uint64_t getAddress() const noexcept { return m_record.getAddress(); }

  static constexpr std::size_t kTypeTagSetOffset = 2;
  using TypeTagSet = v_bindex<TypeTagItem, std::uint64_t, std::less<TypeTagItem>>;

  // Queues the type tag of a class (its record address) for a materialized
  // memo object (InternalException "Type tags need a materialized memo
  // object" for anything else). Cancels a pending remove of the pair, else
  // records an add.
  void addTypeTag(PyObject* object, std::uint64_t classAddress, bool);
  // Cancels a pending add of the pair, else records a removal.
  void removeTypeTag(std::uint64_t uniqueAddress, std::uint64_t classAddress);
  // A type tag of an immutable object or of an embedded child of one (host
  // address + offset, the host's instance id), by its unique address.
  // Stored without a tag reference: such an object lives by its references
  // (a child with its host), and its destroy removes its tags.
  void addUncountedTypeTag(std::uint64_t uniqueAddress, std::uint64_t classAddress);

  void commit();
  void clearPending() noexcept;
  void detach();
  void rollback() noexcept { clearPending(); }
  void flush();

  // Pending adds and removes.
  std::size_t getPendingCount() const noexcept { return m_adds.size() + m_removes.size(); }
  bool hasPending(std::uint64_t uniqueAddress) const;
  // The stored type tags: whether the pair is stored; the unique addresses
  // tagged with a class, ascending; every stored pair.
  bool hasTypeTag(std::uint64_t classAddress, std::uint64_t uniqueAddress);
  std::vector<std::uint64_t> getTagged(std::uint64_t classAddress);
  std::vector<TypeTagItem> getTypeTags();

private:
  // The stored set (opened on first use; made when `create` and missing),
  // or null.
  TypeTagSet* typeTags(bool create);
  // One more (or one less) tag reference on the stored object; false when
  // it is not stored any more.
  bool adjustTagRefs(std::uint64_t uniqueAddress, bool add);

  Record m_record;
  TypeTagSet m_types;
  std::set<TypeTagItem> m_adds;
  std::set<TypeTagItem> m_removes;
  // The pending adds that take no tag reference (addUncountedTypeTag).
  std::set<TypeTagItem> m_uncounted;
};

// Until tags land the minimal index is the prefix's tag index.
using TagIndex = MinimalTagIndex;

// The stand-in for the predicate cache of queries: no predicates yet, only
// its capacity.
class EmptyPredicateFactory {
public:
  static constexpr std::size_t kDefaultCapacity = 1024;
  explicit EmptyPredicateFactory(std::size_t capacity = kDefaultCapacity) noexcept : m_capacity(capacity) {}
  std::size_t getCapacity() const noexcept { return m_capacity; }

private:
  std::size_t m_capacity;
};
using PredicateFactory = EmptyPredicateFactory;

// The payload of a tag made from a memo type.
struct TagDef {
  std::uint64_t m_prefix_uuid = 0;
  // The class record address, 0 until resolved.
  std::uint64_t m_address = 0;
  PyTypeObject* m_type = nullptr;

  // (prefix UUID, class record address); the class is created under a
  // FixtureLock when missing, so a read-only prefix refuses with "Cannot
  // modify read-only prefix: <name>".
  std::pair<std::uint64_t, std::uint64_t> resolveClassTag(ClassFactory& factory);
  std::uint64_t getAddress(ClassFactory& factory) { return m_address ? m_address : resolveClassTag(factory).second; }
};

}  // namespace kvl::object_model
