// ObjectIterable: a query result as a recipe: one source of UniqueAddress
// keys in one prefix (a begun query of the tag index, or a sort iterator
// that orders such a query by the keys of an index), a slice, callable
// filters, data-filter predicates (AND-ed into every begun query), and the
// class and Python type its results are loaded as. Every use (iterate,
// count, test, index) begins a fresh stream from the recipe, so it always
// reflects the prefix at that moment; results come in descending key order,
// or in the sort's order for a sorted result. Data-filter predicates of a
// sorted result filter the sort's query stream, key by key: the order stays.
//
// ObjectIterator walks one begun copy and hands out Python objects: the
// sliced key stream, each key loaded (key >> 14 is the address), objects a
// callable filter rejects dropped. A split result hands out tuples instead:
// (object, decoration, ...) with query observers (split_by), the object's
// versions in each snapshot with split snapshots (_split_by_snapshots). detach() lets it follow the prefix into
// a new state from its current key.
//
// Serialized form (serialize, deserialize; all integers little-endian and
// unaligned, no header, length or checksum of its own):
//   u64 fixture UUID | u8 empty flag (1: no source) | u8 predicate flag
//   and, when not empty:
//   u8 source kind (1: query stream, 2: sort iterator) | the stream's
//   serialized form
//   | u8 sliced flag | when 1: u64 start, u64 stop, u32 step
// Callable filters, data-filter predicates, query observers, split
// snapshots, the result class and Python type are not part of it: a rebuilt iterable loads each result as the
// Python type of its own class. The query UUID is the SHA-256 digest of the
// form as 52 characters of unpadded base32.
//
// Invariants: an iterable has at most one source; one with no source and no
// data filters is empty; the slice is combined at most once. The fixture is
// held weakly: once the prefix or snapshot closes, whatever needs it fails
// with InputException "ObjectIterator is no longer accessible (prefix or
// snapshot closed)".
//
// Thread safety: none of its own; every caller holds the API lock and the
// GIL (Python references are released with it).
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bindings/python/shared_py_object.hpp"
#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/collections/full_text/SortedIterator.hpp"
#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "object_model/tags/Slice.hpp"

namespace kvl {
class Fixture;
}

namespace kvl::object_model {

class Class;
class ClassFactory;
class ObjectIterator;
class QueryObserver;

class ObjectIterable {
public:
  using Filters = std::vector<python::shared_py_object>;
  // Decorators bound to the query tree (split queries): an iterator hands
  // out (object, decoration, ...) tuples when there are any.
  using Observers = std::vector<std::unique_ptr<QueryObserver>>;

  // The query form: `query` may be null (nothing matches); its keys must
  // be UniqueAddress (std::runtime_error "Invalid query iterator").
  ObjectIterable(const swine_ptr<Fixture>& fixture, std::unique_ptr<FT_Iterator> query,
                 std::shared_ptr<Class> resultClass, PyTypeObject* resultType, Filters filters,
                 bool isPredicate);
  // The slice copy: the source with its slice combined with `slice`.
  ObjectIterable(const ObjectIterable& source, const SliceDef& slice);
  // The filter copy: the source with `filters` appended.
  ObjectIterable(const ObjectIterable& source, const Filters& filters);
  // The sort form: the source's class, type and filters over `sorted` (a
  // sort iterator built over the source's stream; null: nothing matches).
  ObjectIterable(const ObjectIterable& source, std::unique_ptr<SortedIterator> sorted);
  // The split copy: the source's recipe (class, type, data filters, slice,
  // filters) over `query`, a new begin of the source with more parts, and
  // `observers` bound to it.
  ObjectIterable(const ObjectIterable& source, std::unique_ptr<FT_Iterator> query, Observers observers);
  ObjectIterable(const ObjectIterable&) = delete;
  ObjectIterable& operator=(const ObjectIterable&) = delete;
  virtual ~ObjectIterable();

  swine_ptr<Fixture> getFixture() const;
  // A fresh stream of the recipe (data filters AND-ed in); null when it
  // matches nothing.
  // For a sorted result, the sort's query (the set, not the order).
  std::unique_ptr<FT_Iterator> beginFTQueryUnobserved(int direction = -1) const;
  // A fresh sort iterator of a sorted result, filtered by the data filters
  // key by key; null when it matches nothing or the result is not sorted.
  std::unique_ptr<SortedIterator> beginSortedUnobserved() const;
  // A fresh stream in the result's own order (sorted or by address).
  std::unique_ptr<FT_IteratorBase> beginStream() const;
  // The same, with this iterable's observers rebound to the new stream
  // appended to `observers`.
  std::unique_ptr<FT_Iterator> beginFTQuery(Observers& observers, int direction = -1) const;

  // Counting and the emptiness test load no object unless callable filters
  // are set.
  std::uint64_t getSize() const;
  bool isEmpty() const;
  // The objects at positions of the sliced results, one forward walk in
  // ascending position order: callback(place in `positions`, object,
  // borrowed). IndexException "Index <n> out of range".
  void getItemsByIndices(const std::vector<std::uint64_t>& positions,
                         const std::function<void(std::uint32_t, PyObject*)>& callback) const;
  // 0.0 for the same query to 1.0 for unrelated ones.
  double compareTo(const ObjectIterable& other) const;
  // Empty without a source and data filters; else the SHA-256 signature of
  // the stream.
  std::vector<std::uint8_t> getSignature() const;

  virtual std::shared_ptr<ObjectIterator> iter() const;

  // Appends the serialized form; the fixture must still be open.
  void serialize(std::vector<std::byte>& buf) const;
  // Reads one form at `at` (advanced past it) in the scope of `fixture`: a
  // form of another prefix is looked up through the fixture's snapshot.
  // InternalException "Not enough bytes to read"; InputException "Invalid
  // object iterable" (an unknown source kind, a stream whose keys are not
  // UniqueAddress), "Prefix: <uuid> not found"; the errors of the stream
  // readers.
  static std::unique_ptr<ObjectIterable> deserialize(const swine_ptr<Fixture>& fixture, const std::byte*& at,
                                                     const std::byte* end);
  // The query UUID: 52 characters.
  std::string getUUID() const;

  const std::shared_ptr<Class>& getType() const noexcept { return m_class; }
  PyTypeObject* getLangType() const noexcept { return reinterpret_cast<PyTypeObject*>(m_langType.get()); }
  // How its objects are loaded (no_cache classes stay out of the cache).
  AccessFlags getAccess() const noexcept { return m_access; }
  bool isPredicate() const noexcept { return m_predicate; }
  bool isSliced() const noexcept { return !m_slice.isDefault(); }
  const SliceDef& getSlice() const noexcept { return m_slice; }
  bool hasSource() const noexcept { return m_query != nullptr || m_sorted != nullptr; }
  bool isSorted() const noexcept { return m_sorted != nullptr; }
  bool hasDataFilters() const noexcept { return !m_dataFilters.empty(); }
  bool hasFilters() const noexcept { return !m_filters.empty(); }
  bool hasObservers() const noexcept { return !m_observers.empty(); }
  void addDataFilters(const std::vector<std::shared_ptr<ObjectIterable>>& filters);
  // Makes this a split by snapshots: each result is loaded in every one of
  // `snapshots` (fixtures of the same prefix, in order) and handed out as
  // a tuple of those versions. The keys still come from this iterable's
  // own fixture. Held weakly: a closed one fails the next load.
  void setSnapshots(const std::vector<swine_ptr<Fixture>>& snapshots);
  bool isSplitBySnapshots() const noexcept { return !m_snapshots.empty(); }
  // Keeps `object` alive as long as this result and every copy of it (a
  // slice, a filtered result, an iterator): a snapshot's results hold the
  // snapshot object, whose view would otherwise close under them.
  void attachLangObject(PyObject* object);

protected:
  // The source (a query or a sort iterator); hasSource() must hold.
  const FT_IteratorBase& sourceOf() const {
    if (m_sorted) return *m_sorted;
    return *m_query;
  }

  // The re-sourced stream of a copy: a fresh begin of the source's recipe.
  std::unique_ptr<FT_Iterator> m_query;
  // The source of a sorted result (m_query is then null).
  std::unique_ptr<SortedIterator> m_sorted;
  weak_swine_ptr<Fixture> m_fixture;
  ClassFactory* m_classFactory = nullptr;
  Filters m_filters;
  std::vector<std::shared_ptr<ObjectIterable>> m_dataFilters;
  std::shared_ptr<Class> m_class;
  python::shared_py_object m_langType;
  SliceDef m_slice;
  python::shared_py_object m_attached;
  AccessFlags m_access;
  bool m_predicate = false;
  // Bound to nodes of m_query: declared after it, so destroyed first.
  Observers m_observers;
  std::vector<weak_swine_ptr<Fixture>> m_snapshots;

private:
  // Observers of `source` rebound to this iterable's new stream.
  void rebindObservers(const ObjectIterable& source);
};

class ObjectIterator final : public ObjectIterable {
public:
  ObjectIterator(const ObjectIterable& source, const Filters& filters = {});
  ~ObjectIterator() override;

  // A new reference to the next accepted object, null at the end; with
  // observers, a tuple of the object and the decorations of its key.
  python::shared_py_object next();
  // Steps up to n results without loading them; the number stepped.
  std::uint64_t skip(std::uint64_t n);
  // The object at an address (the key's instance id): InputException
  // "Invalid UUID or object has been deleted" when there is none.
  python::shared_py_object unload(UniqueAddress key) const;
  // The versions of the object at the key in each snapshot, as a tuple:
  // InputException "Invalid UUID or object has been deleted" when one
  // lacks it.
  python::shared_py_object unloadInSnapshots(UniqueAddress key) const;
  // Lets go of the index data the stream holds; it rejoins at its key.
  void detach();
  // Objects loaded by all iterators of the process (tests).
  static std::uint64_t loadCount() noexcept;

private:
  SlicedIterator m_cursor;
};

}  // namespace kvl::object_model
