// WeakSet: what it admits, weak proxies, one member per object, members
// whose object went (not found, counted, walked or removed, yet stored),
// the storage class of same- and other-prefix members, iterators over
// expired members only, moving, the member rows, an atomic section that
// changes a weak set; and a randomized model test: memo objects of two
// prefixes added, removed, let go and deleted so that members expire,
// commits and reopens, against a Python set of the live members.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bindings/python/PyScope.hpp"
#include "bindings/python/MemoObjectStandIn.hpp"
#include "bindings/python/WeakRefObjects.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/collection/CollectionTestSupport.hpp"
#include "object_model/collection/ItemValues.hpp"
#include "object_model/object/Object.hpp"
#include "support/RecordWorkload.hpp"
#include "support/throws.hpp"

namespace kvl::object_model {
namespace {

using python::shared_py_object;
using test::CollectionStore;
using test::messageOf;
using test::PyScope;
using test::PyWeakSet;

class WeakSetTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::installMemoObjectStandIn();
    test::installWeakRefStandIns();
    m_typeHolder = test::makeMemoObjectType("wst.Node");
    m_type = reinterpret_cast<PyTypeObject*>(m_typeHolder.get());
  }

  // A new materialized memo object of the prefix (its hash: the unique
  // address), cached as its __init__ does: once Python lets go of it, the
  // next commit of its prefix lets the cache go, and then the object.
  shared_py_object newObject(const std::string& prefix = "a") {
    const swine_ptr<Fixture> fixture = store.fixture(prefix);
    FixtureLock lock(fixture);
    std::shared_ptr<Class> cls = getClassFactory(*fixture).getOrCreateType(m_type);
    shared_py_object object = test::newMemoObject(m_type, cls);
    test::materializeMemoObject(object.get());
    return object;
  }
  static shared_py_object proxyOf(PyObject* target) { return shared_py_object(python::WeakProxy_new(target)); }
  // (prefix UUID, unique address) of an expired reference, or none.
  static std::optional<std::pair<std::uint64_t, std::uint64_t>> expiredOf(PyObject* value) {
    if (!python::MemoExpiredRefObject_Check(value)) return std::nullopt;
    const auto* expired = reinterpret_cast<python::MemoExpiredRefObject*>(value);
    return std::make_pair(expired->prefixUUID, expired->uniqueAddress);
  }
  static std::uint64_t hashOf(PyObject* object) { return test::memoPayload(object).getUniqueAddress(); }

  // The unique addresses the set's iterator returns, in order.
  static std::vector<std::uint64_t> walk(WeakSet& set) {
    std::vector<std::uint64_t> result;
    const auto it = set.getIterator(nullptr);
    while (!it->isEnd()) result.push_back(hashOf(it->next().get()));
    return result;
  }

  PyScope py;
  CollectionStore store{kvl::object_model::initializer()};
  shared_py_object m_typeHolder;
  PyTypeObject* m_type = nullptr;
};

TEST_F(WeakSetTest, AdmitsMemoObjectsAndProxiesOnceEach) {
  const swine_ptr<Fixture> a = store.fixture("a");
  const shared_py_object x = newObject();
  const shared_py_object y = newObject();
  FixtureLock lock(a);
  WeakSet set(a);
  struct Refusal {
    const char* value;
    const char* message;
  };
  for (const Refusal& refusal : {Refusal{"1", "weak_set only accepts memo object instances\n"},
                                 Refusal{"'text'", "weak_set only accepts memo object instances\n"},
                                 Refusal{"[1]", "weak_set only accepts memo object instances\n"}}) {
    const shared_py_object value = py.eval(refusal.value);
    EXPECT_EQ(messageOf<InputException>([&] { set.add(7, value.get()); }), refusal.message) << refusal.value;
  }
  const shared_py_object expired(python::MemoExpiredRefObject_new(a->getUUID(), hashOf(x.get()) + 1));
  EXPECT_EQ(messageOf<InputException>([&] { set.add(7, expired.get()); }), "Expected a memo object\n");
  EXPECT_EQ(set.getStoredCount(), 0u);

  const Py_ssize_t held = Py_REFCNT(x.get());
  EXPECT_TRUE(set.add(hashOf(x.get()), x.get()));
  EXPECT_FALSE(set.add(hashOf(x.get()), x.get()));
  // A proxy stands for its target: added once, found and removed by either.
  const shared_py_object proxy = proxyOf(y.get());
  EXPECT_TRUE(set.add(hashOf(y.get()), proxy.get()));
  EXPECT_FALSE(set.add(hashOf(y.get()), y.get()));
  EXPECT_TRUE(set.has(hashOf(y.get()), y.get()));
  EXPECT_TRUE(set.has(hashOf(x.get()), proxyOf(x.get()).get()));
  EXPECT_FALSE(set.has(hashOf(x.get()), y.get()));
  EXPECT_FALSE(set.has(hashOf(x.get()), expired.get()));
  EXPECT_FALSE(set.has(1, py.eval("1").get()));
  EXPECT_EQ(set.size(), 2u);
  // Two objects under one hash share a bucket and are told apart.
  const shared_py_object z = newObject();
  EXPECT_TRUE(set.add(hashOf(x.get()), z.get()));
  EXPECT_TRUE(set.has(hashOf(x.get()), z.get()));
  EXPECT_FALSE(set.has(hashOf(z.get()), z.get()));
  EXPECT_TRUE(set.remove(hashOf(y.get()), proxy.get()));
  EXPECT_FALSE(set.remove(hashOf(y.get()), y.get()));
  EXPECT_TRUE(set.remove(hashOf(x.get()), z.get()));
  EXPECT_EQ(walk(set), std::vector<std::uint64_t>{hashOf(x.get())});
  // The set holds no reference.
  EXPECT_EQ(Py_REFCNT(x.get()), held);
  set.clear();
}

TEST_F(WeakSetTest, ExpiredMembersAreSkippedButStayStored) {
  const swine_ptr<Fixture> a = store.fixture("a");
  const swine_ptr<Fixture> b = store.fixture("b");
  shared_py_object here = newObject("a");
  shared_py_object there = newObject("b");
  const shared_py_object stays = newObject("a");
  const std::uint64_t hereHash = hashOf(here.get());
  const std::uint64_t thereHash = hashOf(there.get());
  std::unique_ptr<WeakSet> owned;
  {
    FixtureLock lock(a);
    owned = std::make_unique<WeakSet>(a);
    owned->add(hereHash, here.get());
    owned->add(thereHash, there.get());
    owned->add(hashOf(stays.get()), stays.get());
  }
  WeakSet& set = *owned;
  // Same prefix: the unique address (class 30); another: a long weak
  // reference (class 254). (Both prefixes being new, the two unique
  // addresses may well be equal.)
  std::multiset<unsigned> classes;
  SetCursor cursor(set.buckets());
  while (const auto item = cursor.next()) classes.insert(item->storageClass());
  EXPECT_EQ(classes, (std::multiset<unsigned>{30, 30, 254}));
  EXPECT_EQ(set.size(), 3u);
  // Copied into a weak set of b, the classes turn round.
  {
    FixtureLock lockB(b);
    WeakSet copy(b);
    copy.insertAll(set);
    EXPECT_EQ(copy.size(), 3u);
    std::multiset<unsigned> copied;
    SetCursor members(copy.buckets());
    while (const auto item = members.next()) copied.insert(item->storageClass());
    EXPECT_EQ(copied, (std::multiset<unsigned>{30, 254, 254}));
    EXPECT_TRUE(copy.has(thereHash, there.get()));
    copy.clear();
  }

  // Unreferenced objects go once Python and the language cache let go.
  here = {};
  there = {};
  store.commit("a");
  store.commit("b");
  EXPECT_EQ(set.size(), 1u);
  EXPECT_EQ(set.getStoredCount(), 3u);
  EXPECT_EQ(walk(set), std::vector<std::uint64_t>{hashOf(stays.get())});
  FixtureLock lockA(a);
  // An expired member equals nothing, so nothing removes it.
  EXPECT_FALSE(set.remove(hereHash, stays.get()));
  EXPECT_EQ(set.getStoredCount(), 3u);
  // Read back, a member of a deleted object is an expired reference.
  const shared_py_object loaded = loadItem(a, o_typed_item(toInt(StorageClass::OBJECT_WEAK_REF), hereHash), {});
  EXPECT_EQ(expiredOf(loaded.get()), std::make_pair(a->getUUID(), hereHash));

  // An iterator over expired members only is at its end at once; the move
  // is refused while any element is stored.
  EXPECT_TRUE(set.remove(hashOf(stays.get()), stays.get()));
  EXPECT_TRUE(set.getIterator(nullptr)->isEnd());
  EXPECT_EQ(messageOf<InputException>([&] { set.moveTo(b); }),
            "WeakSet with items cannot be moved to another fixture\n");
  set.clear();
  EXPECT_EQ(set.getStoredCount(), 0u);
  FixtureLock lockB(b);
  set.moveTo(b);
  EXPECT_EQ(set.getFixture()->getUUID(), b->getUUID());
}

TEST_F(WeakSetTest, IteratorsHoldTheirNextObjectAndKeepTheirPlace) {
  const swine_ptr<Fixture> a = store.fixture("a");
  std::vector<shared_py_object> objects;
  for (int i = 0; i < 6; ++i) objects.push_back(newObject());
  std::unique_ptr<WeakSet> owned;
  {
    FixtureLock lock(a);
    owned = std::make_unique<WeakSet>(a);
    // Hashes 0..5 in that order.
    for (std::size_t i = 0; i < objects.size(); ++i) owned->add(i, objects[i].get());
  }
  WeakSet& set = *owned;
  const auto it = set.getIterator(nullptr);
  ASSERT_FALSE(it->isEnd());
  // The object returned next is held: letting it go deletes nothing.
  const std::uint64_t first = hashOf(objects[0].get());
  objects[0] = {};
  store.commit("a");
  EXPECT_EQ(hashOf(it->next().get()), first);
  // A member expiring ahead of the iterator is skipped; after its current
  // element is removed it goes on with the next one.
  objects[2] = {};
  store.commit("a");
  FixtureLock lock(a);
  EXPECT_TRUE(set.remove(1, objects[1].get()));
  EXPECT_EQ(it->next().get(), objects[3].get());
  set.add(9, objects[1].get());
  EXPECT_EQ(it->next().get(), objects[4].get());
  EXPECT_EQ(it->next().get(), objects[5].get());
  EXPECT_EQ(it->next().get(), objects[1].get());
  EXPECT_TRUE(it->isEnd());
  EXPECT_EQ(set.size(), 4u);
  set.clear();
}

// A weak set as a member: referenced from a list of its prefix, read back
// through the binding, dropped with its last reference (its bytes back).
TEST_F(WeakSetTest, StoredAsAMemberAndDroppedWithItsLastReference) {
  const swine_ptr<Fixture> a = store.fixture("a");
  const shared_py_object x = newObject();
  std::uint64_t listAddress = 0;
  {
    FixtureLock lock(a);
    List list(a);
    list.incRef();
    listAddress = list.getAddress();
  }
  store.commit();
  const std::uint64_t before = store.bytesInUse();
  {
    FixtureLock lock(a);
    List list(a, listAddress);
    shared_py_object set = PyWeakSet::wrap(std::make_unique<WeakSet>(a));
    PyWeakSet::of(set.get())->add(hashOf(x.get()), x.get());
    list.append(set.get());
    set = {};
    const shared_py_object again = list.getItem(0);
    ASSERT_TRUE(PyWeakSet::of(again.get()));
    EXPECT_TRUE(PyWeakSet::of(again.get())->has(hashOf(x.get()), x.get()));
  }
  {
    FixtureLock lock(a);
    List list(a, listAddress);
    list.pop(0);
  }
  store.commit();
  EXPECT_EQ(store.bytesInUse(), before);
}

// A section that changes a weak set: approved, the change stays; cancelled,
// the set reads what it held before (its detach entry dropped the mappings
// of the cancelled change).
TEST_F(WeakSetTest, AtomicSectionsEndAndCancelThroughTheDetachEntry) {
  const swine_ptr<Fixture> a = store.fixture("a");
  const shared_py_object x = newObject();
  const shared_py_object y = newObject();
  {
    // Kept by references, so that the cancelled section cannot take them.
    FixtureLock lock(a);
    test::memoPayload(x.get()).incRef(false);
    test::memoPayload(y.get()).incRef(false);
  }
  shared_py_object object;
  {
    FixtureLock lock(a);
    object = PyWeakSet::wrap(std::make_unique<WeakSet>(a));
    PyWeakSet::of(object.get())->incRef();
  }
  store.commit();
  WeakSet& set = *PyWeakSet::of(object.get());
  const auto change = [&](PyObject* value) {
    FixtureLock lock(a);
    a->getAtomicContext()->add(set.getAddress(), object.get());
    set.add(hashOf(value), value);
  };
  {
    auto section = AtomicContext::begin(store.workspace());
    change(x.get());
    section->approve();
  }
  EXPECT_EQ(walk(set), std::vector<std::uint64_t>{hashOf(x.get())});
  {
    auto section = AtomicContext::begin(store.workspace());
    change(y.get());
    EXPECT_EQ(set.size(), 2u);
    section->cancel();
  }
  EXPECT_EQ(walk(set), std::vector<std::uint64_t>{hashOf(x.get())});
  EXPECT_FALSE(set.has(hashOf(y.get()), y.get()));
  FixtureLock lock(a);
  set.clear();
  set.decRef();
  test::memoPayload(x.get()).decRef(false);
  test::memoPayload(y.get()).decRef(false);
}


// Memo objects of prefixes a and b come and go: some are kept by a
// reference (they outlive their Python objects and a reopen), the others
// go at the first commit of their prefix after Python let go of them (the
// language cache holds them until then), and with a reopen of a; their
// members expire then. Slabs empty and are made again at the same
// addresses as objects go and come (a new slab goes on with the instance
// ids of the old one): an expired member never names a new object. The
// set's live members, its length, its walks and live iterators follow a
// Python-side model; at the end every byte is back.
TEST_F(WeakSetTest, RandomOperationsMatchTheLiveMembers) {
  struct Node {
    shared_py_object py;
    std::string prefix;
    std::uint64_t uuid = 0;
    std::uint64_t uniqueAddress = 0;
    bool kept = false;
    bool alive = true;
  };
  using Key = std::pair<std::uint64_t, std::uint64_t>;  // (prefix UUID, unique address)
  const auto keyOf = [](PyObject* object) {
    Object& payload = test::memoPayload(object);
    return Key(payload.getFixture()->getUUID(), payload.getUniqueAddress());
  };
  // The classes first: the bytes they take stay.
  newObject("a");
  newObject("b");
  std::uint64_t address = 0;
  {
    const swine_ptr<Fixture> a = store.fixture("a");
    FixtureLock lock(a);
    WeakSet root(a);
    root.incRef();
    address = root.getAddress();
  }
  store.commit("a");
  store.commit("b");
  const std::uint64_t baselineA = store.bytesInUse("a");
  const std::uint64_t baselineB = store.bytesInUse("b");
  std::mt19937_64 rng(11);
  const unsigned rounds = test::roundCount(700);
  std::vector<Node> nodes;
  std::set<Key> model;
  shared_py_object owner;
  std::vector<std::pair<std::shared_ptr<WeakSetIterator>, std::set<Key>>> walks;
  const auto open = [&] { owner = PyWeakSet::wrap(std::make_unique<WeakSet>(store.fixture("a"), address)); };
  open();
  bool collide = false;
  const auto hashOf = [&](const Node& node) { return collide ? node.uniqueAddress % 3 : node.uniqueAddress; };
  const auto forget = [&](const Key& key) {
    model.erase(key);
    for (auto& walk : walks) walk.second.erase(key);
  };
  // The node's Python object (loaded again when it has none).
  const auto pyOf = [&](Node& node) {
    if (!node.py) {
      node.py = shared_py_object(
          test::memo_object::load(store.fixture(node.prefix), node.uniqueAddress >> 14, {}));
    }
    return node.py.get();
  };
  const auto pick = [&](auto&& accept) -> Node* {
    std::vector<Node*> candidates;
    for (Node& node : nodes) {
      if (accept(node)) candidates.push_back(&node);
    }
    return candidates.empty() ? nullptr : candidates[rng() % candidates.size()];
  };
  // A commit of the prefix: the objects that nothing holds or keeps go.
  const auto commit = [&](const std::string& prefix) {
    store.commit(prefix);
    for (Node& node : nodes) {
      if (node.prefix == prefix && node.alive && !node.kept && !node.py) {
        node.alive = false;
        forget({node.uuid, node.uniqueAddress});
      }
    }
  };
  const auto contents = [&](WeakSet& set) {
    std::set<Key> result;
    const auto it = set.getIterator(nullptr);
    while (!it->isEnd()) EXPECT_TRUE(result.insert(keyOf(it->next().get())).second);
    return result;
  };

  for (unsigned step = 0; step < rounds; ++step) {
    const swine_ptr<Fixture> a = store.fixture("a");
    const swine_ptr<Fixture> b = store.fixture("b");
    if (step % 150 == 0) {
      // Stored hashes must stay: a switch of hash function starts afresh.
      FixtureLock lock(a);
      PyWeakSet::of(owner.get())->clear();
      model.clear();
      walks.clear();
      collide = (step / 150) % 2 == 1;
    }
    WeakSet& set = *PyWeakSet::of(owner.get());
    const unsigned op = rng() % 100;
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
    {
      FixtureLock lockA(a), lockB(b);
      if (op < 15) {
        Node node;
        node.prefix = rng() % 10 < 7 ? "a" : "b";
        node.py = newObject(node.prefix);
        std::tie(node.uuid, node.uniqueAddress) = keyOf(node.py.get());
        if (rng() % 2) {
          test::memoPayload(node.py.get()).incRef(false);
          node.kept = true;
        }
        nodes.push_back(std::move(node));
      } else if (op < 45) {
        if (Node* node = pick([](const Node& n) { return n.alive; })) {
          const Key key(node->uuid, node->uniqueAddress);
          shared_py_object value = shared_py_object::borrow(pyOf(*node));
          if (rng() % 4 == 0) value = proxyOf(value.get());
          EXPECT_EQ(set.add(hashOf(*node), value.get()), model.count(key) == 0);
          model.insert(key);
        }
      } else if (op < 52) {
        if (Node* node = pick([](const Node& n) { return n.alive; })) {
          const Key key(node->uuid, node->uniqueAddress);
          EXPECT_EQ(set.remove(hashOf(*node), pyOf(*node)), model.count(key) == 1);
          forget(key);
        }
      } else if (op < 60) {
        if (Node* node = pick([](const Node& n) { return n.alive; })) {
          EXPECT_EQ(set.has(hashOf(*node), pyOf(*node)), model.count({node->uuid, node->uniqueAddress}) == 1);
        }
      } else if (op < 66) {
        if (Node* node = pick([](const Node& n) { return static_cast<bool>(n.py); })) node->py = {};
      } else if (op < 70) {
        if (Node* node = pick([](const Node& n) { return n.kept; })) {
          const bool held = static_cast<bool>(node->py);
          test::memoPayload(pyOf(*node)).decRef(false);
          node->kept = false;
          if (!held) node->py = {};
        }
      } else if (op < 72) {
        if (Node* node = pick([](const Node& n) { return n.alive && !n.kept; })) {
          test::memoPayload(pyOf(*node)).incRef(false);
          node->kept = true;
        }
      } else if (op < 73) {
        set.clear();
        model.clear();
        for (auto& walk : walks) walk.second.clear();
      } else if (op < 77) {
        // The Python copy: a new weak set filled from the source.
        WeakSet copy(a);
        copy.insertAll(set);
        EXPECT_EQ(contents(copy), model);
        EXPECT_EQ(copy.getStoredCount(), model.size());
        copy.clear();
      } else if (op < 85) {
        walks.emplace_back(set.getIterator(owner.get()), std::set<Key>());
      } else if (op < 93) {
        // Each live iterator returns live members, never one twice while it
        // stays a member.
        for (auto& [walk, returned] : walks) {
          if (walk->isEnd()) continue;
          const Key key = keyOf(walk->next().get());
          EXPECT_EQ(model.count(key), 1u);
          EXPECT_TRUE(returned.insert(key).second);
        }
      }
    }
    if (op >= 93 && op < 97) {
      commit(rng() % 2 ? "a" : "b");
    } else if (op >= 97) {
      walks.clear();
      owner = {};
      for (Node& node : nodes) {
        if (node.prefix == "a") node.py = {};
      }
      commit("a");
      store.reopen("a");
      open();
    }
    WeakSet& now = *PyWeakSet::of(owner.get());
    ASSERT_EQ(now.size(), model.size());
    ASSERT_GE(now.getStoredCount(), model.size());
    ASSERT_EQ(contents(now), model);
  }

  // Every object goes, the set is emptied: the bytes of both prefixes are back.
  walks.clear();
  {
    const swine_ptr<Fixture> a = store.fixture("a");
    const swine_ptr<Fixture> b = store.fixture("b");
    FixtureLock lockA(a), lockB(b);
    PyWeakSet::of(owner.get())->clear();
    for (Node& node : nodes) {
      if (node.kept) {
        test::memoPayload(pyOf(node)).decRef(false);
        node.kept = false;
      }
      node.py = {};
    }
  }
  owner = {};
  commit("a");
  commit("b");
  for (const Node& node : nodes) EXPECT_FALSE(node.alive);
  store.reopen("a");
  store.reopen("b");
  store.commit("a");
  store.commit("b");
  EXPECT_EQ(store.bytesInUse("a"), baselineA);
  EXPECT_EQ(store.bytesInUse("b"), baselineB);
}

}  // namespace
}  // namespace kvl::object_model
