// List: positions and their errors, deletion that keeps order, value
// searches and equality by Python ==, copies that own their members, live
// iterators, moving between prefixes, cancelled sections, the collector's
// typed addresses; and a randomized model test against a Python list with
// commits and reopens.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bindings/python/MemoObjectStandIn.hpp"
#include "bindings/python/PyScope.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/collection/CollectionTestSupport.hpp"
#include "object_model/prefix/ObjectModelInitializer.hpp"
#include "support/RecordWorkload.hpp"
#include "support/throws.hpp"
#include "workspace/WorkspaceView.hpp"

namespace kvl::object_model {
namespace {

using test::CollectionStore;
using test::messageOf;
using test::PyList;
using test::PyScope;
using test::PyTuple;
using python::shared_py_object;

// The value as plain Python: persistent lists and tuples become built-in
// ones, recursively.
shared_py_object plain(PyObject* value) {
  if (List* list = PyList::of(value)) {
    shared_py_object result(PyList_New(0));
    for (std::uint64_t i = 0; i < list->size(); ++i) {
      PyList_Append(result.get(), plain(list->getItem(i).get()).get());
    }
    return result;
  }
  if (Tuple* tuple = PyTuple::of(value)) {
    shared_py_object items(PyList_New(0));
    for (std::uint64_t i = 0; i < tuple->size(); ++i) {
      PyList_Append(items.get(), plain(tuple->getItem(i).get()).get());
    }
    return shared_py_object(PyList_AsTuple(items.get()));
  }
  return shared_py_object::borrow(value);
}

bool equal(PyObject* a, PyObject* b) { return PyObject_RichCompareBool(a, b, Py_EQ) == 1; }

// The list's items as a plain Python list.
shared_py_object contents(List& list) {
  shared_py_object result(PyList_New(0));
  for (std::uint64_t i = 0; i < list.size(); ++i) PyList_Append(result.get(), plain(list.getItem(i).get()).get());
  return result;
}

std::string repr(PyObject* value) {
  shared_py_object text(PyObject_Repr(value));
  return text ? PyUnicode_AsUTF8(text.get()) : "?";
}

void appendAll(List& list, PyObject* values) {
  for (Py_ssize_t i = 0; i < PyList_Size(values); ++i) list.append(PyList_GetItem(values, i));
}

TEST(List, PositionsDeletionAndSearchesBehaveAsAPythonList) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  FixtureLock lock(fixture);
  List list(fixture);
  appendAll(list, py.eval("['a', 'b', 'c', 'd']").get());

  EXPECT_EQ(messageOf<IndexException>([&] { list.getItem(4); }), "Index out of range: 4\n");
  EXPECT_EQ(messageOf<IndexException>([&] { list.setItem(4, Py_None); }), "Index out of range: 4\n");
  EXPECT_EQ(messageOf<IndexException>([&] { list.pop(4); }), "Index out of range: 4\n");

  // pop and deletion move the tail down: order stays.
  EXPECT_TRUE(equal(list.pop(1).get(), py.eval("'b'").get()));
  EXPECT_TRUE(equal(contents(list).get(), py.eval("['a', 'c', 'd']").get()));
  EXPECT_TRUE(equal(list.pop(list.size() - 1).get(), py.eval("'d'").get()));
  appendAll(list, py.eval("['x', 'y']").get());
  list.setItem(0, nullptr);
  EXPECT_TRUE(equal(contents(list).get(), py.eval("['c', 'x', 'y']").get()));
  list.remove(1);
  EXPECT_TRUE(equal(contents(list).get(), py.eval("['c', 'y']").get()));

  // Searches compare values: strings load as new objects each time.
  appendAll(list, py.eval("['abc', 1, True, 1.0, None, 'abc']").get());
  EXPECT_EQ(list.index(py.eval("'abc'").get()), 2u);
  EXPECT_EQ(list.count(py.eval("'abc'").get()), 2u);
  // True == 1 == 1.0, as in Python.
  EXPECT_EQ(list.count(py.eval("1").get()), 3u);
  EXPECT_EQ(list.index(py.eval("None").get()), 6u);
  EXPECT_EQ(messageOf<InputException>([&] { list.index(py.eval("'zz'").get()); }), "Item is not in a list \n");

  // Equality by value; sizes first.
  List same(fixture);
  appendAll(same, contents(list).get());
  EXPECT_TRUE(list.equals(same));
  same.pop(0);
  EXPECT_FALSE(list.equals(same));
  same.clear();
  list.clear();
}

TEST(List, ACopyOwnsItsMembers) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  const std::uint64_t before = store.bytesInUse();
  {
    FixtureLock lock(fixture);
    List list(fixture);
    list.incRef();
    appendAll(list, py.eval("['some text', b'bytes', [1, 'nested'], (2, 'pair')]").get());
    List copy(fixture, list);
    copy.incRef();
    EXPECT_TRUE(copy.equals(list));
    // Clearing the source releases its members only: the copy reads whole.
    list.clear();
    EXPECT_TRUE(equal(contents(copy).get(), py.eval("['some text', b'bytes', [1, 'nested'], (2, 'pair')]").get()));
    copy.clear();
    list.decRef();
    copy.decRef();
  }
  store.commit();
  EXPECT_EQ(store.bytesInUse(), before);
}

TEST(List, IteratorsContinueWhereAPythonIteratorWouldAndDroppedOnesArePurged) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  FixtureLock lock(fixture);
  shared_py_object owner = PyList::wrap(std::make_unique<List>(fixture));
  List& list = *PyList::of(owner.get());
  appendAll(list, py.eval("['a', 'b', 'c', 'd']").get());
  py.set("l", contents(list).get());
  py.exec("it = iter(l); next(it); next(it); l.pop(0)");
  auto iterator = list.getIterator(owner.get());
  iterator->next();
  iterator->next();
  list.pop(0);
  ASSERT_FALSE(iterator->isEnd());
  EXPECT_TRUE(equal(iterator->next().get(), py.eval("next(it)").get()));
  EXPECT_TRUE(iterator->isEnd());

  // Deleting through assignment does not restore: past the end it stays ended.
  auto second = list.getIterator(owner.get());
  second->next();
  second->next();
  list.setItem(0, nullptr);
  list.setItem(0, nullptr);
  EXPECT_TRUE(second->isEnd());

  EXPECT_EQ(list.getLiveIteratorCount(), 2u);
  iterator.reset();
  second.reset();
  auto third = list.getIterator(owner.get());
  EXPECT_EQ(list.getLiveIteratorCount(), 1u);
  third.reset();
  list.append(Py_None);
  EXPECT_EQ(list.getLiveIteratorCount(), 0u);
}

TEST(List, AnEmptyListMovesToAnotherPrefixAndANonEmptyOneStays) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> a = store.fixture("a");
  const swine_ptr<Fixture> b = store.fixture("b");
  shared_py_object moving;
  std::uint64_t old_address = 0;
  {
    FixtureLock lock(a);
    moving = PyList::wrap(std::make_unique<List>(a));
    old_address = PyList::of(moving.get())->getAddress();
    a->getLangCacheView().add(old_address, moving.get());
  }
  std::optional<FixtureLock> lock(std::in_place, b);
  List holder(b);
  holder.incRef();
  holder.append(moving.get());
  List& moved = *PyList::of(moving.get());
  EXPECT_EQ(moved.getFixture()->getUUID(), b->getUUID());
  EXPECT_NE(moved.getAddress(), old_address);
  EXPECT_EQ(moved.getObjectRefs(), 1u);
  // The language cache finds the same object under its new address.
  shared_py_object found(b->getLangCacheView().get(moved.getAddress()));
  EXPECT_EQ(found.get(), moving.get());
  EXPECT_EQ(a->getLangCacheView().get(old_address), nullptr);
  EXPECT_EQ(holder.getItem(0).get(), moving.get());
  lock.reset();
  store.commit("a");
  lock.emplace(b);
  EXPECT_FALSE(a->isAllocated(old_address));

  // Non-empty: refused, and it stays where it was.
  shared_py_object full;
  {
    FixtureLock lock_a(a);
    full = PyList::wrap(std::make_unique<List>(a));
    PyList::of(full.get())->append(Py_None);
  }
  EXPECT_EQ(messageOf<InputException>([&] { holder.append(full.get()); }),
            "List with items cannot be moved to another fixture\n");
  EXPECT_EQ(PyList::of(full.get())->getFixture()->getUUID(), a->getUUID());
  EXPECT_EQ(holder.size(), 1u);

  // Referenced in its own prefix: neither moved nor referenced from here.
  shared_py_object kept;
  {
    FixtureLock lock_a(a);
    kept = PyList::wrap(std::make_unique<List>(a));
    PyList::of(kept.get())->incRef();
  }
  EXPECT_EQ(messageOf<InputException>([&] { holder.append(kept.get()); }),
            "List referenced in another prefix cannot be stored here\n");
  {
    FixtureLock lock_a(a);
    PyList::of(kept.get())->decRef();
  }
  holder.clear();
  holder.decRef();
}

TEST(List, ACollectionMadeInACancelledSectionIsInaccessible) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  std::unique_ptr<List> list;
  {
    auto section = AtomicContext::begin(store.workspace());
    {
      FixtureLock lock(fixture);
      list = std::make_unique<List>(fixture);
      list->append(Py_None);
    }
    section->cancel();
  }
  EXPECT_EQ(messageOf<InternalException>([&] { list->append(Py_None); }), "Object instance inaccessible\n");
  EXPECT_EQ(messageOf<InternalException>([&] { list->getFixture(); }), "Object instance inaccessible\n");
}

// A cancelled section's changes of a list are gone when the list is read
// again: the touched list dropped its mappings (its detach entry).
TEST(List, ACancelledSectionLeavesTheListAsItWas) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  shared_py_object object;
  {
    FixtureLock lock(fixture);
    object = PyList::wrap(std::make_unique<List>(fixture));
    List& list = *PyList::of(object.get());
    list.incRef();
    appendAll(list, py.eval("['a', 'b', 'c']").get());
  }
  store.commit();
  List& list = *PyList::of(object.get());
  {
    auto section = AtomicContext::begin(store.workspace());
    {
      FixtureLock lock(fixture);
      fixture->getAtomicContext()->add(list.getAddress(), object.get());
      list.setItem(0, py.eval("'changed'").get());
      list.pop(1);
      EXPECT_TRUE(equal(contents(list).get(), py.eval("['changed', 'c']").get()));
    }
    section->cancel();
  }
  EXPECT_TRUE(equal(contents(list).get(), py.eval("['a', 'b', 'c']").get()));
  FixtureLock lock(fixture);
  list.clear();
  list.decRef();
}

TEST(List, TheCollectorRecordsUnreferencedCollectionsByTypedAddress) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  std::unique_ptr<List> list;
  std::unique_ptr<Tuple> tuple;
  std::unique_ptr<ByteArray> bytes;
  {
    FixtureLock lock(fixture);
    list = std::make_unique<List>(fixture);
    tuple = std::make_unique<Tuple>(fixture, 0u);
    const std::byte raw[] = {std::byte{1}};
    bytes = std::make_unique<ByteArray>(fixture, raw);
  }
  store.commit();
  const std::vector<std::uint64_t> persisted = fixture->getGC0()->getPersisted();
  const std::pair<std::uint64_t, std::uint8_t> rows[] = {
      {list->getUniqueAddress(), 14}, {tuple->getUniqueAddress(), 17}, {bytes->getUniqueAddress(), 25}};
  for (const auto& [unique, storage_class] : rows) {
    const std::uint64_t item = TypedAddress::pack(unique, storage_class);
    EXPECT_NE(std::find(persisted.begin(), persisted.end(), item), persisted.end()) << int{storage_class};
  }
  // Dropped with their last holder, nothing referencing them.
  const std::uint64_t addresses[] = {list->getAddress(), tuple->getAddress(), bytes->getAddress()};
  list.reset();
  tuple.reset();
  bytes.reset();
  store.commit();
  for (const std::uint64_t address : addresses) EXPECT_FALSE(fixture->isAllocated(address));
}

TEST(List, AListThatContainsItselfIsRefusedAndLeavesNothing) {
  PyScope py;
  CollectionStore store;
  const swine_ptr<Fixture> fixture = store.fixture();
  std::optional<FixtureLock> lock(std::in_place, fixture);
  List list(fixture);
  list.incRef();
  lock.reset();
  store.commit();
  const std::uint64_t before = store.bytesInUse();
  py.exec("l = [1, 'x']\nl.append(l)");
  lock.emplace(fixture);
  EXPECT_THROW(list.append(py.get("l")), InputException);
  PyErr_Clear();
  EXPECT_EQ(list.size(), 0u);
  lock.reset();
  store.commit();
  EXPECT_EQ(store.bytesInUse(), before);
  lock.emplace(fixture);
  list.decRef();
}

// A header whose count runs past the list's blocks: reads past the stored
// items end in an error, never in a read outside an allocation.
TEST(List, ACountBeyondItsBlocksEndsInAnError) {
  PyScope py;
  CollectionStore store;
  std::uint64_t address = 0;
  {
    const swine_ptr<Fixture> fixture = store.fixture();
    FixtureLock lock(fixture);
    List list(fixture);
    list.incRef();
    appendAll(list, py.eval("[1, 2, 3]").get());
    address = list.getAddress();
    v_object<o_bvector> header(*fixture, address);
    header.modify()->setCount(5000000);
  }
  store.reopen();
  const swine_ptr<Fixture> fixture = store.fixture();
  FixtureLock lock(fixture);
  List list(fixture, address);
  EXPECT_EQ(list.size(), 5000000u);
  // The count decides the tree's depth: the stored root is now taken for a
  // pointer block, whose words name no block.
  const std::uint64_t positions[] = {1000, 4999999, 600000};
  for (const std::uint64_t at : positions) {
    SCOPED_TRACE(at);
    EXPECT_THROW(list.getItem(at), AbstractException);
  }
}

// A list keeps the handles of the blocks it read and wrote. Writes after a
// commit land in the new state (not through a mapping of the committed one),
// a snapshot's list reads the state it was taken at, and a prefix closed
// under a list that held many blocks leaves it inaccessible.
TEST(List, KeptBlocksFollowCommitsSnapshotsAndClose) {
  PyScope py;
  CollectionStore store;
  std::uint64_t address = 0;
  shared_py_object owner;
  const std::uint64_t count = 3000;  // a dozen blocks
  const auto valueAt = [](std::uint64_t at, long round) {
    return shared_py_object(PyLong_FromLong(round * 100000 + static_cast<long>(at)));
  };
  const auto expectRound = [&](List& list, long round) {
    for (std::uint64_t at = 0; at < count; at += 7) {
      ASSERT_EQ(PyLong_AsLong(list.getItem(at).get()), round * 100000 + static_cast<long>(at)) << at;
    }
  };
  {
    const swine_ptr<Fixture> fixture = store.fixture();
    FixtureLock lock(fixture);
    owner = PyList::wrap(std::make_unique<List>(fixture));
    List& list = *PyList::of(owner.get());
    list.incRef();
    for (std::uint64_t at = 0; at < count; ++at) list.append(valueAt(at, 0).get());
    address = list.getAddress();
  }
  store.commit();
  List& list = *PyList::of(owner.get());
  // Rounds of writes over every block, each committed; the list's own record
  // does not change, so no commit step of the collector reaches the list.
  for (long round = 1; round <= 3; ++round) {
    {
      FixtureLock lock(store.fixture());
      ASSERT_NO_FATAL_FAILURE(expectRound(list, round - 1));
      for (std::uint64_t at = 0; at < count; at += 7) list.setItem(at, valueAt(at, round).get());
      ASSERT_NO_FATAL_FAILURE(expectRound(list, round));
    }
    store.commit();
  }
  const auto view = store.workspace()->getSnapshot();
  {
    FixtureLock lock(store.fixture());
    for (std::uint64_t at = 0; at < count; at += 7) list.setItem(at, valueAt(at, 4).get());
  }
  {
    List snapshot(view->getFixture(PrefixName("a")), address);
    ASSERT_NO_FATAL_FAILURE(expectRound(snapshot, 3));
    {
      FixtureLock lock(store.fixture());
      ASSERT_NO_FATAL_FAILURE(expectRound(list, 4));
    }
    ASSERT_NO_FATAL_FAILURE(expectRound(snapshot, 3));
  }
  view->close();
  // (The reopen commits the last round.)
  store.reopen();
  EXPECT_THROW(list.getItem(0), InternalException);
  owner = {};
  {
    const swine_ptr<Fixture> fixture = store.fixture();
    FixtureLock lock(fixture);
    List reopened(fixture, address);
    ASSERT_NO_FATAL_FAILURE(expectRound(reopened, 4));
    reopened.clear();
    reopened.decRef();
  }
}

// Random mutations of a persistent list and a Python list side by side,
// with live iterators on both, commits, and reopens (every Python object of
// the prefix dropped, the list opened again by address).
TEST(List, RandomOperationsMatchAPythonList) {
  PyScope py;
  py.exec(R"(
import datetime, decimal
pool = [0, 1, -1, 2**63 - 1, -2**63, 7, 1.5, -0.0, 1e300, 'abc', '', 'x' * 300, 'zażółć', b'', b'a\x00b',
        None, True, False, (1, 'a'), (), [1, [2, 'b']], [], datetime.date(2024, 2, 29),
        decimal.Decimal('-1.25'), (None, (3.5,))]
)");
  CollectionStore store(initializer());
  // Memo objects among the values, alone and inside tuples, each held by
  // one reference of its own. At a reopen they are let go (markers stand in
  // for them in the pool and the model) and loaded again.
  test::installMemoObjectStandIn();
  const shared_py_object memoType = test::makeMemoObjectType("lst.Item");
  auto* type = reinterpret_cast<PyTypeObject*>(memoType.get());
  std::vector<std::uint64_t> memoAddresses;
  {
    const swine_ptr<Fixture> fixture = store.fixture();
    FixtureLock lock(fixture);
    std::shared_ptr<Class> cls = getClassFactory(*fixture).getOrCreateType(type);
    shared_py_object memos(PyList_New(0));
    for (int i = 0; i < 3; ++i) {
      shared_py_object object = test::newMemoObject(type, cls);
      test::memoPayload(object.get()).incRef(false);
      test::memoPayload(object.get()).materialize();
      memoAddresses.push_back(test::memoPayload(object.get()).getAddress());
      // As a materialization through a member would: loads find it.
      fixture->getLangCacheView().add(memoAddresses.back(), object.get());
      PyList_Append(memos.get(), object.get());
    }
    py.set("memos", memos.get());
  }
  py.exec(R"(
class Marker:
    def __init__(self, at): self.at = at
def swap(value, f):
    if type(value) is list: return [swap(x, f) for x in value]
    if type(value) is tuple: return tuple(swap(x, f) for x in value)
    return f(value)
def to_markers(value):
    return swap(value, lambda v: next((Marker(i) for i, m in enumerate(memos) if m is v), v))
def from_markers(value):
    return swap(value, lambda v: memos[v.at] if type(v) is Marker else v)
pool += memos + [(memos[0], 'm'), (1, (memos[1],))]
)");
  PyObject* pool = py.get("pool");
  const Py_ssize_t pool_size = PyList_Size(pool);
  std::mt19937_64 rng(42);
  const unsigned rounds = test::roundCount(600);

  std::uint64_t address = 0;
  {
    const swine_ptr<Fixture> fixture = store.fixture();
    FixtureLock lock(fixture);
    List root(fixture);
    root.incRef();  // as a member of some object would
    address = root.getAddress();
  }
  store.commit();
  const std::uint64_t baseline = store.bytesInUse();

  shared_py_object model(PyList_New(0));
  shared_py_object owner;
  struct IteratorPair {
    std::shared_ptr<ListIterator> engine;
    shared_py_object python;
  };
  std::vector<IteratorPair> iterators;
  const auto open = [&] { owner = PyList::wrap(std::make_unique<List>(store.fixture(), address)); };
  open();
  const auto pick = [&] { return PyList_GetItem(pool, static_cast<Py_ssize_t>(rng() % pool_size)); };

  for (unsigned step = 0; step < rounds; ++step) {
    List& list = *PyList::of(owner.get());
    const swine_ptr<Fixture> fixture = store.fixture();
    const Py_ssize_t n = PyList_Size(model.get());
    const unsigned op = rng() % 100;
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
    {
      FixtureLock lock(fixture);
      if (op < 30 || n == 0) {
        PyObject* value = pick();
        list.append(value);
        PyList_Append(model.get(), value);
      } else if (op < 35) {
        for (int k = 0; k < 3; ++k) {
          PyObject* value = pick();
          list.append(value);
          PyList_Append(model.get(), value);
        }
      } else if (op < 45) {
        const auto i = static_cast<Py_ssize_t>(rng() % n);
        PyObject* value = pick();
        list.setItem(i, value);
        PyList_SetItem(model.get(), i, Py_NewRef(value));
      } else if (op < 52) {
        const auto i = static_cast<Py_ssize_t>(rng() % n);
        list.setItem(i, nullptr);
        PySequence_DelItem(model.get(), i);
      } else if (op < 60) {
        const auto i = rng() % 2 ? static_cast<Py_ssize_t>(rng() % n) : n - 1;
        shared_py_object got = list.pop(i);
        shared_py_object expected(PyObject_CallMethod(model.get(), "pop", "n", i));
        EXPECT_TRUE(equal(plain(got.get()).get(), expected.get())) << repr(expected.get());
      } else if (op < 66) {
        PyObject* value = pick();
        shared_py_object name(PyUnicode_FromString("index"));
        shared_py_object found(PyObject_CallMethodOneArg(model.get(), name.get(), value));
        if (found) {
          const std::uint64_t at = list.index(value);
          EXPECT_EQ(at, PyLong_AsUnsignedLongLong(found.get())) << repr(value);
          list.remove(at);
          PySequence_DelItem(model.get(), static_cast<Py_ssize_t>(at));
        } else {
          PyErr_Clear();
          EXPECT_EQ(messageOf<InputException>([&] { list.index(value); }), "Item is not in a list \n")
              << repr(value) << " in " << repr(model.get());
        }
      } else if (op < 70) {
        PyObject* value = pick();
        shared_py_object name(PyUnicode_FromString("count"));
        shared_py_object expected(PyObject_CallMethodOneArg(model.get(), name.get(), value));
        EXPECT_EQ(list.count(value), PyLong_AsUnsignedLongLong(expected.get())) << repr(value);
      } else if (op < 72) {
        list.clear();
        PyList_SetSlice(model.get(), 0, n, nullptr);
      } else if (op < 75) {
        List copy(fixture, list);
        EXPECT_TRUE(copy.equals(list));
        EXPECT_TRUE(equal(contents(copy).get(), model.get()));
        copy.clear();
      } else if (op < 82) {
        iterators.push_back({list.getIterator(owner.get()), shared_py_object(PyObject_GetIter(model.get()))});
      } else if (op < 94) {
        for (auto it = iterators.begin(); it != iterators.end();) {
          shared_py_object expected(PyIter_Next(it->python.get()));
          if (it->engine->isEnd()) {
            EXPECT_FALSE(expected) << "the Python iterator goes on: " << repr(expected.get());
            it = iterators.erase(it);
            continue;
          }
          ASSERT_TRUE(expected) << "the Python iterator ended first";
          EXPECT_TRUE(equal(plain(it->engine->next().get()).get(), expected.get()));
          ++it;
        }
      }
    }
    if (op >= 94 && op < 97) {
      store.commit();
    } else if (op >= 97) {
      iterators.clear();
      owner = {};
      py.set("model", model.get());
      py.exec("model[:] = to_markers(model)\npool[:] = to_markers(pool)\nmemos.clear()");
      store.reopen();
      for (std::uint64_t a : memoAddresses) {
        shared_py_object object(test::memo_object::load(store.fixture(), a, {}));
        PyList_Append(py.get("memos"), object.get());
      }
      py.exec("model[:] = from_markers(model)\npool[:] = from_markers(pool)");
      open();
    }
    List& now = *PyList::of(owner.get());
    ASSERT_EQ(now.size(), static_cast<std::uint64_t>(PyList_Size(model.get())));
    ASSERT_TRUE(equal(contents(now).get(), model.get())) << repr(model.get());
  }
  // Nested collections are referenced once each; clearing drops them all.
  {
    List& list = *PyList::of(owner.get());
    const swine_ptr<Fixture> fixture = store.fixture();
    FixtureLock lock(fixture);
    for (std::uint64_t i = 0; i < list.size(); ++i) {
      shared_py_object item = list.getItem(i);
      if (List* nested = PyList::of(item.get())) {
        EXPECT_EQ(nested->getObjectRefs(), 1u);
      }
      if (Tuple* nested = PyTuple::of(item.get())) {
        EXPECT_EQ(nested->getObjectRefs(), 1u);
      }
    }
    list.clear();
    // Each memo object is held by its own reference alone again.
    PyObject* memos = py.get("memos");
    for (Py_ssize_t i = 0; i < PyList_Size(memos); ++i) {
      EXPECT_EQ(test::memoPayload(PyList_GetItem(memos, i)).getRefCounts() >> 32, 1u) << i;
    }
  }
  iterators.clear();
  owner = {};
  py.set("model", model.get());
  py.exec("model.clear()\npool.clear()\nmemos.clear()");
  store.reopen();
  store.commit();
  EXPECT_EQ(store.bytesInUse(), baseline);
}

}  // namespace
}  // namespace kvl::object_model
