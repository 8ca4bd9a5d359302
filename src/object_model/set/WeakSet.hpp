// WeakSet: the persistent set of weak references to memo objects
// (KVL_WEAK_SET, 33). Record, index and buckets are a Set's (Set.hpp,
// HashCollection.hpp); an element is an OBJECT_WEAK_REF to an object of the
// set's prefix or an OBJECT_LONG_WEAK_REF to one of another prefix, and
// keeps nothing alive. Once its object is gone an element is expired: it
// stays stored (and counted in the record, so that the move test sees it)
// until the set is cleared or dropped, but equals nothing, and size,
// has, remove, insertAll and the iterator skip it.
//
// The caller passes the hashes (getPyHash of the value: a memo object's
// unique address). Adding an object held already changes nothing, not the
// iterators either. A weak proxy stands for its target everywhere.
//
// An element refers to its object without a count; the one record an
// element may own, the o_long_weak_ref of another prefix's object, is freed
// with the element (removal, clear, the set's drop).
//
// Errors: a value that is no memo object, weak proxy or expired reference
// InputException "weak_set only accepts memo object instances"; an expired
// reference "Expected a memo object"; moving a set with elements, expired
// ones included, "WeakSet with items cannot be moved to another fixture";
// a failing == "Comparison failed"; a closed prefix "Object instance
// inaccessible".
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

class WeakSetIterator;

class WeakSet : public HashCollection<SetBuckets, StorageClass::KVL_WEAK_SET, WeakItemMembers> {
public:
  static constexpr const char* kName = "WeakSet";
  static constexpr StorageClass kStorageClass = StorageClass::KVL_WEAK_SET;

  explicit WeakSet(const swine_ptr<Fixture>& fixture, AccessFlags access = {});
  WeakSet(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access = {});
  ~WeakSet();

  // Adds the value's object unless it is a live member; true when added.
  bool append(std::uint64_t hash, PyObject* value);
  // The fixture marked modified first.
  bool add(std::uint64_t hash, PyObject* value);
  // Adds every live member of another weak set (of any prefix).
  void insertAll(const WeakSet& other);
  bool has(std::uint64_t hash, PyObject* value) const;
  // True when a live member equal to the value was removed.
  bool remove(std::uint64_t hash, PyObject* value);
  // The live members (a walk); the record's count includes expired ones.
  std::uint64_t size() const;
  std::uint64_t getStoredCount() const { return HashCollection::size(); }
  void moveTo(const swine_ptr<Fixture>& target);
  std::shared_ptr<WeakSetIterator> getIterator(PyObject* owner);
  // The bucket index's first entry and the position past its last.
  auto begin() const { return bucketIndexBegin(); }
  auto end() const { return bucketIndexEnd(); }
  void dropNow() { dropNowAs(this); }

  static std::uint32_t getGC0OpIndex();
};

// Walks the live members; the object it returns next is held (kept alive)
// from the end test on.
class WeakSetIterator final : public BaseIterator {
public:
  WeakSetIterator(WeakSet& set, PyObject* owner);
  python::shared_py_object next() override;
  void restore() override;
  bool isEnd() override;

private:
  // Holds the object of the next live member; false at the end.
  bool hold();

  WeakSet& m_set;
  HashWalk<o_typed_item> m_walk;
  python::shared_py_object m_held;
};

}  // namespace kvl::object_model
