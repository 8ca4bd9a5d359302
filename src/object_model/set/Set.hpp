// Set: the persistent, mutable set (KVL_SET, 16); the packed set written
// inside immutable records is o_set (o_set.hpp). Its record, members and
// collector row are those of HashCollection.hpp; the buckets are
// SetBuckets (set_buckets.hpp): one index entry per 64-bit hash, each with
// the elements of that hash, found by Python ==.
//
// The caller passes every value's hash (getPyHash for additions,
// getPyHashAndKey for lookups): equal values must hash equal, in every
// process.
//
// Adding a value equal to an element changes nothing (not the iterators
// either); a value that cannot be stored leaves no member behind. Iteration
// follows the unsigned hash order, within a hash the bucket's order; a
// SetIterator keeps its place across changes: after its element went it
// goes on with the next one (the next hash when its hash went).
//
// Errors: moving a set with elements InputException "Set with items cannot
// be moved to another fixture"; a failing == "Comparison failed"; a closed
// prefix "Object instance inaccessible"; a damaged bucket entry
// InternalException.
//
// Thread safety: none; the API lock, and the fixture lock shared for
// mutations, serialise every call.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "bindings/python/shared_py_object.hpp"
#include "object_model/collection/HashCollection.hpp"
#include "object_model/value/set_buckets.hpp"

namespace kvl::object_model {

class SetIterator;

class Set : public HashCollection<SetBuckets, StorageClass::KVL_SET> {
public:
  static constexpr const char* kName = "Set";
  static constexpr StorageClass kStorageClass = StorageClass::KVL_SET;

  // New empty set.
  explicit Set(const swine_ptr<Fixture>& fixture, AccessFlags access = {});
  // The set at `address`.
  Set(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access = {});
  ~Set();

  // Adds the value unless an equal element is held; true when added (the
  // live iterators restored then).
  bool append(std::uint64_t hash, PyObject* value);
  // The form of the Python methods: the fixture marked modified first.
  bool add(std::uint64_t hash, PyObject* value);
  // Adds every element of another set (of any prefix) with its stored hash.
  void insertAll(const Set& other);
  bool has(std::uint64_t hash, PyObject* value) const;
  // True when an equal element was removed.
  bool remove(std::uint64_t hash, PyObject* value);
  // An element taken out (lowest hash first); null when empty.
  python::shared_py_object pop();
  void moveTo(const swine_ptr<Fixture>& target);
  std::shared_ptr<SetIterator> getIterator(PyObject* owner);
  // The bucket index's first entry and the position past its last.
  auto begin() const { return bucketIndexBegin(); }
  auto end() const { return bucketIndexEnd(); }
  void dropNow() { dropNowAs(this); }

  static std::uint32_t getGC0OpIndex();
};

class SetIterator final : public BaseIterator {
public:
  // The most elements one batch read gives (the Python iterator's read-ahead).
  static constexpr std::size_t kBatch = 64;

  SetIterator(Set& set, PyObject* owner);
  python::shared_py_object next() override;
  // Up to `max` (at most kBatch) next elements as new references into
  // `out`; requires !isEnd(), returns at least one. An element that fails
  // to load ends the batch before it and fails at its own step.
  std::size_t next(PyObject** out, std::size_t max);
  // Takes back the last `count` elements of the last batch, never handed
  // on: the walk goes on after the ones kept, as the set is at its next step.
  void unread(std::size_t count) { m_walk.unread(count); }
  void restore() override;
  bool isEnd() override;

private:
  // The most elements one run reads (and asks memory for) at once.
  static constexpr std::uint32_t kPrefetch = 16;

  // Asks memory for the records of the elements the next steps take.
  void prefetch(const o_typed_item* elements, std::uint32_t count) noexcept;

  Set& m_set;
  HashWalk<o_typed_item> m_walk;
  // A batch's ints and a few more: by the time the ring comes round, a
  // loop dropped the ints of the batch before, but for the one its
  // variable holds.
  static constexpr std::size_t kSpareInts = kBatch + 8;
  SpareInt m_ints{kSpareInts};
  // The same for ASCII strs.
  SpareStr m_strs{kSpareInts};
};

}  // namespace kvl::object_model
