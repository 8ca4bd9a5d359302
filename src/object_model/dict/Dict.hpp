// Dict: the persistent, mutable mapping (KVL_DICT, 15); the packed dict
// written inside immutable records is o_dict (o_dict.hpp). Its record,
// members and collector row are those of HashCollection.hpp; the buckets
// are DictBuckets (dict_buckets.hpp): one index entry per 64-bit key hash,
// each with the pairs of that hash, keys found by Python ==.
//
// The caller passes every key's hash (getPyHash / getPyHashAndKey): equal
// keys must hash equal, in every process.
//
// A new value for a held key keeps the count, the stored key and the
// pair's place, and releases the old value and the key member made for the
// call. A key or value that cannot be stored leaves no member behind. A
// copy creates every member anew. Iteration follows the unsigned hash
// order; a DictIterator yields (key, value) tuples, values or keys and
// keeps its place across changes as a SetIterator does.
//
// Errors: moving a dict with items InputException "Dict with items cannot
// be moved to another fixture"; an iterator mode other than 0-2
// InternalException "Unknown iterator type"; a failing == "Comparison
// failed"; a closed prefix "Object instance inaccessible".
//
// Thread safety: none; the API lock, and the fixture lock shared for
// mutations, serialise every call.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>

#include "bindings/python/shared_py_object.hpp"
#include "object_model/collection/HashCollection.hpp"
#include "object_model/value/dict_buckets.hpp"

namespace kvl::object_model {

class DictIterator;

class Dict : public HashCollection<DictBuckets, StorageClass::KVL_DICT> {
public:
  static constexpr const char* kName = "Dict";
  static constexpr StorageClass kStorageClass = StorageClass::KVL_DICT;

  // New empty dict.
  explicit Dict(const swine_ptr<Fixture>& fixture, AccessFlags access = {});
  // The dict at `address`.
  Dict(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access = {});
  // A new dict in `fixture` (the source's own) holding the source's pairs,
  // as members of its own; built in place by the Python type's copy().
  Dict(const swine_ptr<Fixture>& fixture, const Dict& source);
  ~Dict();

  // Stores the pair; a null value removes the key (absent: no change).
  void setItem(std::uint64_t hash, PyObject* key, PyObject* value);
  // The key's value, null when absent.
  python::shared_py_object getItem(std::uint64_t hash, PyObject* key) const;
  bool has(std::uint64_t hash, PyObject* key) const;
  // Removes the key's pair: its value, null when absent.
  python::shared_py_object pop(std::uint64_t hash, PyObject* key);
  // As the copying constructor, on the heap.
  static std::unique_ptr<Dict> copy(const swine_ptr<Fixture>& fixture, const Dict& source);
  void moveTo(const swine_ptr<Fixture>& target);
  // Mode 0 (key, value) tuples, 1 values, 2 keys (the views' iterators).
  std::shared_ptr<DictIterator> getIterator(PyObject* owner, int mode = 2);
  void dropNow() { dropNowAs(this); }

  static std::uint32_t getGC0OpIndex();
};

class DictIterator final : public BaseIterator {
public:
  // The most items one batch read gives (the Python iterator's read-ahead).
  static constexpr std::size_t kBatch = 64;

  DictIterator(Dict& dict, PyObject* owner, int mode);
  python::shared_py_object next() override;
  // Up to `max` (at most kBatch) next items as new references into `out`;
  // requires !isEnd(), returns at least one. An item that fails to load
  // ends the batch before it and fails at its own step.
  std::size_t next(PyObject** out, std::size_t max);
  // Takes back the last `count` items of the last batch, which the caller
  // never handed on: the walk goes on after the ones kept, as the dict is
  // at its next step.
  void unread(std::size_t count) { m_walk.unread(count); }
  void restore() override;
  bool isEnd() override;

private:
  // The most pairs one run reads (and asks memory for) at once.
  static constexpr std::uint32_t kPrefetch = 16;

  python::shared_py_object load(const o_pair_item& pair);
  // Asks memory for the records of the pairs the next steps take.
  void prefetch(const o_pair_item* pairs, std::uint32_t count) noexcept;

  Dict& m_dict;
  HashWalk<o_pair_item> m_walk;
  int m_mode;
  // A pair's key and value each, for a batch and the one before it (its
  // ints dropped by a loop by then, but for those its variables still
  // hold): the ring comes round to the batch before.
  static constexpr std::size_t kSpareInts = 2 * kBatch + 6;
  SpareInt m_ints{kSpareInts};
  // The same for ASCII strs.
  SpareStr m_strs{kSpareInts};
};

// The payload of a Python view of a dict (keys, values or items): the dict,
// the mode of its iterators and the owner they keep alive (a new reference).
struct DictViewState {
  Dict* dict = nullptr;
  int mode = 0;
  python::shared_py_object owner;
};

class DictView {
public:
  // A live iterator of the view's dict in the view's mode.
  static std::shared_ptr<DictIterator> getIterator(const DictViewState& view) {
    return view.dict->getIterator(view.owner.get(), view.mode);
  }
};

}  // namespace kvl::object_model
