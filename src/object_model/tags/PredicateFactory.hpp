// PredicateFactory: the per-prefix cache from predicate objects (query
// results made by kvl.predicate, held in a data filter's context variable)
// to ready ObjectIterables, so that the many queries and loads of one
// caller rebuild a predicate once per prefix state, not once per use.
//
// Each entry keeps the predicate object (a strong reference, so that its
// address, the key of the index, is not reused while the entry exists), the
// predicate's serialized form, the iterable rebuilt from that form in the
// predicate's own fixture, and the state it was rebuilt at: the state
// number and the fixture's post-flush sequence. A hit at another state
// rebuilds the iterable from the kept bytes: a rebuilt stream reads the
// tag lists as they were at its rebuild, so tags flushed into the index
// since (in the open transaction, before any commit) would not show. The
// iterable handed out is never the caller's own object: the predicate's
// slice and predicate flag survive the rebuild, its filters and data
// filters do not.
//
// Bounded: at most `capacity` entries; a miss at capacity evicts by a clock
// with second chance over a bit set of reference bits (an entry used since
// the hand last passed is passed once more with its bit cleared).
//
// Invariants: count equals the number of entries holding a key, and the
// index holds exactly those entries; an entry is either free (no key, no
// iterable, no bytes, state 0) or filled and indexed.
//
// Errors: InputException "Invalid predicate key" (null), "Predicate object
// must be an ObjectIterable", "Predicate object must be created with
// kvl.predicate", "ObjectIterator is no longer accessible (prefix or
// snapshot closed)", and the errors of ObjectIterable::deserialize.
//
// Thread safety: get runs under its own lock; callers hold the API lock and
// the GIL (keys are Python references).
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kvl::object_model {

class ObjectIterable;

class PredicateFactory {
public:
  static constexpr std::size_t kDefaultCapacity = 1024;

  explicit PredicateFactory(std::size_t capacity = kDefaultCapacity);
  PredicateFactory(const PredicateFactory&) = delete;
  PredicateFactory& operator=(const PredicateFactory&) = delete;
  ~PredicateFactory();

  // The iterable of the predicate, rebuilt in the predicate's fixture at
  // that fixture's current state.
  std::shared_ptr<ObjectIterable> get(PyObject* predicate);
  // Releases every entry (keys, iterables, bytes).
  void clearEntries() noexcept;

  std::size_t getCapacity() const noexcept { return m_entries.size(); }
  std::size_t size() const noexcept { return m_count; }
  // The entry number of the predicate, or -1 (tests of the eviction order).
  std::ptrdiff_t entryOf(PyObject* predicate) const;

private:
  struct Entry {
    PyObject* key = nullptr;  // strong reference; null for a free entry
    std::shared_ptr<ObjectIterable> iterable;
    std::vector<std::byte> bytes;
    std::uint32_t state = 0;
    std::uint64_t flushSeq = 0;
  };

  // The victim of one clock sweep, or -1 when every used entry had its bit
  // set (the sweep cleared them).
  std::ptrdiff_t evict();
  std::size_t findFree();
  void release(Entry& entry) noexcept;
  bool testBit(std::size_t i) const noexcept { return (m_bits[i / 32] >> (i % 32)) & 1u; }
  void setBit(std::size_t i) noexcept { m_bits[i / 32] |= 1u << (i % 32); }
  void clearBit(std::size_t i) noexcept { m_bits[i / 32] &= ~(1u << (i % 32)); }

  std::vector<Entry> m_entries;
  std::vector<std::uint32_t> m_bits;
  std::unordered_map<std::uint64_t, std::uint32_t> m_index;
  std::size_t m_count = 0;
  std::size_t m_evictHand = 0;
  std::size_t m_freeHand = 0;
  std::mutex m_mutex;
};

}  // namespace kvl::object_model
