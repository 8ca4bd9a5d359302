// Classes in prefix files: the class record byte for byte, identities, base
// chains, names, flags along the chain, the singleton record, the version-0
// record, instance counts, fields with their member indexes and packed
// slots, lookups, renames, a field added by a writer seen by a read-only
// opener after refresh, the schema fed through the class, and damaged class
// records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings/python/MemoStandIns.hpp"
#include "bindings/python/PyScope.hpp"
#include "core/pools/RC_LimitedStringPool.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFields.hpp"
#include "object_model/class/ClassTestRegistry.hpp"
#include "support/PrefixFileFixture.hpp"
#include "support/RecordWorkload.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"
#include "workspace/WorkspaceStandIns.hpp"

namespace kvl::object_model {
namespace {

using test::messageOf;
using test::PrefixFileFixture;
using test::PyScope;
using test::readBytes;
using test::TestRegistry;
using test::writeBytes;
using Types = std::vector<SchemaTypeId>;

template <typename T>
T at(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

class ClassStore : public ::testing::Test {
protected:
  PyScope py;
};

// Drops the registry and the class handles, reopens the file and opens each
// class at its address again (a handle given address 0 stays empty).
void reopenClasses(PrefixFileFixture& file, std::unique_ptr<TestRegistry>& registry,
                   std::initializer_list<std::pair<std::shared_ptr<Class>*, std::uint64_t>> classes) {
  registry.reset();
  for (const auto& [cls, address] : classes) cls->reset();
  file.reopen();
  registry = std::make_unique<TestRegistry>(file.fixture());
  for (const auto& [cls, address] : classes) {
    if (address != 0) *cls = registry->open(address);
  }
}

TEST_F(ClassStore, RecordByteForByteAndReopened) {
  PrefixFileFixture file;
  auto& pool = file->getStringPool();
  std::uint64_t address;
  {
    TestRegistry registry(file.fixture());
    auto c = std::make_shared<Class>(file.fixture(), "Point", std::string("geo.shapes"), "tid", "pfx",
                                     std::vector<std::string>{}, Class::flagsOfDecoration(0x01 | 0x04 | 0x02, true),
                                     nullptr, &registry);
    c->incRef();
    address = c->getAddress();
    const auto bytes = readBytes(*file, address, o_class::kSize);
    EXPECT_EQ(at<std::uint16_t>(bytes, 0), 1);
    EXPECT_EQ(at<std::uint16_t>(bytes, 2), 0);
    EXPECT_EQ(bytes[4], 0);  // tag references
    EXPECT_EQ(bytes[5], 1);  // object references: the factory's
    EXPECT_EQ(pool.fetch(at<std::uint32_t>(bytes, 18)), "Point");
    EXPECT_EQ(pool.fetch(at<std::uint32_t>(bytes, 22)), "geo.shapes");
    EXPECT_EQ(pool.fetch(at<std::uint32_t>(bytes, 26)), "tid");
    EXPECT_EQ(pool.fetch(at<std::uint32_t>(bytes, 30)), "pfx");
    EXPECT_EQ(at<std::uint64_t>(bytes, 34), c->getMembers().getFieldsAddress());
    EXPECT_EQ(at<std::uint64_t>(bytes, 42), c->getMembers().getRowFidelitiesAddress());
    EXPECT_EQ(at<std::uint64_t>(bytes, 50), c->getSchemaStats().getAddress());
    for (const std::size_t offset : {34, 42, 50}) EXPECT_TRUE(file->isAllocated(at<std::uint64_t>(bytes, offset)));
    // singleton, no_default_tags, immutable; no_cache is not persisted
    EXPECT_EQ(at<std::uint32_t>(bytes, 58), 0x7u);
    for (const std::size_t offset : {62, 78, 86}) EXPECT_EQ(at<std::uint64_t>(bytes, offset), 0u) << offset;
    EXPECT_EQ(at<std::uint32_t>(bytes, 70), 0u);
    EXPECT_EQ(at<std::uint32_t>(bytes, 74), 0u);
    std::uint64_t size = 0;
    EXPECT_TRUE(file->isAllocated(address, 0, &size));
    EXPECT_GE(size, 94u);
    const auto range = file->getAllocator().getRange(2);
    EXPECT_GE(address, range.first);
    EXPECT_LT(address, *range.second);
    EXPECT_EQ(c->getUID(), file->getSlotOffset(address, 2));
    EXPECT_EQ(c->getClassRef(), c->getUID() + 1);
    EXPECT_EQ(c->getUniqueAddress(), address << 14 | 0x3fff);
    EXPECT_EQ(c->getClassId(), (ObjectId{file->getUUID(), address << 14 | 0x3fff, 21}));
    EXPECT_EQ(c->getInstanceCount(), 0u);
  }
  file.reopen();
  TestRegistry registry(file.fixture());
  auto c = registry.open(address);
  EXPECT_EQ(c->getName(), "Point");
  EXPECT_EQ(c->getModuleName(), "geo.shapes");
  EXPECT_EQ(c->tryGetTypeId(), "tid");
  EXPECT_TRUE(c->isSingleton());
  EXPECT_TRUE(c->isNoDefaultTags());
  EXPECT_FALSE(c->hasDefaultTags());
  EXPECT_TRUE(c->isImmutable());
  EXPECT_FALSE(c->isIntern());
  EXPECT_FALSE(c->isNoCache());
  c->applyRuntimeFlags(0x02);
  EXPECT_TRUE(c->isNoCache());
  EXPECT_EQ(c->getNameVariant(0), "tid");
  EXPECT_EQ(c->getNameVariant(1), "cls:Point.pkg:geo.shapes");
  EXPECT_EQ(c->getNameVariant(2), std::nullopt);
  EXPECT_EQ(messageOf<InputException>([&] { c->getNameVariant(4); }), "Invalid type name variant id: 4\n");
}

TEST_F(ClassStore, BaseChainsAndClassReferences) {
  PrefixFileFixture file;
  std::uint64_t leafAddress;
  std::uint32_t midRef;
  {
    TestRegistry registry(file.fixture());
    auto root = registry.create("Root", 0, nullptr, std::string("m"), {"a"});
    auto mid = registry.create("Mid", 0, root, std::string("m"), {"b"});
    auto leaf = registry.create("Leaf", 0, mid, std::string("m"), {"c"});
    EXPECT_EQ(root->getDepth(), 0u);
    EXPECT_EQ(mid->getDepth(), 1u);
    EXPECT_EQ(leaf->getDepth(), 2u);
    const auto bytes = readBytes(*file, leaf->getAddress(), o_class::kSize);
    EXPECT_EQ(at<std::uint32_t>(bytes, 70), mid->getClassRef());
    EXPECT_EQ(at<std::uint32_t>(bytes, 74), 2u);
    EXPECT_EQ(at<std::uint32_t>(readBytes(*file, root->getAddress(), 94), 70), 0u);
    EXPECT_TRUE(leaf->isSubclassOf(*root));
    EXPECT_FALSE(root->isSubclassOf(*leaf));
    // Init vars: the bases' then the class's own.
    EXPECT_TRUE(leaf->findField("a").m_init_var);
    EXPECT_TRUE(leaf->findField("c").m_init_var);
    EXPECT_FALSE(mid->findField("c").m_init_var);
    leafAddress = leaf->getAddress();
    midRef = mid->getClassRef();
  }
  const auto range = file->getAllocator().getRange(2);
  const std::pair<std::uint64_t, std::uint64_t> realm{range.first, *range.second};
  EXPECT_EQ(Class::classRef(realm.first, realm), 1u);
  EXPECT_EQ(Class::addressOfRef(1, realm), realm.first);
  EXPECT_EQ(messageOf<BadAddressException>([&] { Class::classRef(realm.second, realm); }),
            "Invalid address accessed\n");
  EXPECT_EQ(messageOf<BadAddressException>([&] { Class::classRef(realm.first - 1, realm); }),
            "Invalid address accessed\n");
  EXPECT_THROW(Class::addressOfRef(0, realm), BadAddressException);

  file.reopen();
  TestRegistry registry(file.fixture());
  auto leaf = registry.open(leafAddress);
  ASSERT_NE(leaf->getBaseClass(), nullptr);
  EXPECT_EQ(leaf->getBaseClass()->getClassRef(), midRef);
  EXPECT_EQ(leaf->getBaseClass()->getBaseClass()->getName(), "Root");
  EXPECT_EQ(leaf->getBaseClass(), registry.getTypeByClassRef(midRef));  // opened once
  // Without a registry the chain is opened on its own.
  auto alone = std::make_shared<Class>(file.fixture(), leafAddress);
  EXPECT_EQ(alone->getBaseClass()->getBaseClass()->getDepth(), 0u);
  EXPECT_TRUE(*alone == *leaf);
}

TEST_F(ClassStore, NoModuleAndSingletonRefusals) {
  PrefixFileFixture file;
  TestRegistry registry(file.fixture());
  auto c = registry.create("Bare", o_class::kSingletonFlag, nullptr, std::nullopt);
  EXPECT_EQ(at<std::uint32_t>(readBytes(*file, c->getAddress(), 94), 22), 0u);
  EXPECT_EQ(c->tryGetModuleName(), std::nullopt);
  EXPECT_EQ(messageOf<InternalException>([&] { c->getModuleName(); }), "Module name not found for class Bare\n");
  EXPECT_EQ(c->getNameVariant(0), std::nullopt);
  EXPECT_EQ(c->getNameVariant(1), "cls:Bare");

  EXPECT_FALSE(c->hasSingletonInstance());
  EXPECT_EQ(messageOf<InternalException>([&] { c->getSingletonObjectId(); }),
            "Singleton object not found for class Bare\n");
  const std::uint64_t instance = (std::uint64_t{0x12340} << 14) | 7;
  c->setSingletonInstance(instance);
  EXPECT_TRUE(c->hasSingletonInstance());
  EXPECT_EQ(c->getSingletonAddress(), 0x12340u);
  EXPECT_EQ(c->getSingletonObjectId(), (ObjectId{file->getUUID(), instance, 13}));
  EXPECT_EQ(at<std::uint64_t>(readBytes(*file, c->getAddress(), 94), 62), instance);
  c->resetSingleton();
  EXPECT_FALSE(c->hasSingletonInstance());
  // A class that is not a singleton holds none.
  auto plain = registry.create("Plain");
  plain->setSingletonInstance(instance);
  EXPECT_FALSE(plain->hasSingletonInstance());
  EXPECT_THROW(plain->getSingletonObjectId(), InternalException);

  // Instances: the factory's reference is not one.
  EXPECT_EQ(c->getInstanceCount(), 0u);
  c->incRef();
  c->incRef();
  EXPECT_EQ(c->getInstanceCount(), 2u);
  EXPECT_FALSE(c->decRef());
  EXPECT_EQ(c->getInstanceCount(), 1u);
}

TEST_F(ClassStore, ProtectedFieldsAndAccessControlAlongTheChain) {
  PrefixFileFixture file;
  TestRegistry registry(file.fixture());
  auto base = registry.create("Base", o_class::kProtectFields);
  auto derived = registry.create("Derived", 0, base);
  auto other = registry.create("Other");
  EXPECT_TRUE(base->hasProtectedFields());
  EXPECT_TRUE(derived->hasProtectedFields());
  EXPECT_EQ(derived->getFlags() & o_class::kProtectFields, 0u);
  EXPECT_TRUE(base->isFieldSafeOpen() == (base->getFieldSafeAddress() != 0));
  EXPECT_EQ(messageOf<InputException>([&] { derived->resetProtectFields(); }),
            "Cannot disable protected fields on class Derived because it inherits from a protect_fields base "
            "class\n");
  base->resetProtectFields();
  EXPECT_FALSE(base->hasProtectedFields());
  EXPECT_FALSE(derived->hasProtectedFields());  // its cached answer dropped
  derived->resetProtectFields();                // nothing inherited now
  // Turning it on again reaches the loaded derived class too.
  base->setProtectFields();
  EXPECT_TRUE(derived->hasProtectedFields());
  EXPECT_FALSE(other->hasProtectedFields());

  // access_control on a derived class marks its base in memory only.
  auto acBase = registry.create("AcBase");
  auto acDerived = registry.create("AcDerived", o_class::kAccessControl, acBase);
  EXPECT_TRUE(acDerived->isAccessControlled());
  EXPECT_TRUE(acBase->isAccessControlled());
  EXPECT_EQ(acBase->getFlags() & o_class::kAccessControl, 0u);
  const std::uint64_t acBaseAddress = acBase->getAddress();
  auto lateBase = registry.create("LateBase");
  auto lateDerived = registry.create("LateDerived", 0, lateBase);
  EXPECT_FALSE(lateBase->isAccessControlled());
  lateDerived->applyRuntimeFlags(0x20);
  EXPECT_TRUE(lateBase->isAccessControlled());
  lateBase->setAccessControl();
  EXPECT_NE(lateBase->getFlags() & o_class::kAccessControl, 0u);
  file.reopen();
  registry = TestRegistry(file.fixture());
  EXPECT_FALSE(registry.open(acBaseAddress)->isAccessControlled());
}

TEST_F(ClassStore, AVersionZeroRecordOpensButRefusesNewerFeatures) {
  PrefixFileFixture file;
  std::uint64_t address;
  {
    TestRegistry registry(file.fixture());
    auto c = registry.create("Old");
    c->addField("x", 0);
    address = c->getAddress();
  }
  auto bytes = readBytes(*file, address, 94);
  bytes[0] = 0;  // the earlier format
  writeBytes(*file, address, bytes);
  file.reopen();
  {
    TestRegistry registry(file.fixture());
    auto c = registry.open(address);
    EXPECT_EQ(c->getVersion(), 0);
    EXPECT_EQ(c->findField("x").m_id.primary().m_index, 1u);
    EXPECT_EQ(c->addField("y", 2).primary().m_index, 2u);
    EXPECT_FALSE(c->hasContentIndex());
    EXPECT_EQ(messageOf<InputException>([&] { c->assertFieldSafeSupported(); }),
              "Class version too low to support protected fields. Current is: 0, for minimum support you need 1\n");
    EXPECT_EQ(messageOf<InputException>([&] { c->setProtectFields(); }),
              "Class version too low to support protected fields. Current is: 0, for minimum support you need 1\n");
    EXPECT_EQ(c->getFlags() & o_class::kProtectFields, 0u);
    EXPECT_EQ(messageOf<InputException>([&] { c->assertContentIndexSupported(); }),
              "Class version too low to support ContentIndex. Current is: 0, for minimum support you need 1\n");
  }
  bytes = readBytes(*file, address, 94);
  bytes[0] = 2;  // a newer format
  writeBytes(*file, address, bytes);
  EXPECT_EQ(messageOf<InternalException>([&] { Class(file.fixture(), address); }),
            "critical internal error - object version invalid!!! Precondition mode, impl version: 1; obj version: 2\n");
}

TEST_F(ClassStore, MemberIndexesAndPackedSlots) {
  PrefixFileFixture file;
  TestRegistry registry(file.fixture());
  // The first full-value field: packed slot 1 first, full slot 65.
  auto c = registry.create("Full");
  const MemberID x = c->addField("x", 0);
  EXPECT_EQ(x.primary(), (MemberID::Pair{1, 2}));
  EXPECT_EQ(x.secondary(), (MemberID::Pair{65, 0}));
  EXPECT_EQ(c->findField("x").m_id, x);
  EXPECT_EQ(c->addField("x", 0), x);  // held already
  // None, then a str: the primary index stays 1.
  auto n = registry.create("NoneFirst");
  EXPECT_EQ(n->addField("v", 2), MemberID(1, 2));
  const MemberID v = n->addField("v", 0);
  EXPECT_EQ(v.primary(), (MemberID::Pair{1, 2}));
  EXPECT_EQ(v.secondary(), (MemberID::Pair{65, 0}));
  EXPECT_EQ(n->getPrimaryIndexOfRow(1), 1u);
  EXPECT_EQ(n->getPrimaryIndexOfRow(5), 5u * 64 + 1);
  // Booleans only: 21 fields fill row 0, the 22nd opens row 1.
  auto b = registry.create("Bools");
  for (std::uint32_t i = 0; i < 21; ++i) {
    EXPECT_EQ(b->addField("f" + std::to_string(i), 2), MemberID(i + 1, 2));
  }
  EXPECT_EQ(b->addField("f21", 2), MemberID(65, 2));
  EXPECT_EQ(b->addField("f22", 2), MemberID(66, 2));
  EXPECT_EQ(b->addField("g", 0).secondary(), (MemberID::Pair{129, 0}));
  const auto table = readBytes(*file, b->getMembers().getRowFidelitiesAddress(), 34);
  EXPECT_EQ(at<std::uint64_t>(table, 20), 2u);  // two pairs
  ClassMembers::RowFidelities pairs(mptr(*file, b->getMembers().getRowFidelitiesAddress()));
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::pair<std::uint8_t, std::uint32_t>{2, 0}));
  EXPECT_EQ(pairs[1], (std::pair<std::uint8_t, std::uint32_t>{2, 1}));
  EXPECT_EQ(b->getMembers().getRowFidelity(1), 2u);
  EXPECT_EQ(b->getMembers().getRowFidelity(2), 0u);

  // Lookups.
  EXPECT_EQ(c->getMember(65u), (ClassMember{65, 0, "x"}));
  EXPECT_EQ(c->getMemberAt(0, 0), (ClassMember{1, 2, "x"}));
  EXPECT_EQ(c->getMember(std::string("x")), (ClassMember{1, 2, "x"}));
  EXPECT_EQ(c->getMember(std::string("nope")), std::nullopt);
  EXPECT_EQ(messageOf<InputException>([&] { c->getMemberAt(7, 3); }), "Member slot not found: 7@3\n");
  EXPECT_EQ(messageOf<InputException>([&] { c->getMember(9u * 64 + 1); }), "Member slot not found: 9\n");
  EXPECT_TRUE(c->findField("nope").m_id.empty());
  const auto info = b->getMembersInfo();
  EXPECT_EQ(info.size(), 24u);
  EXPECT_EQ(info.at("f21"), MemberID(65, 2));

  // All of it read back by a new opening.
  const std::uint64_t address = b->getAddress();
  registry.clear();
  b.reset();
  auto reopened = std::make_shared<Class>(file.fixture(), address);
  EXPECT_EQ(reopened->getMembersInfo(), info);
  EXPECT_EQ(reopened->getMember(66u), (ClassMember{66, 2, "f22"}));
  EXPECT_EQ(reopened->addField("f23", 2), MemberID(68, 2));  // 67 is g's packed cell
}

TEST_F(ClassStore, RenamesKeepSlotsAndRefuseExistingNames) {
  PrefixFileFixture file;
  auto& pool = file->getStringPool();
  TestRegistry registry(file.fixture());
  auto c = registry.create("R");
  const MemberID x = c->addField("x", 0);
  const MemberID b = c->addField("b", 2);
  c->renameField("x", "y");
  EXPECT_TRUE(c->findField("x").m_id.empty());
  EXPECT_EQ(c->findField("y").m_id, x);
  EXPECT_EQ(c->getMember(65u).m_name, "y");
  EXPECT_EQ(c->getMemberAt(0, 0).m_name, "y");
  EXPECT_EQ(pool.find("x"), 0u);  // its last references went
  c->renameField("x", "y");       // done before: nothing happens
  c->renameField("y", "y");
  EXPECT_EQ(c->findField("y").m_id, x);
  EXPECT_EQ(messageOf<InputException>([&] { c->renameField("zz", "w"); }), "Field zz not found in class R\n");
  // Onto another field's name: refused, nothing changed.
  const auto before = readBytes(*file, c->getMembers().getFieldsAddress(), 50);
  EXPECT_EQ(messageOf<InputException>([&] { c->renameField("y", "b"); }), "Field b already exists in class R\n");
  EXPECT_EQ(c->findField("y").m_id, x);
  EXPECT_EQ(c->findField("b").m_id, b);
  EXPECT_EQ(readBytes(*file, c->getMembers().getFieldsAddress(), 50), before);
  EXPECT_NE(pool.find("y"), 0u);
  const std::uint64_t address = c->getAddress();
  registry.clear();
  c.reset();
  file.reopen();
  auto reopened = std::make_shared<Class>(file.fixture(), address);
  EXPECT_EQ(reopened->findField("y").m_id, x);
  EXPECT_TRUE(reopened->findField("x").m_id.empty());
  EXPECT_EQ(reopened->getMember(65u).m_name, "y");
}

TEST_F(ClassStore, AFieldAddedByAWriterIsSeenAfterRefresh) {
  test::TempDir dir;
  const std::string path = dir.file("rw.kvl");
  test::FileFixture::create(path);
  test::FileFixture writer(path, AccessType::READ_WRITE);
  TestRegistry writerClasses(writer.fixture());
  auto w = writerClasses.create("Shared");
  w->addField("early", 0);
  w->incRef();
  w->addMemberStats(1, toInt(StorageClass::INT64), 1);
  writer.fixture()->onUpdated();
  writer.fixture()->commit();

  test::FileFixture reader(path, AccessType::READ_ONLY);
  TestRegistry readerClasses(reader.fixture());
  auto r = readerClasses.open(w->getAddress());
  EXPECT_EQ(r->findField("early").m_id.secondary().m_index, 65u);
  EXPECT_TRUE(r->findField("late").m_id.empty());

  const MemberID late = w->addField("late", 0);
  writer.fixture()->onUpdated();
  writer.fixture()->commit();
  EXPECT_TRUE(r->findField("late").m_id.empty());  // not refreshed yet
  EXPECT_TRUE(reader.fixture()->refresh());
  EXPECT_EQ(r->findField("late").m_id, late);
  // Its statistics are read without writing: no recount in a read-only
  // prefix although its total was never seen here.
  w->incRef();
  writer.fixture()->onUpdated();
  writer.fixture()->commit();
  EXPECT_TRUE(reader.fixture()->refresh());
  EXPECT_EQ(r->getInstanceCount(), 2u);
  EXPECT_EQ(r->getSchemaStats().getAllTypes(1), (Types{toInt(StorageClass::INT64)}));
  EXPECT_FALSE(reader.fixture()->isModified());
  EXPECT_EQ(r->getMember(late.secondary().m_index).m_name, "late");
}

// A reader refreshing while a writer adds packed rows by the dozen: the
// matrix's run index grows and moves under the reader, which finds every
// field at its slots after each refresh.
TEST_F(ClassStore, AReaderFollowsTheFieldsMatrixAsItGrowsAndMoves) {
  test::TempDir dir;
  const std::string path = dir.file("grow.kvl");
  test::FileFixture::create(path);
  test::FileFixture writer(path, AccessType::READ_WRITE);
  TestRegistry writerClasses(writer.fixture());
  auto w = writerClasses.create("Growing");
  w->addField("first", 2);
  writer.fixture()->onUpdated();
  writer.fixture()->commit();
  test::FileFixture reader(path, AccessType::READ_ONLY);
  TestRegistry readerClasses(reader.fixture());
  auto r = readerClasses.open(w->getAddress());
  std::map<std::string, MemberID> model{{"first", MemberID(1, 2)}};
  EXPECT_EQ(r->findField("first").m_id, model["first"]);
  for (int batch = 0; batch < 6; ++batch) {
    SCOPED_TRACE(batch);
    // Five packed rows (each with its run) and a full field per batch.
    for (int i = 0; i < 5 * 21; ++i) {
      const std::string name = "p" + std::to_string(batch) + "_" + std::to_string(i);
      model[name] = w->addField(name, i % 21 == 0 ? 0 : 2);
    }
    writer.fixture()->onUpdated();
    writer.fixture()->commit();
    ASSERT_TRUE(reader.fixture()->refresh());
    for (const auto& [name, id] : model) {
      ASSERT_EQ(r->findField(name).m_id, id) << name;
      ASSERT_EQ(r->getMember(id.primary().m_index), (ClassMember{id.primary().m_index, 2, name}));
    }
  }
}

// A fields matrix in a cancelled section: the runs it gave columns go with
// it (the run index it grew and moved as well), and columns given runs after
// the cancel have them where the matrix now puts them, whatever the matrix
// found before.
TEST_F(ClassStore, AFieldsMatrixForgetsTheRunsOfACancelledSection) {
  using Matrix = ClassMembers::FieldMatrix;
  PrefixFileFixture file;
  Fixture& fixture = *file.fixture();
  Matrix matrix(fixture);
  const auto nameAt = [&](std::uint32_t column, std::uint32_t row) -> std::uint32_t {
    const std::optional<o_field> field = matrix.tryGet(Matrix::makeKey(column, row));
    return field ? field->nameKey() : 0;
  };
  matrix.set(Matrix::makeKey(0, 1), o_field::make(1));
  file.commit();
  matrix.commit();
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel);
    fixture.prepareAtomic();
    fixture.beginAtomic(nullptr);
    // Enough runs to grow (and move) the run index.
    for (std::uint32_t column = 1; column <= 12; ++column) matrix.set(Matrix::makeKey(column, 2), o_field::make(column));
    EXPECT_EQ(nameAt(12, 2), 12u);
    if (cancel) {
      fixture.cancelAtomic();
      matrix.detach();
    } else {
      fixture.endAtomicDetach();
      fixture.endAtomicMerge();
    }
    EXPECT_EQ(nameAt(12, 2), cancel ? 0u : 12u);
    // After the cancel the runs are given again, the last column first.
    for (std::uint32_t column = 12; column >= 1; --column) {
      matrix.set(Matrix::makeKey(column, 3), o_field::make(100 + column));
    }
    for (std::uint32_t column = 1; column <= 12; ++column) {
      EXPECT_EQ(nameAt(column, 3), 100 + column) << column;
      EXPECT_EQ(nameAt(column, 2), cancel ? 0u : column) << column;
    }
    EXPECT_EQ(nameAt(0, 1), 1u);
    file.commit();
    matrix.commit();
    if (::testing::Test::HasFailure()) return;
  }
}

// A cancelled section takes its fields away: names it added (or slots it
// gave an existing name) are not found afterwards, and the slots it took are
// handed out again.
TEST_F(ClassStore, ACancelledSectionTakesItsFieldsAndSlotsAway) {
  PrefixFileFixture file;
  TestRegistry registry(file.fixture());
  std::shared_ptr<Class> c = registry.create("Sectioned");
  for (int i = 0; i < 25; ++i) c->addField("p" + std::to_string(i), 2);  // row 0 full, row 1 begun
  file.commit();
  const std::unordered_map<std::string, MemberID> before = c->getMembersInfo();
  Fixture& fixture = *file.fixture();
  fixture.prepareAtomic();
  fixture.beginAtomic(nullptr);
  const MemberID gone = c->addField("gone", 0);
  MemberID expected(69, 2);  // cell 4 of row 1, then row 2 whole
  expected.add(129, 0);
  EXPECT_EQ(gone, expected);
  c->addField("p3", 0);                           // a packed field gains a full slot
  EXPECT_EQ(c->findField("gone").m_id, gone);
  fixture.cancelAtomic();
  EXPECT_TRUE(c->findField("gone").m_id.empty());
  EXPECT_EQ(c->getMembersInfo(), before);
  EXPECT_EQ(c->addField("again", 0), gone);
  EXPECT_EQ(c->getMember(gone.primary().m_index), (ClassMember{69, 2, "again"}));
  EXPECT_EQ(c->getMember(gone.secondary().m_index), (ClassMember{129, 0, "again"}));
  file.commit();
}

TEST_F(ClassStore, SchemaStatisticsThroughTheClass) {
  PrefixFileFixture file;
  TestRegistry registry(file.fixture());
  auto c = registry.create("S");
  const MemberID x = c->addField("x", 0);     // packed 1, full 65 (row 1)
  const MemberID flag = c->addField("flag", 2);  // packed 2
  const MemberID e = c->addField("e", 0);     // packed 3, full 129 (row 2)
  // Three instances: x 5 / "a" / "b"; flag True / None / deleted; e an
  // embedded object reference.
  c->incRef();
  c->incRef();
  c->incRef();
  const auto pack = [](std::uint32_t cell, std::uint64_t code) { return (code | 4) << (3 * cell); };
  c->addMemberStats(1, toInt(StorageClass::INT64), 5);
  c->addMemberStats(0, toInt(StorageClass::PACK_2), pack(1, 2));
  c->addMemberStats(2, toInt(StorageClass::EMBEDDED_OBJECT_REF), 1);
  c->addMemberStats(1, toInt(StorageClass::STRING_REF), 0);
  c->addMemberStats(0, toInt(StorageClass::PACK_2), pack(1, 0));
  c->addMemberStats(1, toInt(StorageClass::STRING_REF), 0);
  c->addMemberStats(0, toInt(StorageClass::PACK_2), pack(1, 3));      // deleted: not counted
  c->addMemberStats(0, toInt(StorageClass::DELETED), 0);              // nothing
  c->flush();
  EXPECT_EQ(c->getSchemaStats().getAllTypes(x.primary().m_index),
            (Types{toInt(StorageClass::STRING_REF), toInt(StorageClass::INT64)}));
  EXPECT_EQ(c->getSchemaStats().getPrimaryType(flag.primary().m_index), toInt(StorageClass::BOOLEAN));
  std::map<std::string, std::pair<SchemaTypeId, Types>> report;
  c->getSchema([&](const std::string& name, SchemaTypeId primary, const Types& all) {
    report[name] = {primary, all};
  });
  EXPECT_EQ(report.size(), 3u);
  c->addField("unset", 0);  // a field whose value failed to convert
  report.clear();
  c->getSchema([&](const std::string& name, SchemaTypeId primary, const Types& all) {
    report[name] = {primary, all};
  });
  EXPECT_EQ(report.size(), 4u);
  EXPECT_EQ(report["unset"], (std::pair<SchemaTypeId, Types>{0, {}}));
  EXPECT_EQ(report["x"].first, toInt(StorageClass::STRING_REF));
  EXPECT_EQ(report["e"].first, 246);
  EXPECT_EQ(schemaTypeToTypeId(report["e"].first), TypeId::MEMO_IMMUTABLE_OBJECT);
  EXPECT_EQ(e.primary().m_index, 3u);

  // A kind change and runs of table members.
  c->changeFieldTypeStats(65, 0, toInt(StorageClass::STRING_REF), toInt(StorageClass::INT64));
  c->changeFieldTypeStats(65, 0, toInt(StorageClass::INT64), toInt(StorageClass::INT64));
  // "a" became an int: two ints, one str.
  EXPECT_EQ(c->getSchemaStats().getAllTypes(1), (Types{toInt(StorageClass::INT64), toInt(StorageClass::STRING_REF)}));
  EXPECT_EQ(c->getSchemaStats().tryGetItem(1)->m_secondary_count, 1u);
  std::byte classes[2] = {std::byte{toInt(StorageClass::INT64)}, std::byte{toInt(StorageClass::EMBEDDED_OBJECT_REF)}};
  std::byte values[16] = {};
  c->updatePositionalStats(1, classes, values, 2, false);
  const XValue items[] = {XValue(1, toInt(StorageClass::FP_NUMERIC64), 0)};
  c->updateIndexStats(items, 1, true);
  c->flush();
  EXPECT_EQ(c->getSchemaStats().getAllTypes(1),
            (Types{toInt(StorageClass::INT64), toInt(StorageClass::STRING_REF), toInt(StorageClass::FP_NUMERIC64)}));
  EXPECT_EQ(c->getSchemaStats().tryGetItem(3)->m_primary, 246);
}

TEST_F(ClassStore, FieldsObjectOfAMemoType) {
  PrefixFileFixture file;
  TestRegistry registry(file.fixture());
  auto c = registry.create("Book");
  c->addField("title", 0);
  c->addField("done", 2);
  test::installMemoStandIns();
  python::shared_py_object type = test::makeStandInType("shop.Book", &test::standin::mutableMemoDealloc);
  int resolved = 0;
  ClassFields fields([&](PyTypeObject* asked) {
    EXPECT_EQ(reinterpret_cast<PyObject*>(asked), type.get());
    ++resolved;
    return c;
  });
  python::shared_py_object number(PyLong_FromLong(3));
  for (PyObject* wrong : {number.get(), reinterpret_cast<PyObject*>(&PyLong_Type), static_cast<PyObject*>(nullptr)}) {
    EXPECT_EQ(messageOf<InputException>([&] { fields.init(wrong); }), "Expected Memo type object\n");
  }
  EXPECT_EQ(fields.getType(), nullptr);
  const Py_ssize_t before = Py_REFCNT(type.get());
  fields.init(type.get());
  fields.init(type.get());
  EXPECT_EQ(Py_REFCNT(type.get()), before + 1);
  EXPECT_EQ(fields.getField("title"), (FieldDef{c->getUID(), 1, 2, "title"}));
  EXPECT_EQ(fields.getField("done"), (FieldDef{c->getUID(), 2, 2, "done"}));
  EXPECT_EQ(fields.getField("never"), std::nullopt);
  EXPECT_EQ(resolved, 1);
}

// Fields added with random fidelities and renamed (onto free and taken
// names) against a model, the class reopened from the prefix at random
// points: every slot belongs to one name, a full field owns a packed cell
// as its primary slot, packed cells stay within 0..20 of packed rows, full
// slots own cell 0 of their row, and a new opening reads the same fields.
TEST_F(ClassStore, RandomFieldsAndRenamesAgainstAModel) {
  const unsigned rounds = test::roundCount(2);
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::mt19937_64 rng(round * 31337 + 5);
    PrefixFileFixture file;
    auto registry = std::make_unique<TestRegistry>(file.fixture());
    std::shared_ptr<Class> c = registry->create("Model");
    const std::uint64_t address = c->getAddress();
    std::map<std::string, MemberID> model;
    const auto name = [&] { return "f" + std::to_string(rng() % 90); };
    const auto check = [&] {
      std::map<std::uint32_t, std::string> owners;
      for (const auto& [field, id] : model) {
        SCOPED_TRACE(field);
        EXPECT_EQ(c->findField(field).m_id, id);
        id.forEach([&](const MemberID::Pair& pair) {
          EXPECT_TRUE(owners.emplace(pair.m_index, field).second) << pair.m_index;
          const std::uint32_t cell = (pair.m_index - 1) & 63;
          if (pair.m_fidelity == 0) {
            EXPECT_EQ(cell, 0u);
          } else {
            EXPECT_LE(cell, 20u);
            EXPECT_EQ(c->getMembers().getRowFidelity((pair.m_index - 1) >> 6), 2u);
          }
          EXPECT_EQ(c->getMember(pair.m_index), (ClassMember{pair.m_index, pair.m_fidelity, field}));
        });
        if (id.tryGetIndex(0) != 0) {
          EXPECT_EQ(id.primary().m_fidelity, 2u);
        }
      }
      std::unordered_map<std::string, MemberID> expected(model.begin(), model.end());
      EXPECT_EQ(c->getMembersInfo(), expected);
    };
    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE(step);
      const int op = static_cast<int>(rng() % 100);
      if (op < 70) {
        const std::string field = name();
        const std::uint32_t fidelity = rng() % 3 == 0 ? 0 : 2;
        const MemberID id = c->addField(field, fidelity);
        EXPECT_NE(id.tryGetIndex(fidelity), 0u);
        if (model.count(field)) {
          const MemberID& held = model[field];
          EXPECT_TRUE(id.primary() == held.primary() || held.tryGetIndex(fidelity) == 0);
        }
        model[field] = id;
      } else if (op < 85 && !model.empty()) {
        auto it = model.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(rng() % model.size()));
        const std::string from = it->first, to = name();
        if (from != to && model.count(to)) {
          EXPECT_EQ(messageOf<InputException>([&] { c->renameField(from, to); }),
                    "Field " + to + " already exists in class Model\n");
        } else {
          c->renameField(from, to);
          const MemberID id = it->second;
          model.erase(from);
          model[to] = id;
        }
      } else if (op < 93) {
        check();
      } else if (op < 97) {
        registry->clear();
        c.reset();
        file.commit();
        c = registry->open(address);
        check();
      } else {
        registry.reset();
        c.reset();
        file.reopen();
        registry = std::make_unique<TestRegistry>(file.fixture());
        c = registry->open(address);
        check();
      }
      if (::testing::Test::HasFailure()) return;
    }
    check();
  }
}

// The slot every add takes, against a model of the fields matrix: a packed
// slot is the lowest free cell of the newest packed row that has one (rows
// in the order their pairs were opened), else cell 0 of a new row; a full
// slot a new row of its own. Adds run between commits, inside sections that
// merge or are cancelled (which hand their cells back: rows they filled are
// open again), and across reopens of the class and of the prefix at random
// points, so that what an add keeps about rows known full and cells known
// taken is checked against every route that changes them.
TEST_F(ClassStore, SlotsTakenMatchAModelAcrossCommitsSectionsAndReopens) {
  struct Model {
    std::uint32_t columns = 0;
    std::vector<std::uint32_t> packedRows;  // in the order their pairs were opened
    std::map<std::uint32_t, std::set<std::uint32_t>> taken;
    std::map<std::string, MemberID> fields;

    std::uint32_t take(std::uint32_t fidelity) {
      if (fidelity == 2) {
        for (auto row = packedRows.rbegin(); row != packedRows.rend(); ++row) {
          for (std::uint32_t cell = 0; cell <= 20; ++cell) {
            if (taken[*row].insert(cell).second) return *row * 64 + cell + 1;
          }
        }
        packedRows.push_back(columns);
        taken[columns].insert(0);
      }
      return columns++ * 64 + 1;
    }
    MemberID add(const std::string& name, std::uint32_t fidelity) {
      auto it = fields.find(name);
      if (it != fields.end() && it->second.tryGetIndex(fidelity) != 0) return it->second;
      MemberID id = it == fields.end() ? MemberID() : it->second;
      if (fidelity == 0 && id.tryGetIndex(2) == 0) id.add(take(2), 2);
      id.add(take(fidelity), fidelity);
      return fields[name] = id;
    }
  };
  const unsigned rounds = test::roundCount(3);
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::mt19937_64 rng(round * 7919 + 11);
    PrefixFileFixture file;
    auto registry = std::make_unique<TestRegistry>(file.fixture());
    std::shared_ptr<Class> c = registry->create("Slots");
    const std::uint64_t address = c->getAddress();
    Model model;
    int named = 0;
    const auto addOne = [&] {
      // A new name mostly; else a name held already, given a full slot or
      // asked again for one it has.
      std::string name;
      if (model.fields.empty() || rng() % 4 != 0) {
        name = "n" + std::to_string(named++);
      } else {
        auto it = model.fields.begin();
        std::advance(it, static_cast<std::ptrdiff_t>(rng() % model.fields.size()));
        name = it->first;
      }
      const std::uint32_t fidelity = rng() % 3 == 0 ? 0 : 2;
      const MemberID expected = model.add(name, fidelity);
      EXPECT_EQ(c->addField(name, fidelity), expected) << name << " fidelity " << fidelity;
    };
    const auto checkAll = [&] {
      std::unordered_map<std::string, MemberID> expected(model.fields.begin(), model.fields.end());
      EXPECT_EQ(c->getMembersInfo(), expected);
      for (const auto& [name, id] : model.fields) {
        id.forEach([&](const MemberID::Pair& pair) {
          EXPECT_EQ(c->getMember(pair.m_index), (ClassMember{pair.m_index, pair.m_fidelity, name}));
        });
      }
    };
    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE(step);
      const unsigned op = static_cast<unsigned>(rng() % 100);
      if (op < 60) {
        addOne();
      } else if (op < 70) {
        file.commit();
      } else if (op < 85) {
        // A section of enough adds to fill a row and open others.
        const Model before = model;
        Fixture& fixture = *file.fixture();
        fixture.prepareAtomic();
        fixture.beginAtomic(nullptr);
        for (unsigned n = 1 + static_cast<unsigned>(rng() % 30); n > 0; --n) addOne();
        if (rng() % 2) {
          fixture.endAtomicDetach();
          fixture.endAtomicMerge();
        } else {
          fixture.cancelAtomic();
          model = before;
        }
      } else if (op < 90) {
        checkAll();
      } else if (op < 95) {
        registry->clear();
        c.reset();
        file.commit();
        c = registry->open(address);
      } else {
        registry.reset();
        c.reset();
        file.reopen();
        registry = std::make_unique<TestRegistry>(file.fixture());
        c = registry->open(address);
      }
      if (::testing::Test::HasFailure()) return;
    }
    checkAll();
  }
}

// A class of many fields, packed-only and with full slots (packed rows with
// their runs interleave with full rows), some of them given a full slot
// long after their packed one, reopened: whichever name is looked up first
// (the first field, the last, a packed-only one, one whose slots lie far
// apart, a name no field has, a renamed one), that field and every other
// then read back as made, one by one and listed together.
TEST_F(ClassStore, ManyFieldsReadBackWhicheverNameIsLookedUpFirst) {
  PrefixFileFixture file;
  auto registry = std::make_unique<TestRegistry>(file.fixture());
  std::shared_ptr<Class> c = registry->create("Wide");
  const std::uint64_t address = c->getAddress();
  std::map<std::string, MemberID> model;
  constexpr int kCount = 1500;
  const auto nameOf = [](int i) { return "w" + std::to_string(i); };
  for (int i = 0; i < kCount; ++i) model[nameOf(i)] = c->addField(nameOf(i), i % 3 == 0 ? 2 : 0);
  for (int i = 0; i < kCount; i += 300) model[nameOf(i)] = c->addField(nameOf(i), 0);
  const auto reopen = [&] { reopenClasses(file, registry, {{&c, address}}); };
  const auto checkAll = [&] {
    for (int i = 1; i < kCount; i += 97) EXPECT_EQ(c->findField(nameOf(i)).m_id, model[nameOf(i)]) << nameOf(i);
    std::unordered_map<std::string, MemberID> expected(model.begin(), model.end());
    EXPECT_EQ(c->getMembersInfo(), expected);
  };
  for (const std::string first : {"w0", "w1499", "w3", "w600", "w751", "absent"}) {
    SCOPED_TRACE(first);
    reopen();
    const auto it = model.find(first);
    EXPECT_EQ(c->findField(first).m_id, it == model.end() ? MemberID() : it->second);
    checkAll();
  }
  // Renames after the index was built, read back in this session and after
  // reopening with the new name looked up first.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"w5", "moved"}, {"w900", "w5"}}) {
    c->renameField(from, to);
    model[to] = model.at(from);
    model.erase(from);
    EXPECT_TRUE(c->findField(from).m_id.empty());
    EXPECT_EQ(c->findField(to).m_id, model[to]);
  }
  checkAll();
  reopen();
  EXPECT_EQ(c->findField("moved").m_id, model["moved"]);
  EXPECT_TRUE(c->findField("w900").m_id.empty());
  checkAll();
}

// After an open, names looked up in the order their fields were made find
// each name's pool key from the slot after the last name found (checked
// against the pool's record). Whatever the slot after holds (the next name,
// a name of the same length one step further, a prefix of the name, a name
// of another class, a renamed field's new name), each lookup gives exactly
// the MemberID its add gave: names read in order, every second one, in
// order with absent names and other classes' names between them, backwards
// and from the middle on.
TEST_F(ClassStore, NamesReadInOrderAfterAnOpenTakeTheirOwnSlots) {
  PrefixFileFixture file;
  auto registry = std::make_unique<TestRegistry>(file.fixture());
  std::shared_ptr<Class> c = registry->create("Wide");
  std::shared_ptr<Class> other = registry->create("Other");
  const std::uint64_t address = c->getAddress();
  constexpr int kCount = 900;
  const auto nameOf = [](int i) { return "f" + std::to_string(i); };
  std::vector<std::string> names;
  std::map<std::string, MemberID> model;
  for (int i = 0; i < kCount; ++i) {
    // Packed-only, full and packed-then-full fields side by side; every
    // tenth name also given as a prefix-extended twin ("f10" and "f10x").
    names.push_back(nameOf(i));
    model[names.back()] = c->addField(names.back(), i % 3 == 0 ? 2 : 0);
    if (i % 10 == 0) {
      names.push_back(nameOf(i) + "x");
      model[names.back()] = c->addField(names.back(), 2);
    }
    if (i % 7 == 0) other->addField("o" + std::to_string(i), 0);
  }
  for (int i = 0; i < kCount; i += 90) model[nameOf(i)] = c->addField(nameOf(i), 0);
  c->renameField(nameOf(301), "renamed");
  model["renamed"] = model.at(nameOf(301));
  model.erase(nameOf(301));
  const auto expect = [&](const std::string& name) {
    const auto it = model.find(name);
    ASSERT_EQ(c->findField(name).m_id, it == model.end() ? MemberID() : it->second) << name;
  };
  const auto reopen = [&] { reopenClasses(file, registry, {{&c, address}, {&other, 0}}); };
  struct Order {
    const char* what;
    std::size_t first;
    std::size_t step;
    bool between;  // an absent name and another class's name after each
    bool backwards;
  };
  const Order orders[] = {
      {"in order", 0, 1, false, false},       {"every second", 0, 2, false, false},
      {"with others between", 0, 1, true, false}, {"backwards", 0, 1, false, true},
      {"from the middle", names.size() / 2, 1, false, false}, {"every third from 1", 1, 3, false, false},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.what);
    reopen();
    for (std::size_t n = order.first; n < names.size(); n += order.step) {
      expect(order.backwards ? names[names.size() - 1 - n] : names[n]);
      if (order.between) {
        expect("absent" + std::to_string(n));
        expect("o" + std::to_string(n / 7 * 7));
      }
      if (::testing::Test::HasFailure()) return;
    }
    expect("renamed");
  }
}

// A wide class whose names' pool keys do not follow its columns: names a
// second class took first (older pool keys, newer slots), renames (a new key
// on an old slot), packed-only fields given their full slot much later,
// names added inside cancelled sections (freed pool records whose places
// later names take) and new names in random order. After each reopen a few
// names are looked up first (fields, names only the other class holds,
// names no class holds), each against the MemberID its add gave; then,
// at times, every field.
TEST_F(ClassStore, AWideClassReadsTheNamesLookedUpFirstAfterAnOpenExactly) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr int count = 1500;
#else
  constexpr int count = 5000;
#endif
  const unsigned rounds = test::roundCount(2);
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::mt19937_64 rng(round * 104729 + 3);
    PrefixFileFixture file;
    auto registry = std::make_unique<TestRegistry>(file.fixture());
    std::shared_ptr<Class> c = registry->create("Wide");
    std::shared_ptr<Class> other = registry->create("Other");
    const std::uint64_t address = c->getAddress();
    const std::uint64_t otherAddress = other->getAddress();
    const auto nameOf = [](int i) { return "v" + std::to_string(i); };
    std::vector<int> order(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) order[static_cast<std::size_t>(i)] = i;
    // Mostly in order, with stretches shuffled.
    for (std::size_t i = 0; i + 64 <= order.size(); i += 64) {
      if (rng() % 3 == 0) std::shuffle(order.begin() + static_cast<std::ptrdiff_t>(i),
                                       order.begin() + static_cast<std::ptrdiff_t>(i + 64), rng);
    }
    for (int i = 0; i < count; i += 7) other->addField(nameOf(i + 1), 0);
    std::map<std::string, MemberID> model;
    std::vector<std::string> absent = {"absent", nameOf(count + 1)};
    const auto reopen = [&] { reopenClasses(file, registry, {{&c, address}, {&other, otherAddress}}); };
    const auto pick = [&] {
      auto it = model.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(rng() % model.size()));
      return it->first;
    };
    const auto add = [&](const std::string& name) {
      const std::uint32_t fidelity = rng() % 4 == 0 ? 2 : 0;
      model[name] = c->addField(name, fidelity);
    };
    const auto lookUpFirst = [&] {
      for (int n = 0; n < 24; ++n) {
        const unsigned kind = static_cast<unsigned>(rng() % 10);
        std::string name = kind < 7 && !model.empty() ? pick()
                           : kind < 9                     ? nameOf(static_cast<int>(rng() % count) + 1)
                                                          : absent[rng() % 2];
        const auto it = model.find(name);
        ASSERT_EQ(c->findField(name).m_id, it == model.end() ? MemberID() : it->second) << name;
      }
    };
    std::size_t next = 0;
    while (next < order.size()) {
      SCOPED_TRACE(next);
      const unsigned op = static_cast<unsigned>(rng() % 100);
      if (op < 70) {
        for (unsigned n = 1 + static_cast<unsigned>(rng() % 200); n > 0 && next < order.size(); --n) {
          add(nameOf(order[next++]));
        }
      } else if (op < 78 && !model.empty()) {
        // A packed-only field given its full slot; a rename to a new name.
        const std::string name = pick();
        if (model[name].tryGetIndex(0) == 0) {
          model[name] = c->addField(name, 0);
        } else {
          const std::string to = "r" + std::to_string(rng());
          c->renameField(name, to);
          model[to] = model.at(name);
          model.erase(name);
          absent.push_back(name);
        }
      } else if (op < 88) {
        const std::map<std::string, MemberID> before = model;
        const std::size_t nextBefore = next;
        Fixture& fixture = *file.fixture();
        fixture.prepareAtomic();
        fixture.beginAtomic(nullptr);
        for (unsigned n = 1 + static_cast<unsigned>(rng() % 60); n > 0 && next < order.size(); --n) {
          add(nameOf(order[next++]));
        }
        if (rng() % 2) {
          fixture.endAtomicDetach();
          fixture.endAtomicMerge();
        } else {
          fixture.cancelAtomic();
          model = before;
          next = nextBefore;
          // Added again later, after other names took the freed records.
          std::swap(order[next], order[order.size() - 1 - rng() % (order.size() - next)]);
        }
      } else if (op < 94) {
        file.commit();
      } else {
        reopen();
        lookUpFirst();
        if (::testing::Test::HasFailure()) return;
        if (rng() % 4 == 0) {
          std::unordered_map<std::string, MemberID> expected(model.begin(), model.end());
          EXPECT_EQ(c->getMembersInfo(), expected);
        }
      }
      if (::testing::Test::HasFailure()) return;
    }
    reopen();
    lookUpFirst();
    std::unordered_map<std::string, MemberID> expected(model.begin(), model.end());
    EXPECT_EQ(c->getMembersInfo(), expected);
  }
}

// The name table (built once a program has looked up a share of a wide
// class's names) against each way the fields can change under it. Each test
// reads through the table, makes the change and reads again.
class NameTableRoutes : public ClassStore {
protected:
  static constexpr int kCount = 300;
  static std::string nameOf(int i) { return "n" + std::to_string(i); }

  // Fields n0.. (every third packed-only), committed; the model of them.
  static std::map<std::string, MemberID> addFields(Class& c) {
    std::map<std::string, MemberID> model;
    for (int i = 0; i < kCount; ++i) model[nameOf(i)] = c.addField(nameOf(i), i % 3 == 0 ? 2 : 0);
    return model;
  }

  // Looks up names until the table is built, then checks every field and a
  // name no field has.
  static void readAll(Class& c, const std::map<std::string, MemberID>& model) {
    for (int i = 0; i < kCount && !c.getMembers().hasNameTable(); ++i) c.findField(nameOf(i));
    ASSERT_TRUE(c.getMembers().hasNameTable());
    for (const auto& [name, id] : model) EXPECT_EQ(c.findField(name).m_id, id) << name;
    EXPECT_TRUE(c.findField("absent").m_id.empty());
  }
};

// This handle's own changes: new names, a packed-only field given a full
// slot, a rename and an init var.
TEST_F(NameTableRoutes, OwnAddsRenamesAndInitVars) {
  PrefixFileFixture file;
  auto registry = std::make_unique<TestRegistry>(file.fixture());
  std::shared_ptr<Class> c = registry->create("Wide");
  const std::uint64_t address = c->getAddress();
  std::map<std::string, MemberID> model = addFields(*c);
  registry.reset();
  c.reset();
  file.reopen();
  registry = std::make_unique<TestRegistry>(file.fixture());
  c = registry->open(address);
  readAll(*c, model);
  model["absent"] = c->addField("absent", 0);
  model["n3"] = c->addField("n3", 0);
  EXPECT_NE(model["n3"].tryGetIndex(0), 0u);
  c->renameField("n4", "moved");
  model["moved"] = model.at("n4");
  model.erase("n4");
  EXPECT_TRUE(c->findField("n4").m_id.empty());
  EXPECT_FALSE(c->findField("n5").m_init_var);
  c->addInitVars({"n5"});
  EXPECT_TRUE(c->findField("n5").m_init_var);
  ASSERT_TRUE(c->getMembers().hasNameTable());
  for (const auto& [name, id] : model) EXPECT_EQ(c->findField(name).m_id, id) << name;
  std::unordered_map<std::string, MemberID> expected(model.begin(), model.end());
  EXPECT_EQ(c->getMembersInfo(), expected);
}

// The name table tells names apart by their bytes, whatever their hashes:
// a name looked up under another's hash (a twin differing in one byte, a
// prefix one byte shorter, a name one byte longer) finds no entry but its
// own, and under its own hash finds its own.
TEST(NameTable, NamesAreComparedByEveryByte) {
  using Table = ClassMembers::NameTable;
  const std::string text = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH";
  std::vector<std::string> names;
  for (std::size_t length = 1; length <= 40; ++length) {
    names.push_back(text.substr(0, length));
    for (std::size_t at = 0; at < length; ++at) {
      names.push_back(text.substr(0, length));
      names.back()[at] = '#';
    }
  }
  Table table;
  for (std::size_t i = 0; i < names.size(); ++i) table.at(names[i]).m_id = MemberID(static_cast<std::uint32_t>(i + 1), 0);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Table::Entry* entry = table.find(names[i]);
    ASSERT_NE(entry, nullptr) << names[i];
    EXPECT_EQ(entry->m_id, MemberID(static_cast<std::uint32_t>(i + 1), 0)) << names[i];
  }
  for (const std::string& a : names) {
    const std::uint64_t hash = Table::hashOf(a);
    for (const std::string& b : names) {
      if (a == b || b.size() + 1 < a.size() || b.size() > a.size() + 1) continue;
      const Table::Entry* entry = table.find(b, hash);
      ASSERT_TRUE(entry == nullptr || table.nameOf(*entry) == b) << b << " under the hash of " << a;
    }
  }
}

// A table whose slots take half a huge page or more keeps them in mapped
// memory, a small one in calloc's: every size change
// between the two (growth by rehash across the bound, a reserve straight
// past it, a clear and a smaller table after a large one) finds each name
// with its MemberID and no name it was not given (the slots start zero).
TEST(NameTable, TablesOnBothSidesOfTheHugeBound) {
  using Table = ClassMembers::NameTable;
  constexpr std::size_t kSlotsAtBound = ClassMembers::ZeroedSlots::kHugeBytes / 2 / sizeof(std::uint32_t);
  const auto check = [](const Table& table, std::size_t count, std::uint32_t base) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::string name = "o" + std::to_string(i);
      const Table::Entry* entry = table.find(name);
      ASSERT_NE(entry, nullptr) << name;
      ASSERT_EQ(entry->m_id, MemberID(static_cast<std::uint32_t>(base + i), 0)) << name;
    }
    for (std::size_t i = count; i < count + 1000; ++i) ASSERT_EQ(table.find("o" + std::to_string(i)), nullptr) << i;
    ASSERT_EQ(table.find("x"), nullptr);
  };
  const auto fill = [](Table& table, std::size_t count, std::uint32_t base) {
    for (std::size_t i = 0; i < count; ++i) {
      table.at("o" + std::to_string(i)).m_id = MemberID(static_cast<std::uint32_t>(base + i), 0);
    }
  };
  // Half full at most: this many names take twice the bound's slots.
  const std::size_t large = kSlotsAtBound / 2 + 1000;
  Table table;
  fill(table, large, 1);  // grown one doubling at a time, across the bound
  check(table, large, 1);
  table.clear();
  fill(table, 3000, 7);  // small again, in calloc's memory
  check(table, 3000, 7);
  table.clear();
  table.reserve(large);  // straight to a large array
  fill(table, large, 11);
  check(table, large, 11);
  table.erase("o5");
  EXPECT_EQ(table.find("o5"), nullptr);
  EXPECT_NE(table.find("o6"), nullptr);
}

// A build adds names it knows are new with no probe and places them later
// in one pass, between adds that probe. Random runs of both (names short
// and long, some runs outgrowing the reserve, so that the placed entries
// are rehashed apart from the unplaced) give every name its own entry,
// found with its MemberID and pool key; a name given under a second pool
// key, whether the first is placed already or waits in the same run, makes
// the placing fail.
TEST(NameTable, NamesAddedUnplacedAreFoundOncePlaced) {
  using Table = ClassMembers::NameTable;
  std::mt19937 rng(29);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    Table table;
    table.reserve(rng() % 2 ? 64 : 4000);
    std::vector<std::string> names;
    const auto nameOf = [&](std::size_t i) {
      return (i % 7 == 0 ? "a_long_field_name_" : "f") + std::to_string(i * 2654435761u % 1000003);
    };
    const std::size_t count = 200 + rng() % 3000;
    for (std::size_t i = 0; i < count;) {
      const std::size_t run = 1 + rng() % 600;
      for (std::size_t j = 0; j < run && i < count; ++j, ++i) {
        names.push_back(nameOf(i));
        Table::Entry& entry = table.addUnplaced(names.back(), static_cast<std::uint32_t>(i + 1));
        entry.m_id = MemberID(static_cast<std::uint32_t>(i + 1), 0);
      }
      ASSERT_TRUE(table.placeUnplaced());
      // A probing add between runs: of a name known already, and of a new one.
      const std::size_t known = rng() % names.size();
      const auto [found, isNew] = table.add(names[known], static_cast<std::uint32_t>(known + 1));
      ASSERT_FALSE(isNew);
      ASSERT_EQ(table.indexOf(*found), known);
      if (i < count) {
        names.push_back(nameOf(i));
        const auto [added, fresh] = table.add(names.back(), static_cast<std::uint32_t>(i + 1));
        ASSERT_TRUE(fresh);
        added->m_id = MemberID(static_cast<std::uint32_t>(i + 1), 0);
        ++i;
      }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      const Table::Entry* entry = table.find(names[i]);
      ASSERT_NE(entry, nullptr) << names[i];
      ASSERT_EQ(entry->m_id, MemberID(static_cast<std::uint32_t>(i + 1), 0)) << names[i];
      ASSERT_EQ(table.keyOf(*entry), i + 1) << names[i];
    }
    EXPECT_EQ(table.find(nameOf(count)), nullptr);
    // One text under a second pool key: placed already, or in the same run.
    const std::string twice = names[rng() % names.size()];
    table.addUnplaced(twice, 0x7FFFFFFF);
    EXPECT_FALSE(table.placeUnplaced());
    table.clear();
    table.addUnplaced("x1", 1);
    table.addUnplaced("x2", 2);
    table.addUnplaced("x1", 3);
    EXPECT_FALSE(table.placeUnplaced());
  }
}

// Names told apart by their bytes alone: for lengths 1 to 40 the prefix of
// one text (so each is a prefix of the next) and, for each of its places, a
// twin differing there only (names are hashed and compared a word or two at
// a time, in overlapping loads). Every prefix and half the twins are fields.
// After a reopen, once the table answers, each field gives the MemberID its
// add gave and every other twin none; so do the twins added afterwards.
TEST_F(NameTableRoutes, NamesDifferingInOneByteOrInLengthStayApart) {
  const std::string text = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH";
  std::vector<std::string> fields;
  std::vector<std::string> others;
  for (std::size_t length = 1; length <= 40; ++length) {
    fields.push_back(text.substr(0, length));
    for (std::size_t at = 0; at < length; ++at) {
      std::string twin = text.substr(0, length);
      twin[at] = '#';
      ((length + at) % 2 == 0 ? fields : others).push_back(twin);
    }
  }
  PrefixFileFixture file;
  auto registry = std::make_unique<TestRegistry>(file.fixture());
  std::shared_ptr<Class> c = registry->create("Twins");
  const std::uint64_t address = c->getAddress();
  std::map<std::string, MemberID> model;
  for (std::size_t i = 0; i < fields.size(); ++i) model[fields[i]] = c->addField(fields[i], i % 3 == 0 ? 2 : 0);
  reopenClasses(file, registry, {{&c, address}});
  for (std::size_t i = 0; i < fields.size() && !c->getMembers().hasNameTable(); ++i) c->findField(fields[i]);
  ASSERT_TRUE(c->getMembers().hasNameTable());
  const auto checkAll = [&] {
    for (const auto& [name, id] : model) EXPECT_EQ(c->findField(name).m_id, id) << name;
    for (const std::string& name : others) {
      if (!model.count(name)) {
        EXPECT_TRUE(c->findField(name).m_id.empty()) << name;
      }
    }
  };
  checkAll();
  for (std::size_t i = 0; i < others.size(); i += 5) model[others[i]] = c->addField(others[i], 0);
  checkAll();
}

// Another handle's adds, seen by a reader after its refresh.
TEST_F(NameTableRoutes, AWritersAddsAfterTheReadersRefresh) {
  test::TempDir dir;
  const std::string path = dir.file("rw.kvl");
  test::FileFixture::create(path);
  test::FileFixture writer(path, AccessType::READ_WRITE);
  TestRegistry writerClasses(writer.fixture());
  auto w = writerClasses.create("Shared");
  std::map<std::string, MemberID> model = addFields(*w);
  writer.fixture()->onUpdated();
  writer.fixture()->commit();

  test::FileFixture reader(path, AccessType::READ_ONLY);
  TestRegistry readerClasses(reader.fixture());
  auto r = readerClasses.open(w->getAddress());
  readAll(*r, model);
  for (int i = kCount; i < kCount + 30; ++i) model[nameOf(i)] = w->addField(nameOf(i), i % 2 == 0 ? 2 : 0);
  model["n6"] = w->addField("n6", 0);
  writer.fixture()->onUpdated();
  writer.fixture()->commit();
  EXPECT_TRUE(r->findField(nameOf(kCount)).m_id.empty());  // not refreshed yet
  EXPECT_TRUE(reader.fixture()->refresh());
  for (const auto& [name, id] : model) EXPECT_EQ(r->findField(name).m_id, id) << name;
}

// A cancelled section's names and slots go; a name added after it takes the
// slots they had.
TEST_F(NameTableRoutes, ACancelledSectionsAdds) {
  PrefixFileFixture file;
  auto registry = std::make_unique<TestRegistry>(file.fixture());
  std::shared_ptr<Class> c = registry->create("Sectioned");
  const std::uint64_t address = c->getAddress();
  const std::map<std::string, MemberID> model = addFields(*c);
  registry.reset();
  c.reset();
  file.reopen();
  registry = std::make_unique<TestRegistry>(file.fixture());
  c = registry->open(address);
  readAll(*c, model);
  Fixture& fixture = *file.fixture();
  fixture.prepareAtomic();
  fixture.beginAtomic(nullptr);
  const MemberID gone = c->addField("gone", 0);
  const MemberID widened = c->addField("n0", 0);
  EXPECT_EQ(c->findField("gone").m_id, gone);
  EXPECT_EQ(c->findField("n0").m_id, widened);
  fixture.cancelAtomic();
  EXPECT_TRUE(c->findField("gone").m_id.empty());
  EXPECT_EQ(c->findField("n0").m_id, model.at("n0"));
  EXPECT_EQ(c->addField("again", 0), gone);
  EXPECT_TRUE(c->findField("gone").m_id.empty());
  EXPECT_EQ(c->findField("again").m_id, gone);
  std::map<std::string, MemberID> after = model;
  after["again"] = gone;
  readAll(*c, after);
  // An add straight after a cancel, with no lookup between, sees the
  // cancelled slots gone as well.
  fixture.prepareAtomic();
  fixture.beginAtomic(nullptr);
  const MemberID gone2 = c->addField("gone2", 0);
  const MemberID widened2 = c->addField("n3", 0);
  fixture.cancelAtomic();
  const MemberID rewidened = c->addField("n3", 0);
  EXPECT_EQ(rewidened.tryGetIndex(0), gone2.tryGetIndex(0));
  EXPECT_NE(rewidened, widened2);
  EXPECT_EQ(c->findField("n3").m_id, rewidened);
  EXPECT_TRUE(c->findField("gone2").m_id.empty());
  file.commit();
}

// The table built after the name index (a second name looked up builds the
// index, a few dozen more the table): straight from the index when nothing
// changed between the two, and from the matrix when adds, a packed-only
// field's full slot or a rename came between. Every field is read back
// through the table either way.
TEST_F(NameTableRoutes, ChangesBetweenTheNameIndexAndTheTable) {
  enum class Between { kNothing, kAdds, kRename };
  for (const Between between : {Between::kNothing, Between::kAdds, Between::kRename}) {
    SCOPED_TRACE(static_cast<int>(between));
    PrefixFileFixture file;
    auto registry = std::make_unique<TestRegistry>(file.fixture());
    std::shared_ptr<Class> c = registry->create("Wide");
    const std::uint64_t address = c->getAddress();
    std::map<std::string, MemberID> model = addFields(*c);
    registry.reset();
    c.reset();
    file.reopen();
    registry = std::make_unique<TestRegistry>(file.fixture());
    c = registry->open(address);
    // Two names: the first is looked for alone, the second builds the index.
    EXPECT_EQ(c->findField(nameOf(7)).m_id, model.at(nameOf(7)));
    EXPECT_EQ(c->findField(nameOf(8)).m_id, model.at(nameOf(8)));
    ASSERT_FALSE(c->getMembers().hasNameTable());
    switch (between) {
      case Between::kNothing:
        break;
      case Between::kAdds:
        model["late"] = c->addField("late", 0);
        model[nameOf(9)] = c->addField(nameOf(9), 0);
        break;
      case Between::kRename:
        c->renameField(nameOf(10), "moved");
        model["moved"] = model.at(nameOf(10));
        model.erase(nameOf(10));
        break;
    }
    ASSERT_FALSE(c->getMembers().hasNameTable());
    readAll(*c, model);
    if (between == Between::kRename) {
      EXPECT_TRUE(c->findField(nameOf(10)).m_id.empty());
    }
    std::unordered_map<std::string, MemberID> expected(model.begin(), model.end());
    EXPECT_EQ(c->getMembersInfo(), expected);
  }
}

// The table built at an open (without the name index) reads each name once,
// where the matrix first holds it, and reports every field in the order of
// the names' pool keys, as a table built from the index does. Layouts: pool
// keys ascending with the columns; against them (another class took every
// name first, in reverse); scattered over the pool's pages (taken first in
// random order), which the build reads in key order instead; a few names
// taken first out of order; full slots given long after the packed ones. Each is read by getMembersInfo first (the table built at
// once) and by lookups in the order of the adds (the table built after the
// first few names).
TEST_F(NameTableRoutes, TheTableOfAnOpenReportsEveryFieldInPoolKeyOrder) {
  enum class Layout { kInOrder, kReversed, kShuffled, kAFewOutOfOrder, kLateFullSlots };
  for (const Layout layout :
       {Layout::kInOrder, Layout::kReversed, Layout::kShuffled, Layout::kAFewOutOfOrder, Layout::kLateFullSlots}) {
    for (const bool lookUpsFirst : {false, true}) {
      SCOPED_TRACE(static_cast<int>(layout) * 2 + lookUpsFirst);
      PrefixFileFixture file;
      auto registry = std::make_unique<TestRegistry>(file.fixture());
      std::shared_ptr<Class> c = registry->create("Wide");
      std::shared_ptr<Class> other = registry->create("Other");
      const std::uint64_t address = c->getAddress();
      constexpr int kWide = 3000;
      if (layout == Layout::kReversed) {
        for (int i = kWide; i-- > 0;) other->addField(nameOf(i), 2);
      } else if (layout == Layout::kShuffled) {
        std::vector<int> order(kWide);
        for (int i = 0; i < kWide; ++i) order[static_cast<std::size_t>(i)] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
        for (const int i : order) other->addField(nameOf(i), 2);
      } else if (layout == Layout::kAFewOutOfOrder) {
        for (int i = kWide; i > 0; i -= 97) other->addField(nameOf(i - 1), 2);
      }
      std::map<std::string, MemberID> model;
      for (int i = 0; i < kWide; ++i) {
        model[nameOf(i)] = c->addField(nameOf(i), layout == Layout::kLateFullSlots || i % 3 == 0 ? 2 : 0);
      }
      if (layout == Layout::kLateFullSlots) {
        for (int i = 0; i < kWide; i += 5) model[nameOf(i)] = c->addField(nameOf(i), 0);
      }
      file.commit();
      reopenClasses(file, registry, {{&c, address}, {&other, 0}});
      // The names looked up before the table come first, in that order.
      std::vector<std::string> expected;
      if (lookUpsFirst) {
        for (int i = 0; i < kWide && !c->getMembers().hasNameTable(); ++i) {
          ASSERT_EQ(c->findField(nameOf(i)).m_id, model.at(nameOf(i))) << i;
          expected.push_back(nameOf(i));
        }
        ASSERT_TRUE(c->getMembers().hasNameTable());
      }
      std::vector<std::pair<std::uint32_t, std::string>> byKey;
      const pools::RC_LimitedStringPool& pool = file.fixture()->getStringPool();
      for (const auto& [name, id] : model) {
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) byKey.emplace_back(pool.find(name), name);
      }
      std::sort(byKey.begin(), byKey.end());
      for (const auto& [key, name] : byKey) expected.push_back(name);
      std::vector<std::string> reported;
      c->getMembers().forEachField([&](const std::string& name, const ClassMembers::FieldInfo& field) {
        reported.push_back(name);
        EXPECT_EQ(field.m_id, model.at(name)) << name;
      });
      EXPECT_EQ(reported, expected);
      EXPECT_TRUE(c->getMembers().hasNameTable());
      for (const auto& [name, id] : model) ASSERT_EQ(c->findField(name).m_id, id) << name;
      EXPECT_TRUE(c->findField("absent").m_id.empty());
    }
  }
}

// What an opening of a class reads, part by part, with the record bytes each
// part depends on.
struct ClassReading {
  std::map<std::string, std::string> parts;

  static std::string types(const std::optional<Schema::Item>& item) {
    if (!item) return "-";
    std::string text = std::to_string(item->m_primary) + "/" + std::to_string(item->m_secondary) + ":" +
                       std::to_string(item->m_secondary_count) + "/" + std::to_string(item->m_further_sum);
    for (const o_type_item& entry : item->m_further) {
      text += " " + std::to_string(entry.type()) + ":" + std::to_string(entry.count());
    }
    return text;
  }

  static ClassReading of(const swine_ptr<Fixture>& fixture, std::uint64_t address) {
    ClassReading r;
    auto c = std::make_shared<Class>(fixture, address);
    r.parts["version"] = std::to_string(c->getVersion()) + (c->hasContentIndex() ? " ci" : "") +
                         (c->isFieldSafeOpen() ? " fs" : "");
    r.parts["name"] = c->getName();
    r.parts["module"] = c->tryGetModuleName().value_or("-");
    r.parts["type id"] = c->tryGetTypeId().value_or("-");
    r.parts["flags"] = std::to_string(c->getFlags());
    r.parts["instances"] = std::to_string(c->getInstanceCount());
    r.parts["singleton"] = std::to_string(c->getSingletonAddress());
    std::string chain;
    for (auto b = c->getBaseClass(); b; b = b->getBaseClass()) chain += b->getName() + ":" + std::to_string(b->getDepth()) + " ";
    r.parts["base"] = std::to_string(c->getDepth()) + " " + chain;
    std::map<std::string, MemberID> fields;
    for (const auto& [name, id] : c->getMembersInfo()) fields.emplace(name, id);
    std::string members, stats;
    for (const auto& [name, id] : fields) {
      id.forEach([&](const MemberID::Pair& pair) {
        const ClassMember m = c->getMember(pair.m_index);
        members += name + "=" + std::to_string(m.m_index) + "/" + std::to_string(m.m_fidelity) + "/" + m.m_name + " ";
        stats += types(c->getSchemaStats().tryGetItem(pair.m_index)) + "; ";
      });
    }
    r.parts["members"] = members;
    r.parts["schema"] = stats;
    return r;
  }
};

// Offsets [first, last] of the record each part reads.
const std::map<std::string, std::vector<std::pair<int, int>>> kDependsOn = {
    {"version", {{0, 1}, {78, 93}}},
    {"name", {{18, 21}}},
    {"module", {{22, 25}}},
    {"type id", {{26, 29}}},
    {"flags", {{58, 61}}},
    {"instances", {{2, 9}}},
    {"singleton", {{62, 69}}},
    {"base", {{70, 77}}},
    {"members", {{34, 49}}},
    // the schema items are read under the fields' indexes
    {"schema", {{34, 57}}},
};

// Bytes of a stored class record flipped one at a time: the opening fails
// with an error of the system, or reads every part that does not depend on
// the flipped byte exactly as committed (reads past an allocation are left
// to the sanitizers).
TEST_F(ClassStore, FlippedRecordBytesFailOrReadTheRestAsCommitted) {
  PrefixFileFixture file;
  std::uint64_t address;
  {
    TestRegistry registry(file.fixture());
    auto base = registry.create("Base", o_class::kProtectFields);
    auto c = std::make_shared<Class>(file.fixture(), "Derived", std::string("pkg"), "tid", "pfx",
                                     std::vector<std::string>{}, o_class::kSingletonFlag, base, &registry);
    c->incRef();
    c->incRef();
    c->incRef();
    c->setSingletonInstance(std::uint64_t{0x4242} << 14 | 3);
    c->addField("x", 0);
    c->addField("flag", 2);
    for (int i = 0; i < 22; ++i) c->addField("b" + std::to_string(i), 2);
    c->addMemberStats(1, toInt(StorageClass::INT64), 1);
    c->addMemberStats(1, toInt(StorageClass::STRING_REF), 1);
    c->addMemberStats(0, toInt(StorageClass::PACK_2), 4 << 3);
    c->flush();
    address = c->getAddress();
    c->commit();
  }
  file.commit();
  const ClassReading expected = ClassReading::of(file.fixture(), address);
  const auto committed = readBytes(*file, address, o_class::kSize);
  std::mt19937_64 rng(20261214);
  int failures = 0;
  const unsigned rounds = 4 * o_class::kSize;
  for (unsigned round = 0; round < rounds; ++round) {
    const int offset = static_cast<int>(round % o_class::kSize);
    auto damaged = committed;
    const auto mask = static_cast<std::uint8_t>(round < o_class::kSize ? 0xFF : 1 + rng() % 255);
    damaged[offset] ^= mask;
    SCOPED_TRACE(std::to_string(offset) + " ^ " + std::to_string(mask));
    writeBytes(*file, address, damaged);
    try {
      const ClassReading read = ClassReading::of(file.fixture(), address);
      for (const auto& [part, ranges] : kDependsOn) {
        bool depends = false;
        for (const auto& [first, last] : ranges) depends |= offset >= first && offset <= last;
        if (!depends) {
          EXPECT_EQ(read.parts.at(part), expected.parts.at(part)) << part;
        }
      }
    } catch (const AbstractException&) {
      ++failures;
    } catch (const std::runtime_error&) {
      ++failures;
    }
    writeBytes(*file, address, committed);
  }
  EXPECT_GT(failures, 0);
  // Unharmed after all of it.
  const ClassReading after = ClassReading::of(file.fixture(), address);
  EXPECT_EQ(after.parts, expected.parts);
}

// The members map against a std::map: adds, finds, erases (the last entry
// moving into the hole, later slots of a probe run shifting back, runs
// wrapping past the end of the slots), clears, and iteration, over a small
// set of names so that erases mostly hit and tables stay small enough to
// wrap often.
TEST(ClassMembersFieldMap, AddsFindsAndErasesAgainstAModel) {
  using FieldMap = ClassMembers::FieldMap;
  std::mt19937 rng(53);
  std::vector<std::string> names;
  for (int i = 0; i < 400; ++i) names.push_back("f" + std::to_string(i * 7919 % 1000));
  FieldMap map;
  std::map<std::string, ClassMembers::FieldInfo> model;
  const auto check = [&] {
    ASSERT_EQ(map.size(), model.size());
    for (const auto& [name, info] : model) {
      const ClassMembers::FieldInfo* found = map.find(name);
      ASSERT_NE(found, nullptr) << name;
      EXPECT_EQ(found->m_id, info.m_id) << name;
      EXPECT_EQ(found->m_init_var, info.m_init_var) << name;
    }
    std::map<std::string, MemberID> seen;
    for (const auto& [name, info] : map) EXPECT_TRUE(seen.emplace(name, info.m_id).second) << name;
    EXPECT_EQ(seen.size(), model.size());
    for (const std::string absent : {"g1", "f1000", ""}) EXPECT_FALSE(map.contains(absent));
  };
  for (int step = 0; step < 20000; ++step) {
    const std::string& name = names[rng() % names.size()];
    const unsigned op = rng() % 100;
    if (op < 50) {
      const auto [info, made] = map.tryEmplace(name);
      EXPECT_EQ(made, model.count(name) == 0) << name;
      if (made) {
        EXPECT_TRUE(info->m_id.empty());
        *info = ClassMembers::FieldInfo{MemberID(1 + rng() % 5000, rng() % 2 == 0 ? 0 : 2), rng() % 2 == 0};
        model[name] = *info;
      }
    } else if (op < 95) {
      map.erase(name);
      model.erase(name);
      EXPECT_FALSE(map.contains(name));
    } else if (op == 95 && step % 7 == 0) {
      map.clear();
      model.clear();
    }
    if (step % 97 == 0) check();
    if (HasFatalFailure()) return;
  }
  check();
  EXPECT_THROW(map.at("g1"), InternalException);
}

// The name index's base: build sorts the pairs by pool key, a key's pairs in
// the matrix's order (column, then row) when given in it, whichever way the
// sort goes: two runs merged (cell 0 and the other cells each ascending, as
// names added in order give), else a radix sort. Each layout is checked
// through unchangedBase and find against a model sorted by (key, place).
TEST(ClassMembersNameSlots, BuildSortsByKeyKeepingTheMatrixOrder) {
  using Slots = ClassMembers::NameSlots;
  using Matrix = ClassMembers::FieldMatrix;
  using Pair = Slots::Pair;
  std::mt19937 rng(71);
  // Names added in order: a packed cell (21 to a row) and, for a full
  // field, a row of its own. `reuse` gives some names smaller keys (records
  // freed and taken again); `tieColumns` puts a name's two slots in one
  // column (cell 0 and another: only a damaged matrix has it).
  const auto added = [&](int names, bool reuse, bool tieColumns) {
    std::vector<Pair> pairs;
    std::uint32_t key = 0x10000;
    std::uint32_t column = 0;
    std::uint32_t packedRow = 0;
    std::uint32_t cell = 21;
    for (int n = 0; n < names; ++n) {
      key += 8 + static_cast<std::uint32_t>(rng() % 64);
      const std::uint32_t nameKey = reuse && rng() % 5 == 0 ? key - 0x8000 : key;
      if (cell == 21) {
        packedRow = column++;
        cell = 0;
      }
      pairs.emplace_back(nameKey, Matrix::makeKey(packedRow, cell++));
      if (tieColumns && cell > 1 && rng() % 4 == 0) {
        pairs.emplace_back(nameKey, Matrix::makeKey(packedRow, 0));
      } else if (rng() % 3 != 0) {
        pairs.emplace_back(nameKey, Matrix::makeKey(column++, 0));
      }
    }
    // In the matrix's order, as a scan gives them.
    std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
      return std::pair(Matrix::columnOf(a.second), Matrix::rowOf(a.second)) <
             std::pair(Matrix::columnOf(b.second), Matrix::rowOf(b.second));
    });
    return pairs;
  };
  struct Case {
    const char* name;
    std::vector<Pair> pairs;
  };
  std::vector<Case> cases;
  cases.push_back({"empty", {}});
  cases.push_back({"one", {{5, Matrix::makeKey(0, 3)}}});
  cases.push_back({"in order", added(3000, false, false)});
  cases.push_back({"keys taken again", added(3000, true, false)});
  cases.push_back({"two slots in one column", added(3000, false, true)});
  // Keys of cell 0 ascending, the other cells' descending, and the reverse.
  cases.push_back({"cells descending",
                   {{1, Matrix::makeKey(0, 0)}, {9, Matrix::makeKey(0, 1)}, {2, Matrix::makeKey(1, 0)},
                    {7, Matrix::makeKey(1, 1)}, {3, Matrix::makeKey(2, 0)}}});
  cases.push_back({"cell 0 descending",
                   {{9, Matrix::makeKey(0, 0)}, {1, Matrix::makeKey(0, 1)}, {7, Matrix::makeKey(1, 0)},
                    {2, Matrix::makeKey(1, 1)}, {7, Matrix::makeKey(2, 0)}}});
  // One key's slots on both sides of other keys', in both runs.
  cases.push_back({"equal keys across the runs",
                   {{4, Matrix::makeKey(0, 0)}, {4, Matrix::makeKey(0, 5)}, {4, Matrix::makeKey(1, 0)},
                    {6, Matrix::makeKey(1, 2)}, {6, Matrix::makeKey(2, 0)}, {6, Matrix::makeKey(3, 1)}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Pair> expected = c.pairs;
    std::stable_sort(expected.begin(), expected.end(), [](const Pair& a, const Pair& b) { return a.first < b.first; });
    Slots slots;
    slots.build(c.pairs);
    const std::vector<Pair>* base = slots.unchangedBase();
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(*base, expected);
    std::map<std::uint32_t, std::vector<std::uint64_t>> byKey;
    for (const Pair& pair : c.pairs) byKey[pair.first].push_back(pair.second);
    for (const auto& [key, keys] : byKey) {
      EXPECT_EQ(slots.find(key), keys) << key;
      EXPECT_TRUE(slots.find(key + 1).empty() || byKey.count(key + 1)) << key + 1;
    }
  }
}

}  // namespace
}  // namespace kvl::object_model
