// Object initializers: staging full and packed members (the newest write of
// each group winning, also across compactions), removal, the release of
// what replaced, removed and never-materialized members hold, set_prefix,
// the class made through its maker, reference counts, the pool of the
// manager, the Python values of immutable initializers, and the count of
// separate objects; a randomized run of staging and removal against a map of
// groups.
//
// Classes belong to another layer: they stand in here as opaque pointers,
// with the class services (a class's fixture, its twin in another prefix)
// answered from tables of the test.
#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "bindings/python/PyScope.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/object/ObjectRecord.hpp"
#include "bindings/python/MemoStandIns.hpp"
#include "object_model/object/init/EmbeddingEstimate.hpp"
#include "object_model/object/init/ImmutableInitializerLookup.hpp"
#include "object_model/object/init/ObjectInitializer.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/value/member_values.hpp"
#include "support/AllocationCounter.hpp"
#include "support/PrefixFileFixture.hpp"
#include "support/RecordWorkload.hpp"
#include "support/throws.hpp"

// Goes with test::AllocationCounter, with which the pool test checks that refilling forty kept
// initializers allocates nothing.
KVL_DEFINE_ALLOCATION_COUNTER

namespace kvl::object_model {
namespace {

using bindings::TypeId;
using python::PyTypeManager;
using python::shared_py_object;
using test::PrefixFileFixture;
using test::PyScope;

// Members of this storage class are staged with mask 0: a newer value replaces the whole word, and
// the word it replaces is released. Rows of kPack hold several groups of bits, are staged with a
// nonzero mask and are merged group by group.
constexpr std::uint8_t kInt = 4;
constexpr std::uint8_t kPack = kStoragePack2;

// The key fills the low 32 bits and the slot the high 32, so stageKey(5, 2) is 0x200000005. Groups
// of one packed row share the low half, and as plain integers stage keys sort by slot first, then
// by key.
std::uint64_t stageKey(std::uint32_t key, std::uint32_t slot = 0) { return std::uint64_t{slot} << 32 | key; }
// Three bits for each slot: slot 2 gives 7 << 6 = 448. Slots 0 to 20 fill 63 bits; slot 21 would
// be shifted by 63 and lose two of its three bits.
std::uint64_t groupMask(std::uint32_t slot) { return std::uint64_t{7} << (3 * slot); }
// The bit of value 4 marks the group as present and the two below it hold the code, so code 0
// still differs from an absent group: group(0, 0) is 4 and group(2, 2) is 6 << 6 = 384. Masking
// the code with 3 keeps it from spilling into the next slot.
std::uint64_t group(std::uint32_t slot, std::uint64_t code) { return ((code & 3) | 4) << (3 * slot); }

// Made-up addresses, nonnull and 16 apart (owner(1) is 0x10010). They serve as identities to look
// initializers up by; nothing lives there, so they must not be dereferenced.
ObjectAnyBase* owner(std::uintptr_t n) { return reinterpret_cast<ObjectAnyBase*>(0x10000 + 16 * n); }

// A class stands in as an opaque pointer kept alive by a shared holder.
std::shared_ptr<Class> standInClass(int& tag) {
  // The returned pointer shares ownership of this int but points at `tag`, so releasing it never
  // destroys the tag, which must outlive its use. Being static, the holder is allocated once and
  // later calls only copy it, which the zero allocation count of the pool test relies on.
  static const auto holder = std::make_shared<int>(0);
  return std::shared_ptr<Class>(holder, reinterpret_cast<Class*>(&tag));
}

// Hides the helper of the same name in test and strips one trailing newline from its result, so
// the expected messages below are written without "\n". The emptiness check comes first because
// back() on an empty string is undefined.
template <typename E, typename F>
std::string messageOf(F&& f) {
  std::string message = test::messageOf<E>(std::forward<F>(f));
  if (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

// The class services the initializers call during these tests. Both tables are read with at(), so
// a class or a pair that a test did not enter throws std::out_of_range instead of passing with a
// default.
class StandInServices : public InitializerClassServices {
public:
  swine_ptr<Fixture> fixtureOf(const Class& cls) const override { return fixtures.at(&cls); }
  // The key is the pair of class and target fixture. The flag beside the twin class in the answer
  // says that the target holds a singleton, in which case the move to that fixture has to be
  // refused.
  Rebound classIn(const std::shared_ptr<Class>& cls, const swine_ptr<Fixture>& target) const override {
    return twins.at({cls.get(), target.get()});
  }
  std::uint32_t classRefOf(const Class&) const override { return 300; }
  // Most tests stage plain numbers such as 10, which are not addresses of records, so they have to
  // be recorded here and kept from the base class. With recordOnly off, the base class really
  // frees the value in the prefix file.
  void release(const swine_ptr<Fixture>& fixture, StorageClass storageClass, std::uint64_t value) const override {
    if (recordOnly) {
      released.emplace_back(static_cast<std::uint8_t>(storageClass), value);
    } else {
      InitializerClassServices::release(fixture, storageClass, value);
    }
  }

  std::map<const Class*, swine_ptr<Fixture>> fixtures;
  std::map<std::pair<const Class*, const Fixture*>, Rebound> twins;
  // Mutable because release() is const. Values are appended in the order of their release; tests
  // that must not depend on that order compare them as multisets.
  mutable std::vector<std::pair<std::uint8_t, std::uint64_t>> released;
  bool recordOnly = true;
};

class ObjectInitializerTest : public ::testing::Test {
protected:
  void SetUp() override { setInitializerClassServices(&services); }
  void TearDown() override { setInitializerClassServices(nullptr); }

  // Adds an initializer and registers the prefix of its class. All of them share the class made
  // from m_class, so one table entry serves them. Initializers that are to be live together in one
  // manager need different `n`, since a second one for the same owner closes the first.
  ObjectInitializer& fresh(ObjectInitializerManager& manager, std::uintptr_t n = 1) {
    ObjectInitializer& initializer = manager.addInitializer(owner(n), standInClass(m_class));
    services.fixtures[initializer.getClass()] = file.fixture();
    return initializer;
  }

  PyScope py;
  PrefixFileFixture file;
  StandInServices services;
  int m_class = 0;
};

// Calling stagedValues() compacts the staged writes, which is also when replaced values are
// released; tests call this to force that moment. The result is a copy, so it can be compared
// after more members were staged.
std::vector<XValue> staged(ObjectInitializer& initializer) {
  const std::span<const XValue> items = initializer.stagedValues();
  return {items.begin(), items.end()};
}

TEST_F(ObjectInitializerTest, FullAndPackedMembersMergeNewestFirst) {
  ObjectInitializerManager manager;
  ObjectInitializer& init = fresh(manager);
  // A full member staged twice keeps the second; the first is released.
  init.set(stageKey(3), kInt, 10, 0);
  init.set(stageKey(3), kInt, 11, 0);
  std::uint8_t storageClass = 0;
  std::uint64_t value = 0;
  ASSERT_TRUE(init.tryGetMember(stageKey(3), storageClass, value));
  EXPECT_EQ(value, 11u);
  // Packed slots 0 and 2 of one key, then slot 0 again.
  init.set(stageKey(5, 0), kPack, group(0, 1), groupMask(0));
  init.set(stageKey(5, 2), kPack, group(2, 2), groupMask(2));
  // Slot 0 goes from code 1 (bits 5) to code 0 (bits 4). The row must then read 4 | 384 = 388;
  // merging by a plain OR, without clearing the masked bits first, would leave 389.
  init.set(stageKey(5, 0), kPack, group(0, 0), groupMask(0));
  ASSERT_TRUE(init.tryGetMember(stageKey(5, 2), storageClass, value));
  EXPECT_EQ(storageClass, kPack);
  EXPECT_EQ(value, group(0, 0) | group(2, 2));
  EXPECT_TRUE(services.released.empty());  // nothing compacted yet

  const std::vector<XValue> items = staged(init);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], XValue(3, kInt, 11));
  EXPECT_EQ(items[1], XValue(5, kPack, group(0, 0) | group(2, 2)));
  // Compaction released the replaced full value alone. The overwritten group of slot 0 was just
  // bits in the row and held nothing to release.
  EXPECT_EQ(services.released, (std::vector<std::pair<std::uint8_t, std::uint64_t>>{{kInt, 10}}));

  // After compaction a newer group still merges over the sorted row.
  init.set(stageKey(5, 1), kPack, group(1, 2), groupMask(1));
  // Replaces a group that is already in the compacted row: code 2 (384) becomes code 1 (320). With
  // slot 0 at 4 and slot 1 at 48 the row is 372, and no bit of the old group may remain.
  init.set(stageKey(5, 2), kPack, group(2, 1), groupMask(2));
  ASSERT_TRUE(init.tryGetMember(stageKey(5, 0), storageClass, value));
  EXPECT_EQ(value, group(0, 0) | group(1, 2) | group(2, 1));
  EXPECT_EQ(staged(init)[1], XValue(5, kPack, group(0, 0) | group(1, 2) | group(2, 1)));
  init.close();
}

TEST_F(ObjectInitializerTest, RemoveUnmarksAndReleases) {
  ObjectInitializerManager manager;
  ObjectInitializer& init = fresh(manager);
  EXPECT_FALSE(init.remove(stageKey(1), 0));
  init.set(stageKey(1), kInt, 7, 0);
  init.set(stageKey(2, 3), kPack, group(3, 1), groupMask(3));
  init.set(stageKey(2, 4), kPack, group(4, 2), groupMask(4));
  // Packed: a group of the row goes, the row stays; its last group erases it.
  EXPECT_TRUE(init.remove(stageKey(2, 3), groupMask(3)));
  // The group is gone while its row is still there, so the answer depends on the group and not on
  // the row.
  EXPECT_FALSE(init.remove(stageKey(2, 3), groupMask(3)));
  std::uint8_t storageClass = 0;
  std::uint64_t value = 0;
  EXPECT_FALSE(init.tryGetMember(stageKey(2, 3), storageClass, value));
  ASSERT_TRUE(init.tryGetMember(stageKey(2, 4), storageClass, value));
  EXPECT_EQ(value, group(4, 2));
  EXPECT_TRUE(init.remove(stageKey(2, 4), groupMask(4)));
  // Full (mask 0): erased and released.
  EXPECT_TRUE(init.remove(stageKey(1), 0));
  // The full value is released by the time remove() returns, without a call that compacts.
  // Removing the two packed groups released nothing.
  EXPECT_EQ(services.released, (std::vector<std::pair<std::uint8_t, std::uint64_t>>{{kInt, 7}}));
  EXPECT_TRUE(init.empty());
  EXPECT_TRUE(staged(init).empty());
  init.close();
}

TEST_F(ObjectInitializerTest, ClosingReleasesWhatAnUnmaterializedObjectStaged) {
  ObjectInitializerManager manager;
  ObjectInitializer& first = fresh(manager, 1);
  first.set(stageKey(0), kInt, 1, 0);
  first.set(stageKey(1), kInt, 2, 0);
  first.set(stageKey(0), kInt, 3, 0);
  first.set(stageKey(2, 1), kPack, group(1, 1), groupMask(1));
  first.close();
  // As a multiset, since the order of release is no part of the contract. It holds 1 (replaced,
  // not yet compacted away), its successor 3, and 2; the packed group adds nothing.
  std::multiset<std::pair<std::uint8_t, std::uint64_t>> released(services.released.begin(), services.released.end());
  EXPECT_EQ(released, (std::multiset<std::pair<std::uint8_t, std::uint64_t>>{{kInt, 1}, {kInt, 2}, {kInt, 3}}));
  EXPECT_TRUE(first.isClosed());
  EXPECT_EQ(first.getOwner(), nullptr);

  // A materialized one handed its members over: nothing is released.
  services.released.clear();
  ObjectInitializer& second = fresh(manager, 2);
  second.set(stageKey(0), kInt, 4, 0);
  const ObjectTables tables = second.collect();
  EXPECT_EQ(tables.posItems.size(), 1u);
  // This mark decides who owns the members. Without it close() would release value 4, as it did
  // for the first initializer, although the collected tables already carry it.
  second.markMaterialized();
  second.close();
  EXPECT_TRUE(services.released.empty());
}

// What materialization does with an initializer: the collected members
// split into the image's tables, the counts into its header.
TEST_F(ObjectInitializerTest, CollectedMembersMakeTheImage) {
  // The record's own hooks do nothing, so whatever appears in services.released comes from the
  // initializer.
  struct NoHooks : ObjectMemberHooks {
    void releaseValue(std::uint8_t, std::uint64_t) override {}
    void schemaUpdate(std::uint32_t, int, int) override {}
  } hooks;
  ObjectInitializerManager manager;
  ObjectInitializer& init = fresh(manager);
  init.set(stageKey(1), kInt, 50, 0);
  // Staged out of order to show that collecting sorts them; key 1 already holds 50, which 101
  // replaces.
  for (std::uint32_t key : {3u, 1u, 2u}) init.set(stageKey(key), kInt, 100 + key, 0);
  init.set(stageKey(9, 4), kPack, group(4, 2), groupMask(4));
  init.incRef(true);
  const ObjectTables tables = init.collect();
  // Keys 1, 2 and 3 go to the position table, which begins at 0 and spans four entries although
  // key 0 is unset. Key 9 lies apart from them and becomes the one index item.
  EXPECT_EQ(tables.first, 0u);
  EXPECT_EQ(tables.posEntries, 4u);
  EXPECT_EQ(tables.indexItems.size(), 1u);
  // The record is built from the staged values while the initializer still holds them. Marking it
  // materialized and closing it come afterwards, so the values pass to the image without being
  // released.
  ObjectRecord record(*file.fixture(), hooks, 7, init.getRefCounts(), 1, init.stagedValues());
  init.markMaterialized();
  init.close();
  // get() takes key * 64 + slot + 1: 65 is key 1 at slot 0, and 9 * 64 + 5 = 581 is key 9 at slot
  // 4. For the packed member it gives the bare code 2, without the presence bit.
  EXPECT_EQ(record.get(1 * 64 + 1, false)->value, 101u);
  EXPECT_EQ(record.get(3 * 64 + 1, false)->value, 103u);
  EXPECT_EQ(record.get(9 * 64 + 5, true)->value, 2u);
  EXPECT_EQ(record.placeOf(9), 2);
  EXPECT_EQ(record.header().getTagRefs(), 1u);
  // Committed and opened again in the prefix file.
  const std::uint64_t address = record.getAddress();
  record.detach();
  file.commit();
  // This record is given the address and no member data, so what it returns has to come from the
  // image in the file.
  ObjectRecord reopened(*file.fixture(), hooks, address);
  EXPECT_EQ(reopened.get(2 * 64 + 1, false)->value, 102u);
  EXPECT_EQ(reopened.getSize(), record.getSize());
  EXPECT_EQ(reopened.getClassRef(), 7u);
  // Only the replaced value of key 1 was released; the others moved into
  // the image.
  EXPECT_EQ(services.released, (std::vector<std::pair<std::uint8_t, std::uint64_t>>{{kInt, 50}}));
}

TEST_F(ObjectInitializerTest, ReleasedMembersFreeTheirRecords) {
  // Here the staged values are real records of the prefix file, so releases go through to the base
  // class and can be checked with isAllocated().
  services.recordOnly = false;
  ObjectInitializerManager manager;
  const auto stringMember = [&](const char* text) {
    // The Python string is dropped when the lambda returns; the item keeps the storage class and
    // the address of the stored record.
    shared_py_object value(PyUnicode_FromString(text));
    return createMember<o_typed_item>(file.fixture(), TypeId::STRING, value.get(), StorageClass::STRING_REF, {});
  };
  // A string staged twice frees the first record.
  ObjectInitializer& init = fresh(manager, 1);
  const o_typed_item a = stringMember("first");
  const o_typed_item b = stringMember("second");
  init.set(stageKey(0), a.storageClass(), a.value(), 0);
  init.set(stageKey(0), b.storageClass(), b.value(), 0);
  // Staging `b` over `a` frees nothing yet. Collecting compacts the two writes into one and
  // releases the older, so the first record goes here and the second has to survive until close().
  init.collect();
  EXPECT_FALSE(file->isAllocated(a.value()));
  EXPECT_TRUE(file->isAllocated(b.value()));
  // Destroying the object unmaterialized frees the second.
  init.close();
  EXPECT_FALSE(file->isAllocated(b.value()));
}

TEST_F(ObjectInitializerTest, SetPrefixClassMakerAndCounts) {
  PrefixFileFixture other;
  ObjectInitializerManager manager;
  // Through a maker: no class before a fixture is set.
  int made = 0;
  int makes = 0;
  // The maker counts its calls and checks which fixture it is handed. It captures locals by
  // reference, so it must not run after this test body ends.
  ObjectInitializer& byMaker = manager.addInitializer(owner(1), [&](const swine_ptr<Fixture>& fixture) {
    ++makes;
    EXPECT_EQ(fixture.get(), other.fixture().get());
    return standInClass(made);
  });
  EXPECT_EQ(messageOf<InternalException>([&] { byMaker.getClassPtr(); }),
            "ObjectInitializer: Unable to initialize type because Fixture not set");
  EXPECT_TRUE(byMaker.trySetFixture(other.fixture()));
  EXPECT_EQ(byMaker.getClass(), reinterpret_cast<Class*>(&made));
  EXPECT_EQ(byMaker.getClass(), reinterpret_cast<Class*>(&made));
  // The class was asked for twice and made once: the initializer keeps the class its maker
  // returned.
  EXPECT_EQ(makes, 1);

  // set_prefix with a made class: its twin in the target, unless that holds
  // a singleton; refused once a member is staged.
  ObjectInitializer& init = fresh(manager, 2);
  // The table of twins is still empty, so asking for one would throw. An equal fixture has to be
  // recognised before any twin is looked up.
  EXPECT_TRUE(init.trySetFixture(file.fixture()));  // already there
  int twin = 0;
  // With the flag set the move is refused by returning false, and the class stays the old one.
  // That is why the same key can be used again below, now with the flag cleared.
  services.twins[{init.getClass(), other.fixture().get()}] = {standInClass(twin), true};
  EXPECT_FALSE(init.trySetFixture(other.fixture()));
  EXPECT_EQ(init.getClass(), reinterpret_cast<Class*>(&m_class));
  services.twins[{init.getClass(), other.fixture().get()}] = {standInClass(twin), false};
  EXPECT_TRUE(init.trySetFixture(other.fixture()));
  EXPECT_EQ(init.getClass(), reinterpret_cast<Class*>(&twin));
  init.set(stageKey(0), kInt, 1, 0);
  // The initializer now has the twin class, for which neither table has an entry. The check for
  // staged members thus has to come before such a lookup, or std::out_of_range would arrive in
  // place of this message.
  EXPECT_EQ(messageOf<InputException>([&] { init.trySetFixture(file.fixture()); }),
            "set_prefix failed: must be called before initializing any object members");

  // Tags and referring objects before materialization.
  init.incRef(true);
  init.incRef(true);
  init.incRef(false);
  // Tags are counted in the low 32 bits and referring objects in the high 32: two tags and one
  // object give 0x100000002.
  EXPECT_EQ(init.getRefCounts(), std::uint64_t{1} << 32 | 2);
  init.close();
  byMaker.close();

  // A maker that fails at close: the initializer closes all the same.
  ObjectInitializer& failing = manager.addInitializer(owner(3), [](const swine_ptr<Fixture>&) -> std::shared_ptr<Class> {
    THROWF(InputException) << "no class today";
    return nullptr;
  });
  // Succeeds although the maker throws: setting the fixture only stores it, and the class is made
  // when it is first needed, here by close().
  EXPECT_TRUE(failing.trySetFixture(file.fixture()));
  EXPECT_EQ(messageOf<InputException>([&] { failing.close(); }), "no class today");
  // The maker's error leaves close(), yet the initializer is closed and no longer counted as
  // active, so a failing class cannot keep a slot of the manager occupied.
  EXPECT_TRUE(failing.isClosed());
  EXPECT_EQ(manager.activeCount(), 0u);
}

TEST_F(ObjectInitializerTest, PoolReusesClosedInitializers) {
  ObjectInitializerManager manager;
  services.fixtures[standInClass(m_class).get()] = file.fixture();
  std::vector<ObjectInitializer*> live;
  for (std::uintptr_t i = 0; i < 40; ++i) live.push_back(&manager.addInitializer(owner(i), standInClass(m_class)));
  EXPECT_EQ(manager.constructions(), 40u);
  for (ObjectInitializer* initializer : live) initializer->close();
  EXPECT_EQ(manager.activeCount(), 0u);
  // Closed initializers stay constructed and wait for reuse: none is active, forty are kept.
  EXPECT_EQ(manager.constructedCount(), 40u);
  // Without this reserve, a growing record of releases would show up in the allocation count
  // below. At most 40 * 40 = 1600 values are staged there, so 4096 is ample.
  services.released.reserve(4096);  // the stand-in's own record of releases
  {
    test::AllocationCounter counter;
    for (std::uintptr_t i = 100; i < 140; ++i) {
      ObjectInitializer& init = manager.addInitializer(owner(i), standInClass(m_class));
      // Forty writes over seven keys, so each key is written five or six times and the initializer
      // has to cope with many replaced values.
      for (std::uint32_t k = 0; k < 40; ++k) init.set(stageKey(k % 7, 0), kInt, k, 0);
    }
    // The first batch staged nothing, so the room for forty writes cannot be left over from
    // earlier staging; it has to be there from construction.
    EXPECT_EQ(counter.count(), 0u);
  }
  EXPECT_EQ(manager.constructions(), 40u);
  // Lookups: the found one moves to position 0; a closed owner is not found.
  ObjectInitializer& found = manager.getInitializer(owner(120));
  EXPECT_EQ(found.getSlot(), 0u);
  EXPECT_EQ(manager.tryGetInitializer(owner(5)), nullptr);
  EXPECT_EQ(messageOf<InternalException>([&] { manager.getInitializer(owner(5)); }), "Initializer not found");
  // A second initializer of one owner closes the first.
  ObjectInitializer& again = manager.addInitializer(owner(120), standInClass(m_class));
  // One initializer was closed and one added, so the count is still 40, and the owner now leads to
  // the newer one.
  EXPECT_EQ(manager.activeCount(), 40u);
  EXPECT_EQ(&manager.getInitializer(owner(120)), &again);
  // An immutable one takes the place of a kept mutable one.
  for (std::uintptr_t i = 100; i < 140; ++i) manager.getInitializer(owner(i)).close();
  ImmutableObjectInitializer& immutable = manager.addImmutableInitializer(owner(1), standInClass(m_class));
  EXPECT_EQ(manager.constructions(), 41u);
  // One more construction but the same number kept: the immutable initializer displaced a closed
  // mutable one instead of enlarging the pool.
  EXPECT_EQ(manager.constructedCount(), 40u);
  immutable.close();
  // Every slot number is its position.
  for (std::uintptr_t i = 0; i < 40; ++i) EXPECT_EQ(manager.addInitializer(owner(i), standInClass(m_class)).getSlot(), i);
}

TEST_F(ObjectInitializerTest, ImmutablePythonValues) {
  ObjectInitializerManager manager;
  ImmutableObjectInitializer& init = manager.addImmutableInitializer(owner(1), standInClass(m_class));
  services.fixtures[init.getClass()] = file.fixture();
  shared_py_object text(PyUnicode_FromString("kept for embedding"));
  shared_py_object list(py.eval("[1, 2]"));
  // Counts are compared with this starting value, so the test does not depend on how many
  // references exist beforehand.
  const Py_ssize_t textRefs = Py_REFCNT(text.get());
  init.setPyValue(stageKey(1), static_cast<std::uint8_t>(StorageClass::STRING_REF), 0, text.get(), 0);
  init.setPyValue(stageKey(2), static_cast<std::uint8_t>(StorageClass::KVL_LIST), 0, list.get(), 0);
  EXPECT_EQ(Py_REFCNT(text.get()), textRefs + 1);
  // A plain kind is a value and cancels the Python value of its key.
  init.setPyValue(stageKey(2), kInt, 9, nullptr, 0);
  // getPyValue() returns a new reference, or null if there is none. The temporary takes it over
  // and drops it; otherwise the count checked after remove() would be one too high.
  EXPECT_EQ(shared_py_object(init.getPyValue(stageKey(2))).get(), nullptr);
  EXPECT_EQ(shared_py_object(init.getPyValue(stageKey(1))).get(), text.get());
  EXPECT_FALSE(init.empty());

  const auto values = init.getPyValues();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].object, text.get());
  // The content comes in two parts: values that are already final, such as the plain 9, and Python
  // objects still to be embedded, listed with their storage class.
  const ImmutableContent content = init.content();
  ASSERT_EQ(content.fixed.size(), 1u);
  EXPECT_EQ(content.fixed[0], XValue(2, kInt, 9));
  ASSERT_EQ(content.staged.size(), 1u);
  EXPECT_EQ(content.staged[0].positionKey, 1u);
  EXPECT_EQ(content.staged[0].storageClass, StorageClass::STRING_REF);

  EXPECT_TRUE(init.remove(stageKey(1), 0));
  EXPECT_FALSE(init.remove(stageKey(1), 0));
  EXPECT_TRUE(init.getPyValues().empty());
  EXPECT_EQ(Py_REFCNT(text.get()), textRefs);
  // Many entries (the merge sort): of each stage key the newest, tombstones
  // dropped with the references of what they cancel.
  std::vector<shared_py_object> objects;
  std::map<std::uint64_t, PyObject*> newest;
  for (int i = 0; i < 90; ++i) {
    // 37 and 23 have no common factor, so key and slot together repeat after 46 steps. Of the 90
    // writes, 44 stage keys get two and the last two of the cycle get one, which makes the newest
    // write matter.
    const std::uint64_t key = stageKey(static_cast<std::uint32_t>((i * 37) % 23), static_cast<std::uint32_t>(i % 2));
    // Thirteen of the 90 steps (3, 10, up to 87) stage a plain value instead, which cancels an
    // earlier Python value of that stage key; the model simply forgets the key.
    if (i % 7 == 3) {
      init.setPyValue(key, kInt, 1, nullptr, 0);
      newest.erase(key);
      continue;
    }
    objects.emplace_back(PyUnicode_FromFormat("v%d", i));
    init.setPyValue(key, static_cast<std::uint8_t>(StorageClass::STRING_REF), 0, objects.back().get(), 0);
    newest[key] = objects.back().get();
  }
  const auto sorted = init.getPyValues();
  ASSERT_EQ(sorted.size(), newest.size());
  std::size_t at = 0;
  // The map iterates in ascending stage key order, so this checks the sort as well as the content:
  // slot 0 of all keys comes before slot 1.
  for (const auto& [key, object] : newest) {
    EXPECT_EQ(sorted[at].stageKey, key);
    EXPECT_EQ(sorted[at].object, object);
    ++at;
  }
  // A surviving object has two references, one in `objects` and one in the initializer. Replaced
  // or cancelled objects are down to one, which shows that sorting dropped them already and did
  // not leave them for close().
  for (const shared_py_object& object : objects) {
    EXPECT_EQ(Py_REFCNT(object.get()), newest.end() != std::find_if(newest.begin(), newest.end(), [&](const auto& e) {
                                         return e.second == object.get();
                                       }) ? 2 : 1);
  }
  init.setPyValue(stageKey(3), static_cast<std::uint8_t>(StorageClass::STRING_REF), 0, text.get(), 0);
  // The value staged just before has not been through a sort, so closing has to drop references of
  // unsorted writes as well as sorted ones.
  init.close();
  EXPECT_EQ(Py_REFCNT(text.get()), textRefs);
  for (const shared_py_object& object : objects) EXPECT_EQ(Py_REFCNT(object.get()), 1);
}

TEST_F(ObjectInitializerTest, SeparateObjects) {
  // A container counts itself plus what its elements need; ints and None need nothing. Equal
  // elements are counted each time, so 256 times 'a' gives 1 + 256. A list takes one object more
  // for its 257th item. In the last row the outer list is 1, ['a'] 2, ('b',) 2, the dict 1, its
  // key 1 and ['d'] 2, together 9.
  const struct {
    const char* expression;
    std::uint32_t count;
  } rows[] = {
      {"'abc'", 1},
      {"b'abc'", 1},
      {"5", 0},
      {"None", 0},
      {"[]", 1},
      {"[0] * 256", 1},
      {"[0] * 257", 2},
      {"['a'] * 256", 257},
      {"()", 1},
      {"('a', 'b')", 3},
      {"(0,) * 453", 1},  // a record of 12 + 2 + 9 * 453 = 4091 bytes
      {"(0,) * 454", 2},  // 4100 bytes
      {"{}", 1},
      {"{'a': 'b', 1: 2}", 3},
      {"set()", 1},
      {"{'a', 'b', 3}", 3},
      {"[['a'], ('b',), {'c': ['d']}]", 1 + 2 + 2 + 1 + 1 + 2},
  };
  for (const auto& row : rows) {
    shared_py_object value(py.eval(row.expression));
    const TypeId id = PyTypeManager::get().getTypeId(value.get());
    EXPECT_EQ(countSeparateObjects(id, value.get()), row.count) << row.expression;
  }
  // A value that contains itself fails instead of recursing without bound.
  py.exec("loop = []\nloop.append(loop)");
  shared_py_object loop(py.eval("loop"));
  EXPECT_EQ(messageOf<InputException>([&] { countSeparateObjects(TypeId::LIST, loop.get()); }),
            "maximum recursion depth exceeded while counting the objects of a value");
  // Breaks the cycle, so that the list can be freed by its reference count alone.
  py.exec("loop.clear()");
}

TEST_F(ObjectInitializerTest, EmbeddingEstimate) {
  using SC = StorageClass;
  // Embedding wins while its size stays below that of a separate record plus overhead: 4006
  // against 4002 + 64 = 4066 embeds. A value whose type does not fit the storage class, or which
  // is no separate object anyway, gives zeros and is not embeddable. The list of 2000 items counts
  // 8 objects, as 2000 / 256 rounds up to 8.
  const struct {
    const char* expression;
    SC storageClass;
    bool embeddable;
    std::uint64_t embedded;  // 0: not checked
    std::uint64_t separateBytes;
    std::uint32_t objects;
    bool embed;
  } rows[] = {
      // 100 bytes: a tuple of 1 + 1 + (1 + 1 + 100) bytes against 101 + 64.
      {"'s' * 100", SC::STRING_REF, true, 104, 101, 1, true},
      {"'s' * 4000", SC::STR64, true, 4006, 4002, 1, true},
      // 5006 bytes count half a block more: 7054 against 5002 + 64.
      {"'s' * 5000", SC::STR64, true, 5006, 5002, 1, false},
      // The UTF-8 length counts: 50 two-byte characters are 100 bytes.
      {"'\\u0142' * 50", SC::POOLED_STRING, true, 104, 101, 1, true},
      // Packed bytes carry a u32 length: 1 + 1 + (1 + 4 + 100).
      {"b'b' * 100", SC::BYTES, true, 107, 101, 1, true},
      {"b''", SC::BYTES_ARRAY, true, 7, 1, 1, true},
      {"'s'", SC::BYTES, false, 0, 0, 0, false},
      {"[1, 2, 3]", SC::KVL_LIST, true, 0, 0, 1, true},
      {"('a', 'b')", SC::KVL_TUPLE, true, 0, 0, 3, true},
      {"{'a': 1}", SC::KVL_DICT, true, 0, 0, 2, true},
      {"{1, 2}", SC::KVL_SET, true, 0, 0, 1, true},
      {"[0] * 2000", SC::KVL_LIST, true, 0, 0, 8, false},
      {"[1, 2]", SC::KVL_DICT, false, 0, 0, 0, false},
      {"5", SC::INT64, false, 0, 0, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expression);
    shared_py_object value(py.eval(row.expression));
    const TypeId id = PyTypeManager::get().getTypeId(value.get());
    const EmbeddingEstimate estimate = estimateEmbedding(id, row.storageClass, value.get());
    EXPECT_EQ(estimate.embeddable, row.embeddable);
    if (row.embedded != 0) {
      EXPECT_EQ(estimate.embeddedSize, row.embedded);
    }
    EXPECT_EQ(estimate.separateBytes, row.separateBytes);
    EXPECT_EQ(estimate.separateObjects, row.objects);
    EXPECT_EQ(shouldEmbed(id, row.storageClass, value.get()), row.embed);
  }
}

TEST_F(ObjectInitializerTest, StagedImmutableInstancesEstimateTheirImage) {
  // The instance is a stand-in immutable memo object that is its own object
  // (the objects layer is not here); its initializer lives in the
  // process-wide manager, where the lookup searches.
  kvl::test::installMemoStandIns();
  const shared_py_object type = kvl::test::makeStandInType("t.Frozen", &kvl::test::standin::immutableMemoDealloc);
  shared_py_object instance(PyObject_CallNoArgs(type.get()));
  // Static because the lambdas below become plain function pointers and cannot capture anything.
  // The value outlives the test body, so it is set back to false further down.
  static bool s_materialized = false;
  static const MemoObjectAccess access = {
      [](PyObject* value) { return reinterpret_cast<ObjectAnyBase*>(value); },
      [](const ObjectAnyBase*) { return s_materialized; }};
  setMemoObjectAccess(&access);
  // The manager outlives this test while the instance and the services do not, so the child has to
  // be closed before the test ends.
  ImmutableObjectInitializer& child = ObjectInitializerManager::get().addImmutableInitializer(
      reinterpret_cast<ObjectAnyBase*>(instance.get()), standInClass(m_class));
  services.fixtures[child.getClass()] = file.fixture();
  child.set(stageKey(0), kInt, 5, 0);
  shared_py_object text(PyUnicode_FromString("inner"));
  child.setPyValue(stageKey(1), static_cast<std::uint8_t>(StorageClass::STRING_REF), 0, text.get(), 0);

  EXPECT_EQ(tryGetImmutableInitializer(instance.get()), &child);
  EXPECT_EQ(countSeparateObjects(TypeId::MEMO_IMMUTABLE_OBJECT, instance.get()), 2u);  // itself and the str
  const EmbeddingEstimate estimate =
      estimateEmbedding(TypeId::MEMO_IMMUTABLE_OBJECT, StorageClass::OBJECT_REF, instance.get());
  EXPECT_TRUE(estimate.embeddable);
  const EmbeddedSource source = child.embeddedSource();
  EXPECT_EQ(source.classRef, 300u);
  EXPECT_EQ(estimate.embeddedSize, o_embedded_object::measure(source.classRef, source.content));
  EXPECT_EQ(estimate.separateBytes, 0u);
  EXPECT_EQ(estimate.separateObjects, 2u);
  EXPECT_TRUE(shouldEmbed(TypeId::MEMO_IMMUTABLE_OBJECT, StorageClass::OBJECT_REF, instance.get()));
  // Materialized: nothing to count or embed, and refused as a child.
  s_materialized = true;
  EXPECT_EQ(tryGetImmutableInitializer(instance.get()), nullptr);
  EXPECT_EQ(countSeparateObjects(TypeId::MEMO_IMMUTABLE_OBJECT, instance.get()), 0u);
  EXPECT_FALSE(estimateEmbedding(TypeId::MEMO_IMMUTABLE_OBJECT, StorageClass::OBJECT_REF, instance.get()).embeddable);
  // The two refusals have different messages. Here the initializer still exists and the
  // materialized state alone causes the error; further down the state is reset first, so that the
  // missing initializer is what gets reported.
  EXPECT_EQ(messageOf<InputException>([&] { getImmutableInitializer(instance.get()); }),
            "Only non-materialized immutable memo objects can be embedded");
  s_materialized = false;
  // Closed: no initializer any more.
  child.close();
  EXPECT_EQ(tryGetImmutableInitializer(instance.get()), nullptr);
  EXPECT_EQ(messageOf<InputException>([&] { getImmutableInitializer(instance.get()); }),
            "Non-materialized immutable memo object has no active initializer");
  setMemoObjectAccess(nullptr);
}

// --- the model ---

TEST_F(ObjectInitializerTest, RandomStagingAndRemovalAgainstAModelOfGroups) {
  // A fixed seed makes a failing round repeatable. One manager serves all rounds, so later rounds
  // also run on initializers that were closed and taken up again.
  std::mt19937_64 random(30107);
  ObjectInitializerManager manager;
  const unsigned rounds = test::roundCount(40);
  std::uint64_t next = 0;
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    services.released.clear();
    // Each round has its own owner, and the preceding initializer was closed at the end of its
    // round, so nothing staged there may be visible here.
    ObjectInitializer& init = fresh(manager, round);
    // Full rows on even keys, packed rows (group per slot) on odd ones.
    std::map<std::uint32_t, std::uint64_t> full;
    std::map<std::uint32_t, std::map<std::uint32_t, std::uint64_t>> packed;
    // Every full value staged in this round, including those replaced or removed since. Values
    // come from a counter that runs on across rounds, so each is unique and a second release of
    // one would show.
    std::multiset<std::uint64_t> held;
    const std::uint32_t keySpan = 1 + static_cast<std::uint32_t>(random() % 40);
    const int steps = 50 + static_cast<int>(random() % 300);
    const auto released = [&] {
      std::multiset<std::uint64_t> out;
      for (const auto& [storageClass, value] : services.released) out.insert(value);
      return out;
    };
    for (int step = 0; step < steps; ++step) {
      const auto key = static_cast<std::uint32_t>(random() % keySpan);
      const bool add = random() % 3 != 0;
      if (key % 2 == 0) {
        if (add) {
          const std::uint64_t value = ++next;
          init.set(stageKey(key), kInt, value, 0);
          full[key] = value;
          held.insert(value);
        } else {
          // The model's erase() runs inside the comparison: both sides remove the key and must
          // agree on whether it was there.
          EXPECT_EQ(init.remove(stageKey(key), 0), full.erase(key) == 1);
        }
      } else {
        // 21 slots of three bits use 63 of the 64 bits, so the highest slot is covered too.
        const auto slot = static_cast<std::uint32_t>(random() % 21);
        if (add) {
          const std::uint64_t bits = group(slot, random() % 3);
          init.set(stageKey(key, slot), kPack, bits, groupMask(slot));
          packed[key][slot] = bits;
        } else {
          auto row = packed.find(key);
          const bool present = row != packed.end() && row->second.erase(slot) == 1;
          // Removing the last group erases the whole row in the initializer. The model must drop
          // its row as well, or a row of value 0 would be expected after compaction.
          if (row != packed.end() && row->second.empty()) packed.erase(row);
          EXPECT_EQ(init.remove(stageKey(key, slot), groupMask(slot)), present);
        }
      }
      if (random() % 10 == 0) {
        // Reads before compaction, from the tail.
        for (std::uint32_t k = 0; k < keySpan; ++k) {
          std::uint8_t storageClass = 0;
          std::uint64_t value = 0;
          if (k % 2 == 0) {
            const bool found = init.tryGetMember(stageKey(k), storageClass, value);
            ASSERT_EQ(found, full.count(k) == 1) << k;
            if (found) {
              EXPECT_EQ(value, full[k]);
            }
          } else {
            for (std::uint32_t slot = 0; slot < 21; ++slot) {
              const auto row = packed.find(k);
              const bool present = row != packed.end() && row->second.count(slot) == 1;
              const bool found = init.tryGetMember(stageKey(k, slot), storageClass, value);
              ASSERT_EQ(found, present) << k << "/" << slot;
              if (found) {
                // The value read is the whole row with all its groups, so the slot's own bits are
                // cut out before comparing.
                EXPECT_EQ(value & groupMask(slot), row->second.at(slot));
              }
            }
          }
        }
      }
      // The last step always compacts, so each round is compared with the model at least once.
      if (random() % 25 == 0 || step == steps - 1) {
        // Compacted: exactly the model, and every replaced full value released.
        std::vector<XValue> expected;
        std::set<std::uint32_t> keys;
        for (const auto& [k, v] : full) keys.insert(k);
        for (const auto& [k, v] : packed) keys.insert(k);
        // A set iterates in ascending order, which is the order of the compacted values. Even keys
        // are found in `full` and odd ones in `packed`, so the lookups below insert nothing.
        for (std::uint32_t k : keys) {
          if (k % 2 == 0) {
            expected.emplace_back(k, kInt, full[k]);
          } else {
            std::uint64_t word = 0;
            for (const auto& [slot, bits] : packed[k]) word |= bits;
            expected.emplace_back(k, kPack, word);
          }
        }
        EXPECT_EQ(staged(init), expected);
        std::multiset<std::uint64_t> live;
        for (const auto& [k, v] : full) live.insert(v);
        // Taking the released values away from all that were ever staged must leave exactly the
        // live ones: none leaked by a replacement, none released while still in use.
        std::multiset<std::uint64_t> stillHeld = held;
        for (std::uint64_t v : released()) stillHeld.erase(stillHeld.find(v));
        EXPECT_EQ(stillHeld, live);
      }
    }
    init.close();
    // Nothing was materialized, so by now each full value of the round has been released once,
    // whether it was replaced, removed or still staged at close. Comparing multisets catches a
    // missing release as well as a double one.
    EXPECT_EQ(released(), held);
  }
}

}  // namespace
}  // namespace kvl::object_model
