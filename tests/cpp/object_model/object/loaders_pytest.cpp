// The toolkit's loaders over memo objects in a workspace: one Python object
// per stored object while the language cache holds it (across commits and
// reopens, a new one once it died, new ones for no_cache loads, a new one
// of the state reached after a reader's refresh), refusals
// of addresses and instance ids that lead to no object, cached entries
// that stand for an object gone (a dropped object, an expired reference)
// passed over, weak references that resolve only to their own object and
// expire when it is deleted, long weak references across prefixes and
// reopens (as members and as list items), and the Index's pending-change
// callback.
#include <gtest/gtest.h>

#include <Python.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bindings/python/MemoObjectStandIn.hpp"
#include "bindings/python/PyScope.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/WeakRefObjects.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/list/List.hpp"
#include "object_model/object/LiveObjects.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectRecord.hpp"
#include "object_model/prefix/ObjectModelInitializer.hpp"
#include "object_model/value/MemberRecords.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"
#include "workspace/GC0.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::object_model {
namespace {

using python::MemoExpiredRefObject;
using python::PyToolkit;
using python::PyTypeManager;
using python::shared_py_object;
using test::bareMessageOf;
using test::PyScope;

constexpr const char* kDeleted = "Invalid UUID or object has been deleted";

// Prefixes of a workspace in a temporary folder with their object model;
// every registered memo type is bound to its class when a prefix opens.
class MemoStore {
public:
  MemoStore() {
    m_ws = std::make_shared<Workspace>(m_dir.path().string(), std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, &open);
  }
  ~MemoStore() {
    if (m_ws) m_ws->close();
  }
  swine_ptr<Fixture> fixture(const std::string& name) {
    return m_ws->getFixtureEx(PrefixName(name), AccessType::READ_WRITE);
  }
  void commit(const std::string& name) {
    const swine_ptr<Fixture> f = fixture(name);
    f->onUpdated();
    f->commit();
  }
  void close(const std::string& name) {
    commit(name);
    m_ws->close(PrefixName(name));
  }
  // Another workspace over the same folder (a reader of its prefixes).
  std::shared_ptr<Workspace> follower() const {
    return std::make_shared<Workspace>(m_dir.path().string(), std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, &open);
  }

private:
  static void open(swine_ptr<Fixture>& fixture, bool isNew, bool readOnly, bool isView) {
    initializeFixture(fixture, isNew, readOnly, isView);
    if (isNew || isView) return;
    ClassFactory& factory = getClassFactory(*fixture);
    PyTypeManager::get().forAllMemoTypes([&](PyTypeObject* type) { factory.tryGetExistingType(type); });
  }

  test::TempDir m_dir;
  std::shared_ptr<Workspace> m_ws;
};

class LoadersTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::installMemoObjectStandIn();
    test::installWeakRefStandIns();
    static PyTypeObject* type = [] {
      return reinterpret_cast<PyTypeObject*>(test::makeMemoObjectType("ldt.Item").steal());
    }();
    m_type = type;
  }

  // A new object of the prefix holding x, materialized and (unless told
  // otherwise) cached; with `root` it holds a reference of its own (it
  // stays until given back).
  shared_py_object make(const std::string& prefix, long x, bool root = true, bool cached = true) {
    std::shared_ptr<Class> cls = getClassFactory(*store.fixture(prefix)).getOrCreateType(m_type);
    shared_py_object instance = test::newMemoObject(m_type, cls);
    test::memoPayload(instance.get()).set("x", shared_py_object(PyLong_FromLong(x)).get());
    if (root) test::memoPayload(instance.get()).incRef(false);
    if (cached) {
      test::materializeMemoObject(instance.get());
    } else {
      test::memoPayload(instance.get()).materialize();
    }
    return instance;
  }

  shared_py_object load(const std::string& prefix, std::uint64_t address, std::uint16_t instanceId = 0,
                        AccessFlags access = {}) {
    const swine_ptr<Fixture> f = store.fixture(prefix);
    return PyToolkit::unloadObject(f, address, getClassFactory(*f), nullptr, instanceId, access);
  }

  PyScope scope;
  MemoStore store;
  PyTypeObject* m_type = nullptr;
};

Object& payload(const shared_py_object& instance) { return test::memoPayload(instance.get()); }

long readX(const shared_py_object& instance) {
  shared_py_object x(payload(instance).tryGetByName("x"));
  return x ? PyLong_AsLong(x.get()) : -1;
}

// The unique address an expired reference names (0 for anything else).
std::uint64_t expiredAddress(PyObject* object) {
  if (!python::MemoExpiredRefObject_Check(object)) return 0;
  return reinterpret_cast<MemoExpiredRefObject*>(object)->uniqueAddress;
}

TEST_F(LoadersTest, OnePythonObjectPerStoredObjectWhileItLives) {
  shared_py_object item = make("a", 7);
  const std::uint64_t address = payload(item).getAddress();
  const auto instanceId = static_cast<std::uint16_t>(payload(item).getUniqueAddress() & 0x3FFF);
  EXPECT_EQ(load("a", address).get(), item.get());
  EXPECT_EQ(load("a", address, instanceId).get(), item.get());
  // Held by Python: the commit's pass keeps it cached.
  store.commit("a");
  EXPECT_EQ(load("a", address).get(), item.get());

  // Let go: the commit frees it from the cache; the next load is a new
  // object, which the cache then gives again.
  item = shared_py_object();
  store.commit("a");
  EXPECT_EQ(store.fixture("a")->getLangCacheView().get(address), nullptr);
  const std::size_t before = test::memo_object::payloads().size();
  shared_py_object again = load("a", address);
  EXPECT_EQ(test::memo_object::payloads().size(), before + 1);
  EXPECT_EQ(readX(again), 7);
  EXPECT_EQ(load("a", address).get(), again.get());

  // no_cache loads are not cached: each is a new object.
  again = shared_py_object();
  store.commit("a");
  const AccessFlags noCache(AccessOptions::no_cache);
  shared_py_object first = load("a", address, 0, noCache);
  shared_py_object second = load("a", address, 0, noCache);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(readX(second), 7);
  first = second = shared_py_object();

  // Across a reopen: loaded from storage, then the same while cached.
  store.close("a");
  shared_py_object reopened = load("a", address, instanceId);
  EXPECT_EQ(readX(reopened), 7);
  EXPECT_EQ(load("a", address).get(), reopened.get());
}

// Objects standing for one stored object form a group; the tables that
// find them are keyed by prefix and address, and groups are reused once
// empty. Two new prefixes place their objects at the same addresses, so a
// table that mixed prefixes would hand out the other prefix's object. Random
// no_cache loads (each a new object: nothing else holds one), writes through
// one member read back through every other, and releases in any order; each
// step checks every stored object's group and each collector's live count
// against the model.
TEST_F(LoadersTest, LiveGroupsOfTwoPrefixesAtTheSameAddressesFollowLoadsWritesAndReleases) {
  using Live = LiveObjects<Object>;
  constexpr int kObjects = 10;
  const std::vector<std::string> prefixes = {"a", "b"};
  // (prefix, index) -> address and the value of x stored now.
  std::map<std::pair<int, int>, std::uint64_t> addresses;
  std::map<std::pair<int, int>, long> values;
  for (int p = 0; p < 2; ++p) {
    for (int i = 0; i < kObjects; ++i) {
      shared_py_object made = make(prefixes[p], 1000 * p + i, true, false);
      addresses[{p, i}] = payload(made).getAddress();
      values[{p, i}] = 1000 * p + i;
    }
    store.commit(prefixes[p]);
  }
  int sharedAddresses = 0;
  for (int i = 0; i < kObjects; ++i) {
    for (int j = 0; j < kObjects; ++j) sharedAddresses += addresses[{0, i}] == addresses[{1, j}] ? 1 : 0;
  }
  ASSERT_GT(sharedAddresses, 0) << "the two prefixes were meant to use the same addresses";

  // What else the collectors know (the prefixes' own instances).
  std::vector<std::size_t> otherLive;
  for (const std::string& prefix : prefixes) otherLive.push_back(store.fixture(prefix)->getGC0()->getLiveCount());

  struct Held {
    std::pair<int, int> key;
    shared_py_object object;
  };
  std::vector<Held> held;
  std::mt19937 random(53);
  const AccessFlags noCache(AccessOptions::no_cache);
  const auto check = [&](int step) {
    std::map<std::pair<int, int>, int> counts;
    for (const Held& h : held) ++counts[h.key];
    for (int p = 0; p < 2; ++p) {
      const swine_ptr<Fixture> fixture = store.fixture(prefixes[p]);
      std::size_t live = otherLive[static_cast<std::size_t>(p)];
      for (int i = 0; i < kObjects; ++i) {
        const int count = counts[{p, i}];
        live += static_cast<std::size_t>(count);
        Object* found = Live::find(*fixture, addresses[{p, i}]);
        ASSERT_EQ(found != nullptr, count > 0) << "step " << step << " prefix " << p << " object " << i;
        if (found == nullptr) continue;
        EXPECT_EQ(found->getFixture().get(), fixture.get()) << "step " << step;
        EXPECT_EQ(found->getAddress(), (addresses[{p, i}])) << "step " << step;
      }
      ASSERT_NE(fixture->getGC0(), nullptr);
      EXPECT_EQ(fixture->getGC0()->getLiveCount(), live) << "step " << step << " prefix " << p;
    }
    for (const Held& h : held) {
      EXPECT_EQ(Live::isShared(payload(h.object)), (counts[h.key] > 1)) << "step " << step;
      EXPECT_EQ(readX(h.object), values[h.key]) << "step " << step;
    }
  };
  for (int step = 0; step < 600; ++step) {
    const int op = static_cast<int>(random() % 10);
    if (op < 5 || held.empty()) {
      const std::pair<int, int> key{static_cast<int>(random() % 2), static_cast<int>(random() % kObjects)};
      held.push_back({key, load(prefixes[key.first], addresses[key], 0, noCache)});
    } else if (op < 8) {
      const std::size_t at = random() % held.size();
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
    } else if (op < 9) {
      Held& h = held[random() % held.size()];
      const long value = static_cast<long>(random() % 100000);
      payload(h.object).set("x", shared_py_object(PyLong_FromLong(value)).get());
      values[h.key] = value;
    } else {
      store.commit(prefixes[random() % 2]);
    }
    check(step);
    if (::testing::Test::HasFailure()) return;
  }
  held.clear();
  check(600);
}

TEST_F(LoadersTest, AfterARefreshALoadGivesANewObjectOfTheStateReached) {
  shared_py_object item = make("a", 1);
  const std::uint64_t address = payload(item).getAddress();
  store.commit("a");
  const std::shared_ptr<Workspace> reader = store.follower();
  {
    const swine_ptr<Fixture> ro = reader->getFixtureEx(PrefixName("a"), AccessType::READ_ONLY);
    const auto loadThere = [&] { return PyToolkit::unloadObject(ro, address, getClassFactory(*ro), nullptr, 0, {}); };
    shared_py_object seen = loadThere();
    EXPECT_NE(seen.get(), item.get());
    EXPECT_EQ(loadThere().get(), seen.get());
    EXPECT_EQ(readX(seen), 1);

    payload(item).set("x", shared_py_object(PyLong_FromLong(2)).get());
    store.commit("a");
    ASSERT_TRUE(ro->refresh());
    // The cache let go of the prefix's objects: a new one, of the new state;
    // the one held reads the new state too.
    shared_py_object after = loadThere();
    EXPECT_NE(after.get(), seen.get());
    EXPECT_EQ(readX(after), 2);
    EXPECT_EQ(readX(seen), 2);
    EXPECT_EQ(loadThere().get(), after.get());
  }
  reader->close();
}

TEST_F(LoadersTest, LoadedAsAClassTheStoredClassWins) {
  static PyTypeObject* other = [] {
    return reinterpret_cast<PyTypeObject*>(test::makeMemoObjectType("ldt.Other").steal());
  }();
  shared_py_object item = make("a", 4);
  const std::uint64_t address = payload(item).getAddress();
  const swine_ptr<Fixture> a = store.fixture("a");
  ClassFactory& factory = getClassFactory(*a);
  const std::shared_ptr<Class> cls = factory.getOrCreateType(m_type);
  const std::shared_ptr<Class> otherClass = factory.getOrCreateType(other);
  // Cached: the object itself when the class is its own.
  EXPECT_EQ(PyToolkit::unloadObjectOfClass(a, address, cls, m_type, {}, &factory).get(), item.get());
  item = shared_py_object();
  store.commit("a");
  // From storage, asked as another class: the class in the image, and the
  // type bound to it.
  shared_py_object loaded = PyToolkit::unloadObjectOfClass(a, address, otherClass, other, {}, &factory);
  EXPECT_EQ(Py_TYPE(loaded.get()), m_type);
  EXPECT_EQ(payload(loaded).getClassPtr().get(), cls.get());
  EXPECT_EQ(readX(loaded), 4);
  EXPECT_EQ(load("a", address).get(), loaded.get());
  // The host of an address, as its class: the object; another instance id
  // or no allocation there is refused.
  const auto instanceId = static_cast<std::uint16_t>(payload(loaded).getUniqueAddress() & 0x3FFF);
  EXPECT_EQ(PyToolkit::unloadAnyObject(a, address, cls, nullptr, instanceId, {}).get(), loaded.get());
  EXPECT_EQ(PyToolkit::unloadAnyObject(a, address, factory, nullptr, instanceId, {}).get(), loaded.get());
  EXPECT_EQ(bareMessageOf<InputException>([&] {
              PyToolkit::unloadAnyObject(a, address, cls, nullptr, instanceId % 0x3FFF + 1, {});
            }),
            kDeleted);
  EXPECT_EQ(bareMessageOf<InputException>([&] { PyToolkit::unloadAnyObject(a, 1ull << 40, cls, nullptr, 0, {}); }),
            kDeleted);
}

TEST_F(LoadersTest, AddressesAndInstanceIdsThatLeadToNoObjectAreRefused) {
  shared_py_object item = make("a", 1);
  const std::uint64_t address = payload(item).getAddress();
  const auto instanceId = static_cast<std::uint16_t>(payload(item).getUniqueAddress() & 0x3FFF);
  const auto otherId = static_cast<std::uint16_t>(instanceId % 0x3FFF + 1);
  // A string record of the object: allocated, but in another realm.
  const swine_ptr<Fixture> a = store.fixture("a");
  const std::uint64_t record = createStringRecord(*a, "not an object", {});
  const std::vector<std::pair<std::uint64_t, std::uint16_t>> refused = {
      {address, otherId},  // cached, another instance id
      {address + 8, 0},    // inside the image
      {record, 0},         // another realm
      {1ull << 40, 0},     // nothing there
  };
  for (const auto& [at, id] : refused) {
    EXPECT_EQ(bareMessageOf<InputException>([&] { load("a", at, id); }), kDeleted) << at << " " << id;
  }
  // Not cached any more: the image's instance id refuses it.
  item = shared_py_object();
  store.commit("a");
  EXPECT_EQ(bareMessageOf<InputException>([&] { load("a", address, otherId); }), kDeleted);
  EXPECT_EQ(readX(load("a", address, instanceId)), 1);
  freeMemberRecord(*a, record);

  // A damaged image is refused by its reader (a version above 0), not read.
  store.commit("a");
  const auto setVersion = [&](std::uint8_t version) {
    ObjectRecord::Record image(*a, address);
    static_cast<std::byte*>(static_cast<void*>(image.modify()))[0] = std::byte{version};
  };
  setVersion(1);
  EXPECT_NE(bareMessageOf<InternalException>([&] { load("a", address); }).find("object version invalid"),
            std::string::npos);
  setVersion(0);
  EXPECT_EQ(readX(load("a", address)), 1);
}

// The two faults of an address-keyed cache: a cached entry for an object
// gone at the address (a dropped object whose Python object lives on, or
// an expired reference read through a weak member) must not hide the
// object stored there now; and a weak reference never resolves to the
// object of another instance id.
TEST_F(LoadersTest, AnEntryForAnObjectGoneDoesNotStandForTheObjectNowAtItsAddress) {
  for (const bool dropLiving : {false, true}) {
    SCOPED_TRACE(dropLiving ? "a dropped object still held" : "an expired reference");
    shared_py_object root = make("a", 0);
    shared_py_object gone = make("a", 1, false);
    const std::uint64_t address = payload(gone).getAddress();
    const std::uint64_t goneUnique = payload(gone).getUniqueAddress();
    payload(root).set("w", shared_py_object(python::WeakProxy_new(gone.get())).get());
    shared_py_object held;
    if (dropLiving) {
      // Deleted while its Python object stays alive, and cached.
      payload(gone).drop();
      held = gone;
    } else {
      // Read while it lives: the object itself.
      EXPECT_EQ(shared_py_object(payload(root).tryGetByName("w")).get(), gone.get());
    }
    gone = shared_py_object();
    store.commit("a");

    // A new object at the same address, referred to by the root, not
    // cached (made elsewhere, or let go and committed since).
    std::vector<shared_py_object> others;
    shared_py_object next;
    for (int attempt = 0; attempt < 256 && !next; ++attempt) {
      shared_py_object candidate = make("a", 2, false, false);
      if (payload(candidate).getAddress() == address) {
        next = std::move(candidate);
      } else {
        others.push_back(std::move(candidate));
      }
    }
    ASSERT_TRUE(next) << "the address was not given again";
    const std::uint64_t nextUnique = payload(next).getUniqueAddress();
    ASSERT_NE(nextUnique, goneUnique);
    payload(root).set("y", next.get());
    next = shared_py_object();
    others.clear();

    shared_py_object expired;
    if (!dropLiving) {
      // The weak member reads as expired, the same object twice: cached
      // under the address the new object holds now.
      expired = shared_py_object(payload(root).tryGetByName("w"));
      ASSERT_EQ(expiredAddress(expired.get()), goneUnique);
      EXPECT_EQ(shared_py_object(payload(root).tryGetByName("w")).get(), expired.get());
    }
    // The member and the address give the object stored there now.
    shared_py_object y(payload(root).tryGetByName("y"));
    ASSERT_TRUE(y && test::memo_object::objectOf(y.get())) << "the cached entry hid the object";
    EXPECT_EQ(payload(y).getUniqueAddress(), nextUnique);
    EXPECT_EQ(readX(y), 2);
    EXPECT_EQ(load("a", address).get(), y.get());
    // The weak member still reads as expired, never as the new object.
    shared_py_object w(payload(root).tryGetByName("w"));
    EXPECT_EQ(expiredAddress(w.get()), goneUnique);
    payload(root).remove("y");
    payload(root).remove("w");
    ASSERT_TRUE(payload(root).decRef(false));
    root = y = w = held = expired = shared_py_object();
    store.commit("a");
  }
}

TEST_F(LoadersTest, AWeakReferenceHoldsNoCountAndExpiresWithItsObject) {
  shared_py_object root = make("a", 0);
  shared_py_object target = make("a", 5);
  const std::uint64_t unique = payload(target).getUniqueAddress();
  shared_py_object proxy(python::WeakProxy_new(target.get()));
  payload(root).set("weak", proxy.get());
  payload(root).set("strong", target.get());
  // The root reference and the strong member: the weak one counts nothing.
  EXPECT_EQ(payload(target).getRefCounts() >> 32, 2u);
  EXPECT_EQ(shared_py_object(payload(root).tryGetByName("weak")).get(), target.get());

  // After a reopen the weak member loads the object from storage.
  proxy = target = shared_py_object();
  const std::uint64_t rootAddress = payload(root).getAddress();
  root = shared_py_object();
  store.close("a");
  root = load("a", rootAddress);
  shared_py_object weak(payload(root).tryGetByName("weak"));
  ASSERT_TRUE(weak && test::memo_object::objectOf(weak.get()));
  EXPECT_EQ(payload(weak).getUniqueAddress(), unique);
  EXPECT_EQ(shared_py_object(payload(root).tryGetByName("strong")).get(), weak.get());

  // Deleted: its references go, Python lets go, the commit lets the cache
  // go; the weak member now reads as expired, the same object each time.
  payload(root).remove("strong");
  ASSERT_TRUE(payload(weak).decRef(false));
  weak = shared_py_object();
  store.commit("a");
  shared_py_object expired(payload(root).tryGetByName("weak"));
  ASSERT_TRUE(python::MemoExpiredRefObject_Check(expired.get()));
  EXPECT_EQ(expiredAddress(expired.get()), unique);
  EXPECT_EQ(reinterpret_cast<MemoExpiredRefObject*>(expired.get())->prefixUUID, store.fixture("a")->getUUID());
  EXPECT_EQ(shared_py_object(payload(root).tryGetByName("weak")).get(), expired.get());
  EXPECT_EQ(bareMessageOf<InputException>([&] { load("a", unique >> 14, unique & 0x3FFF); }), kDeleted);
}

TEST_F(LoadersTest, AMemoObjectOfAnotherPrefixIsALongWeakReferenceAcrossReopens) {
  shared_py_object root = make("a", 0);
  shared_py_object other = make("b", 9);
  const std::uint64_t unique = payload(other).getUniqueAddress();
  const std::uint64_t uuidB = store.fixture("b")->getUUID();
  // A plain reference and a weak proxy both become long weak references,
  // and neither counts in the other prefix.
  payload(root).set("plain", other.get());
  payload(root).set("proxy", shared_py_object(python::WeakProxy_new(other.get())).get());
  EXPECT_EQ(payload(other).getRefCounts() >> 32, 1u);
  const MemberID plain = payload(root).getClassPtr()->findField("plain").m_id;
  const auto read = payload(root).record()->get(plain.tryGetIndex(0), false);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->storageClass, toInt(StorageClass::OBJECT_LONG_WEAK_REF));
  const LongWeakRef ref = readLongWeakRef(*store.fixture("a"), read->value);
  EXPECT_EQ(ref.m_prefix_uuid, uuidB);
  EXPECT_EQ(ref.m_unique_address, unique);
  EXPECT_EQ(shared_py_object(payload(root).tryGetByName("plain")).get(), other.get());

  // Staged before its holder is materialized: the same.
  shared_py_object staged = test::newMemoObject(m_type, getClassFactory(*store.fixture("a")).getOrCreateType(m_type));
  payload(staged).set("ref", other.get());
  payload(staged).incRef(false);
  test::materializeMemoObject(staged.get());
  EXPECT_EQ(shared_py_object(payload(staged).tryGetByName("ref")).get(), other.get());
  EXPECT_EQ(payload(other).getRefCounts() >> 32, 1u);
  payload(staged).remove("ref");
  ASSERT_TRUE(payload(staged).decRef(false));
  staged = shared_py_object();

  // A new object of the other prefix is materialized there first.
  shared_py_object fresh = test::newMemoObject(m_type, getClassFactory(*store.fixture("b")).getOrCreateType(m_type));
  payload(root).set("fresh", fresh.get());
  EXPECT_TRUE(payload(fresh).isMaterialized());
  EXPECT_EQ(payload(fresh).getFixture()->getUUID(), uuidB);
  fresh = shared_py_object();

  // Both prefixes closed and opened again: read from storage there.
  const std::uint64_t rootAddress = payload(root).getAddress();
  root = other = shared_py_object();
  store.close("a");
  store.close("b");
  root = load("a", rootAddress);
  EXPECT_EQ(bareMessageOf<InputException>([&] { payload(root).tryGetByName("plain"); }),
            "Prefix: " + std::to_string(uuidB) + " not found");
  store.fixture("b");
  shared_py_object again(payload(root).tryGetByName("plain"));
  ASSERT_TRUE(again && test::memo_object::objectOf(again.get()));
  EXPECT_EQ(payload(again).getUniqueAddress(), unique);
  EXPECT_EQ(readX(again), 9);
  EXPECT_EQ(shared_py_object(payload(root).tryGetByName("proxy")).get(), again.get());
  // The object that was new when stored was deleted there once its Python
  // object went (nothing referred to it).
  shared_py_object gone(payload(root).tryGetByName("fresh"));
  EXPECT_NE(expiredAddress(gone.get()), 0u);

  // Deleted in its prefix: the long weak reference reads as expired, the
  // same object twice (cached under the record's address in "a").
  ASSERT_TRUE(payload(again).decRef(false));
  again = shared_py_object();
  store.commit("b");
  shared_py_object expired(payload(root).tryGetByName("plain"));
  ASSERT_EQ(expiredAddress(expired.get()), unique);
  EXPECT_EQ(reinterpret_cast<MemoExpiredRefObject*>(expired.get())->prefixUUID, uuidB);
  EXPECT_EQ(shared_py_object(payload(root).tryGetByName("plain")).get(), expired.get());
}

TEST_F(LoadersTest, ListItemsHoldWeakReferencesAndObjectsOfOtherPrefixesWeakly) {
  shared_py_object here = make("a", 3);
  shared_py_object there = make("b", 4);
  const std::uint64_t thereUnique = payload(there).getUniqueAddress();
  {
    List list(store.fixture("a"));
    list.append(shared_py_object(python::WeakProxy_new(here.get())).get());
    list.append(there.get());
    EXPECT_EQ(list.itemAt(0).storageClass(), toInt(StorageClass::OBJECT_WEAK_REF));
    EXPECT_EQ(list.itemAt(0).value(), payload(here).getUniqueAddress());
    EXPECT_EQ(list.itemAt(1).storageClass(), toInt(StorageClass::OBJECT_LONG_WEAK_REF));
    EXPECT_EQ(store.fixture("a")->getAllocator().getAllocSize(list.itemAt(1).value()), 16u);
    // Only the roots' references are counted.
    EXPECT_EQ(payload(here).getRefCounts() >> 32, 1u);
    EXPECT_EQ(payload(there).getRefCounts() >> 32, 1u);
    EXPECT_EQ(list.getItem(0).get(), here.get());
    EXPECT_EQ(list.getItem(1).get(), there.get());

    ASSERT_TRUE(payload(there).decRef(false));
    there = shared_py_object();
    store.commit("b");
    EXPECT_EQ(expiredAddress(list.getItem(1).get()), thereUnique);
    list.clear();
  }
  ASSERT_TRUE(payload(here).decRef(false));
}

TEST(PendingChangeCallback, TakesAReferencePerPendingChangeAndNeverGivesBackMore) {
  PyScope scope;
  shared_py_object index(PyList_New(0));
  const Py_ssize_t start = Py_REFCNT(index.get());
  auto callback = PyToolkit::makePendingChangeCallback(index.get());
  EXPECT_EQ(Py_REFCNT(index.get()), start);
  callback(true);
  callback(true);
  EXPECT_EQ(Py_REFCNT(index.get()), start + 2);
  for (int i = 0; i < 4; ++i) callback(false);
  EXPECT_EQ(Py_REFCNT(index.get()), start);
  callback(true);
  EXPECT_EQ(Py_REFCNT(index.get()), start + 1);
  callback(false);
  EXPECT_EQ(Py_REFCNT(index.get()), start);
}

}  // namespace
}  // namespace kvl::object_model
