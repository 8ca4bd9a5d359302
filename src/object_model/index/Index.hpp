// Index: the persistent range index (KVL_INDEX, 22). It files memo objects
// under keys (Python ints, or dates, datetimes, times and decimals as their
// 64-bit words, or None) in a RangeTree and answers range queries and sorts.
//
// Record o_index, 24 bytes, little-endian (core/.../IndexBase.hpp):
//   0   12  o_object_base: u16 version 0, reference counters (zero at
//           creation), instance word (bits 0-13 the instance id)
//   12  u16 index type, 1
//   14  u16 data type: 1 undetermined, 2 int64 keys, 3 uint64 keys
//   16  u64 address of the RangeTree root, 0 while the index has no tree
// Data types 1 and 2 use a tree of int64 keys, 3 one of uint64 keys. The
// first non-null key decides the type: an int 2; a date, time or decimal 3;
// anything else InputException "Unsupported index key type: <TypeId>".
// The data type field's high byte holds, for type 3, the word kind of its
// keys plus one (ValueWordKind: DATETIME 1 ... DECIMAL 6; 0 none yet): an
// index of words holds keys of one kind, filed under their order-preserving
// form (packIndexKey, ValueWords.hpp), so that key order is value order. A
// key or bound of another kind is refused: InputException "Index of <KIND>
// keys does not allow keys of kind <KIND>", or "... keys of type: <type
// name>" for a value that is no word (an int included).
//
// Changes are not written at once: add and remove collect them in an
// in-memory builder (pending adds and removes, keyed and null, and a strong
// reference to every object named since the last flush); flush applies them
// to the tree in bulk, removes first. A flush runs before every read (size,
// range, sort), at commit (the collector's flush op) and when the in-memory
// index goes. A removal cancels a pending add of the same pair and removes
// the pair from the tree too (it may be there from an earlier flush); so
// add then remove leaves nothing, remove then add leaves the pair. Every pair or
// null entry actually inserted into the tree holds one object reference on
// its object, dropped when it leaves the tree (erase, clear, destroy).
//
// Objects must be materialized memo objects of the index's own prefix:
// "Expected a memo object" / "Index cannot hold objects of another prefix".
// A failed add or remove changes nothing (the data type included).
//
// Moving to another prefix: an index with items (persisted or pending) is
// refused, "Index with items cannot be moved to another fixture" (its pairs
// name objects of the source prefix); an empty one moves like an empty
// list. A stored data type outside 1-3 is refused by every operation that
// reads it: InputException "Unsupported index data type: <n>".
//
// Observer: called with true when a first change enters an empty builder
// (once until the next collector flush op, however often explicit flushes
// empty the builder meanwhile) and with false after that flush op (commit
// or revert): the Python object holds itself alive while changes are
// pending.
//
// Thread safety: none; the API lock, and the fixture lock for flushes
// (size, range and sort take it themselves when something is pending).
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "bindings/python/TypeId.hpp"
#include "core/collections/full_text/IteratorFactory.hpp"
#include "core/collections/full_text/SortedIterator.hpp"
#include "core/collections/range_tree/IndexBase.hpp"
#include "object_model/collection/Collection.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/MutationLog.hpp"

namespace kvl::object_model {

template <typename K>
class IndexBuilder;

// The data type of an index whose first key has this TypeId: int 2; dates,
// times and Decimal 3; anything else InputException "Unsupported index key
// type: <n>".
std::uint16_t getIndexDataType(bindings::TypeId typeId);

// What Index::sort reads of a query result: whether it is sorted already,
// its sorted iterator, and its query iterator.
class SortSource {
public:
  virtual ~SortSource() = default;
  virtual bool isSorted() const = 0;
  virtual std::unique_ptr<SortedIterator> beginSorted() const = 0;
  virtual std::unique_ptr<FT_Iterator> beginFTQuery(int direction) const = 0;
};

class Index {
public:
  static constexpr const char* kName = "Index";
  static constexpr StorageClass kStorageClass = StorageClass::KVL_INDEX;
  using Observer = std::function<void(bool pending)>;

  // A new empty index (data type 1, no tree).
  Index(const swine_ptr<Fixture>& fixture, AccessFlags access = {});
  // The index at `address`.
  Index(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access = {});
  // A copy of `other` in the fixture (its types and its tree), not
  // registered: what a move builds.
  Index(const swine_ptr<Fixture>& fixture, const Index& other);
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;
  ~Index();

  void add(PyObject* key, PyObject* value) { change(key, value, true); }
  void remove(PyObject* key, PyObject* value) { change(key, value, false); }
  void addNull(PyObject* value) { changeNull(value, true); }
  void removeNull(PyObject* value) { changeNull(value, false); }
  void flush();
  // Keyed and null entries after a flush.
  std::uint64_t size();
  // The entries with low <= key <= high (None: open), the null-key ones
  // first or last when the null side is open; null for an empty result.
  std::unique_ptr<IteratorFactory> range(PyObject* low, PyObject* high, bool nullFirst);
  // The source's objects ordered by their keys here.
  std::unique_ptr<SortedIterator> sort(const SortSource& source, bool ascending, bool nullFirst);
  // Every entry, pending and persisted, dropped; data type 1 again.
  void clear();
  void moveTo(const swine_ptr<Fixture>& target);

  void setObserver(Observer observer) { m_observer = std::move(observer); }
  bool hasPending() const;
  std::uint16_t getDataType() const;
  std::uint64_t getTreeAddress() const;
  const IndexHandle& getHandle() const noexcept { return m_record; }

  swine_ptr<Fixture> getFixture() const { return m_link.getFixture(); }
  swine_ptr<Fixture> tryGetFixture() const noexcept { return m_link.tryGetFixture(); }
  std::uint64_t getAddress() const noexcept { return m_record.getAddress(); }
  std::uint64_t getUniqueAddress() const;
  bool isNull() const noexcept { return m_record.isNull(); }
  bool hasRefs() const;
  void incRef();
  void decRef();
  // The collector's drop, now.
  void dropNow();
  // Drops the cached mappings; pending changes stay.
  void detach();

  static std::uint32_t getGC0OpIndex();

private:
  // The type a key asks for under the current type, checked: the key word
  // (as its bits) and the type to take.
  struct Key {
    std::uint64_t word = 0;
    std::uint16_t type = 0;
    std::uint8_t kind = 0;  // word kind + 1; 0 for int keys
  };
  Key convertKey(PyObject* key, const char* refusal) const;
  void change(PyObject* key, PyObject* value, bool adding);
  void changeNull(PyObject* value, bool adding);
  std::uint64_t objectAddress(PyObject* value) const;
  void firstChange();
  template <typename K>
  IndexBuilder<K>& builderOf();
  IndexBuilder<std::int64_t>& nullBuilder();
  bool builderEmpty() const;
  void flushBuilder();
  void rollback();
  template <typename K>
  std::shared_ptr<RangeTree<K>> tree(bool create);
  // Drops one reference for every object the tree holds, then frees it.
  void destroyTree();
  void setDataType(std::uint16_t type);
  void commit();
  void revert(bool revert);
  void destroy();
  void registerWith(bool created);
  // After a detach: the types again from the record when nothing is
  // pending.
  void resync();
  std::uint16_t checkedType(std::uint16_t type) const;
  // The stored word kind + 1 (the high byte of the data type field).
  std::uint8_t getWordKind() const;
  void notify(bool pending) {
    if (m_observer) m_observer(pending);
  }

  // Must stay first: GC0 knows the index by its record handle.
  IndexHandle m_record;
  CollectionLink m_link;
  Observer m_observer;
  std::shared_ptr<MutationLog> m_log;
  std::uint16_t m_committedType = index_record::kUndetermined;
  std::uint16_t m_currentType = index_record::kUndetermined;
  std::uint8_t m_committedKind = 0;
  std::uint8_t m_currentKind = 0;
  bool m_resync = false;
  // The observer was told of pending changes (true) and not yet of their end.
  bool m_announced = false;
  std::shared_ptr<IndexBuilder<std::int64_t>> m_signed;
  std::shared_ptr<IndexBuilder<std::uint64_t>> m_unsigned;
  std::shared_ptr<RangeTree<std::int64_t>> m_signedTree;
  std::shared_ptr<RangeTree<std::uint64_t>> m_unsignedTree;
};

}  // namespace kvl::object_model
