// The language cache with real Python objects: capacity and growth, the
// clock sweep, erasing, the per-fixture passes, fixture ids, and a
// randomized model that checks every reference the cache takes or drops.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/utils/Exception.hpp"
#include "core/utils/PyGIL.hpp"
#include "support/throws.hpp"
#include "workspace/LangCache.hpp"

namespace kvl {
namespace {

using test::messageOf;

// A distinct, mortal object: a one-item list holding its tag.
PyObject* tagged(long tag) {
  PyObject* list = PyList_New(1);
  PyList_SET_ITEM(list, 0, PyLong_FromLong(tag));
  return list;
}

long tagOf(PyObject* object) { return PyLong_AsLong(PyList_GET_ITEM(object, 0)); }

// Stand-in for the memo bookkeeping: the balance of memo references per tag.
std::map<long, int> g_memo_balance;

void countMemoInc(PyObject* object) { ++g_memo_balance[tagOf(object)]; }
void countMemoDec(PyObject* object) { --g_memo_balance[tagOf(object)]; }

class MemoHooks {
public:
  MemoHooks() {
    g_memo_balance.clear();
    LangCache::setMemoHooks(countMemoInc, countMemoDec);
  }
  ~MemoHooks() { LangCache::setMemoHooks(nullptr, nullptr); }
};

const Fixture* fakeFixture(std::uintptr_t n) { return reinterpret_cast<const Fixture*>(n * 64); }

// Gives `count` objects to the cache under addresses first.. and keeps none.
void fillUnreferenced(LangCache& cache, std::uint16_t id, std::uint64_t first, int count) {
  for (int i = 0; i < count; ++i) {
    PyObject* object = tagged(static_cast<long>(first) + i);
    cache.add(id, first + i, object);
    Py_DECREF(object);
  }
}

// The tag of the object cached under the address, -1 when none is.
long cachedTag(LangCache& cache, std::uint16_t id, std::uint64_t address) {
  PyObject* object = cache.get(id, address);
  const long tag = object != nullptr ? tagOf(object) : -1;
  Py_XDECREF(object);
  return tag;
}

bool isCached(LangCache& cache, std::uint16_t id, std::uint64_t address) {
  PyObject* object = cache.get(id, address);
  Py_XDECREF(object);
  return object != nullptr;
}

TEST(LangCache, CapacityIsRaisedToTheMinimumAndDefaultsTo1024) {
  const struct {
    std::optional<std::uint64_t> given;
    std::uint64_t capacity;
  } cases[] = {{std::nullopt, 1024}, {50, 128}, {128, 128}, {5000, 5000}};
  for (const auto& c : cases) {
    LangCache cache(c.given);
    EXPECT_EQ(cache.getCapacity(), c.capacity);
    EXPECT_EQ(cache.getSlotCount(), 128u);
    EXPECT_EQ(cache.size(), 0u);
  }
}

// Every key added, the one whose add grew the cache included, gives its own
// object back (a grow rehashes the index in the middle of that add).
TEST(LangCache, GrowsBelowCapacityAndBeyondItOnlyWhenEverythingIsHeld) {
  const GILGuard gil;
  {
    // Below capacity a full cache doubles without evicting.
    LangCache cache(1024);
    fillUnreferenced(cache, 1, 0, 129);
    EXPECT_EQ(cache.getSlotCount(), 256u);
    EXPECT_EQ(cache.size(), 129u);
    for (std::uint64_t a = 0; a < 129; ++a) EXPECT_EQ(cachedTag(cache, 1, a), static_cast<long>(a)) << a;
  }
  // At capacity with every object held elsewhere it grows by the step.
  LangCache cache;  // 1024
  std::vector<PyObject*> held;
  for (long i = 0; i < 1025; ++i) {
    held.push_back(tagged(i));
    cache.add(1, static_cast<std::uint64_t>(i), held.back());
  }
  EXPECT_EQ(cache.getSlotCount(), 1024u + 32u);
  EXPECT_EQ(cache.size(), 1025u);
  for (long i = 0; i < 1025; ++i) EXPECT_EQ(cachedTag(cache, 1, static_cast<std::uint64_t>(i)), i) << i;
  for (PyObject* object : held) EXPECT_EQ(Py_REFCNT(object), 2);
  for (PyObject* object : held) Py_DECREF(object);
}

TEST(LangCache, TheSweepGivesReadEntriesASecondChanceAndPassesHeldOnes) {
  const GILGuard gil;
  LangCache cache(128);
  fillUnreferenced(cache, 1, 0, 128);  // slots 0..127, every bit set
  // The first sweep clears every bit in one turn and evicts slot 1 in the
  // second (the turn never looks at its starting slot).
  fillUnreferenced(cache, 1, 1000, 1);
  // Address 2 is read since, address 4 is held elsewhere.
  PyObject* held = cache.get(1, 4);
  Py_XDECREF(cache.get(1, 2));
  fillUnreferenced(cache, 1, 1001, 2);
  EXPECT_EQ(cache.getSlotCount(), 128u);
  EXPECT_EQ(cache.size(), 128u);
  ASSERT_NE(held, nullptr);
  Py_DECREF(held);
  const std::map<std::uint64_t, bool> expected = {{0, true},  {1, false}, {2, true},    {3, false},   {4, true},
                                                  {5, false}, {6, true},  {1000, true}, {1001, true}, {1002, true}};
  for (const auto& [address, cached] : expected) EXPECT_EQ(isCached(cache, 1, address), cached) << address;
}

// The read-ahead hook's calls of one add, as (tag, ahead).
std::vector<std::pair<long, unsigned>> g_read_ahead;
// The tags the cache let go, in order.
std::vector<long> g_let_go;

// After each eviction the hook names the next victims in the sweep's order,
// nearest first: what it names nearest is what the next add evicts, a slot
// read since is passed over as the sweep passes it, and every object comes
// nearer one step per eviction, so that a staged prefetch sees it at each
// distance in turn.
TEST(LangCache, TheReadAheadNamesTheNextVictimsInTheSweepsOrder) {
  const GILGuard gil;
  LangCache::setMemoHooks(nullptr, [](PyObject* object) { g_let_go.push_back(tagOf(object)); });
  LangCache::setPrefetch([](PyObject* object, unsigned ahead) { g_read_ahead.emplace_back(tagOf(object), ahead); });
  g_let_go.clear();
  LangCache cache(128);
  fillUnreferenced(cache, 1, 0, 128);
  const auto addOne = [&](long tag) {
    g_read_ahead.clear();
    g_let_go.clear();
    fillUnreferenced(cache, 1, static_cast<std::uint64_t>(tag), 1);
    return g_read_ahead;
  };
  using Calls = std::vector<std::pair<long, unsigned>>;
  // The first sweep clears every bit and evicts slot 1 (see above).
  EXPECT_EQ(addOne(1000), (Calls{{2, 1}, {3, 2}, {4, 3}}));
  EXPECT_EQ(g_let_go, std::vector<long>{1});
  Py_XDECREF(cache.get(1, 3));  // read since: a second chance
  EXPECT_EQ(addOne(1001), (Calls{{4, 1}, {5, 2}, {6, 3}}));
  EXPECT_EQ(g_let_go, std::vector<long>{2});
  Calls before = addOne(1002);
  EXPECT_EQ(g_let_go, std::vector<long>{4});
  // Within the lap (the slots behind the hand hold new objects, bits set).
  for (long tag = 1003; tag < 1100; ++tag) {
    const Calls now = addOne(tag);
    ASSERT_EQ(g_let_go.size(), 1u) << tag;
    EXPECT_EQ(g_let_go[0], before.at(0).first) << tag;
    ASSERT_EQ(now.size(), LangCache::kPrefetchAhead) << tag;
    for (unsigned k = 0; k < now.size(); ++k) {
      EXPECT_EQ(now[k].second, k + 1) << tag;
      if (k + 1 < now.size()) {
        EXPECT_EQ(now[k].first, before[k + 1].first) << tag;
      }
    }
    before = now;
  }
  LangCache::setPrefetch(nullptr);
  LangCache::setMemoHooks(nullptr, nullptr);
}

TEST(LangCache, EraseKeepsHeldEntriesWhenAskedAndAddReplacesAPresentKey) {
  const GILGuard gil;
  MemoHooks memo;
  LangCache cache;
  PyObject* first = tagged(1);
  PyObject* second = tagged(2);
  EXPECT_TRUE(cache.erase(1, 7, true, false));  // absent

  cache.add(1, 7, first);
  cache.add(1, 7, second);  // the same key again
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(Py_REFCNT(first), 1);
  EXPECT_EQ(Py_REFCNT(second), 2);
  PyObject* got = cache.get(1, 7);
  EXPECT_EQ(got, second);
  Py_DECREF(got);

  EXPECT_FALSE(cache.erase(1, 7, true, false));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_TRUE(cache.erase(1, 7, false, false));
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(Py_REFCNT(second), 1);
  EXPECT_TRUE(isCached(cache, 1, 7) == false);
  // Every memo reference taken was given back (the get's one is the
  // caller's, matched here as the caller would).
  EXPECT_EQ(g_memo_balance[1], 0);
  EXPECT_EQ(g_memo_balance[2], 1);
  Py_DECREF(first);
  Py_DECREF(second);
}

TEST(LangCache, ViewPassesAndTheSameAddressInTwoFixtures) {
  const GILGuard gil;
  auto cache = std::make_shared<LangCache>();
  LangCacheView one(fakeFixture(1), cache);
  LangCacheView two(fakeFixture(2), cache);
  EXPECT_NE(one.getFixtureId(), two.getFixtureId());
  PyObject* held = tagged(1);
  PyObject* loose = tagged(2);
  PyObject* other = tagged(3);
  one.add(10, held);
  one.add(11, loose);
  two.add(10, other);
  Py_DECREF(loose);
  PyObject* got = two.get(10);
  EXPECT_EQ(got, other);
  Py_DECREF(got);

  // A commit pass drops only what nothing else holds.
  one.commit(true, false);
  EXPECT_TRUE(isCached(*cache, one.getFixtureId(), 10));
  EXPECT_FALSE(isCached(*cache, one.getFixtureId(), 11));
  EXPECT_EQ(one.getAddressCount(), 1u);
  // A refresh pass drops everything of its fixture, and only of it.
  one.commit(false, false);
  EXPECT_EQ(one.get(10), nullptr);
  EXPECT_EQ(one.getAddressCount(), 0u);
  EXPECT_EQ(Py_REFCNT(held), 1);
  EXPECT_TRUE(isCached(*cache, two.getFixtureId(), 10));

  // Moving an entry to another fixture's key.
  one.moveFrom(two, 10, 20);
  EXPECT_EQ(two.get(10), nullptr);
  got = one.get(20);
  EXPECT_EQ(got, other);
  Py_DECREF(got);
  EXPECT_EQ(Py_REFCNT(other), 2);
  Py_DECREF(held);
  Py_DECREF(other);
}

// A commit pass visits the entries queued since the last one: among keys
// listed and freed again (the list is pruned as it grows), and entries held
// at one pass (of a type the cache does not park) are visited at the next.
TEST(LangCache, CommitPassesFindEveryEntryAmongFreedKeysAndHeldOnes) {
  const GILGuard gil;
  auto cache = std::make_shared<LangCache>(4096);
  LangCacheView one(fakeFixture(1), cache);
  for (int round = 0; round < 3; ++round) {
    std::vector<PyObject*> held;
    for (int i = 0; i < 50; ++i) {
      held.push_back(tagged(1000 + i));
      one.add(1000 + i, held.back());
      PyObject* loose = tagged(2000 + i);
      one.add(2000 + i, loose);
      Py_DECREF(loose);
    }
    // Listed and freed, some at the addresses of the entries above.
    for (int i = 0; i < 400; ++i) {
      const std::uint64_t address = i % 4 ? 3000 + i : 2000 + i % 100;
      PyObject* object = tagged(i);
      one.add(address, object);
      Py_DECREF(object);
      if (address >= 3000) one.erase(address);
    }
    one.commit(true, false);
    EXPECT_EQ(one.getAddressCount(), 50u) << "round " << round;
    for (PyObject* object : held) EXPECT_EQ(Py_REFCNT(object), 2);
    for (PyObject* object : held) Py_DECREF(object);
    one.commit(true, false);
    EXPECT_EQ(one.getAddressCount(), 0u) << "round " << round;
    EXPECT_EQ(cache->size(), 0u);
  }
}

// A commit pass reaches its listed slots directly, and a slot outlives its
// entries: one fixture's entry freed and its slot filled by another
// fixture's is no longer the first fixture's to visit. Its pass keeps the
// other's unreferenced entries (every slot in use), and takes its own.
TEST(LangCache, ACommitPassLeavesTheSlotsItListedThatAnotherFixtureFilledSince) {
  const GILGuard gil;
  auto cache = std::make_shared<LangCache>(LangCache::kMinCapacity);
  LangCacheView one(fakeFixture(1), cache);
  LangCacheView other(fakeFixture(2), cache);
  std::mt19937_64 rng(0x51075);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const std::uint64_t base = 1000 * static_cast<std::uint64_t>(round + 1);
    // Listed for `one`, then freed: some erased, the rest given up by a
    // refresh pass (which does not empty the list).
    const int listed = 1 + static_cast<int>(rng() % LangCache::kMinCapacity);
    fillUnreferenced(*cache, one.getFixtureId(), base, listed);
    for (int i = 0; i < listed; i += 2) one.erase(base + static_cast<std::uint64_t>(i));
    one.commit(false, false);
    ASSERT_EQ(one.getAddressCount(), 0u);
    // Every slot filled by `other`: some hold its entries now.
    fillUnreferenced(*cache, other.getFixtureId(), base, static_cast<int>(cache->getSlotCount()));
    const std::uint64_t others = other.getAddressCount();
    ASSERT_EQ(others, cache->getSlotCount());
    // One entry of `one`'s own, evicting one of `other`'s.
    PyObject* mine = tagged(-round);
    one.add(base + 999, mine);
    Py_DECREF(mine);
    one.commit(true, false);
    EXPECT_EQ(one.getAddressCount(), 0u);
    EXPECT_EQ(other.getAddressCount(), others - 1);
    other.commit(true, false);
    EXPECT_EQ(cache->size(), 0u);
  }
}

TEST(LangCache, AReleasedFixtureIdComesBackOnlyWithoutItsEntries) {
  const GILGuard gil;
  auto cache = std::make_shared<LangCache>();
  PyObject* held = tagged(1);
  std::uint16_t first_id = 0;
  {
    LangCacheView closed(fakeFixture(1), cache);
    first_id = closed.getFixtureId();
    closed.add(5, held);
    closed.release(false);
    EXPECT_EQ(Py_REFCNT(held), 1);
    EXPECT_EQ(closed.get(5), nullptr);
  }
  // A fixture at the same address (and given the same id) finds nothing.
  LangCacheView later(fakeFixture(1), cache);
  EXPECT_EQ(later.getFixtureId(), first_id);
  EXPECT_EQ(later.get(5), nullptr);
  EXPECT_EQ(cache->size(), 0u);

  // More fixtures than the key has room for come and go, each at a fresh
  // pointer, and none sees another's object.
  for (std::uintptr_t n = 2; n < 20000; ++n) {
    LangCacheView view(fakeFixture(n), cache);
    EXPECT_EQ(view.get(5), nullptr);
    view.add(5, held);
    if (n % 2) view.release(false);  // the destructor releases the rest
  }
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(Py_REFCNT(held), 1);
  Py_DECREF(held);

  // Only as many fixtures as the key can tell apart may be alive at once.
  std::vector<std::unique_ptr<LangCacheView>> alive;
  for (std::uintptr_t n = 0; n + 1 < LangCache::kMaxFixtureId; ++n) {
    alive.push_back(std::make_unique<LangCacheView>(fakeFixture(100000 + n), cache));
  }
  EXPECT_EQ(messageOf<InternalException>([&] { LangCacheView extra(fakeFixture(99), cache); }),
            "auto_map: capacity exceeded\n");
  const std::uint16_t freed = alive.back()->getFixtureId();
  alive.pop_back();
  LangCacheView fits(fakeFixture(99), cache);
  EXPECT_EQ(fits.getFixtureId(), freed);
}

TEST(LangCache, ReleaseAllAbandonsReferencesAndClearKeepsHeldOnes) {
  const GILGuard gil;
  MemoHooks memo;
  LangCache cache;
  PyObject* held = tagged(1);
  PyObject* loose = tagged(2);
  cache.add(1, 1, held);
  cache.add(1, 2, loose);
  Py_DECREF(loose);
  cache.clear(true, false);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(g_memo_balance[2], 0);
  // Abandoned: the memo reference goes, the Python one stays (the
  // interpreter owning it is taken to be gone).
  cache.releaseAll();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(g_memo_balance[1], 0);
  EXPECT_EQ(Py_REFCNT(held), 2);
  Py_DECREF(held);
  Py_DECREF(held);
}

// Objects held and dropped at random: a held object is never evicted, every
// reference the cache holds is counted in the object's reference count and
// in the memo balance, and a get gives the object last added under its key.
TEST(LangCache, RandomizedModelCountsEveryReference) {
  const GILGuard gil;
  MemoHooks memo;
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 8; ++round) {
    auto cache = std::make_shared<LangCache>(128 + rng() % 64, 1 + rng() % 40);
    const std::uint16_t ids[2] = {cache->addFixture(fakeFixture(1)), cache->addFixture(fakeFixture(2))};
    std::unordered_map<std::uint64_t, long> last_tag;  // key -> tag last added
    std::unordered_map<std::uint64_t, PyObject*> held;  // key -> our reference
    long next_tag = round * 1000000;
    const auto keyOf = [](std::uint16_t id, std::uint64_t address) { return LangCache::makeKey(id, address); };
    for (int step = 0; step < 4000; ++step) {
      const std::uint16_t id = ids[rng() % 2];
      const std::uint64_t address = rng() % 300;
      const std::uint64_t key = keyOf(id, address);
      switch (rng() % 6) {
        case 0:
        case 1: {  // load: look up, add on a miss (sometimes add anyway)
          PyObject* found = cache->get(id, address);
          if (found) {
            --g_memo_balance[tagOf(found)];  // the get's, as its caller drops it
            Py_DECREF(found);
            if (rng() % 4) break;
          }
          if (auto h = held.find(key); h != held.end()) {
            Py_DECREF(h->second);
            held.erase(h);
          }
          PyObject* object = tagged(next_tag);
          last_tag[key] = next_tag++;
          cache->add(id, address, object);
          if (rng() % 2) {
            held[key] = object;
          } else {
            Py_DECREF(object);
          }
          break;
        }
        case 2:  // drop our reference
          if (auto h = held.find(key); h != held.end()) {
            Py_DECREF(h->second);
            held.erase(h);
          }
          break;
        case 3: {
          const bool only = rng() % 2;
          const bool erased = cache->erase(id, address, only, false);
          if (held.count(key) && only) {
            EXPECT_FALSE(erased);
          } else {
            EXPECT_TRUE(erased);
            last_tag.erase(key);
            if (auto h = held.find(key); h != held.end()) {
              Py_DECREF(h->second);
              held.erase(h);
            }
          }
          break;
        }
        case 4:
          if (rng() % 8 == 0) cache->clear(true, false);
          break;
        default:
          break;
      }
      if (step % 97 != 0) continue;
      std::size_t cached = 0;
      for (const auto& [k, tag] : last_tag) {
        const auto fixture_id = static_cast<std::uint16_t>(k >> LangCache::kAddressBits);
        PyObject* found = cache->get(fixture_id, k & LangCache::kAddressMask);
        const auto h = held.find(k);
        if (h != held.end()) {
          ASSERT_EQ(found, h->second) << "a held object left the cache";
        }
        if (!found) continue;
        ++cached;
        EXPECT_EQ(tagOf(found), tag);
        // Ours (if held), the cache's and the get's.
        EXPECT_EQ(Py_REFCNT(found), (h != held.end() ? 1 : 0) + 2);
        Py_DECREF(found);
        g_memo_balance[tag] -= 1;  // the get's memo reference, as its caller drops it
        EXPECT_EQ(g_memo_balance[tag], 1);
      }
      EXPECT_EQ(cache->size(), cached);
      for (const auto& [tag, balance] : g_memo_balance) {
        EXPECT_GE(balance, 0);
        EXPECT_LE(balance, 1);
      }
    }
    for (auto& [key, object] : held) Py_DECREF(object);
    cache->clear(false, false);
    for (const auto& [tag, balance] : g_memo_balance) EXPECT_EQ(balance, 0) << tag;
  }
}

// An object whose destruction slot asks the cache first, as memo objects'
// does: the cache may lend it its reference at a commit pass.
struct Probe {
  PyObject_HEAD
  long tag;
};

std::map<long, int> g_freed;

void probeDealloc(PyObject* self) {
  if (LangCache::reclaimParked(self)) return;
  ++g_freed[reinterpret_cast<Probe*>(self)->tag];
  PyObject_Free(self);
}

PyTypeObject& probeType() {
  static PyTypeObject type = [] {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop
    t.tp_name = "ParkedProbe";
    t.tp_basicsize = sizeof(Probe);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_dealloc = &probeDealloc;
    return t;
  }();
  if (!(type.tp_flags & Py_TPFLAGS_READY)) PyType_Ready(&type);
  return type;
}

PyObject* probe(long tag) {
  Probe* made = PyObject_New(Probe, &probeType());
  made->tag = tag;
  return reinterpret_cast<PyObject*>(made);
}

long probeTag(PyObject* object) { return reinterpret_cast<Probe*>(object)->tag; }

class ParkableProbes {
public:
  ParkableProbes() {
    g_freed.clear();
    LangCache::setParkable([](PyObject* object) { return Py_TYPE(object) == &probeType(); });
  }
  ~ParkableProbes() { LangCache::setParkable(nullptr); }
};

// Objects of a type the cache may park, held, let go, replaced, read and
// erased at random among many cached ones, with commit passes (each of one
// fixture) and refresh passes: a held object stays cached and is never
// freed; an object nothing holds may be evicted, but never outlives its
// fixture's next commit pass, however it came to be unheld (let go while
// its entry was parked, while it was queued, or never held); every object
// is freed once; a get counts the cache's reference in the object's count
// (a parked entry takes it back first); after both fixtures' passes every
// held cached object is parked.
TEST(LangCache, RandomizedModelOfParkedEntriesAndCommitPasses) {
  const GILGuard gil;
  ParkableProbes parkable;
  std::mt19937_64 rng(20261215);
  for (int round = 0; round < 6; ++round) {
    auto cache = std::make_shared<LangCache>(128 + rng() % 128, 1 + rng() % 40);
    auto views = std::make_unique<std::unique_ptr<LangCacheView>[]>(2);
    views[0] = std::make_unique<LangCacheView>(fakeFixture(1), cache);
    views[1] = std::make_unique<LangCacheView>(fakeFixture(2), cache);
    std::map<std::uint64_t, long> current;  // (view, address) -> tag last added
    std::map<long, PyObject*> held;         // tag -> our one reference
    long next_tag = round * 1000000;
    const auto slotKey = [](int view, std::uint64_t address) { return (std::uint64_t(view) << 32) | address; };
    const auto drop = [&](long tag) {
      if (auto h = held.find(tag); h != held.end()) {
        Py_DECREF(h->second);
        held.erase(h);
      }
    };
    // Every key checked: held objects cached and alive, unheld ones cached
    // and alive or gone and freed.
    const auto check = [&](const char* when, int step) {
      for (auto it = current.begin(); it != current.end();) {
        const int view = static_cast<int>(it->first >> 32);
        PyObject* found = views[view]->get(it->first & 0xFFFFFFFF);
        const bool is_held = held.count(it->second) != 0;
        if (is_held) {
          ASSERT_EQ(found, held[it->second]) << when << ", step " << step << ": a held object left the cache";
        }
        if (!found) {
          ASSERT_EQ(g_freed[it->second], 1) << when << ", step " << step;
          it = current.erase(it);
          continue;
        }
        EXPECT_EQ(probeTag(found), it->second);
        EXPECT_EQ(g_freed[it->second], 0);
        // Ours (if held), the cache's and the get's.
        EXPECT_EQ(Py_REFCNT(found), (is_held ? 1 : 0) + 2) << when << ", step " << step;
        Py_DECREF(found);
        ++it;
      }
    };
    for (int step = 0; step < 3000; ++step) {
      const int view = static_cast<int>(rng() % 2);
      const std::uint64_t address = rng() % 200;
      const std::uint64_t key = slotKey(view, address);
      switch (rng() % 9) {
        case 0:
        case 1:
        case 2: {  // load: look up, add on a miss (sometimes replace a hit)
          PyObject* found = views[view]->get(address);
          if (found) {
            const long tag = probeTag(found);
            if (!held.count(tag) && rng() % 2) {
              held[tag] = found;
            } else {
              Py_DECREF(found);
            }
            if (rng() % 4) break;
          }
          PyObject* object = probe(next_tag);
          if (auto c = current.find(key); c != current.end() && !held.count(c->second)) {
            // Replaced while nothing holds it: freed with the cache's reference.
            const long old_tag = c->second;
            views[view]->add(address, object);
            EXPECT_EQ(g_freed[old_tag], 1);
          } else {
            views[view]->add(address, object);
          }
          current[key] = next_tag;
          if (rng() % 2) {
            held[next_tag] = object;
          } else {
            Py_DECREF(object);
          }
          ++next_tag;
          break;
        }
        case 3:
        case 4:  // let go of a held object (whatever its entry's state)
          if (auto c = current.find(key); c != current.end()) drop(c->second);
          if (!held.empty() && rng() % 3 == 0) drop(std::next(held.begin(), rng() % held.size())->first);
          break;
        case 5: {  // a commit pass: nothing unheld of the fixture survives it
          views[view]->commit(true, false);
          for (auto it = current.begin(); it != current.end(); ++it) {
            if (static_cast<int>(it->first >> 32) != view || held.count(it->second)) continue;
            ASSERT_EQ(g_freed[it->second], 1) << "step " << step << ": a commit kept an entry nothing holds";
          }
          break;
        }
        case 6: {  // both passes: every held cached object is parked
          views[0]->commit(true, false);
          views[1]->commit(true, false);
          std::size_t parked = 0;
          for (const auto& [k, tag] : current) parked += held.count(tag);
          EXPECT_EQ(cache->parkedCount(), parked) << "step " << step;
          break;
        }
        case 7:
          if (rng() % 6 == 0) {  // a refresh pass: the fixture's entries all go
            views[view]->commit(false, false);
            for (auto it = current.begin(); it != current.end();) {
              if (static_cast<int>(it->first >> 32) != view) {
                ++it;
                continue;
              }
              EXPECT_EQ(g_freed[it->second], held.count(it->second) ? 0 : 1);
              it = current.erase(it);
            }
          } else if (current.count(key)) {
            const long tag = current[key];
            views[view]->erase(address);
            current.erase(key);
            EXPECT_EQ(g_freed[tag], held.count(tag) ? 0 : 1);
          }
          break;
        default:
          break;
      }
      if (step % 50 == 0) check("checked", step);
      for (const auto& [tag, object] : held) ASSERT_EQ(g_freed[tag], 0);
    }
    check("at the end", -1);
    while (!held.empty()) drop(held.begin()->first);
    views[0]->release(false);
    views[1]->release(false);
    EXPECT_EQ(cache->size(), 0u);
    EXPECT_EQ(cache->parkedCount(), 0u);
    for (long tag = round * 1000000; tag < next_tag; ++tag) EXPECT_EQ(g_freed[tag], 1) << tag;
  }
}

}  // namespace
}  // namespace kvl
