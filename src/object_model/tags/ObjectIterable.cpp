/*
 * Implements query results as restartable recipes and the iterator that walks them. An iterator is
 * itself a copy of the recipe: copying begins a new stream, and a slicing cursor over that stream
 * supplies the keys. Methods that touch the index first lock the weakly held prefix and keep the
 * lock for the whole operation. Data filters are joined at the key level when a stream is begun,
 * whereas callable filters run on loaded Python objects in ObjectIterator::next. Counting and the
 * emptiness test therefore choose between a walk over keys and a walk over objects.
 */
#include "object_model/tags/ObjectIterable.hpp"

#include "object_model/tags/OR_QueryObserver.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_Serialization.hpp"
#include "core/collections/range_tree/RT_Serialization.hpp"
#include "core/serialization/serial.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/base32.hpp"
#include "core/utils/sha256.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Snapshot.hpp"

namespace kvl::object_model {

namespace {

// A null class, as in a rebuilt iterable, gets the default access flags.
AccessFlags accessOf(const std::shared_ptr<Class>& cls) {
  return cls && cls->isNoCache() ? AccessFlags(AccessOptions::no_cache) : AccessFlags();
}

// A callable filter that raised ends the walk with an engine error carrying
// the text of the Python exception (RuntimeError at the entry point).
[[noreturn]] void filterFailed() {
  // Fetching the exception also clears Python's error indicator, so PyObject_Str can run. Either
  // text step may fail and set a new error, which PyErr_Clear drops before the engine error is
  // thrown with the fallback text.
  python::shared_py_object raised(PyErr_GetRaisedException());
  python::shared_py_object text(raised ? PyObject_Str(raised.get()) : nullptr);
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  const std::string message = utf8 ? utf8 : "filter failed";
  PyErr_Clear();
  THROWF(InputException) << message;
  __builtin_unreachable();
}

[[noreturn]] void closedFixture() {
  THROWF(InputException) << "ObjectIterator is no longer accessible (prefix or snapshot closed)";
  __builtin_unreachable();
}

}  // namespace

// The access flags are computed from the member m_class, because the parameter of that role has
// already been moved from. This relies on m_class being declared before m_access.
ObjectIterable::ObjectIterable(const swine_ptr<Fixture>& fixture, std::unique_ptr<FT_Iterator> query,
                               std::shared_ptr<Class> resultClass, PyTypeObject* resultType, Filters filters,
                               bool isPredicate)
    : m_query(std::move(query)),
      m_fixture(fixture),
      m_classFactory(&getClassFactory(*fixture)),
      m_filters(std::move(filters)),
      m_class(std::move(resultClass)),
      m_langType(python::shared_py_object::borrow(reinterpret_cast<PyObject*>(resultType))),
      m_access(accessOf(m_class)),
      m_predicate(isPredicate) {
  if (m_query && m_query->keyTypeInfo() != typeid(UniqueAddress)) throw std::runtime_error("Invalid query iterator");
}

// A sorted source leaves m_query null: its FT stream is only the sort's set of keys, and holding
// both would break the rule of a single source. The new stream already has the source's data
// filters joined in. They are copied as well, so a later begin joins them again, which leaves the
// set of keys unchanged.
ObjectIterable::ObjectIterable(const ObjectIterable& source, const SliceDef& slice)
    : m_query(source.isSorted() ? nullptr : source.beginFTQueryUnobserved(-1)),
      m_sorted(source.beginSortedUnobserved()),
      m_fixture(source.m_fixture),
      m_classFactory(source.m_classFactory),
      m_filters(source.m_filters),
      m_dataFilters(source.m_dataFilters),
      m_class(source.m_class),
      m_langType(source.m_langType),
      m_slice(source.m_slice.combineWith(slice)),
      m_attached(source.m_attached),
      m_access(source.m_access),
      m_predicate(source.m_predicate) {
  // Rebinding has to wait for the constructor body, since it searches the new m_query for the
  // watched nodes.
  rebindObservers(source);
  m_snapshots = source.m_snapshots;
}

ObjectIterable::ObjectIterable(const ObjectIterable& source, const Filters& filters)
    : ObjectIterable(source, SliceDef{}) {  // a default slice keeps the source's own
  // New filters go behind the inherited ones and so see only objects that those have accepted.
  m_filters.insert(m_filters.end(), filters.begin(), filters.end());
}

ObjectIterable::ObjectIterable(const ObjectIterable& source, std::unique_ptr<FT_Iterator> query,
                               Observers observers)
    : m_query(std::move(query)),
      m_fixture(source.m_fixture),
      m_classFactory(source.m_classFactory),
      m_filters(source.m_filters),
      m_dataFilters(source.m_dataFilters),
      m_class(source.m_class),
      m_langType(source.m_langType),
      m_slice(source.m_slice),
      m_attached(source.m_attached),
      m_access(source.m_access),
      m_predicate(source.m_predicate),
      m_observers(std::move(observers)),
      m_snapshots(source.m_snapshots) {
  if (m_query && m_query->keyTypeInfo() != typeid(UniqueAddress)) throw std::runtime_error("Invalid query iterator");
}

void ObjectIterable::setSnapshots(const std::vector<swine_ptr<Fixture>>& snapshots) {
  // Replaces an earlier list and keeps weak references only, so a split result does not hold its
  // snapshots open by itself.
  m_snapshots.assign(snapshots.begin(), snapshots.end());
}

void ObjectIterable::rebindObservers(const ObjectIterable& source) {
  // Without a query stream there is no tree to bind to, and the copy carries no observers.
  if (source.m_observers.empty() || !m_query) return;
  for (const std::unique_ptr<QueryObserver>& observer : source.m_observers) {
    m_observers.push_back(observer->rebind(*m_query));
  }
}

// The observers appended here point into the returned tree without owning it, so the caller must
// drop them before the tree.
std::unique_ptr<FT_Iterator> ObjectIterable::beginFTQuery(Observers& observers, int direction) const {
  std::unique_ptr<FT_Iterator> query = beginFTQueryUnobserved(direction);
  if (query) {
    for (const std::unique_ptr<QueryObserver>& observer : m_observers) observers.push_back(observer->rebind(*query));
  }
  return query;
}

// The slice, data filters, observers and snapshots are not taken over. The sorted result starts
// unsliced and yields plain objects, and a later slice counts in the sort's order.
ObjectIterable::ObjectIterable(const ObjectIterable& source, std::unique_ptr<SortedIterator> sorted)
    : m_sorted(std::move(sorted)),
      m_fixture(source.m_fixture),
      m_classFactory(source.m_classFactory),
      m_filters(source.m_filters),
      m_class(source.m_class),
      m_langType(source.m_langType),
      m_attached(source.m_attached),
      m_access(source.m_access),
      m_predicate(source.m_predicate) {
  if (m_sorted && m_sorted->keyTypeInfo() != typeid(UniqueAddress)) throw std::runtime_error("Invalid query iterator");
}

ObjectIterable::~ObjectIterable() = default;

swine_ptr<Fixture> ObjectIterable::getFixture() const {
  swine_ptr<Fixture> fixture = m_fixture.lock();
  // A closed prefix may outlive its close while something still holds it.
  if (!fixture || fixture->isClosed()) closedFixture();
  return fixture;
}

// Yields the set of keys alone: neither the slice nor the callable filters are applied here. With
// data filters but no source, the filters by themselves define the result.
std::unique_ptr<FT_Iterator> ObjectIterable::beginFTQueryUnobserved(int direction) const {
  if (!hasSource() && m_dataFilters.empty()) return nullptr;
  // Beginning a stream reads the prefix's index.
  const swine_ptr<Fixture> fixture = getFixture();
  std::unique_ptr<FT_Iterator> base;
  if (m_query) {
    base = m_query->beginTyped(direction);
  } else if (m_sorted) {
    // Null: a sort over nothing (every sort a query result makes filters
    // by a query); data filters must not stand in for it.
    base = m_sorted->beginFTQuery();
    if (!base) return nullptr;
    // The sort's query is begun without a direction argument, so a direction other than -1 needs a
    // second begin.
    if (direction != -1) base = base->beginTyped(direction);
  }
  if (m_dataFilters.empty()) return base;
  FT_ANDIteratorFactory<true> factory;
  if (base) factory.add(std::move(base));
  for (const std::shared_ptr<ObjectIterable>& filter : m_dataFilters) {
    // The predicate is begun recursively, which brings in its own data filters but not its slice
    // or callable filters.
    std::unique_ptr<FT_Iterator> part = filter->beginFTQueryUnobserved(direction);
    // A predicate matching nothing empties the whole query.
    if (!part || part->isEnd()) return nullptr;
    factory.add(std::move(part));
  }
  return factory.release(direction);
}

std::unique_ptr<SortedIterator> ObjectIterable::beginSortedUnobserved() const {
  if (!m_sorted) return nullptr;
  const swine_ptr<Fixture> fixture = getFixture();
  // Without data filters the sort can begin on the query it already holds.
  if (m_dataFilters.empty()) return m_sorted->beginSorted();
  // Begun as a plain AND the result would come by address: the sort keeps
  // its order and tests each of its keys against the filtered query.
  std::unique_ptr<FT_Iterator> stream = beginFTQueryUnobserved(-1);
  if (!stream) return nullptr;
  return m_sorted->beginSorted(std::move(stream));
}

// The caller still has to apply the slice, as getSize and isEmpty do by wrapping the stream in a
// SlicedIterator.
std::unique_ptr<FT_IteratorBase> ObjectIterable::beginStream() const {
  if (m_sorted) return beginSortedUnobserved();
  return beginFTQueryUnobserved(-1);
}

std::uint64_t ObjectIterable::getSize() const {
  if (!hasSource() && m_dataFilters.empty()) return 0;
  // Held for the walk: a stream over a closed prefix reads nothing.
  const swine_ptr<Fixture> fixture = getFixture();
  std::uint64_t count = 0;
  if (m_filters.empty()) {
    std::unique_ptr<FT_IteratorBase> stream = beginStream();
    if (!stream) return 0;
    // The cursor holds a plain pointer to the stream, so the stream must outlive it. Passing null
    // steps on without asking for the key.
    for (SlicedIterator cursor(stream.get(), m_slice); !cursor.isEnd(); ++count) cursor.next(nullptr);
    return count;
  }
  // Callable filters need real objects, so counting loads the object of each key the iterator
  // passes.
  ObjectIterator iterator(*this);
  while (iterator.next()) ++count;
  return count;
}

bool ObjectIterable::isEmpty() const {
  if (!hasSource() && m_dataFilters.empty()) return true;
  const swine_ptr<Fixture> fixture = getFixture();
  if (m_filters.empty()) {
    std::unique_ptr<FT_IteratorBase> stream = beginStream();
    // The null test comes first because the cursor is built directly on the stream.
    return !stream || SlicedIterator(stream.get(), m_slice).isEnd();
  }
  ObjectIterator iterator(*this);
  // Stops at the first accepted object; objects rejected before it are still loaded.
  return !iterator.next();
}

void ObjectIterable::getItemsByIndices(const std::vector<std::uint64_t>& positions,
                                       const std::function<void(std::uint32_t, PyObject*)>& callback) const {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> order;
  order.reserve(positions.size());
  for (std::size_t i = 0; i < positions.size(); ++i) order.emplace_back(positions[i], static_cast<std::uint32_t>(i));
  // Sorting lets one forward walk serve the positions in whatever order they were asked for.
  // Positions {5, 2, 5} become (2,1), (5,0), (5,2): skip 2 and load for place 1, skip 2 more and
  // load for place 0, then reuse that object for place 2.
  std::sort(order.begin(), order.end());
  const swine_ptr<Fixture> fixture = getFixture();
  ObjectIterator iterator(*this);
  std::uint64_t current = 0;
  python::shared_py_object last;
  for (const auto& [position, place] : order) {
    // After a load, current is one past the loaded position, so a smaller position can only be a
    // repeat of the last one.
    if (position < current) {
      callback(place, last.get());
      continue;
    }
    // A skip that falls short means the results ended before this position.
    if (current < position && iterator.skip(position - current) < position - current) {
      THROWF(IndexException) << "Index " << position << " out of range";
    }
    current = position;
    last = iterator.next();
    if (!last) {
      // A null result may come with a pending Python error, which must be reported ahead of the
      // out-of-range error.
      if (PyErr_Occurred()) python::PyToolkit::throwErrorWithPyErrorCheck("", "");
      THROWF(IndexException) << "Index " << position << " out of range";
    }
    callback(place, last.get());
    ++current;
  }
}

double ObjectIterable::compareTo(const ObjectIterable& other) const {
  const bool mine = hasSource() || !m_dataFilters.empty();
  const bool theirs = other.hasSource() || !other.m_dataFilters.empty();
  if (!mine && !theirs) return 0.0;
  // An empty side against a non-empty one counts as wholly different, without looking at the
  // streams.
  if (mine != theirs) return 1.0;
  // A side made of data filters alone has no stream to compare and is refused. Otherwise only the
  // sources are compared, so slices and callable filters do not affect the distance.
  if (!hasSource() || !other.hasSource()) THROWF(InputException) << "Invalid object iterable";
  return sourceOf().compareTo(other.sourceOf());
}

std::vector<std::uint8_t> ObjectIterable::getSignature() const {
  std::vector<std::uint8_t> signature;
  if (!hasSource() && m_dataFilters.empty()) return signature;
  if (!hasSource()) THROWF(InputException) << "Invalid object iterable";
  // Only the source enters the signature; two slices of one query get the same one.
  sourceOf().getSignature(signature);
  return signature;
}

// Each call begins an independent stream, so iterators of one iterable do not move each other.
std::shared_ptr<ObjectIterator> ObjectIterable::iter() const { return std::make_shared<ObjectIterator>(*this); }

namespace {
// These values are written into the serialized form and hashed into the query UUID, so changing
// one would make existing forms unreadable or misread and alter UUIDs.
constexpr std::uint8_t kQuerySource = 1;
constexpr std::uint8_t kSortSource = 2;
}  // namespace

void ObjectIterable::serialize(std::vector<std::byte>& buf) const {
  const swine_ptr<Fixture> fixture = getFixture();
  serial::write<std::uint64_t>(buf, fixture->getUUID());
  serial::write<std::uint8_t>(buf, hasSource() ? 0 : 1);
  serial::write<std::uint8_t>(buf, m_predicate ? 1 : 0);
  // An iterable without a source ends here after 10 bytes (8 + 1 + 1), and its slice is not
  // written. The reader must stop at the same point, or it would consume bytes that follow the
  // form.
  if (!hasSource()) return;
  if (m_sorted) {
    serial::write<std::uint8_t>(buf, kSortSource);
    m_sorted->serialize(buf);
  } else {
    serial::write<std::uint8_t>(buf, kQuerySource);
    m_query->serialize(buf);
  }
  // A default slice costs one byte; any other adds 20 more (8 + 8 + 4).
  serial::write<std::uint8_t>(buf, isSliced() ? 1 : 0);
  if (!isSliced()) return;
  serial::write<std::uint64_t>(buf, m_slice.m_start);
  serial::write<std::uint64_t>(buf, m_slice.m_stop);
  serial::write<std::uint32_t>(buf, m_slice.m_step);
}

std::unique_ptr<ObjectIterable> ObjectIterable::deserialize(const swine_ptr<Fixture>& scope, const std::byte*& at,
                                                            const std::byte* end) {
  const auto uuid = serial::read<std::uint64_t>(at, end);
  // The stored UUID decides which prefix the result belongs to; the scope passed in is used
  // directly only when it matches.
  const swine_ptr<Fixture> fixture = uuid == scope->getUUID() ? scope : scope->getSnapshot().getFixture(uuid);
  const auto empty = serial::read<std::uint8_t>(at, end);
  const bool predicate = serial::read<std::uint8_t>(at, end) != 0;
  if (empty != 0) {
    return std::make_unique<ObjectIterable>(fixture, nullptr, nullptr, nullptr, Filters{}, predicate);
  }
  const auto kind = serial::read<std::uint8_t>(at, end);
  if (kind != kQuerySource && kind != kSortSource) THROWF(InputException) << "Invalid object iterable";
  // Null: a stream known to match nothing (a tag index still missing).
  std::unique_ptr<FT_Iterator> query;
  std::unique_ptr<SortedIterator> sorted;
  if (kind == kQuerySource) {
    query = deserializeFT_Iterator(fixture->getSnapshot(), at, end);
  } else {
    sorted = deserializeSortedIterator(fixture->getSnapshot(), at, end);
  }
  // Every key of a query result is an object's UniqueAddress: a stream of
  // other keys would be taken for addresses.
  if (query && query->keyTypeInfo() != typeid(UniqueAddress)) THROWF(InputException) << "Invalid object iterable";
  if (sorted && sorted->keyTypeInfo() != typeid(UniqueAddress)) THROWF(InputException) << "Invalid object iterable";
  // Stays the default slice when the flag is 0.
  SliceDef slice;
  if (serial::read<std::uint8_t>(at, end) != 0) {
    slice.m_start = serial::read<std::uint64_t>(at, end);
    slice.m_stop = serial::read<std::uint64_t>(at, end);
    slice.m_step = serial::read<std::uint32_t>(at, end);
  }
  auto result = std::make_unique<ObjectIterable>(fixture, std::move(query), nullptr, nullptr, Filters{}, predicate);
  // The constructor accepts only a query, so a sort source and the slice are set afterwards.
  result->m_sorted = std::move(sorted);
  result->m_slice = slice;
  return result;
}

// The text depends on the serialized form alone: the prefix UUID, predicate flag, source and slice
// change it, while iterables differing only in callable filters share it. Serializing requires the
// prefix to be open.
std::string ObjectIterable::getUUID() const {
  std::vector<std::byte> bytes;
  serialize(bytes);
  std::uint8_t digest[kSha256DigestSize];
  sha256(bytes.data(), bytes.size(), digest);
  // For 32 digest bytes this reserves (256 + 4) / 5 + 1 = 53 characters, and the resize cuts the
  // text to the length the encoder reports.
  std::string text((8 * kSha256DigestSize + 4) / 5 + 1, '\0');
  text.resize(base32Encode(digest, kSha256DigestSize, text.data()));
  return text;
}

void ObjectIterable::addDataFilters(const std::vector<std::shared_ptr<ObjectIterable>>& filters) {
  // Takes effect at the next begin; iterators already made keep the streams they have.
  m_dataFilters.insert(m_dataFilters.end(), filters.begin(), filters.end());
}

void ObjectIterable::attachLangObject(PyObject* object) { m_attached = python::shared_py_object::borrow(object); }

// --- ObjectIterator -----------------------------------------------------------

ObjectIterator::ObjectIterator(const ObjectIterable& source, const Filters& filters)
    : ObjectIterable(source, filters),
      m_cursor(m_sorted ? static_cast<FT_IteratorBase*>(m_sorted.get()) : m_query.get(), m_slice) {}

// The cursor works on the stream through a pointer into the base class's members, so it lets go
// before those are destroyed.
ObjectIterator::~ObjectIterator() { m_cursor.reset(); }

namespace {
// Relaxed increments suffice because the count orders no other data.
std::atomic<std::uint64_t> g_loads{0};
}  // namespace

std::uint64_t ObjectIterator::loadCount() noexcept { return g_loads.load(); }

python::shared_py_object ObjectIterator::unload(UniqueAddress key) const {
  // Counted before the attempt, so a load that fails is included.
  g_loads.fetch_add(1, std::memory_order_relaxed);
  const swine_ptr<Fixture> fixture = getFixture();
  return python::PyToolkit::unloadAnyObject(fixture, key.getAddress().getValue(), *m_classFactory, getLangType(),
                                            key.getInstanceId(), m_access);
}

// The vector of versions owns the references while items only borrows them, so both must live
// until the tuple is made. The tuple follows the order given to setSnapshots, and one closed
// snapshot fails the whole call.
python::shared_py_object ObjectIterator::unloadInSnapshots(UniqueAddress key) const {
  std::vector<python::shared_py_object> versions;
  versions.reserve(m_snapshots.size());
  std::vector<PyObject*> items;
  items.reserve(m_snapshots.size());
  for (const weak_swine_ptr<Fixture>& weak : m_snapshots) {
    const swine_ptr<Fixture> snapshot = weak.lock();
    if (!snapshot || snapshot->isClosed()) closedFixture();
    g_loads.fetch_add(1, std::memory_order_relaxed);
    // Each version is loaded with the class factory of its own snapshot, not the one belonging to
    // this iterator's prefix.
    versions.push_back(python::PyToolkit::unloadAnyObject(snapshot, key.getAddress().getValue(),
                                                          getClassFactory(*snapshot), getLangType(),
                                                          key.getInstanceId(), m_access));
    items.push_back(versions.back().get());
  }
  python::shared_py_object tuple = python::PyToolkit::makeTuple(items);
  if (!tuple) python::PyToolkit::throwErrorWithPyErrorCheck("", "");
  return tuple;
}

python::shared_py_object ObjectIterator::next() {
  // Held for the step: a stream over a closed prefix must not be read.
  const swine_ptr<Fixture> fixture = getFixture();
  // Borrowed pointers: the observers must keep their tag objects alive until the tuple is built.
  std::vector<PyObject*> decorations(m_observers.size(), nullptr);
  while (!m_cursor.isEnd()) {
    // The decorations of the key about to be returned, read before the
    // step moves the tree on.
    for (std::size_t i = 0; i < m_observers.size(); ++i) decorations[i] = m_observers[i]->getDecoration();
    UniqueAddress key;
    // The cursor advances before the object is loaded and filtered, so a key that is rejected or
    // whose filter raises is not visited again by the next call.
    m_cursor.next(&key);
    python::shared_py_object object = unload(key);
    if (!object) continue;
    bool accepted = true;
    // Filters run in order and the first false verdict ends the test, so later filters are not
    // called for that object.
    for (const python::shared_py_object& filter : m_filters) {
      python::shared_py_object verdict(PyObject_CallOneArg(filter.get(), object.get()));
      if (!verdict) filterFailed();
      // Truth testing can run Python code and raise, reported as a negative value.
      const int truth = PyObject_IsTrue(verdict.get());
      if (truth < 0) filterFailed();
      if (truth == 0) {
        accepted = false;
        break;
      }
    }
    if (!accepted) continue;
    // The filters have judged the version in the iterator's own prefix; only an accepted key is
    // loaded from the snapshots.
    if (!m_snapshots.empty()) object = unloadInSnapshots(key);
    if (m_observers.empty()) return object;
    // With one observer the result is (object, decoration). If snapshots are set too, the first
    // item is itself the tuple of versions.
    std::vector<PyObject*> items{object.get()};
    items.insert(items.end(), decorations.begin(), decorations.end());
    python::shared_py_object tuple = python::PyToolkit::makeTuple(items);
    if (!tuple) python::PyToolkit::throwErrorWithPyErrorCheck("", "");
    return tuple;
  }
  return {};
}

std::uint64_t ObjectIterator::skip(std::uint64_t n) {
  std::uint64_t count = 0;
  // Skipping nothing returns before the prefix is checked, so it succeeds even after a close.
  if (n == 0) return 0;
  const swine_ptr<Fixture> fixture = getFixture();
  while (count < n && !m_cursor.isEnd()) {
    m_cursor.next(nullptr);
    ++count;
  }
  return count;
}

void ObjectIterator::detach() {
  // The stream is detached in place rather than replaced, so the cursor's pointer to it stays
  // valid.
  if (m_query) m_query->detach();
  if (m_sorted) m_sorted->detach();
}

}  // namespace kvl::object_model
