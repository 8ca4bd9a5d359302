// The enum store and the enum factory in prefix files: the records byte for
// byte, values and their identities, the Python value caches, lookups by
// name variant, creation and its absence in read-only prefixes, migration
// between prefixes, commit, detach and reopen, the collector's registration
// and the destruction of enums after their fixture or the interpreter.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bindings/python/PyScope.hpp"
#include "core/pools/RC_LimitedStringPool.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/object/ObjectHeader.hpp"
#include "support/PrefixFileFixture.hpp"
#include "support/RecordWorkload.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"
#include "workspace/WorkspaceStandIns.hpp"

namespace kvl::object_model {
namespace {

using python::shared_py_object;
using test::messageOf;
using test::PrefixFileFixture;
using test::PyScope;
using Strings = std::vector<std::string>;

// Stand-ins for the Python layer and the collector.
int g_made = 0;
// Each call returns a new tuple and raises the counter, so two equal pointers in a test show that
// a cache was used, and g_made tells how often a value was really built.
PyObject* makeValueStandIn(const EnumValue& value) {
  ++g_made;
  return Py_BuildValue("(sII)", value.m_value.c_str(), value.m_enum_uid, value.m_value_uid);
}

struct CollectorLog {
  int registeredNew = 0;
  int registeredExisting = 0;
  int removed = 0;
};
CollectorLog g_collector;

class EnumStore : public ::testing::Test {
protected:
  void SetUp() override {
    g_made = 0;
    g_collector = {};
    setEnumLangServices({&makeValueStandIn, nullptr, nullptr});
    setEnumCollectorHooks({[](Fixture&, Enum&, bool isNew) {
                             ++(isNew ? g_collector.registeredNew : g_collector.registeredExisting);
                           },
                           [](Fixture&, Enum&) { ++g_collector.removed; }});
  }
  void TearDown() override {
    setEnumLangServices({});
    setEnumCollectorHooks({});
    setEnumInterpreterAliveCheck(nullptr);
  }

  // Creates the factory of a new prefix and registers it with the fixture.
  static EnumFactory& createFactory(const swine_ptr<Fixture>& fixture) {
    // The constructor without an address allocates a new factory record, while the one used by
    // openFactory() attaches to an existing record. The returned reference belongs to this
    // fixture, so after a reopen the tests have to open the factory again and drop the old
    // reference.
    return fixture->addResource(std::make_shared<EnumFactory>(fixture));
  }
  static EnumFactory& openFactory(const swine_ptr<Fixture>& fixture, std::uint64_t address) {
    return fixture->addResource(std::make_shared<EnumFactory>(fixture, address));
  }

  // The bytes are copied out of the mapping, so the result stays valid after the lock is released
  // on return and does not follow later changes to the record.
  static std::vector<std::uint8_t> recordBytes(Fixture& fixture, std::uint64_t address, std::size_t count) {
    MemLock lock = fixture.getPrefix().mapRange(address, count, AccessOptions::read);
    std::vector<std::uint8_t> bytes(count);
    std::memcpy(bytes.data(), lock.data(), count);
    return bytes;
  }
  // The fields lie at offsets such as 10 and 22, which are not multiples of their size. Copying
  // with memcpy avoids a misaligned read through a cast pointer.
  static std::uint32_t u32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
  }
  static std::uint64_t u64(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    std::uint64_t value;
    std::memcpy(&value, bytes.data() + at, 8);
    return value;
  }

  // As a member, the scope is constructed before SetUp() and destroyed after TearDown(), so Python
  // is available for the whole test, including the destruction of the locals in its body.
  PyScope py;
};

// The enum record is checked at fixed offsets: version at 0, object header at 2, pool references
// for name, module and type id at 10, 14 and 18, and the addresses of the value index and value
// vector at 22 and 30. Moving a field would break prefixes already written, so these numbers must
// stay as they are.
TEST_F(EnumStore, RecordsByteForByte) {
  PrefixFileFixture file;
  EnumFactory& factory = createFactory(file.fixture());
  auto& pool = file->getStringPool();
  auto color = factory.getOrCreateEnum(EnumDef("Color", "pkg.mod", {"red", "green", "red"}, "tid"));

  const auto record = recordBytes(*file, color->getAddress(), o_enum::kSize);
  EXPECT_EQ(record[0], 0);
  EXPECT_EQ(record[1], 0);
  const auto& header = o_object_header::at(reinterpret_cast<const std::byte*>(record.data()) + 2);
  EXPECT_EQ(header.getObjectRefs(), 1u);
  EXPECT_EQ(header.getTagRefs(), 0u);
  EXPECT_EQ(pool.fetch(u32(record, 10)), "Color");
  EXPECT_EQ(pool.fetch(u32(record, 14)), "pkg.mod");
  EXPECT_EQ(pool.fetch(u32(record, 18)), "tid");
  // Both containers are opened from the addresses read out of the raw record, not through the
  // Enum, which proves that the stored fields lead to the real data. The vector keeps the declared
  // order, and its elements are string pool references.
  Enum::ValueIndex index(mptr(*file.fixture(), u64(record, 22)));
  Enum::ValueVector vector(mptr(*file.fixture(), u64(record, 30)));
  const std::uint32_t red = pool.find("red"), green = pool.find("green");
  EXPECT_EQ(index.size(), 3u);  // the text declared twice is held twice
  EXPECT_EQ(vector.size(), 3u);
  EXPECT_EQ(vector[0], red);
  EXPECT_EQ(vector[1], green);
  EXPECT_EQ(vector[2], red);
  EXPECT_EQ(color->size(), 3u);
  EXPECT_EQ(color->find("red"), red);
  EXPECT_EQ(color->getUID(), file->getSlotOffset(color->getAddress(), 2));
  EXPECT_EQ(file->getSlotAddress(color->getUID(), 2), color->getAddress());

  const auto root = recordBytes(*file, factory.getAddress(), o_enum_factory::kSize);
  EXPECT_EQ(root[0] | root[1], 0);
  const auto addresses = factory.getMaps().getAddresses();
  // The four map addresses follow the two version bytes, 8 bytes apart, at offsets 2, 10, 18 and
  // 26. All four maps exist from the start, even the one for variant 3, which stays empty because
  // that variant yields no key.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(u64(root, 2 + 8 * i), addresses[i]) << i;
    EXPECT_NE(addresses[i], 0u);
  }
  EXPECT_EQ(factory.getMaps().map(0).size(), 1u);
  EXPECT_EQ(factory.getMaps().map(1).size(), 1u);
  EXPECT_EQ(factory.getMaps().map(2).size(), 1u);
  EXPECT_EQ(factory.getMaps().map(3).size(), 0u);
  EXPECT_EQ(g_collector.registeredNew, 1);
}

// A text counts as a value only if the enum's own index holds it; being present in the shared
// string pool is not enough. That is why "stranger" is put in the pool first: a lookup that
// trusted the pool alone would accept it.
TEST_F(EnumStore, ValuesIdentitiesAndRefusals) {
  PrefixFileFixture file;
  EnumFactory& factory = createFactory(file.fixture());
  auto& pool = file->getStringPool();
  pool.add("stranger");  // in the pool through another user only
  auto e = factory.getOrCreateEnum(EnumDef("E", "m", {"a", "b"}, nullptr));

  EXPECT_EQ(messageOf<InputException>([&] { e->find("stranger"); }), "Enum value not found: stranger\n");
  EXPECT_EQ(messageOf<InputException>([&] { e->find("zzz"); }), "Enum value not found: zzz\n");
  EXPECT_EQ(e->tryFind("stranger"), 0u);
  // An unknown attribute gives a null pointer without a Python error set, so the caller decides
  // how to report it. The find() calls above raise InputException for the same text.
  EXPECT_EQ(e->getAttr("stranger"), nullptr);
  EXPECT_FALSE(PyErr_Occurred());
  EXPECT_EQ(g_made, 0);  // nothing made, nothing cached

  const EnumValue b = e->makeValue("b");
  EXPECT_EQ(b.m_value_uid, pool.find("b"));
  EXPECT_EQ(b.m_enum_uid, e->getUID());
  EXPECT_EQ(b.toString(), "EnumValue(b)");
  const EnumValue again = e->get(b.getUID());
  EXPECT_EQ(again.m_value, "b");
  EXPECT_TRUE(again == b);
  // This UID carries an enum part of 5 and a value part of 7, and the message prints it in its
  // packed 64-bit form. The next check uses the right enum UID with a foreign string, so that the
  // value part is tested too.
  EXPECT_EQ(messageOf<InputException>([&] { e->get(EnumValueUID{5, 7}); }),
            "Enum value not found by UID: 9223372058329612295\n");
  // A key of the pool that is no value of this enum.
  EXPECT_EQ(messageOf<InputException>([&] { e->get(EnumValueUID{e->getUID(), pool.find("stranger")}); }),
            "Enum value not found by UID: " + std::to_string(EnumValueUID{e->getUID(), pool.find("stranger")}.asULong()) +
                "\n");
  const auto values = e->getValues();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].m_value, "a");
  EXPECT_EQ(values[1].m_value, "b");

  // An enum without values is legal and can be stored, but its hash of 0 gives it no variant-2
  // key, so it can be found only by type id or by name and module.
  auto empty = factory.getOrCreateEnum(EnumDef("Nothing", "m", Strings{}, nullptr));
  EXPECT_EQ(empty->size(), 0u);
  EXPECT_EQ(messageOf<InputException>([&] { empty->find("a"); }), "Enum value not found: a\n");
  EXPECT_EQ(factory.getMaps().map(2).size(), 1u);  // only E has a variant-2 key
}

// The list holds "a" twice, so ordinals 0 and 2 must give the same Python object. Lookups by name,
// ordinal, attribute and UID all end at one object per distinct text, which leaves g_made at 2:
// one for "b", made by the first call, and one for "a", made at ordinal 0.
TEST_F(EnumStore, PythonValuesAreCachedPerTextAndOrdinal) {
  PrefixFileFixture file;
  EnumFactory& factory = createFactory(file.fixture());
  auto e = factory.getOrCreateEnum(EnumDef("E", "m", {"a", "b", "a"}, nullptr));
  shared_py_object first(e->getLangValueByName("b"));
  shared_py_object second(e->getLangValueByName("b"));
  EXPECT_EQ(first.get(), second.get());
  for (std::uint32_t ordinal = 0; ordinal < 3; ++ordinal) {
    shared_py_object at(e->getLangValueAt(ordinal));
    shared_py_object byName(e->getLangValueByName(e->getValues()[ordinal].m_value));
    EXPECT_EQ(at.get(), byName.get()) << ordinal;
  }
  shared_py_object attr(e->getAttr("a"));
  shared_py_object byUID(e->getLangValueByUID(e->makeValue("a").getUID()));
  EXPECT_EQ(attr.get(), byUID.get());
  EXPECT_EQ(g_made, 2);
  EXPECT_EQ(messageOf<InputException>([&] { e->getLangValueByName("c"); }), "Enum value not found: c\n");
}

// Variants are tried in order: type id, then name with module, then name with values hash. A
// definition that has a type id stops after the first variant, whether it hits or misses; one
// without an id goes on to the others.
TEST_F(EnumStore, LookupsByNameVariant) {
  PrefixFileFixture file;
  EnumFactory& factory = createFactory(file.fixture());
  auto plain = factory.getOrCreateEnum(EnumDef("E", "m", {"a", "b"}, nullptr));
  // Found by name and module, or by name and values.
  EXPECT_EQ(factory.tryGetExistingEnum(EnumDef("E", "m", {"x"}, nullptr)), plain);
  EXPECT_EQ(factory.tryGetExistingEnum(EnumDef("E", "other", {"a", "b"}, nullptr)), plain);
  // A definition with a type id is looked up by the id alone: a second enum,
  // registered under the id and once more under the "enum:" keys.
  auto withId = factory.getOrCreateEnum(EnumDef("E", "m", {"a", "b"}, "tid"));
  EXPECT_NE(withId, plain);
  EXPECT_EQ(withId->getTypeId(), "tid");
  EXPECT_EQ(factory.getMaps().map(0).size(), 1u);
  EXPECT_EQ(factory.getMaps().map(1).size(), 2u);
  EXPECT_EQ(factory.getMaps().map(2).size(), 2u);
  // The module and the values differ from the stored enum, yet the id decides alone, so the
  // existing enum is returned and no new one is made. Callers may therefore receive an enum whose
  // values are not those they asked for.
  EXPECT_EQ(factory.getOrCreateEnum(EnumDef("E", "elsewhere", {"z"}, "tid")), withId);
  // Without an id the first inserted wins.
  EXPECT_EQ(factory.tryGetExistingEnum(EnumDef("E", "m", {"a", "b"}, nullptr)), plain);
  // An enum declared with an id is found without one (variant 1).
  auto idFirst = factory.getOrCreateEnum(EnumDef("F", "m", {"q"}, "fid"));
  EXPECT_EQ(factory.tryGetExistingEnum(EnumDef("F", "m", {"q"}, nullptr)), idFirst);
  // The name and values match the enum stored as F, so variant 2 would have found it. The unknown
  // id ends the search before that.
  EXPECT_EQ(factory.tryGetExistingEnum(EnumDef("F", "n", {"q"}, "other-id")), nullptr);
  EXPECT_EQ(factory.getMaps().map(3).size(), 0u);
  EXPECT_EQ(messageOf<InputException>([&] {
              factory.getExistingEnum(EnumTypeDef(EnumDef("G", "m", {"a"}, nullptr), "pfx"));
            }),
            "Enum not found: EnumTypeDef {G, module_name: m, values: [a], type_id: null, prefix_name: pfx}\n");
}

// The values hash cancels equal pairs: a hash hit alone would hand out the
// ordinals of another list.
TEST_F(EnumStore, AValuesHashHitWithOtherValuesIsAMiss) {
  PrefixFileFixture file;
  EnumFactory& factory = createFactory(file.fixture());
  const EnumDef first("E", "one", {"a", "a", "b"}, nullptr);
  const EnumDef second("E", "two", {"b"}, nullptr);
  // The test depends on this collision: without equal hashes the two definitions would have
  // different variant-2 keys, and the comparison of value lists would never be exercised.
  ASSERT_EQ(first.getValuesHash(), second.getValuesHash());
  auto one = factory.getOrCreateEnum(first);
  auto two = factory.getOrCreateEnum(second);
  EXPECT_NE(one, two);
  EXPECT_EQ(two->getEnumDef().getValues(), Strings{"b"});
  EXPECT_EQ(two->size(), 1u);
  // A third module with the second list passes over the first enum's node.
  EXPECT_EQ(factory.tryGetExistingEnum(EnumDef("E", "three", {"b"}, nullptr)), two);
  // Read back from bytes (no values), the hash still decides.
  EXPECT_EQ(factory.tryGetExistingEnum(EnumDef("E", "three", first.getValuesHash(), std::nullopt)), one);
}

TEST_F(EnumStore, CommitDetachAndReopenFindEveryEnum) {
  PrefixFileFixture file;
  std::uint64_t factoryAddress;
  std::vector<std::pair<EnumDef, std::uint32_t>> made;
  {
    EnumFactory& factory = createFactory(file.fixture());
    factoryAddress = factory.getAddress();
    for (int i = 0; i < 12; ++i) {
      Strings values;
      // For most sizes this yields the values in a shuffled order, so a store that sorted them
      // would be noticed: i = 3 gives v0, v3, v2, v1. For i = 6 each product is a multiple of 7,
      // so the list is "v0" seven times and covers repeats.
      for (int v = 0; v <= i; ++v) values.push_back("v" + std::to_string(v * 7 % (i + 1)));
      EnumDef def("E" + std::to_string(i), "m" + std::to_string(i % 3), values, i % 4 ? nullptr : "id");
      // Each fourth definition gets an id of its own: id0, id4 and id8. A shared id would make the
      // later definitions resolve to the first enum, since an id match ignores everything else.
      if (i % 4 == 0) def = EnumDef(def.getName(), def.getModuleName(), values, ("id" + std::to_string(i)).c_str());
      made.emplace_back(def, factory.getOrCreateEnum(def)->getUID());
    }
    file.commit();
    factory.commit();
    factory.detach();
    // Detaching must not lose anything: the same factory object still finds each enum under its
    // old UID.
    for (auto& [def, uid] : made) EXPECT_EQ(factory.tryGetExistingEnum(def)->getUID(), uid);
  }
  file.reopen();
  // The counter is sampled before the new factory is opened, so that only registrations from the
  // lookups below count. Each enum is looked up by definition and again by UID but registered
  // once, hence 12 for 12 enums.
  const int before = g_collector.registeredExisting;
  EnumFactory& factory = openFactory(file.fixture(), factoryAddress);
  for (auto& [def, uid] : made) {
    auto e = factory.tryGetExistingEnum(def);
    ASSERT_TRUE(e) << def.getName();
    EXPECT_EQ(e->getUID(), uid);
    EXPECT_EQ(e->getEnumDef(), def);
    EXPECT_EQ(e->getTypeId(), def.typeId());
    for (std::size_t i = 0; i < def.getValues().size(); ++i) {
      EXPECT_EQ(e->getValues()[i].m_value, def.getValues()[i]);
      EXPECT_NE(e->find(def.getValues()[i]), 0u);
    }
    EXPECT_EQ(factory.getEnumByUID(uid), e);
  }
  EXPECT_EQ(g_collector.registeredExisting - before, 12);
}

// The factory and one enum are written and committed first, in a scope that closes the writer
// before the reader opens the file. The factory's address is carried over because openFactory()
// needs it to attach.
TEST_F(EnumStore, ReadOnlyPrefixesCreateNothing) {
  test::TempDir dir;
  const std::string path = dir.file("ro.kvl");
  test::FileFixture::create(path);
  std::uint64_t factoryAddress;
  {
    test::FileFixture writer(path, AccessType::READ_WRITE);
    EnumFactory& factory = createFactory(writer.fixture());
    factoryAddress = factory.getAddress();
    factory.getOrCreateEnum(EnumDef("Have", "m", {"x"}, nullptr));
    writer.fixture()->onUpdated();
    writer.fixture()->commit();
  }
  test::FileFixture reader(path, AccessType::READ_ONLY);
  EnumFactory& factory = openFactory(reader.fixture(), factoryAddress);
  auto missing = std::make_shared<EnumTypeDef>(EnumDef("Lack", "m", {"x"}, nullptr), nullptr);
  // A missing enum cannot be created here, and this shows as an empty result and not as an
  // exception: null for the enum and the Python value, nullopt from tryGetEnumValue(). Only
  // getEnumValue(), which has no empty result, throws.
  EXPECT_EQ(factory.getOrCreateEnum(*missing), nullptr);
  EXPECT_EQ(factory.tryGetEnumValue(EnumValueRepr{missing, "x"}), std::nullopt);
  EXPECT_EQ(factory.getEnumLangValue(EnumValueRepr{missing, "x"}), nullptr);
  EXPECT_EQ(messageOf<InputException>([&] { factory.getEnumValue(EnumValueRepr{missing, "x"}); }),
            "Unable to get EnumValue of: x\n");
  EXPECT_EQ(factory.getMaps().map(1).size(), 1u);
  auto have = std::make_shared<EnumTypeDef>(EnumDef("Have", "m", {"x"}, nullptr), nullptr);
  EXPECT_EQ(factory.getEnumValue(EnumValueRepr{have, "x"}).m_value, "x");
  // When the enum exists but the value does not, the error names the value, which differs from the
  // message for an enum that could not be obtained.
  EXPECT_EQ(messageOf<InputException>([&] { factory.getEnumValue(EnumValueRepr{have, "y"}); }),
            "Enum value not found: y\n");
}

TEST_F(EnumStore, MigrationBetweenPrefixes) {
  test::TempDir dir;
  const std::string pathA = dir.file("a.kvl"), pathB = dir.file("b.kvl");
  for (const auto& path : {pathA, pathB}) test::FileFixture::create(path);
  test::FileFixture a(pathA, AccessType::READ_WRITE, "alpha");
  test::FileFixture b(pathB, AccessType::READ_WRITE, "beta");
  EnumFactory& fa = createFactory(a.fixture());
  EnumFactory& fb = createFactory(b.fixture());
  // Without this extra enum both prefixes could hand out the same UIDs, and a migration that
  // merely copied them would pass unnoticed.
  fb.getOrCreateEnum(EnumDef("Pad", "m", {"p"}, nullptr));  // other UIDs in b
  auto source = fa.getOrCreateEnum(EnumDef("Color", "m", {"red", "blue"}, "cid"));
  const EnumValue red = source->makeValue("red");

  EXPECT_TRUE(fa.migrateEnumValue(red) == red);
  EXPECT_EQ(fa.migrateEnumValue(red).m_value_uid, red.m_value_uid);
  // Migration looks up the definition in the target prefix, creates it there if needed, and then
  // finds the value by its text. The UIDs have to be replaced because the enum UID comes from the
  // enum's address in its own prefix and the value UID from that prefix's string pool.
  const EnumValue moved = fb.migrateEnumValue(red);
  auto target = fb.tryGetExistingEnum(source->getEnumDef());
  ASSERT_TRUE(target);
  EXPECT_EQ(moved.m_enum_uid, target->getUID());
  EXPECT_EQ(moved.m_value_uid, b.fixture()->getStringPool().find("red"));
  EXPECT_EQ(target->getTypeId(), "cid");
  EXPECT_TRUE(moved == red);  // equal across prefixes by definition and text
  EXPECT_FALSE(moved == source->makeValue("blue"));
  // Values that compare equal across prefixes need equal hashes, or containers keyed by hash would
  // treat them as different.
  EXPECT_EQ(moved.getHash(), red.getHash());
  shared_py_object lang(fb.migrateEnumLangValue(red));
  shared_py_object same(target->getLangValueByName("red"));
  EXPECT_EQ(lang.get(), same.get());

  // A value the target's enum lacks.
  fb.getOrCreateEnum(EnumDef("Other", "m", {"x"}, "oid"));
  // The shared id "oid" selects the enum that beta already has, whose only value is "x". Migration
  // does not extend that enum, so "y" is refused.
  auto stray = fa.getOrCreateEnum(EnumDef("Other", "m", {"x", "y"}, "oid"));
  EXPECT_EQ(messageOf<InputException>([&] { fb.migrateEnumValue(stray->makeValue("y")); }),
            "Enum value not found: y\n");
}

// The enum is absent in the target and cannot be created there. The two try functions answer with
// an empty result, while the plain ones raise an error that names the value and the target prefix.
TEST_F(EnumStore, ReadOnlyTargetOfAMigration) {
  test::TempDir dir;
  const std::string pathA = dir.file("a.kvl"), pathC = dir.file("c.kvl");
  for (const auto& path : {pathA, pathC}) test::FileFixture::create(path);
  std::uint64_t cAddress;
  {
    test::FileFixture writer(pathC, AccessType::READ_WRITE);
    cAddress = createFactory(writer.fixture()).getAddress();
    writer.fixture()->onUpdated();
    writer.fixture()->commit();
  }
  test::FileFixture a(pathA, AccessType::READ_WRITE, "alpha");
  test::FileFixture c(pathC, AccessType::READ_ONLY, "gamma");
  EnumFactory& fa = createFactory(a.fixture());
  EnumFactory& fc = openFactory(c.fixture(), cAddress);
  const EnumValue red = fa.getOrCreateEnum(EnumDef("Color", "m", {"red"}, nullptr))->makeValue("red");
  EXPECT_EQ(fc.tryMigrateEnumValue(red), std::nullopt);
  EXPECT_EQ(fc.tryMigrateEnumLangValue(red), nullptr);
  EXPECT_EQ(messageOf<InputException>([&] { fc.migrateEnumValue(red); }),
            "Unable to migrate EnumValue: EnumValue(red) to prefix: gamma\n");
  EXPECT_EQ(messageOf<InputException>([&] { fc.migrateEnumLangValue(red); }),
            "Unable to migrate EnumValue: EnumValue(red) to prefix: gamma\n");
}

// The value is kept beyond the scope that closes its prefix. Migrating it needs its source enum,
// and comparing it needs its definition, so both raise an error; the comparison does not simply
// return false, even though the name, module and text are the same.
TEST_F(EnumStore, AValueOfAClosedPrefixIsNoLongerAvailable) {
  PrefixFileFixture file;
  test::TempDir dir;
  const std::string path = dir.file("gone.kvl");
  test::FileFixture::create(path);
  EnumFactory& target = createFactory(file.fixture());
  EnumValue orphan;
  {
    test::FileFixture gone(path, AccessType::READ_WRITE, "gone");
    orphan = createFactory(gone.fixture()).getOrCreateEnum(EnumDef("E", "m", {"a"}, nullptr))->makeValue("a");
  }
  EXPECT_EQ(messageOf<InputException>([&] { target.migrateEnumValue(orphan); }), "Object no longer available\n");
  const EnumValue mine = target.getOrCreateEnum(EnumDef("E", "m", {"a"}, nullptr))->makeValue("a");
  EXPECT_EQ(messageOf<InputException>([&] { (void)(mine == orphan); }), "Object no longer available\n");
}

// An enum can outlive both its fixture and the interpreter, so its destructor has to check each
// before using it. The first part keeps an enum past its fixture, and the second simulates a
// finalised interpreter while the fixture is still open.
TEST_F(EnumStore, DestroyingEnumsAfterTheirFixtureOrTheInterpreter) {
  std::shared_ptr<Enum> kept;
  shared_py_object cached;
  {
    PrefixFileFixture file;
    EnumFactory& factory = createFactory(file.fixture());
    kept = factory.getOrCreateEnum(EnumDef("E", "m", {"a"}, nullptr));
    cached = shared_py_object(kept->getLangValueByName("a"));
  }
  // The fixture is gone: no collector call, nothing raised; the cached
  // Python value goes back while the interpreter lives.
  const Py_ssize_t refs = Py_REFCNT(cached.get());
  kept.reset();
  EXPECT_EQ(g_collector.removed, 0);
  EXPECT_EQ(Py_REFCNT(cached.get()), refs - 1);

  // While the fixture lives the destructor unregisters it; after the
  // interpreter is finalised the cached values are forgotten, not released.
  PrefixFileFixture file;
  {
    // This factory is not handed to addResource(), so the local pointer is its owner and reset()
    // below really destroys it together with the enums it holds.
    auto factory = std::make_shared<EnumFactory>(file.fixture());
    auto e = factory->getOrCreateEnum(EnumDef("E", "m", {"a", "b"}, nullptr));
    cached = shared_py_object(e->getLangValueByName("b"));
    // The temporary gives its own reference back at once, but the call has filled the ordinal
    // cache. The object is now held by the name cache, the ordinal cache and the variable cached.
    shared_py_object(e->getLangValueAt(1));
    setEnumInterpreterAliveCheck([] { return false; });
    // The count is read after the alive check has been switched off and before the enum goes away,
    // so any release by the destructor would show as a lower number.
    const Py_ssize_t held = Py_REFCNT(cached.get());
    e.reset();
    factory.reset();
    setEnumInterpreterAliveCheck(nullptr);
    EXPECT_EQ(Py_REFCNT(cached.get()), held);
    EXPECT_EQ(g_collector.removed, 1);
    // Give back what the forgotten caches held (name and ordinal).
    Py_DECREF(cached.get());
    Py_DECREF(cached.get());
  }
}

// Random definitions over few names, modules, type ids and value lists
// (repeats and equal-hash lists included) against a model of the four maps
// (keys kept in insertion order, the first equal key found first), with
// commits, detaches and reopens at random points. Rounds: KVL_TEST_ROUNDS,
// else a bounded default.
TEST_F(EnumStore, RandomDefinitionsAgainstAModelOfTheMaps) {
  struct Made {
    EnumDef def;
    std::uint64_t address;
  };
  std::vector<Made> made;
  std::array<std::vector<std::pair<std::string, std::size_t>>, 4> model;
  // The model repeats the lookup rules in plain form: variants in order, nodes in insertion order,
  // and for variant 2 a comparison of the value lists whenever the definition has values. An index
  // into made is returned, so growth of that vector does not invalidate what the model stores.
  auto lookup = [&](const EnumDef& def) -> std::optional<std::size_t> {
    for (int variant = 0; variant < 4; ++variant) {
      const auto key = getEnumKeyVariant(def, def.getTypeId(), variant);
      if (!key) continue;
      for (const auto& [k, index] : model[variant]) {
        if (k != *key) continue;
        if (variant != 2 || def.getValues().empty() || made[index].def.getValues() == def.getValues()) return index;
      }
      // Reaching this point means the definition has a type id and no node carries it, so the name
      // variants must not be tried.
      if (variant == 0) return std::nullopt;
    }
    return std::nullopt;
  };

  PrefixFileFixture file;
  std::uint64_t factoryAddress = createFactory(file.fixture()).getAddress();
  EnumFactory* factory = &getEnumFactory(*file.fixture());
  std::mt19937 random(29);
  const char* names[] = {"A", "B", "C", "D"};
  const char* modules[] = {"m", "n", "o", "p", "q"};
  // Null fills three of the six slots, so about half of the definitions have no type id and go
  // through the name variants.
  const char* typeIds[] = {nullptr, nullptr, nullptr, "t1", "t2", "t3"};
  const char* texts[] = {"a", "b", "c"};
  const unsigned rounds = test::roundCount(400);
  for (unsigned round = 0; round < rounds; ++round) {
    Strings values;
    for (int n = random() % 4; n-- > 0;) values.push_back(texts[random() % 3]);
    const EnumDef def(names[random() % 4], modules[random() % 5], values, typeIds[random() % 6]);
    const auto expected = lookup(def);
    // The lookup is compared before anything is created, so hits and misses are both checked
    // against the state left by the earlier rounds.
    const auto found = factory->tryGetExistingEnum(def);
    ASSERT_EQ(found != nullptr, expected.has_value()) << round;
    if (found) {
      ASSERT_EQ(found->getAddress(), made[*expected].address) << round;
    }
    if (random() % 2) {
      auto e = factory->getOrCreateEnum(def);
      if (!expected) {
        made.push_back({def, e->getAddress()});
        // A new enum is entered under each key its definition yields, not only under the one that
        // was searched. An enum made with an id can later be found by name and module because of
        // this.
        for (int variant = 0; variant < 4; ++variant) {
          if (auto key = getEnumKeyVariant(def, def.getTypeId(), variant)) {
            model[variant].emplace_back(*key, made.size() - 1);
          }
        }
      }
      // The comparison uses the definition the enum was made with and not the one just asked for,
      // because a match by id or by name and module can return an enum with other values.
      const Made& expect = expected ? made[*expected] : made.back();
      ASSERT_EQ(e->getAddress(), expect.address) << round;
      ASSERT_EQ(e->getEnumDef().getValues(), expect.def.getValues()) << round;
      ASSERT_EQ(e->getTypeId(), expect.def.typeId()) << round;
    }
    switch (random() % 16) {
      case 0:
        file.commit();
        factory->commit();
        break;
      case 1:
        factory->detach();
        break;
      case 2:
        // The model is left untouched by a reopen, so each enum made so far is expected to be
        // found again. The old factory pointer belongs to the fixture that was closed and has to
        // be replaced before the next round.
        file.reopen();
        factory = &openFactory(file.fixture(), factoryAddress);
        break;
      default:
        break;
    }
  }
  for (int variant = 0; variant < 4; ++variant) EXPECT_EQ(factory->getMaps().map(variant).size(), model[variant].size());
  EXPECT_TRUE(model[3].empty());
  // This guards against a run that creates almost nothing and would pass without testing much.
  EXPECT_GT(made.size(), 10u);
}

TEST_F(EnumStore, TheCollectorsEnumRow) {
  PrefixFileFixture file;
  EnumFactory& factory = createFactory(file.fixture());
  auto e = factory.getOrCreateEnum(EnumDef("E", "m", {"a"}, nullptr));
  const auto [typed, storageClass] = e->getTypedAddress();
  // The address is shifted up by 14 bits and the freed low bits are all set: address 1 would give
  // 16384 + 16383 = 32767.
  EXPECT_EQ(typed, (e->getAddress() << 14) | 0x3fff);
  EXPECT_EQ(storageClass, 26);
  EXPECT_TRUE(e->hasRefs());  // the factory's reference

  // Opened and released at once: registered as existing, then removed.
  const int removed = g_collector.removed;
  // The call opens a second Enum object on the same record while e is still alive, which is why
  // the collector sees one registration as existing and one removal.
  Enum::dropByAddress(file.fixture(), e->getAddress());
  EXPECT_EQ(g_collector.registeredExisting, 1);
  EXPECT_EQ(g_collector.removed, removed + 1);

  // An enum without references, dropped: its record is freed.
  auto bare = std::make_shared<Enum>(file.fixture(), "Bare", "m", Strings{"z"}, nullptr);
  EXPECT_FALSE(bare->hasRefs());
  const std::uint64_t address = bare->getAddress();
  EXPECT_TRUE(file->isAllocated(address, 0));
  bare->drop();
  file.commit();  // frees take effect at the commit
  EXPECT_FALSE(file->isAllocated(address, 0));
  bare.reset();
  EXPECT_EQ(g_collector.removed, removed + 1);  // dropped, not removed again
}

TEST_F(EnumStore, UninitializedContainerAddressesAreRefused) {
  PrefixFileFixture file;
  EnumFactory& factory = createFactory(file.fixture());
  auto e = factory.getOrCreateEnum(EnumDef("E", "m", {"a"}, nullptr));
  // One address at a time is zeroed and then restored, so each refusal is caused by a single
  // field, and the record is whole again for the next pass and for the destruction of e.
  for (std::size_t offset : {o_enum::kValueIndex, o_enum::kValueVector}) {
    Enum::Record record(file.fixture(), e->getAddress());
    const std::uint64_t saved = record->get64(offset);
    record.modify()->set64(offset, 0);
    EXPECT_EQ(messageOf<InternalException>([&] { Enum(file.fixture(), e->getAddress()); }),
              "Use of the uninitialized v_object\n");
    record.modify()->set64(offset, saved);
  }
  EXPECT_EQ(g_collector.registeredExisting, 0);  // a failed open leaves nothing registered
  // This factory record is allocated directly and never given any map addresses. Opening it as a
  // factory must fail instead of treating the unset addresses as maps.
  v_object<o_enum_factory, 0, 0> root(*file.fixture());
  EXPECT_EQ(messageOf<InternalException>([&] { EnumFactory(file.fixture(), root.getAddress()); }),
            "Use of the uninitialized v_object\n");
}

}  // namespace
}  // namespace kvl::object_model
