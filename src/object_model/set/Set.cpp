/*
 * Changes a hash-bucketed set and walks it while it may change. Mutations mark the fixture
 * modified, change the buckets and then restore the live iterators, so that their walks find their
 * place again; append leaves the marking to its caller. A SetIterator settles, takes the fixture
 * so that a closed prefix raises, and then reads elements from its walk, one by one or in batches.
 * Callers test isEnd() before they read.
 */
#include "object_model/set/Set.hpp"

#include <cassert>

#include "core/utils/Exception.hpp"
#include "object_model/collection/ItemValues.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"

namespace kvl::object_model {

using python::shared_py_object;

std::uint32_t Set::getGC0OpIndex() {
  // The static registers the collector row once per process, at the first call; both constructors
  // and moveTo then use the same index.
  static const std::uint32_t index = GC0::getSharedState()->addOps(
      toInt(kStorageClass), makeGC0Ops([](swine_ptr<Fixture>& fixture, std::uint64_t address) { Set(fixture, address); }));
  return index;
}

Set::Set(const swine_ptr<Fixture>& fixture, AccessFlags access) : HashCollection(fixture, access) {
  registerWith(this, getGC0OpIndex(), true);
}

Set::Set(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access)
    : HashCollection(fixture, address, access) {
  registerWith(this, getGC0OpIndex(), false);
}

Set::~Set() { unregister(this); }

bool Set::append(std::uint64_t hash, PyObject* value) {
  if (!mutableBuckets().append(hash, value)) return false;
  restoreIterators();
  return true;
}

bool Set::add(std::uint64_t hash, PyObject* value) {
  getFixture()->onUpdated();
  return append(hash, value);
}

void Set::insertAll(const Set& other) {
  getFixture()->onUpdated();
  mutableBuckets().insertAll(other.buckets());
  // Restores without asking whether an element was added, unlike append.
  restoreIterators();
}

bool Set::has(std::uint64_t hash, PyObject* value) const { return buckets().has(hash, value); }

bool Set::remove(std::uint64_t hash, PyObject* value) {
  // Marked before the lookup, so removing a value that is not held marks the fixture too.
  getFixture()->onUpdated();
  if (!mutableBuckets().remove(hash, value)) return false;
  restoreIterators();
  return true;
}

shared_py_object Set::pop() {
  getFixture()->onUpdated();
  const std::optional<CollectionOwner::Value> value = mutableBuckets().pop();
  if (!value) return shared_py_object();
  restoreIterators();
  return shared_py_object(static_cast<PyObject*>(*value));
}

void Set::moveTo(const swine_ptr<Fixture>& target) { moveEmptyTo(this, getGC0OpIndex(), kName, target); }

std::shared_ptr<SetIterator> Set::getIterator(PyObject* owner) {
  auto iterator = std::make_shared<SetIterator>(*this, owner);
  addIterator(iterator);
  return iterator;
}

SetIterator::SetIterator(Set& set, PyObject* owner)
    : BaseIterator(owner, set.getLoadAccess()), m_set(set), m_walk(set.buckets()) {}

bool SetIterator::isEnd() {
  settle();
  m_set.getFixture();
  return m_walk.isEnd();
}

shared_py_object SetIterator::next() {
  settle();
  // Takes the fixture first: a closed prefix raises here.
  m_set.getFixture();
  const std::optional<o_typed_item> element = m_walk.take();
  if (!element) THROWF(InternalException) << "Set iterator read past its end";
  return shared_py_object(m_set.loadMember(*element, m_ints, &m_strs));
}

std::size_t SetIterator::next(PyObject** out, std::size_t max) {
  assert(max <= kBatch);
  settle();
  m_set.getFixture();
  m_walk.markBatch();
  // Runs hold at most kPrefetch (16) elements, so a full batch of 64 takes at least four. The
  // version is read from the set at each call, not copied before the batch.
  const std::size_t read = m_walk.readBatch<kPrefetch>(
      out, max, [&](const o_typed_item& element) { return m_set.loadMember(element, m_ints, &m_strs); },
      [&](const o_typed_item* elements, std::uint32_t count) { prefetch(elements, count); },
      [&] { return m_set.buckets().version(); });
  if (read == 0) THROWF(InternalException) << "Set iterator read past its end";
  return read;
}

void SetIterator::prefetch(const o_typed_item* elements, std::uint32_t count) noexcept {
  assert(count <= kPrefetch);
  // Ints and other values held in their words have none to ask for.
  std::uint64_t records[kPrefetch];
  // Packs the addresses to the front: if only elements 0 and 3 have records, found ends at 2 and
  // the rest of the array stays unset and unread.
  std::size_t found = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (PyItemMembers::hasPrefetchedRecord(elements[i])) records[found++] = elements[i].value();
  }
  if (found != 0) m_set.prefetchRecords(records, found);
}

void SetIterator::restore() {
  if (!m_set.isNull()) m_walk.changed(m_set.buckets());
}

}  // namespace kvl::object_model
