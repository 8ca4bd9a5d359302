// Dict: replacing a value, collisions up to a b-index bucket, hash order
// across a reopen, the three iteration modes, copies that own their
// members, failed stores that leave nothing, moves, iterators that keep
// their place; and a randomized model test against a Python dict with
// forced collisions, commits and reopens.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyScope.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/collection/CollectionTestSupport.hpp"
#include "object_model/collection/HashModelSupport.hpp"
#include "object_model/prefix/PrefixHashScope.hpp"
#include "support/RecordWorkload.hpp"
#include "support/throws.hpp"

namespace kvl::object_model {
namespace {

using python::shared_py_object;
using test::CollectionStore;
using test::HashModelPool;
using test::HashModelRoot;
using test::messageOf;
using test::PyDict;
using test::PyScope;
using test::PySet;
using test::PyTuple;

shared_py_object num(long value) { return shared_py_object(PyLong_FromLong(value)); }

std::string repr(PyObject* value) {
  shared_py_object text(PyObject_Repr(value));
  return text ? PyUnicode_AsUTF8(text.get()) : "?";
}

bool equal(PyObject* a, PyObject* b) { return PyObject_RichCompareBool(a, b, Py_EQ) == 1; }

// Persistent tuples made built-in again (recursively).
shared_py_object plain(const shared_py_object& value) {
  Tuple* tuple = PyTuple::of(value.get());
  if (tuple) {
    shared_py_object items(PyList_New(0));
    for (std::uint64_t i = 0; i < tuple->size(); ++i) PyList_Append(items.get(), plain(tuple->getItem(i)).get());
    return shared_py_object(PyList_AsTuple(items.get()));
  }
  if (value && PyTuple_Check(value.get())) {
    shared_py_object items(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value.get()); ++i) {
      PyList_Append(items.get(), plain(shared_py_object::borrow(PyTuple_GET_ITEM(value.get(), i))).get());
    }
    return shared_py_object(PyList_AsTuple(items.get()));
  }
  return value;
}

// What an iterator of the mode yields, in order.
shared_py_object walk(Dict& dict, int mode) {
  shared_py_object result(PyList_New(0));
  const auto it = dict.getIterator(nullptr, mode);
  while (!it->isEnd()) PyList_Append(result.get(), plain(it->next()).get());
  return result;
}

std::uint8_t kindOf(const Dict& dict, std::uint64_t hash) {
  const auto at = dict.buckets().index().find(dict_bucket_entry::ofHash(hash));
  return at.isEnd() ? 0 : (*at).kind;
}

TEST(Dict, ANewValueKeepsTheKeyItsPlaceAndReleasesWhatWasReplaced) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  std::optional<FixtureLock> lock(std::in_place, fixture);
  // Freed records return to the allocator at the commit.
  const auto settledBytes = [&] {
    lock.reset();
    store.commit();
    const std::uint64_t used = store.bytesInUse();
    lock.emplace(fixture);
    return used;
  };
  Dict dict(fixture);
  const shared_py_object key = py.eval("'key' * 30");
  const shared_py_object sameKey = py.eval("''.join(['key'] * 30)");
  shared_py_object tuple = PyTuple::wrap(std::make_unique<Tuple>(fixture, 0u));
  // Where the member layer finds the collection's Python object.
  fixture->getLangCacheView().add(PyTuple::of(tuple.get())->getAddress(), tuple.get());
  dict.setItem(1, py.eval("'first'").get(), py.eval("1").get());
  dict.setItem(5, key.get(), tuple.get());
  dict.setItem(9, py.eval("'last'").get(), py.eval("3").get());
  EXPECT_EQ(PyTuple::of(tuple.get())->getObjectRefs(), 1u);
  const shared_py_object before = walk(dict, 2);
  const auto it = dict.getIterator(nullptr, 0);
  it->next();
  // The old value is released, and the equal key made for the call.
  dict.setItem(5, sameKey.get(), py.eval("'v' * 60").get());
  EXPECT_EQ(dict.size(), 3u);
  EXPECT_EQ(PyTuple::of(tuple.get())->getObjectRefs(), 0u);
  const std::uint64_t used = settledBytes();
  dict.setItem(5, sameKey.get(), py.eval("'w' * 60").get());
  EXPECT_EQ(settledBytes(), used);
  dict.setItem(5, sameKey.get(), py.eval("2").get());
  EXPECT_TRUE(equal(walk(dict, 2).get(), before.get()));
  EXPECT_TRUE(equal(plain(it->next()).get(), py.eval("('key' * 30, 2)").get()));
  // Equal across types: the stored key stays an int.
  dict.setItem(7, py.eval("1").get(), py.eval("'a'").get());
  dict.setItem(7, py.eval("1.0").get(), py.eval("'b'").get());
  dict.setItem(7, py.eval("True").get(), py.eval("'c'").get());
  EXPECT_EQ(dict.size(), 4u);
  EXPECT_TRUE(PyLong_CheckExact(walk(dict, 2).get() ? PyList_GetItem(walk(dict, 2).get(), 2) : nullptr));
  EXPECT_TRUE(equal(dict.getItem(7, py.eval("1").get()).get(), py.eval("'c'").get()));
  // Absent keys: nothing changes.
  EXPECT_FALSE(dict.getItem(7, py.eval("2").get()));
  EXPECT_FALSE(dict.pop(8, py.eval("1").get()));
  dict.setItem(8, py.eval("1").get(), nullptr);
  EXPECT_EQ(dict.size(), 4u);
}

// Keys stored as ints and strs are compared with int and str probes from
// their stored words and bytes; every other pairing as Python compares them.
TEST(Dict, IntAndStrKeysMatchAsPythonCompares) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  FixtureLock lock(fixture);
  struct Case {
    const char* stored;
    const char* probe;
    bool equal;
  };
  const Case cases[] = {
      {"5", "5", true},
      {"-1", "-1", true},
      {"-2**63", "-2**63", true},
      {"2**63 - 1", "2**63 - 1", true},
      {"2**63 - 1", "2**63 - 2", false},
      {"-2**63", "2**63 - 1", false},
      {"5", "2**70 + 5", false},
      {"1", "True", true},
      {"True", "1", true},
      {"1", "1.0", true},
      {"1.0", "1", true},
      {"0", "False", true},
      {"1", "'1'", false},
      {"'1'", "1", false},
      {"'abc'", "'abc'", true},
      {"'abc'", "'ab'", false},
      {"'abc'", "'abd'", false},
      {"''", "''", true},
      {"'x' * 5000", "'x' * 5000", true},
      {"'x' * 5000", "'x' * 4999 + 'y'", false},
      {"'\\u00e9\\u6f22'", "'\\u00e9\\u6f22'", true},
      {"'\\u00e9\\u6f22'", "'e\\u6f22'", false},
      {"'abc'", "b'abc'", false},
      {"'abc'", "'\\ud800'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.probe);
    Dict dict(fixture);
    const shared_py_object stored = py.eval(c.stored);
    const shared_py_object probe = py.eval(c.probe);
    ASSERT_TRUE(stored && probe);
    // One hash for both, and a neighbour sharing it, so that the probe is
    // compared with a stored key whatever its own hash.
    dict.setItem(42, stored.get(), py.eval("'value'").get());
    dict.setItem(42, py.eval("'neighbour'").get(), py.eval("'other'").get());
    EXPECT_EQ(c.equal, dict.has(42, probe.get()));
    const shared_py_object got = dict.getItem(42, probe.get());
    EXPECT_EQ(c.equal, static_cast<bool>(got));
    if (got) {
      EXPECT_TRUE(equal(got.get(), py.eval("'value'").get()));
    }
    EXPECT_FALSE(PyErr_Occurred());
    // The stored key comes back as it was stored.
    const shared_py_object keys = walk(dict, 2);
    EXPECT_TRUE(equal(PyList_GetItem(keys.get(), 0), stored.get()) ||
                equal(PyList_GetItem(keys.get(), 1), stored.get()));
  }
}

// Int values are made in the object a get gave last once its caller let it
// go: a value still held (by the caller, a list, a tuple) must keep its
// value whatever is read after it, and each one read must be exactly its
// int (value, hash, repr, the small ints' shared objects).
TEST(Dict, IntValuesHeldByTheCallerNeverChange) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  FixtureLock lock(fixture);
  std::mt19937_64 rng(23);
  // Around the small ints, the digit boundaries (30 bits) and the ends of
  // 64 bits, and random words of every length.
  std::vector<std::int64_t> words = {0, 1, -1, -5, -6, 256, 257, -257, 1000, (1LL << 30) - 1, 1LL << 30,
                                     -(1LL << 30), (1LL << 60) - 1, 1LL << 60, -(1LL << 60) - 1,
                                     std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::min() + 1};
  for (int i = 0; i < 60; ++i) {
    const unsigned bits = 1 + static_cast<unsigned>(rng() % 63);
    const auto word = static_cast<std::int64_t>(rng() >> (64 - bits));
    words.push_back(rng() % 2 ? word : -word);
  }
  const auto exact = [](PyObject* got, std::int64_t expected) {
    const shared_py_object fresh(PyLong_FromLongLong(expected));
    if (!got || !PyLong_CheckExact(got)) return ::testing::AssertionFailure() << "not an int";
    if (PyObject_RichCompareBool(got, fresh.get(), Py_EQ) != 1) return ::testing::AssertionFailure() << repr(got);
    if (PyObject_Hash(got) != PyObject_Hash(fresh.get())) return ::testing::AssertionFailure() << "hash " << repr(got);
    if (repr(got) != std::to_string(expected)) return ::testing::AssertionFailure() << repr(got);
    if (PyLong_AsLongLong(got) != expected) return ::testing::AssertionFailure() << "as long long " << repr(got);
    // The interpreter's small ints are the ones given.
    if (expected >= -5 && expected <= 256 && got != fresh.get()) return ::testing::AssertionFailure() << "not shared";
    return ::testing::AssertionSuccess();
  };
  Dict dict(fixture);
  std::vector<std::int64_t> model(words.size());
  for (std::size_t k = 0; k < words.size(); ++k) {
    model[k] = words[k];
    dict.setItem(k, num(static_cast<long>(k)).get(), shared_py_object(PyLong_FromLongLong(words[k])).get());
  }
  struct Held {
    shared_py_object value;
    std::int64_t expected;
  };
  std::vector<Held> held;
  const shared_py_object list(PyList_New(0));
  std::vector<std::int64_t> listed;
  for (unsigned step = 0; step < 4000; ++step) {
    const std::size_t k = rng() % words.size();
    const shared_py_object key = num(static_cast<long>(k));
    const unsigned op = static_cast<unsigned>(rng() % 10);
    SCOPED_TRACE("step " + std::to_string(step) + " key " + std::to_string(k));
    if (op == 0) {
      // A new value for the key: what was read of the old one stays.
      model[k] = words[rng() % words.size()];
      dict.setItem(k, key.get(), shared_py_object(PyLong_FromLongLong(model[k])).get());
      continue;
    }
    shared_py_object got = dict.getItem(k, key.get());
    ASSERT_TRUE(exact(got.get(), model[k]));
    if (op <= 3) {
      held.push_back({std::move(got), model[k]});
    } else if (op == 4) {
      // Held by a list only, or by a tuple only.
      PyList_Append(list.get(), got.get());
      listed.push_back(model[k]);
    } else if (op == 5) {
      const shared_py_object pair(PyTuple_Pack(2, got.get(), got.get()));
      got = {};
      const shared_py_object again = dict.getItem(k, key.get());
      ASSERT_TRUE(exact(again.get(), model[k]));
      ASSERT_TRUE(exact(PyTuple_GET_ITEM(pair.get(), 0), model[k]));
    } else if (op == 6 && !held.empty()) {
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(rng() % held.size()));
    }
    if (step % 50 == 0) {
      for (const Held& h : held) ASSERT_TRUE(exact(h.value.get(), h.expected));
      for (std::size_t i = 0; i < listed.size(); ++i) {
        ASSERT_TRUE(exact(PyList_GET_ITEM(list.get(), static_cast<Py_ssize_t>(i)), listed[i]));
      }
    }
  }
  for (const Held& h : held) EXPECT_TRUE(exact(h.value.get(), h.expected));
  // Values popped are made the same way.
  for (std::size_t k = 0; k < words.size(); ++k) {
    const shared_py_object popped = dict.pop(k, num(static_cast<long>(k)).get());
    EXPECT_TRUE(exact(popped.get(), model[k]));
    held.push_back({popped, model[k]});
  }
  for (const Held& h : held) EXPECT_TRUE(exact(h.value.get(), h.expected));
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(Dict, FailedStoresLeaveNothingAndMovesNeedAnEmptyDict) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> a = store.fixture("a");
  const swine_ptr<Fixture> b = store.fixture("b");
  std::optional<FixtureLock> lockA(std::in_place, a);
  FixtureLock lockB(b);
  const auto settledBytes = [&] {
    lockA.reset();
    store.commit("a");
    const std::uint64_t used = store.bytesInUse("a");
    lockA.emplace(a);
    return used;
  };
  Dict dict(a);
  dict.setItem(3, py.eval("3").get(), py.eval("'x' * 200").get());
  const std::uint64_t used = settledBytes();
  const shared_py_object unsupported = py.eval("object()");
  for (std::uint64_t hash : {3, 4}) {
    SCOPED_TRACE(hash);
    EXPECT_THROW(dict.setItem(hash, py.eval("'k' * 100").get(), unsupported.get()), AbstractException);
    EXPECT_EQ(dict.size(), 1u);
    EXPECT_EQ(settledBytes(), used);
  }
  EXPECT_EQ(messageOf<InputException>([&] { dict.moveTo(b); }),
            "Dict with items cannot be moved to another fixture\n");
  EXPECT_EQ(dict.getFixture()->getUUID(), a->getUUID());
  dict.clear();
  dict.moveTo(b);
  EXPECT_EQ(dict.getFixture()->getUUID(), b->getUUID());
  dict.setItem(1, py.eval("1").get(), py.eval("2").get());
  EXPECT_TRUE(equal(dict.getItem(1, py.eval("1.0").get()).get(), py.eval("2").get()));
}

TEST(Dict, OneHashManyKeysAndHashOrderAcrossAReopen) {
  PyScope py;
  CollectionStore store;
  std::uint64_t address = 0;
  const shared_py_object expectedKeys = py.eval("['one', 'two', 'three', 'top']");
  {
    const swine_ptr<Fixture> fixture = store.fixture();
    FixtureLock lock(fixture);
    Dict dict(fixture);
    dict.setItem(3, py.eval("'three'").get(), py.eval("3").get());
    dict.setItem(1, py.eval("'one'").get(), py.eval("1").get());
    dict.setItem(2, py.eval("'two'").get(), py.eval("2").get());
    dict.setItem(std::uint64_t{1} << 63, py.eval("'top'").get(), py.eval("4").get());
    EXPECT_TRUE(equal(walk(dict, 2).get(), expectedKeys.get()));
    // 49 keys of one hash: a b-index bucket, which stays while it has pairs.
    for (long i = 0; i < 49; ++i) dict.setItem(100, num(1000 + i).get(), num(i).get());
    EXPECT_EQ(kindOf(dict, 100), 6);
    for (long i = 0; i < 47; ++i) {
      const shared_py_object key(PyLong_FromLong(1000 + i));
      EXPECT_TRUE(equal(dict.pop(100, key.get()).get(), shared_py_object(PyLong_FromLong(i)).get()));
    }
    EXPECT_EQ(kindOf(dict, 100), 6);
    EXPECT_EQ(dict.size(), 6u);
    dict.incRef();
    address = dict.getAddress();
  }
  store.reopen();
  {
    const swine_ptr<Fixture> fixture = store.fixture();
    FixtureLock lock(fixture);
    Dict dict(fixture, address);
    EXPECT_TRUE(equal(walk(dict, 2).get(), py.eval("['one', 'two', 'three', 1047, 1048, 'top']").get()))
        << repr(walk(dict, 2).get());
    EXPECT_TRUE(equal(walk(dict, 1).get(), py.eval("[1, 2, 3, 47, 48, 4]").get()));
    EXPECT_TRUE(equal(walk(dict, 0).get(), py.eval("[('one', 1), ('two', 2), ('three', 3), (1047, 47), (1048, 48), ('top', 4)]").get()));
    EXPECT_EQ(messageOf<InternalException>([&] { dict.getIterator(nullptr, 3)->next(); }), "Unknown iterator type\n");
    // A values view iterates in its mode; the index's entries come in hash order.
    const auto values = DictView::getIterator(DictViewState{&dict, 1, {}});
    EXPECT_TRUE(equal(values->next().get(), num(1).get()));
    std::vector<std::uint64_t> hashes;
    for (auto at = dict.bucketIndexBegin(); at != dict.bucketIndexEnd(); ++at) hashes.push_back((*at).hash());
    EXPECT_EQ(hashes, (std::vector<std::uint64_t>{1, 2, 3, 100, std::uint64_t{1} << 63}));
    dict.decRef();
    dict.clear();
  }
}

TEST(Dict, CopiesOwnTheirMembers) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  FixtureLock lock(fixture);
  Dict dict(fixture);
  shared_py_object tuple = PyTuple::wrap(std::make_unique<Tuple>(fixture, 0u));
  // Where the member layer finds the collection's Python object.
  fixture->getLangCacheView().add(PyTuple::of(tuple.get())->getAddress(), tuple.get());
  dict.setItem(4, py.eval("'t'").get(), tuple.get());
  for (long i = 0; i < 60; ++i) dict.setItem(static_cast<std::uint64_t>(i % 5), num(i).get(), py.eval("'v' * 50").get());
  const std::unique_ptr<Dict> copy = Dict::copy(fixture, dict);
  EXPECT_EQ(copy->size(), dict.size());
  EXPECT_TRUE(equal(walk(*copy, 0).get(), walk(dict, 0).get()));
  EXPECT_EQ(PyTuple::of(tuple.get())->getObjectRefs(), 2u);
  copy->clear();
  EXPECT_EQ(PyTuple::of(tuple.get())->getObjectRefs(), 1u);
  EXPECT_EQ(dict.size(), 61u);
  EXPECT_TRUE(equal(dict.getItem(2, py.eval("57").get()).get(), py.eval("'v' * 50").get()));
  dict.clear();
}

TEST(Dict, IteratorsKeepTheirPlace) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  FixtureLock lock(fixture);
  Dict dict(fixture);
  for (long i = 0; i < 40; ++i) dict.setItem(static_cast<std::uint64_t>(i % 9), num(i).get(), Py_None);
  // Popping each key returned: every key is seen once.
  const auto it = dict.getIterator(nullptr, 2);
  shared_py_object seen(PyList_New(0));
  while (!it->isEnd()) {
    const shared_py_object key = it->next();
    PyList_Append(seen.get(), key.get());
    EXPECT_TRUE(dict.pop(static_cast<std::uint64_t>(PyLong_AsLong(key.get()) % 9), key.get()));
  }
  PyList_Sort(seen.get());
  EXPECT_TRUE(equal(seen.get(), py.eval("list(range(40))").get())) << repr(seen.get());
  EXPECT_EQ(dict.size(), 0u);
  // Values set during the walk: each key still once.
  for (long i = 0; i < 40; ++i) dict.setItem(static_cast<std::uint64_t>(i % 9), num(i).get(), Py_None);
  const auto again = dict.getIterator(nullptr, 2);
  long count = 0;
  while (!again->isEnd()) {
    const shared_py_object key = again->next();
    dict.setItem(static_cast<std::uint64_t>(PyLong_AsLong(key.get()) % 9), key.get(), key.get());
    ++count;
  }
  EXPECT_EQ(count, 40);
  dict.clear();
}

// Python dicts and sets stored as members become persistent ones through
// the member hook, which the object model of a prefix installs, hashing in
// that prefix; persistent ones are referenced; releasing the member drops
// them.
TEST(Dict, BuiltinDictsAndSetsBecomeMembers) {
  PyScope py;
  CollectionStore store(kvl::object_model::initializer());
  const swine_ptr<Fixture> fixture = store.fixture();
  PrefixHashScope scope(fixture);
  const auto ph = [&](PyObject* value) { return static_cast<std::uint64_t>(python::getPyHash(scope, value)); };
  std::uint64_t before = 0;
  {
    const std::uint64_t baseline = store.bytesInUse();
    before = baseline;
    FixtureLock lock(fixture);
    List list(fixture);
    list.append(py.eval("{'a': 1, 2: ('b', 'c' * 50), 2.5: {3, 'x' * 40}}").get());
    list.append(py.eval("{1, 'two', (3,)}").get());
    const shared_py_object dict = list.getItem(0);
    Dict* stored = PyDict::of(dict.get());
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->getObjectRefs(), 1u);
    const shared_py_object key(PyLong_FromLong(2));
    EXPECT_TRUE(equal(plain(stored->getItem(ph((key.get())), key.get())).get(),
                      py.eval("('b', 'c' * 50)").get()));
    const shared_py_object nested = stored->getItem(ph((py.eval("2.5").get())),
                                                    py.eval("2.5").get());
    Set* inner = PySet::of(nested.get());
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->size(), 2u);
    EXPECT_TRUE(inner->has(ph((py.eval("'x' * 40").get())),
                           py.eval("'x' * 40").get()));
    Set* set = PySet::of(list.getItem(1).get());
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->size(), 3u);
    // A persistent dict stored again: one more reference.
    list.append(dict.get());
    EXPECT_EQ(stored->getObjectRefs(), 2u);
    list.clear();
  }
  store.reopen();
  store.commit();
  EXPECT_EQ(store.bytesInUse(), before);
}

// Random operations on a persistent dict and a Python dict side by side
// over mixed keys, part of the time under hashes forced into a few
// buckets, with live iterators, commits and reopens.
TEST(Dict, RandomOperationsMatchAPythonDict) {
  PyScope py;
  HashModelPool keys(py);
  CollectionStore store;
  std::mt19937_64 rng(11);
  const unsigned rounds = test::roundCount(800);
  HashModelRoot<Dict, PyDict> root(store);
  shared_py_object model(PyDict_New());
  struct Walk {
    std::shared_ptr<DictIterator> iterator;
    shared_py_object second;  // the keys returned
    bool items;
  };
  std::vector<Walk> walks;
  const auto forget = [&](PyObject* key) {
    for (auto& walk : walks) PySet_Discard(walk.second.get(), key);
  };
  for (unsigned step = 0; step < rounds; ++step) {
    if (step % 200 == 0) {
      const swine_ptr<Fixture> fixture = store.fixture();
      FixtureLock lock(fixture);
      root.get().clear();
      PyDict_Clear(model.get());
      walks.clear();
      keys.collide = (step / 200) % 2 == 1;
    }
    Dict& dict = root.get();
    const swine_ptr<Fixture> fixture = store.fixture();
    const unsigned op = rng() % 100;
    PyObject* key = keys.pick(rng);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " " + repr(key));
    {
      FixtureLock lock(fixture);
      if (op < 35) {
        PyObject* value = keys.pick(rng);
        dict.setItem(keys.hashOf(key), key, value);
        PyDict_SetItem(model.get(), key, value);
      } else if (op < 45) {
        dict.setItem(keys.hashOf(key), key, nullptr);
        if (PyDict_DelItem(model.get(), key) < 0) PyErr_Clear();
        forget(key);
      } else if (op < 58) {
        const shared_py_object got = plain(dict.getItem(keys.hashOf(key), key));
        PyObject* expected = PyDict_GetItem(model.get(), key);
        EXPECT_EQ(bool(got), expected != nullptr);
        if (got && expected) {
          EXPECT_TRUE(equal(got.get(), expected)) << repr(got.get());
        }
        EXPECT_EQ(dict.has(keys.hashOf(key), key), expected != nullptr);
      } else if (op < 68) {
        const bool present = PyDict_Contains(model.get(), key) == 1;
        const shared_py_object got = plain(dict.pop(keys.hashOf(key), key));
        shared_py_object expected(PyObject_CallMethod(model.get(), "pop", "OO", key, Py_None));
        forget(key);
        EXPECT_EQ(bool(got), present);
        if (got) {
          EXPECT_TRUE(equal(got.get(), expected.get())) << repr(got.get());
        }
      } else if (op < 70) {
        dict.clear();
        PyDict_Clear(model.get());
        for (auto& walk : walks) PySet_Clear(walk.second.get());
      } else if (op < 74) {
        // Members made anew: within one hash the order may differ.
        const std::unique_ptr<Dict> copy = Dict::copy(fixture, dict);
        EXPECT_EQ(copy->size(), dict.size());
        const shared_py_object source(PyDict_New()), copied(PyDict_New());
        PyDict_MergeFromSeq2(source.get(), walk(dict, 0).get(), 1);
        PyDict_MergeFromSeq2(copied.get(), walk(*copy, 0).get(), 1);
        EXPECT_TRUE(equal(copied.get(), source.get()));
        copy->clear();
      } else if (op < 80) {
        // Keys and items: the keys returned, each once while it stays (one
        // removed and set again may come again).
        const bool items = rng() % 2 == 0;
        walks.push_back({dict.getIterator(root.owner(), items ? 0 : 2), shared_py_object(PySet_New(nullptr)), items});
      } else if (op < 94) {
        for (auto& [iterator, returned, items] : walks) {
          if (iterator->isEnd()) continue;
          const shared_py_object got = plain(iterator->next());
          PyObject* gotKey = items ? PyTuple_GET_ITEM(got.get(), 0) : got.get();
          EXPECT_EQ(PyDict_Contains(model.get(), gotKey), 1) << repr(got.get());
          EXPECT_EQ(PySet_Contains(returned.get(), gotKey), 0) << repr(got.get());
          PySet_Add(returned.get(), gotKey);
        }
      }
    }
    if (op >= 94 && op < 97) {
      store.commit();
    } else if (op >= 97) {
      root.reopen([&] { walks.clear(); });
    }
    Dict& now = root.get();
    ASSERT_EQ(now.size(), static_cast<std::uint64_t>(PyDict_Size(model.get())));
    const shared_py_object items = walk(now, 0);
    ASSERT_EQ(PyList_Size(items.get()), PyDict_Size(model.get()));
    const shared_py_object got(PyDict_New());
    for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
      PyObject* pair = PyList_GetItem(items.get(), i);
      PyDict_SetItem(got.get(), PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
    }
    ASSERT_TRUE(equal(got.get(), model.get())) << repr(items.get()) << " vs " << repr(model.get());
    const shared_py_object keys = walk(now, 2), values = walk(now, 1);
    for (Py_ssize_t i = 0; i < PyList_Size(items.get()); ++i) {
      PyObject* pair = PyList_GetItem(items.get(), i);
      ASSERT_TRUE(equal(PyTuple_GET_ITEM(pair, 0), PyList_GetItem(keys.get(), i)));
      ASSERT_TRUE(equal(PyTuple_GET_ITEM(pair, 1), PyList_GetItem(values.get(), i)));
    }
  }
  root.expectEveryByteBack([&] { walks.clear(); });
}

}  // namespace
}  // namespace kvl::object_model
