// Set: equal values, shared buckets and their shrinking, references of
// removed elements, moving, copying from another prefix, iterators that
// keep their place, hash order across a reopen, damaged bucket entries; and
// a randomized model test against a Python set with forced collisions,
// commits and reopens.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "bindings/python/PyScope.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/collection/CollectionTestSupport.hpp"
#include "object_model/collection/HashModelSupport.hpp"
#include "support/RecordWorkload.hpp"
#include "support/throws.hpp"

namespace kvl::object_model {
namespace {

using python::shared_py_object;
using test::CollectionStore;
using test::HashModelPool;
using test::HashModelRoot;
using test::messageOf;
using test::PyScope;
using test::PySet;
using test::PyTuple;

shared_py_object num(long value) { return shared_py_object(PyLong_FromLong(value)); }

std::string repr(PyObject* value) {
  shared_py_object text(PyObject_Repr(value));
  return text ? PyUnicode_AsUTF8(text.get()) : "?";
}

// The value as plain Python: tuples stored as members come back as
// persistent ones, made built-in again (recursively).
shared_py_object plain(const shared_py_object& value) {
  Tuple* tuple = PyTuple::of(value.get());
  if (!tuple) return value;
  shared_py_object items(PyList_New(0));
  for (std::uint64_t i = 0; i < tuple->size(); ++i) PyList_Append(items.get(), plain(tuple->getItem(i)).get());
  return shared_py_object(PyList_AsTuple(items.get()));
}

// The elements in iteration order.
shared_py_object elements(Set& set) {
  shared_py_object result(PyList_New(0));
  const auto it = set.getIterator(nullptr);
  while (!it->isEnd()) PyList_Append(result.get(), plain(it->next()).get());
  return result;
}

std::uint8_t kindOf(const Set& set, std::uint64_t hash) {
  const auto at = set.buckets().index().find(set_bucket_entry::ofHash(hash));
  return at.isEnd() ? 0 : (*at).kind;
}

TEST(Set, EqualValuesSharedBucketsAndAbsentElements) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  FixtureLock lock(fixture);
  Set set(fixture);
  EXPECT_FALSE(set.pop());
  const shared_py_object text = py.eval("'k' * 40");
  const shared_py_object same = py.eval("''.join(['k'] * 40)");
  ASSERT_NE(text.get(), same.get());
  EXPECT_TRUE(set.add(5, text.get()));
  const auto iterator = set.getIterator(nullptr);
  const std::uint64_t used = store.bytesInUse();
  // An equal value changes nothing: no new member, no new record.
  EXPECT_FALSE(set.add(5, same.get()));
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(store.bytesInUse(), used);
  EXPECT_FALSE(iterator->isEnd());

  // Two values of one hash share a kind-2 bucket; removing either leaves
  // the other inline (kind 1).
  for (const char* gone : {"(1, 'x')", "(2, 'y')"}) {
    SCOPED_TRACE(gone);
    const shared_py_object a = py.eval("(1, 'x')"), b = py.eval("(2, 'y')");
    EXPECT_TRUE(set.add(7, a.get()));
    EXPECT_TRUE(set.add(7, b.get()));
    EXPECT_EQ(kindOf(set, 7), 2);
    EXPECT_TRUE(set.remove(7, py.eval(gone).get()));
    EXPECT_EQ(kindOf(set, 7), 1);
    EXPECT_TRUE(set.has(7, std::string(gone) == "(1, 'x')" ? b.get() : a.get()));
    EXPECT_FALSE(set.has(7, py.eval(gone).get()));
    EXPECT_TRUE(set.remove(7, std::string(gone) == "(1, 'x')" ? b.get() : a.get()));
    EXPECT_EQ(kindOf(set, 7), 0);
  }
  EXPECT_FALSE(set.remove(5, py.eval("'other'").get()));
  EXPECT_FALSE(set.remove(6, text.get()));
  EXPECT_EQ(set.size(), 1u);
  const shared_py_object popped = set.pop();
  ASSERT_TRUE(popped);
  EXPECT_EQ(PyObject_RichCompareBool(popped.get(), text.get(), Py_EQ), 1);
  EXPECT_FALSE(set.pop());
}

TEST(Set, RemovedElementsReleaseTheirReferencesAndFailedAddsLeaveNothing) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  FixtureLock lock(fixture);
  Set set(fixture);
  shared_py_object tuple = PyTuple::wrap(std::make_unique<Tuple>(fixture, 0u));
  // Where the member layer finds the collection's Python object.
  fixture->getLangCacheView().add(PyTuple::of(tuple.get())->getAddress(), tuple.get());
  Tuple& held = *PyTuple::of(tuple.get());
  // In a shared bucket, and alone.
  set.add(9, py.eval("'neighbour'").get());
  set.add(9, tuple.get());
  EXPECT_EQ(held.getObjectRefs(), 1u);
  EXPECT_TRUE(set.remove(9, tuple.get()));
  EXPECT_EQ(held.getObjectRefs(), 0u);
  set.add(11, tuple.get());
  EXPECT_EQ(held.getObjectRefs(), 1u);
  EXPECT_TRUE(set.remove(11, tuple.get()));
  EXPECT_EQ(held.getObjectRefs(), 0u);

  const std::uint64_t used = store.bytesInUse();
  const shared_py_object unsupported = py.eval("object()");
  EXPECT_THROW(set.add(13, unsupported.get()), AbstractException);
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(store.bytesInUse(), used);
}

TEST(Set, MovesOnlyWhenEmptyAndCopiesFromAnotherPrefix) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> a = store.fixture("a");
  const swine_ptr<Fixture> b = store.fixture("b");
  FixtureLock lockA(a), lockB(b);
  Set source(b);
  // Tuples are stored as tuples of the source's prefix: made anew here.
  for (const char* value : {"'x' * 100", "12", "2.5", "None", "(1, 'a')", "(2, ('b', (3.5,)))"}) {
    const shared_py_object v = py.eval(value);
    source.add(static_cast<std::uint64_t>(PyObject_Hash(v.get())), v.get());
  }
  Set target(a);
  target.insertAll(source);
  EXPECT_EQ(target.size(), 6u);
  source.clear();
  const shared_py_object got = elements(target);
  const shared_py_object expected = py.eval("{'x' * 100, 12, 2.5, None, (1, 'a'), (2, ('b', (3.5,)))}");
  const shared_py_object gotSet(PySet_New(got.get()));
  EXPECT_EQ(PyObject_RichCompareBool(gotSet.get(), expected.get(), Py_EQ), 1) << repr(got.get());

  EXPECT_EQ(messageOf<InputException>([&] { target.moveTo(b); }),
            "Set with items cannot be moved to another fixture\n");
  EXPECT_EQ(target.getFixture()->getUUID(), a->getUUID());
  source.moveTo(a);
  EXPECT_EQ(source.getFixture()->getUUID(), a->getUUID());
  source.add(1, py.eval("1").get());
  EXPECT_TRUE(source.has(1, py.eval("1.0").get()));
}

TEST(Set, IteratorsKeepTheirPlace) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  FixtureLock lock(fixture);
  Set set(fixture);
  // Hashes 10, 20 (three in one bucket), 30.
  for (const auto& [hash, value] : std::vector<std::pair<std::uint64_t, const char*>>{
           {10, "'a'"}, {20, "'b1'"}, {20, "'b2'"}, {20, "'b3'"}, {30, "'c'"}}) {
    set.add(hash, py.eval(value).get());
  }
  // Inserts elsewhere: the walk goes on from where it stood, lower hashes
  // not seen, higher ones seen.
  {
    const auto it = set.getIterator(nullptr);
    shared_py_object seen(PySet_New(nullptr));
    PySet_Add(seen.get(), it->next().get());
    set.add(5, py.eval("'low'").get());
    set.add(40, py.eval("'high'").get());
    while (!it->isEnd()) PySet_Add(seen.get(), it->next().get());
    EXPECT_EQ(PyObject_RichCompareBool(seen.get(), py.eval("{'a', 'b1', 'b2', 'b3', 'c', 'high'}").get(), Py_EQ),
              1)
        << repr(seen.get());
    set.remove(5, py.eval("'low'").get());
    set.remove(40, py.eval("'high'").get());
  }
  // Removing each element returned: every element is seen once, the walk
  // also passing hash entries that went with their last element.
  {
    const auto it = set.getIterator(nullptr);
    shared_py_object seen(PyList_New(0));
    while (!it->isEnd()) {
      const shared_py_object value = it->next();
      PyList_Append(seen.get(), value.get());
      const std::uint64_t hash = PyUnicode_GetLength(value.get()) == 1 ? (PyUnicode_ReadChar(value.get(), 0) == 'a' ? 10 : 30) : 20;
      EXPECT_TRUE(set.remove(hash, value.get()));
    }
    PyList_Sort(seen.get());
    EXPECT_EQ(PyObject_RichCompareBool(seen.get(), py.eval("['a', 'b1', 'b2', 'b3', 'c']").get(), Py_EQ), 1)
        << repr(seen.get());
    EXPECT_EQ(set.size(), 0u);
  }
  // The same with pop.
  for (int i = 0; i < 60; ++i) set.add(static_cast<std::uint64_t>(i % 7), num(i).get());
  {
    const auto it = set.getIterator(nullptr);
    int seen = 0;
    while (!it->isEnd()) {
      it->next();
      ++seen;
      set.pop();
    }
    EXPECT_LE(seen, 60);
    EXPECT_GE(seen, 1);
  }
}

TEST(Set, IterationFollowsUnsignedHashOrderAcrossAReopen) {
  PyScope py;
  CollectionStore store;
  std::uint64_t address = 0;
  const auto check = [&](Set& set) {
    EXPECT_EQ(PyObject_RichCompareBool(elements(set).get(), py.eval("['one', 'two', 'three', 'top']").get(), Py_EQ),
              1)
        << repr(elements(set).get());
  };
  {
    const swine_ptr<Fixture> fixture = store.fixture();
    FixtureLock lock(fixture);
    Set set(fixture);
    set.add(3, py.eval("'three'").get());
    set.add(std::uint64_t{1} << 63, py.eval("'top'").get());
    set.add(1, py.eval("'one'").get());
    set.add(2, py.eval("'two'").get());
    check(set);
    set.incRef();
    address = set.getAddress();
  }
  store.reopen();
  {
    const swine_ptr<Fixture> fixture = store.fixture();
    Set set(fixture, address);
    check(set);
    // The index's entries from begin to end: the stored hashes, unsigned order.
    std::vector<std::uint64_t> hashes;
    for (auto at = set.begin(); at != set.end(); ++at) hashes.push_back((*at).hash());
    EXPECT_EQ(hashes, (std::vector<std::uint64_t>{1, 2, 3, std::uint64_t{1} << 63}));
    // A refresh-like detach: the iterator restores before it reads.
    const auto it = set.getIterator(nullptr);
    EXPECT_FALSE(it->isEnd());
    set.detach();
    EXPECT_EQ(PyObject_RichCompareBool(it->next().get(), py.eval("'one'").get(), Py_EQ), 1);
    FixtureLock lock(fixture);
    set.decRef();
    set.clear();
  }
}

// A scratch view of a set's bucket index, to store damaged entries.
class Damage : public SetBuckets {
public:
  using SetBuckets::SetBuckets;
  void put(const set_bucket_entry& entry) { insertEntry(entry); }
};

class NoMembers : public CollectionOwner {
public:
  std::uint64_t count() const override { return 0; }
  void setCount(std::uint64_t) override {}
  o_typed_item makeMember(Value) override { return {}; }
  Value loadMember(const o_typed_item&) override { return nullptr; }
  void dropValue(Value) noexcept override {}
  void releaseMember(const o_typed_item&) override {}
  int compare(const o_typed_item&, Value) override { return 0; }
};

TEST(Set, DamagedBucketEntriesEndInAnError) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  FixtureLock lock(fixture);
  Set set(fixture);
  set.add(1, py.eval("'fine'").get());
  NoMembers none;
  Damage damage(*fixture, set.buckets().getAddress(), none);
  ValueT_Address<o_typed_item> far;
  // Kind 5 and 6 name a record by its address: one far beyond the prefix.
  storeLE(reinterpret_cast<std::byte*>(&far), std::uint64_t{1} << 44);
  damage.put(set_bucket_entry(2, {}, 0));
  damage.put(set_bucket_entry(3, {}, 7));
  damage.put(set_bucket_entry(4, far, 6));
  damage.put(set_bucket_entry(5, far, 5));
  for (std::uint64_t hash : {2, 3, 4, 5}) {
    SCOPED_TRACE(hash);
    EXPECT_THROW(set.has(hash, py.eval("'x'").get()), AbstractException);
  }
  EXPECT_TRUE(set.has(1, py.eval("'fine'").get()));
}

// Random operations on a persistent set and a Python set side by side over
// mixed keys (equal across types, aware datetimes of one instant, equal but
// distinct strings), part of the time under hashes forced into a few
// buckets, with live iterators, commits and reopens.
TEST(Set, RandomOperationsMatchAPythonSet) {
  PyScope py;
  HashModelPool keys(py);
  CollectionStore store;
  std::mt19937_64 rng(7);
  const unsigned rounds = test::roundCount(800);
  HashModelRoot<Set, PySet> root(store);
  shared_py_object model(PySet_New(nullptr));
  std::vector<std::pair<std::shared_ptr<SetIterator>, shared_py_object>> walks;  // with the set they returned
  const auto forget = [&](PyObject* value) {
    for (auto& walk : walks) PySet_Discard(walk.second.get(), value);
  };
  for (unsigned step = 0; step < rounds; ++step) {
    if (step % 200 == 0) {
      // Stored hashes must stay: a switch of hash function starts afresh.
      const swine_ptr<Fixture> fixture = store.fixture();
      FixtureLock lock(fixture);
      root.get().clear();
      PySet_Clear(model.get());
      walks.clear();
      keys.collide = (step / 200) % 2 == 1;
    }
    Set& set = root.get();
    const swine_ptr<Fixture> fixture = store.fixture();
    const unsigned op = rng() % 100;
    PyObject* value = keys.pick(rng);
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " " + repr(value));
    {
      FixtureLock lock(fixture);
      if (op < 35) {
        EXPECT_EQ(set.add(keys.hashOf(value), value), PySet_Contains(model.get(), value) == 0);
        PySet_Add(model.get(), value);
      } else if (op < 55) {
        EXPECT_EQ(set.remove(keys.hashOf(value), value), PySet_Discard(model.get(), value) == 1);
        forget(value);
      } else if (op < 62) {
        const shared_py_object got = plain(set.pop());
        if (PySet_GET_SIZE(model.get()) == 0) {
          EXPECT_FALSE(got);
        } else {
          ASSERT_TRUE(got);
          EXPECT_EQ(PySet_Discard(model.get(), got.get()), 1) << repr(got.get());
          forget(got.get());
        }
      } else if (op < 75) {
        EXPECT_EQ(set.has(keys.hashOf(value), value), PySet_Contains(model.get(), value) == 1);
      } else if (op < 77) {
        set.clear();
        PySet_Clear(model.get());
        for (auto& walk : walks) PySet_Clear(walk.second.get());
      } else if (op < 80) {
        // The Python copy of a set: a new set filled from the source.
        Set copy(fixture);
        copy.insertAll(set);
        const shared_py_object got(PySet_New(elements(copy).get()));
        EXPECT_EQ(PyObject_RichCompareBool(got.get(), model.get(), Py_EQ), 1);
        copy.clear();
      } else if (op < 86) {
        walks.emplace_back(set.getIterator(root.owner()), shared_py_object(PySet_New(nullptr)));
      } else if (op < 94) {
        // Each live iterator returns members of the set, never one twice
        // while it stays (one removed and added again may come again).
        for (auto& [walk, returned] : walks) {
          if (walk->isEnd()) continue;
          const shared_py_object got = plain(walk->next());
          EXPECT_EQ(PySet_Contains(model.get(), got.get()), 1) << repr(got.get());
          EXPECT_EQ(PySet_Contains(returned.get(), got.get()), 0) << repr(got.get());
          PySet_Add(returned.get(), got.get());
        }
      }
    }
    if (op >= 94 && op < 97) {
      store.commit();
    } else if (op >= 97) {
      root.reopen([&] { walks.clear(); });
    }
    Set& now = root.get();
    ASSERT_EQ(now.size(), static_cast<std::uint64_t>(PySet_GET_SIZE(model.get())));
    const shared_py_object listed = elements(now);
    ASSERT_EQ(PyList_Size(listed.get()), PySet_GET_SIZE(model.get()));
    const shared_py_object got(PySet_New(listed.get()));
    ASSERT_EQ(PyObject_RichCompareBool(got.get(), model.get(), Py_EQ), 1) << repr(listed.get());
  }
  root.expectEveryByteBack([&] { walks.clear(); });
}

}  // namespace
}  // namespace kvl::object_model
