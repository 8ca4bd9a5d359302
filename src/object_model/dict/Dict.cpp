/*
 * Puts mapping operations over the persistent hash buckets and walks them for Python. A change
 * first calls onUpdated() on the fixture, then edits the buckets, and runs restoreIterators() once
 * a pair was really stored or removed, so that live iterators take up the new buckets in
 * restore(). Construction registers the instance with its collector row and the destructor takes
 * it out again. An iterator step settles, asks for the fixture, and only then reads the walk and
 * loads members as Python objects.
 */
#include "object_model/dict/Dict.hpp"

#include <cassert>

#include "bindings/python/PyToolkit.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/collection/ItemValues.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"

namespace kvl::object_model {

using python::shared_py_object;

std::uint32_t Dict::getGC0OpIndex() {
  // The callback builds a temporary Dict at the address and destroys it at once, so it passes
  // through registration and unregister() like other instances. It must not run inside addOps:
  // that constructor calls back into this function while the static is still being initialised.
  static const std::uint32_t index = GC0::getSharedState()->addOps(
      toInt(kStorageClass),
      makeGC0Ops([](swine_ptr<Fixture>& fixture, std::uint64_t address) { Dict(fixture, address); }));
  return index;
}

Dict::Dict(const swine_ptr<Fixture>& fixture, AccessFlags access) : HashCollection(fixture, access) {
  registerWith(this, getGC0OpIndex(), true);
}

Dict::Dict(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access)
    : HashCollection(fixture, address, access) {
  registerWith(this, getGC0OpIndex(), false);
}

Dict::Dict(const swine_ptr<Fixture>& fixture, const Dict& source) : Dict(fixture) {
  try {
    source.buckets().copyInto(mutableBuckets());
  } catch (...) {
    // What was copied is released with the new dict's storage (the
    // destructor runs: the delegated constructor had completed).
    clear();
    throw;
  }
}

Dict::~Dict() { unregister(this); }

void Dict::setItem(std::uint64_t hash, PyObject* key, PyObject* value) {
  getFixture()->onUpdated();
  if (value) {
    mutableBuckets().set(hash, key, value);
  } else if (!mutableBuckets().erase(hash, key)) {
    // An absent key changed nothing, so the iterators keep their walk as it is.
    return;
  }
  restoreIterators();
}

shared_py_object Dict::getItem(std::uint64_t hash, PyObject* key) const {
  const std::optional<CollectionOwner::Value> value = buckets().get(hash, key);
  return value ? shared_py_object(static_cast<PyObject*>(*value)) : shared_py_object();
}

bool Dict::has(std::uint64_t hash, PyObject* key) const { return buckets().has(hash, key); }

shared_py_object Dict::pop(std::uint64_t hash, PyObject* key) {
  getFixture()->onUpdated();
  const std::optional<CollectionOwner::Value> value = mutableBuckets().pop(hash, key);
  if (!value) return shared_py_object();
  restoreIterators();
  return shared_py_object(static_cast<PyObject*>(*value));
}

std::unique_ptr<Dict> Dict::copy(const swine_ptr<Fixture>& fixture, const Dict& source) {
  return std::make_unique<Dict>(fixture, source);
}

void Dict::moveTo(const swine_ptr<Fixture>& target) { moveEmptyTo(this, getGC0OpIndex(), kName, target); }

// The mode is not checked here; one outside 0-2 raises at the first next().
std::shared_ptr<DictIterator> Dict::getIterator(PyObject* owner, int mode) {
  auto iterator = std::make_shared<DictIterator>(*this, owner, mode);
  addIterator(iterator);
  return iterator;
}

DictIterator::DictIterator(Dict& dict, PyObject* owner, int mode)
    : BaseIterator(owner, dict.getLoadAccess()), m_dict(dict), m_walk(dict.buckets()), m_mode(mode) {}

bool DictIterator::isEnd() {
  settle();
  // Called only for its effect: on a closed prefix it raises, so a loop fails instead of ending
  // early.
  m_dict.getFixture();
  return m_walk.isEnd();
}

shared_py_object DictIterator::next() {
  if (m_mode < 0 || m_mode > 2) THROWF(InternalException) << "Unknown iterator type";
  settle();
  // Takes the fixture first: a closed prefix raises here.
  m_dict.getFixture();
  const std::optional<o_pair_item> pair = m_walk.take();
  if (!pair) THROWF(InternalException) << "Dict iterator read past its end";
  return load(*pair);
}

std::size_t DictIterator::next(PyObject** out, std::size_t max) {
  assert(max <= kBatch);
  if (m_mode < 0 || m_mode > 2) THROWF(InternalException) << "Unknown iterator type";
  settle();
  m_dict.getFixture();
  m_walk.markBatch();
  // steal() hands each new reference to the caller through out. The last callback reads the
  // buckets' version afresh at each call, so a change made while an item loads can be seen.
  const std::size_t read = m_walk.readBatch<kPrefetch>(
      out, max, [&](const o_pair_item& pair) { return load(pair).steal(); },
      [&](const o_pair_item* pairs, std::uint32_t count) { prefetch(pairs, count); },
      [&] { return m_dict.buckets().version(); });
  if (read == 0) THROWF(InternalException) << "Dict iterator read past its end";
  return read;
}

void DictIterator::prefetch(const o_pair_item* pairs, std::uint32_t count) noexcept {
  // In mode 0 a pair can add two records, so 16 pairs fill the 32 places of the array exactly.
  assert(count <= kPrefetch);
  // Ints and other values held in their words have none to ask for.
  std::uint64_t records[2 * kPrefetch];
  std::size_t found = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (m_mode != 1 && PyItemMembers::hasPrefetchedRecord(pairs[i].key)) records[found++] = pairs[i].key.value();
    if (m_mode != 2 && PyItemMembers::hasPrefetchedRecord(pairs[i].value)) records[found++] = pairs[i].value.value();
  }
  if (found != 0) m_dict.prefetchRecords(records, found);
}

shared_py_object DictIterator::load(const o_pair_item& pair) {
  if (m_mode == 1) return shared_py_object(m_dict.loadMember(pair.value, m_ints, &m_strs));
  // The key is held by its wrapper, so it is released if loading the value throws.
  shared_py_object key(m_dict.loadMember(pair.key, m_ints, &m_strs));
  if (m_mode == 2) return key;
  shared_py_object value(m_dict.loadMember(pair.value, m_ints, &m_strs));
  // PyTuple_Pack takes references of its own; the wrappers still release theirs on return.
  PyObject* item = PyTuple_Pack(2, key.get(), value.get());
  if (!item) python::PyToolkit::throwErrorWithPyErrorCheck("Unable to make a dict item: ", "no tuple");
  return shared_py_object(item);
}

void DictIterator::restore() {
  // An iterator can outlast its dict's storage; a null dict has no buckets to go on with.
  if (!m_dict.isNull()) m_walk.changed(m_dict.buckets());
}

}  // namespace kvl::object_model
