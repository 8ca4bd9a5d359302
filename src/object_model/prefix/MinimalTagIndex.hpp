// MinimalTagIndex: the stand-in for the prefix's tag index until tags and
// queries exist. It gives the object model what it calls of a tag index and
// no more: a persisted root (an empty o_tag_index record, catalogued under
// "kvl::object_model::TagIndex") and the pending type-tag calls, which it
// only counts; a flush (or commit) drops them, clearPending and rollback
// discard them. Nothing is ever tagged.
//
// o_tag_index as written here, 34 bytes, allocator slot 0, all zero: u16
// version 0 and four u64 words reserved for the index's containers.
//
// TagDef is the payload of a tag made from a memo type; resolveClassTag
// gives the prefix UUID and the class record address of the type's class
// (the address under which the type tags of the class's instances are
// added, so a tag query by class and the instances' type tags agree).
//
// Thread safety: none; every call holds the API lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "core/storage/ByteOrder.hpp"
#include "core/vspace/has_fixture.hpp"
#include "core/vspace/v_object.hpp"

namespace kvl::object_model {

class ClassFactory;
class EnumFactory;

struct o_tag_index {
  static constexpr std::size_t kSize = 34;
  std::byte m_bytes[kSize];
};
static_assert(sizeof(o_tag_index) == o_tag_index::kSize);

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

  // Queues the type tag of a class (its record address) for an object.
  void addTypeTag(PyObject* object, std::uint64_t classAddress, bool);
  // Cancels a pending add of the pair, else records a removal.
  void removeTypeTag(std::uint64_t uniqueAddress, std::uint64_t classAddress);

  void commit();
  void clearPending() noexcept { m_pending = 0; }
  void detach();
  void rollback() noexcept { m_pending = 0; }
  void flush();

  std::uint64_t getPendingCount() const noexcept { return m_pending; }
  std::uint64_t getDroppedCount() const noexcept { return m_dropped; }

private:
  Record m_record;
  std::uint64_t m_pending = 0;
  std::uint64_t m_dropped = 0;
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
