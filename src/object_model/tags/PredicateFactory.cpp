#include "object_model/tags/PredicateFactory.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/PyGIL.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

namespace {

// The engine iterable behind a query result made by kvl.predicate.
const ObjectIterable& predicateIterableOf(PyObject* predicate) {
  if (python::PyTypeManager::get().tryGetTypeId(predicate) != bindings::TypeId::OBJECT_ITERABLE) {
    THROWF(InputException) << "Predicate object must be an ObjectIterable";
  }
  const ObjectIterable& iterable = *python::PySharedWrapper<ObjectIterable>::cast(predicate)->ext();
  if (!iterable.isPredicate()) THROWF(InputException) << "Predicate object must be created with kvl.predicate";
  return iterable;
}

std::uint64_t keyOf(PyObject* predicate) { return reinterpret_cast<std::uintptr_t>(predicate); }

}  // namespace

PredicateFactory::PredicateFactory(std::size_t capacity)
    : m_entries(capacity == 0 ? 1 : capacity), m_bits((m_entries.size() + 31) / 32, 0) {}

PredicateFactory::~PredicateFactory() { clearEntries(); }

void PredicateFactory::release(Entry& entry) noexcept {
  // The caller holds the GIL.
  Py_XDECREF(entry.key);
  entry.key = nullptr;
  entry.iterable.reset();
  entry.bytes = {};
  entry.state = 0;
  entry.flushSeq = 0;
}

void PredicateFactory::clearEntries() noexcept {
  // The keys are Python references: let go of them only while the
  // interpreter runs (a factory dropped at exit keeps them), with the GIL
  // (a fixture may be dropped by a thread that does not hold it).
  if (m_count > 0 && isPythonAlive()) {
    const GILGuard gil;
    for (Entry& entry : m_entries) release(entry);
  }
  for (Entry& entry : m_entries) {
    entry.key = nullptr;
    entry.iterable.reset();
    entry.bytes = {};
    entry.state = 0;
  }
  m_index.clear();
  std::fill(m_bits.begin(), m_bits.end(), 0u);
  m_count = 0;
}

std::ptrdiff_t PredicateFactory::entryOf(PyObject* predicate) const {
  const auto found = m_index.find(keyOf(predicate));
  return found == m_index.end() ? -1 : static_cast<std::ptrdiff_t>(found->second);
}

std::ptrdiff_t PredicateFactory::evict() {
  const std::size_t size = m_entries.size();
  const std::size_t start = m_evictHand;
  for (std::size_t i = (start + 1) % size; i != start; i = (i + 1) % size) {
    Entry& entry = m_entries[i];
    if (!entry.key) continue;
    if (testBit(i)) {
      clearBit(i);
      continue;
    }
    m_index.erase(keyOf(entry.key));
    release(entry);
    --m_count;
    m_evictHand = i;
    return static_cast<std::ptrdiff_t>(i);
  }
  // A capacity of one: the entry the hand stands on is the only one.
  if (size == 1 && m_entries[start].key) {
    if (testBit(start)) {
      clearBit(start);
      return -1;
    }
    m_index.erase(keyOf(m_entries[start].key));
    release(m_entries[start]);
    --m_count;
    return static_cast<std::ptrdiff_t>(start);
  }
  return -1;
}

std::size_t PredicateFactory::findFree() {
  const std::size_t size = m_entries.size();
  for (std::size_t n = 0; n < size; ++n) {
    const std::size_t i = (m_freeHand + n) % size;
    if (!m_entries[i].key) {
      m_freeHand = i;
      return i;
    }
  }
  // count < capacity guarantees a free entry.
  assert(false);
  THROWF(InternalException) << "PredicateFactory: no free entry";
  __builtin_unreachable();
}

std::shared_ptr<ObjectIterable> PredicateFactory::get(PyObject* predicate) {
  if (!predicate) THROWF(InputException) << "Invalid predicate key";
  const ObjectIterable& source = predicateIterableOf(predicate);
  const swine_ptr<Fixture> fixture = source.getFixture();
  const std::uint32_t state = fixture->getPrefix().getStateNum(false);
  const std::uint64_t flushSeq = fixture->getPostFlushSequence();

  const std::lock_guard lock(m_mutex);
  if (const auto found = m_index.find(keyOf(predicate)); found != m_index.end()) {
    const std::uint32_t i = found->second;
    Entry& entry = m_entries[i];
    setBit(i);
    if (entry.state != state || entry.flushSeq != flushSeq) {
      const std::byte* at = entry.bytes.data();
      entry.iterable = ObjectIterable::deserialize(fixture, at, at + entry.bytes.size());
      entry.state = state;
      entry.flushSeq = flushSeq;
    }
    return entry.iterable;
  }

  std::size_t chosen = 0;
  if (m_count == m_entries.size()) {
    std::ptrdiff_t victim = evict();
    // The first sweep cleared every bit: the second finds a victim.
    if (victim < 0) victim = evict();
    assert(victim >= 0);
    chosen = static_cast<std::size_t>(victim);
  } else {
    chosen = findFree();
  }
  // Everything that may fail runs before the entry is touched: a failure
  // leaves it free.
  std::vector<std::byte> bytes;
  source.serialize(bytes);
  const std::byte* at = bytes.data();
  std::shared_ptr<ObjectIterable> iterable = ObjectIterable::deserialize(fixture, at, at + bytes.size());
  Entry& entry = m_entries[chosen];
  assert(!entry.key);
  entry.key = Py_NewRef(predicate);
  entry.bytes = std::move(bytes);
  entry.iterable = std::move(iterable);
  entry.state = state;
  entry.flushSeq = flushSeq;
  setBit(chosen);
  m_index.emplace(keyOf(predicate), static_cast<std::uint32_t>(chosen));
  ++m_count;
  return entry.iterable;
}

}  // namespace kvl::object_model
