// The scaffolding that the randomized model tests of the hash collections
// (Set, Dict) share: the pool of keys and the hash they are stored under,
// and the stored root collection with the Python object that owns it,
// opened again after every reopen and emptied at the end, when the prefix
// must have every byte back. GIL held by the caller (a PyScope).
#pragma once

#include <Python.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <utility>

#include "bindings/python/PyScope.hpp"
#include "object_model/collection/CollectionTestSupport.hpp"

namespace kvl::test {

// Keys equal across types (0, False, 0.0, -0.0; 1, True, 1.0, Decimal(1)),
// equal but distinct strings, one instant in two zones, another instant and
// a naive time; and h, the hash a key is stored under: Python's, or forced
// into three buckets.
inline constexpr const char* kHashModelPrelude = R"(
import datetime, decimal
utc = datetime.timezone.utc
plus2 = datetime.timezone(datetime.timedelta(hours=2))
pool = [0, 1, -1, 1.0, True, False, 0.0, decimal.Decimal(1), 1.5, decimal.Decimal('1.5'), 2**63 - 1, -2**63, 7,
        'abc', ''.join(['ab', 'c']), '', 'x' * 300, 'zażółć', b'', b'abc', None, (1, 'a'), (), (None, (3.5,)),
        -0.0, 1e300, 'k' * 20,
        # One instant in two zones, another instant, a naive time.
        datetime.datetime(2024, 5, 1, 12, tzinfo=utc), datetime.datetime(2024, 5, 1, 14, tzinfo=plus2),
        datetime.datetime(2024, 5, 1, 12, 0, 1, tzinfo=utc), datetime.datetime(2024, 5, 1, 12)]
def h(x, collide):
    v = hash(x)
    return v % 3 if collide else v
)";

// The pool of keys, defined in the scope (which must outlive it).
class HashModelPool {
public:
  explicit HashModelPool(PyScope& py) {
    py.exec(kHashModelPrelude);
    m_pool = py.get("pool");
    m_hash = py.get("h");
    m_size = PyList_Size(m_pool);
  }

  // A key of the pool (borrowed).
  PyObject* pick(std::mt19937_64& rng) const {
    return PyList_GetItem(m_pool, static_cast<Py_ssize_t>(rng() % m_size));
  }
  // The hash the key is stored under: into three buckets while `collide`.
  std::uint64_t hashOf(PyObject* key) const {
    shared_py_object h(PyObject_CallFunction(m_hash, "OO", key, collide ? Py_True : Py_False));
    return static_cast<std::uint64_t>(PyLong_AsLongLong(h.get()));
  }

  bool collide = false;

private:
  PyObject* m_pool = nullptr;  // borrowed from the scope
  PyObject* m_hash = nullptr;
  Py_ssize_t m_size = 0;
};

// The root collection of a model test in the store's prefix "a": made with
// one reference (the collector keeps it) and committed; its Python owner
// (Wrapper: the stand-in type of Collection) opened at once.
template <typename Collection, typename Wrapper>
class HashModelRoot {
public:
  explicit HashModelRoot(CollectionStore& store) : m_store(store) {
    {
      const swine_ptr<Fixture> fixture = store.fixture();
      FixtureLock lock(fixture);
      Collection root(fixture);
      root.incRef();
      m_address = root.getAddress();
    }
    store.commit();
    m_baseline = store.bytesInUse();
    open();
  }

  Collection& get() const { return *Wrapper::of(m_owner.get()); }
  PyObject* owner() const { return m_owner.get(); }

  // `dropHeld` lets go of what the test holds of the collection (its
  // iterators); then the prefix is closed and the root opened again.
  template <typename DropHeld>
  void reopen(DropHeld&& dropHeld) {
    dropHeld();
    m_owner = {};
    m_store.reopen();
    open();
  }

  // The root emptied, what the test holds dropped, the prefix reopened: the
  // bytes in use are those of the empty root again.
  template <typename DropHeld>
  void expectEveryByteBack(DropHeld&& dropHeld) {
    {
      const swine_ptr<Fixture> fixture = m_store.fixture();
      FixtureLock lock(fixture);
      get().clear();
    }
    dropHeld();
    m_owner = {};
    m_store.reopen();
    m_store.commit();
    EXPECT_EQ(m_store.bytesInUse(), m_baseline);
  }

private:
  void open() { m_owner = Wrapper::wrap(std::make_unique<Collection>(m_store.fixture(), m_address)); }

  CollectionStore& m_store;
  std::uint64_t m_address = 0;
  std::uint64_t m_baseline = 0;
  shared_py_object m_owner;
};

}  // namespace kvl::test
