// Tuple: the persistent fixed-length sequence (not the packed tuple that
// immutable records embed, o_tuple.hpp). One record, o_kvl_tuple, holds
// the item count and the items; StorageClass KVL_TUPLE (17).
//
// o_kvl_tuple, little-endian, unaligned, a unique allocation:
//   0       12     o_object_base: u16 version 0, reference counters (zero at
//                  creation), instance word (bits 0-13 the instance id)
//   12      L      item count n, packed unsigned (o_packed_int<u32>):
//                  L = 1 below 128, 2 below 16384, ... at most 5
//   12 + L  9 n    items o_typed_item: u8 storage class, u64 value word
// The record is 12 + L + 9 n bytes (13 for the empty tuple, 1166 for 128
// items, whose count is 81 00).
//
// Items are members, written once while the tuple is built (setItem) and
// read-only afterwards. Value searches and equality compare loaded items
// with Python == (byte-equal items equal at once).
//
// Moving to another prefix re-creates every item as a member of the target
// (its strings, bytes and references made there), then releases the
// source's items and record: all or nothing.
//
// Errors: positions out of range InputException "Index out of range: <n>";
// index of an absent value InputException "Item is not in a list "; a
// stored count whose items run past the record, or a count longer than 5
// bytes, InternalException ("Tuple count beyond its record: <n>", "bad
// data"), before any item is read.
//
// Thread safety: none; the API lock (and the fixture lock for writes).
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "bindings/python/shared_py_object.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/collection/BaseIterator.hpp"
#include "object_model/collection/Collection.hpp"
#include "object_model/collection/ItemValues.hpp"
#include "object_model/value/StorageClass.hpp"
#include "object_model/value/o_typed_item.hpp"

namespace kvl::object_model {

struct o_kvl_tuple {
  static constexpr bool is_variable_size = true;
  static constexpr std::size_t kCountOffset = 12;
  static constexpr std::size_t kItemSize = 9;
  std::byte m_bytes[13];

  // 12 + L(n) + 9 n.
  static std::uint64_t sizeOf(std::uint32_t count) noexcept;
};

class TupleIterator;

class Tuple {
public:
  static constexpr const char* kName = "Tuple";
  static constexpr StorageClass kStorageClass = StorageClass::KVL_TUPLE;

  // New tuple of `count` items, all to be set with setItem.
  Tuple(const swine_ptr<Fixture>& fixture, std::uint32_t count, AccessFlags access = {});
  // The tuple at `address`.
  Tuple(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access = {});
  Tuple(const Tuple&) = delete;
  Tuple& operator=(const Tuple&) = delete;
  ~Tuple();

  python::shared_py_object getItem(std::uint64_t index) const;
  // Construction only.
  void setItem(std::uint64_t index, PyObject* value);
  std::uint64_t index(PyObject* value) const;
  std::uint64_t count(PyObject* value) const;
  std::uint64_t size() const;
  bool equals(const Tuple& other) const;
  std::shared_ptr<TupleIterator> getIterator(PyObject* owner) const;
  void moveTo(const swine_ptr<Fixture>& target);
  // Bytes of the record.
  std::uint64_t recordSize() const;

  swine_ptr<Fixture> getFixture() const { return m_link.getFixture(); }
  swine_ptr<Fixture> tryGetFixture() const noexcept { return m_link.tryGetFixture(); }
  // Drops the cached mapping.
  void detach() {
    m_record.detach();
    m_layout.reset();
  }
  std::uint64_t getAddress() const noexcept { return m_record.getAddress(); }
  std::uint64_t getUniqueAddress() const;
  bool isNull() const noexcept { return m_record.isNull(); }
  bool hasRefs() const;
  // The object-reference count of the root record's head.
  unsigned int getObjectRefs() const;
  void incRef();
  void decRef();
  void dropNow();
  o_typed_item itemAt(std::uint64_t index) const;
  AccessFlags getLoadAccess() const noexcept { return m_link.getLoadAccess(); }

  static std::uint32_t getGC0OpIndex();

private:
  struct Layout {
    std::uint32_t count = 0;
    std::uint32_t itemsOffset = 0;
  };
  // The count and where the items begin, checked against the record.
  Layout layout() const;
  python::shared_py_object load(const swine_ptr<Fixture>& fixture, const o_typed_item& item) const;
  std::uint64_t search(PyObject* value, bool first) const;
  void releaseItems(const swine_ptr<Fixture>& fixture);
  void destroy();
  void registerWith(bool created);

  // Must stay first: GC0 knows the tuple by its record handle.
  v_object<o_kvl_tuple> m_record;
  CollectionLink m_link;
  mutable std::optional<Layout> m_layout;
  // The ints getItem gives (a read whose value is dropped makes none).
  mutable SpareInt m_ints;
};

class TupleIterator final : public BaseIterator {
public:
  TupleIterator(const Tuple& tuple, PyObject* owner);
  python::shared_py_object next() override;
  // The same with the tuple's fixture in hand (requires !isEnd()).
  python::shared_py_object next(const swine_ptr<Fixture>& fixture);
  // Up to `max` next items as new references into `out`; requires
  // !isEnd(), returns at least one. An item that fails to load ends the
  // batch before it when an earlier one was read, else throws.
  std::size_t next(const swine_ptr<Fixture>& fixture, PyObject** out, std::size_t max);
  // Steps back over the last `count` items returned, which the caller read
  // ahead and never handed on.
  void unread(std::uint64_t count) noexcept { m_position -= count; }
  void restore() override {}
  bool isEnd() override { return m_position >= m_tuple.size(); }
  const Tuple& getTuple() const noexcept { return m_tuple; }

private:
  // A batch's worth of slots and one more (SpareInt): a loop's previous
  // batch is rewritten for the next.
  static constexpr std::size_t kSpareInts = 72;

  const Tuple& m_tuple;
  SpareInt m_ints{kSpareInts};
  std::uint64_t m_position = 0;
};

}  // namespace kvl::object_model
