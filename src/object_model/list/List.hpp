// List: the persistent ordered sequence. A block vector (v_bvector) of
// 9-byte typed items (o_typed_item: u8 storage class, u64 value word) whose
// 34-byte header is the list's root record (o_bvector.hpp: the 12-byte
// object head, u64 root block address at 12, u64 item count at 20, u32 page
// size at 28, u16 flags at 32), created as a unique allocation; StorageClass
// KVL_LIST (14).
//
// Items are members (value/Member.hpp): storing a value creates its member,
// overwriting or removing an item releases the old one (unrefMember), and
// reading loads it back (unloadMember) with the list's no_cache bit.
//
// Deletion keeps order: setItem without a value, pop and remove move the
// tail down one place. Value searches (index, count) and equality compare
// loaded items with Python == (PyToolkit::compare), items stored with the
// same bytes being equal at once. A copy creates every member anew (each
// copy holds its own references and records).
//
// Iterators: a ListIterator reads by position and counts what it returned;
// append, pop, remove and clear restore the live iterators to the position
// equal to that count (or the end), which is where a Python list iterator
// continues. Assignment and deletion through setItem leave them alone.
//
// Errors: out-of-range positions IndexException "Index out of range: <n>";
// index of an absent value InputException "Item is not in a list "; moving
// a non-empty list InputException "List with items cannot be moved to
// another fixture"; a damaged header (its count beyond the blocks, or
// blocks that are no allocation) fails as the vector does, never with a
// read past an allocation.
//
// Thread safety: none; the API lock, and the fixture lock shared for
// mutations, serialise every call.
#pragma once

#include <Python.h>

#include <cassert>
#include <cstdint>
#include <memory>

#include "bindings/python/shared_py_object.hpp"
#include "core/collections/vector/v_bvector.hpp"
#include "object_model/collection/BaseIterator.hpp"
#include "object_model/collection/Collection.hpp"
#include "object_model/collection/ItemValues.hpp"
#include "object_model/value/StorageClass.hpp"
#include "object_model/value/o_typed_item.hpp"

namespace kvl::object_model {

class ListIterator;

class List {
public:
  static constexpr const char* kName = "List";
  static constexpr StorageClass kStorageClass = StorageClass::KVL_LIST;
  using Vector = v_bvector<o_typed_item>;

  // New empty list.
  explicit List(const swine_ptr<Fixture>& fixture, AccessFlags access = {});
  // The list at `address`.
  List(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access = {});
  // New list in `fixture` holding other's items in order, as new members.
  List(const swine_ptr<Fixture>& fixture, const List& other);
  List(const List&) = delete;
  List& operator=(const List&) = delete;
  ~List();

  void append(PyObject* value);
  python::shared_py_object getItem(std::uint64_t index) const;
  // A null value deletes the item (the tail moves down).
  void setItem(std::uint64_t index, PyObject* value);
  std::uint64_t index(PyObject* value) const;
  std::uint64_t count(PyObject* value) const;
  python::shared_py_object pop(std::uint64_t index);
  // Removes one position; the tail moves down.
  void remove(std::uint64_t index);
  void clear();
  std::uint64_t size() const { return m_vector.size(); }
  bool equals(const List& other) const;
  bool operator==(const List& other) const { return equals(other); }
  bool operator!=(const List& other) const { return !equals(other); }
  std::shared_ptr<ListIterator> getIterator(PyObject* owner);
  // Iterators handed out and not yet purged.
  std::size_t getLiveIteratorCount() const noexcept { return m_iterators.size(); }
  void moveTo(const swine_ptr<Fixture>& target);

  // The common collection surface (CollectionKinds.hpp).
  swine_ptr<Fixture> getFixture() const { return m_link.getFixture(); }
  swine_ptr<Fixture> tryGetFixture() const noexcept { return m_link.tryGetFixture(); }
  // Drops the cached mappings.
  void detach() { m_vector.detach(); }
  std::uint64_t getAddress() const noexcept { return m_vector.getAddress(); }
  std::uint64_t getUniqueAddress() const;
  bool isNull() const noexcept { return m_vector.isNull(); }
  bool hasRefs() const;
  // The object-reference count of the root record's head.
  unsigned int getObjectRefs() const;
  void incRef();
  void decRef();
  // The persisted list goes now (GC0 drop through remove when registered).
  void dropNow();
  o_typed_item itemAt(std::uint64_t index) const { return m_vector.getItem(index); }
  AccessFlags getLoadAccess() const noexcept { return m_link.getLoadAccess(); }
  // Up to `max` items from position `first` on, as new references into
  // `out`, with one fixture look-up, the items copied a block at a time;
  // returns how many. Ints come from `ints` (ItemValues.hpp). An item that
  // fails to load ends the run before it when an earlier one was read (it
  // fails when read on its own), else throws.
  std::size_t readItems(std::uint64_t first, std::size_t max, PyObject** out, SpareInt& ints) const;

  static std::uint32_t getGC0OpIndex();

private:
  template <class T>
  friend struct VectorCollectionRow;

  void checkIndex(std::uint64_t index) const;
  // Releases every item's member, in order.
  void releaseItems(const swine_ptr<Fixture>& fixture);
  // GC0 drop op: items released, blocks and header freed.
  void destroy();
  void registerWith(bool created);

  // Must stay first: GC0 knows the list by its header handle (Collection.hpp).
  Vector m_vector;
  CollectionLink m_link;
  LiveIterators<ListIterator> m_iterators;
  // The ints getItem gives (a read whose value is dropped makes none).
  mutable SpareInt m_ints;
};

class ListIterator final : public BaseIterator {
public:
  ListIterator(List& list, PyObject* owner);
  python::shared_py_object next() override;
  // Up to `max` next items as new references into `out` (List::readItems);
  // requires !isEnd(), returns at least one.
  std::size_t next(PyObject** out, std::size_t max);
  void restore() override;
  bool isEnd() override;
  std::uint64_t getPosition() const noexcept { return m_position; }
  // Takes back the last `count` items returned, which the caller read
  // ahead and never handed on: the next step reads the position after the
  // items it kept, as the list is now (a change since may have moved the
  // position to the end: it counts from the items kept, not from there).
  void unread(std::uint64_t count) {
    assert(count <= m_returned);
    m_returned -= count;
    restore();
  }

private:
  // A batch's worth of slots and one more (SpareInt): a loop's previous
  // batch is rewritten for the next.
  static constexpr std::size_t kSpareInts = 72;

  List& m_list;
  SpareInt m_ints{kSpareInts};
  std::uint64_t m_position = 0;
  std::uint64_t m_returned = 0;
};

}  // namespace kvl::object_model
