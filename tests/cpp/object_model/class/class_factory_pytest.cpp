// The class factory of a prefix: name-variant keys and the search by them
// (type ids declared late, renamed modules, scripts), creation with bases
// first, read-only refusals, the flags a stored class keeps, the memo base
// type, flush and rollback of bindings, opening classes by address (stale
// and damaged addresses give nothing), bindings copied into a view's
// factory, reopening, damaged factory records, and the allocation-free
// lookup of a bound type.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bindings/python/MemoStandIns.hpp"
#include "bindings/python/PyScope.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/prefix/ObjectModelInitializer.hpp"
#include "support/AllocationCounter.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"
#include "workspace/WorkspaceStandIns.hpp"

KVL_DEFINE_ALLOCATION_COUNTER

namespace kvl::object_model {
namespace {

using python::MemoTypeDecoration;
using python::PyTypeManager;
using python::shared_py_object;
using test::bareMessageOf;
using test::AllocationCounter;
using test::PyScope;

// A prefix file with its object model, opened and reopened as the
// workspace would.
class ModelFile {
public:
  ModelFile() : m_path(m_dir.file("model.kvl")) {
    test::FileFixture::create(m_path);
    open(AccessType::READ_WRITE, true);
  }

  const swine_ptr<Fixture>& fixture() const { return m_file->fixture(); }
  ClassFactory& factory() const { return getClassFactory(*fixture()); }
  const std::string& path() const { return m_path; }

  void commit() {
    fixture()->onUpdated();
    fixture()->commit();
  }
  // Commits a read/write fixture, closes it and opens the file again.
  void reopen(AccessType access = AccessType::READ_WRITE) {
    if (fixture()->getAccessType() == AccessType::READ_WRITE) commit();
    m_file.reset();
    open(access, false);
  }

private:
  void open(AccessType access, bool isNew) {
    m_file = std::make_unique<test::FileFixture>(m_path, access);
    swine_ptr<Fixture> f = m_file->fixture();
    initializeFixture(f, isNew, access == AccessType::READ_ONLY, false);
    if (isNew) commit();
  }

  test::TempDir m_dir;
  std::string m_path;
  std::unique_ptr<test::FileFixture> m_file;
};

// Memo stand-in types, registered with the type manager (which keeps them
// for the process).
class ClassFactoryTest : public ::testing::Test {
protected:
  void SetUp() override { test::installMemoStandIns(); }

  PyTypeObject* memoType(const char* name, const char* typeId = nullptr, std::uint32_t flags = 0,
                         PyObject* base = nullptr, const char* pyFile = nullptr,
                         destructor dealloc = &test::standin::mutableMemoDealloc) {
    shared_py_object type = test::makeStandInType(name, dealloc, base);
    auto* result = reinterpret_cast<PyTypeObject*>(type.get());
    MemoTypeDecoration decoration;
    decoration.m_flags = flags;
    decoration.m_typeId = typeId ? PyTypeManager::retainString(typeId) : nullptr;
    decoration.m_pyFile = pyFile ? PyTypeManager::retainString(pyFile) : nullptr;
    PyTypeManager::get().addMemoType(result, decoration.m_typeId, std::move(decoration));
    m_types.push_back(std::move(type));
    return result;
  }

  PyScope py;
  std::vector<shared_py_object> m_types;
};

std::multimap<std::string, std::uint64_t> keysOf(const ClassFactory& factory, int variant) {
  std::multimap<std::string, std::uint64_t> keys;
  const auto& map = factory.getMaps().map(variant);
  for (auto node = map.begin(); node != map.end(); node = NameVariantMaps::Map::increment(node)) {
    keys.emplace(std::string(map.key(node)), map.value(node));
  }
  return keys;
}

TEST_F(ClassFactoryTest, KeysOfTypesAndScripts) {
  ModelFile file;
  ClassFactory& factory = file.factory();
  PyTypeObject* book = memoType("kf_shop.Book");
  PyTypeObject* order = memoType("kf_shop.Order", "kf_shop/Order");
  PyTypeObject* script = memoType("__main__.KfScript");
  PyTypeObject* report = memoType("__main__.KfReport", nullptr, 0, nullptr, "/srv/tools/kf_report.py");

  const auto bookClass = factory.getOrCreateType(book);
  const auto orderClass = factory.getOrCreateType(order);
  const auto scriptClass = factory.getOrCreateType(script);
  const auto reportClass = factory.getOrCreateType(report);
  EXPECT_EQ(keysOf(factory, 1), (std::multimap<std::string, std::uint64_t>{
                                    {"cls:kf_shop.Book.pkg:kf_shop", bookClass->getAddress()},
                                    {"cls:kf_shop.Order.pkg:kf_shop", orderClass->getAddress()},
                                    {"cls:__main__.KfScript", scriptClass->getAddress()},
                                    {"cls:__main__.KfReport.pkg:kf_report", reportClass->getAddress()}}));
  EXPECT_EQ(keysOf(factory, 0),
            (std::multimap<std::string, std::uint64_t>{{"kf_shop/Order", orderClass->getAddress()}}));
  EXPECT_TRUE(keysOf(factory, 2).empty() && keysOf(factory, 3).empty());
  // A class computes the keys a type gives.
  for (int variant = 0; variant < 4; ++variant) {
    EXPECT_EQ(orderClass->getNameVariant(variant), ClassFactory::getNameVariant(order, "kf_shop/Order", variant));
  }
  EXPECT_EQ(bareMessageOf<InputException>([&] { ClassFactory::getNameVariant(book, nullptr, 4); }),
            "Invalid type name variant id: 4");
  // The same type again: the bound class, nothing new.
  EXPECT_EQ(factory.getOrCreateType(book), bookClass);
  EXPECT_TRUE(factory.isRegistered(*bookClass));
  EXPECT_TRUE(factory.hasClass(bookClass->getAddress()));
  shared_py_object bound(factory.getLangType(*bookClass));
  EXPECT_EQ(bound.get(), reinterpret_cast<PyObject*>(book));
  // Every stored class once.
  std::vector<std::uint64_t> visited;
  factory.forAllStored([&](const std::shared_ptr<Class>& cls) { visited.push_back(cls->getAddress()); });
  EXPECT_EQ(visited.size(), 4u);

  // After a reopen each type finds its class by its keys.
  const std::uint64_t bookAddress = bookClass->getAddress();
  const std::uint64_t reportAddress = reportClass->getAddress();
  file.reopen();
  EXPECT_EQ(file.factory().getExistingType(book)->getAddress(), bookAddress);
  EXPECT_EQ(file.factory().getExistingType(report)->getAddress(), reportAddress);
}

TEST_F(ClassFactoryTest, TypeIdsAndModulesDecideWhichClassIsFound) {
  ModelFile file;
  ClassFactory& factory = file.factory();
  // Made without an id.
  PyTypeObject* plain = memoType("kf_lib.Item");
  const auto old = factory.getOrCreateType(plain);
  // The same type declared later with an id: the id misses and ends the
  // search, so a second class is made, keyed under the id and again under
  // the same "cls:" key.
  PyTypeObject* withId = memoType("kf_lib.Item", "kf_lib/Item");
  const auto made = factory.getOrCreateType(withId);
  EXPECT_NE(made->getAddress(), old->getAddress());
  EXPECT_EQ(keysOf(factory, 1).count("cls:kf_lib.Item.pkg:kf_lib"), 2u);
  // Types without an id keep finding the older class (first inserted).
  PyTypeObject* again = memoType("kf_lib.Item");
  EXPECT_EQ(factory.getOrCreateType(again)->getAddress(), old->getAddress());

  // A class made with an id is found by name and module from a type without.
  PyTypeObject* tagged = memoType("kf_lib.Tagged", "kf_lib/Tagged");
  const auto taggedClass = factory.getOrCreateType(tagged);
  PyTypeObject* untagged = memoType("kf_lib.Tagged");
  EXPECT_EQ(factory.getOrCreateType(untagged)->getAddress(), taggedClass->getAddress());
  // A renamed module gives a new class; with an id the class is kept.
  PyTypeObject* moved = memoType("kf_lib2.Tagged");
  EXPECT_NE(factory.getOrCreateType(moved)->getAddress(), taggedClass->getAddress());
  PyTypeObject* movedWithId = memoType("kf_lib3.Tagged", "kf_lib/Tagged");
  EXPECT_EQ(factory.getOrCreateType(movedWithId)->getAddress(), taggedClass->getAddress());
}

TEST_F(ClassFactoryTest, BasesAreMadeFirst) {
  ModelFile file;
  PyTypeObject* parent = memoType("kf_zoo.Animal");
  shared_py_object user = test::makeStandInType("kf_zoo.UserDog", &test::standin::mutableMemoDealloc,
                                                reinterpret_cast<PyObject*>(parent));
  reinterpret_cast<PyTypeObject*>(user.get())->tp_dealloc = &test::standin::freeInstance;
  m_types.push_back(user);
  PyTypeObject* child = memoType("kf_zoo.Dog", nullptr, 0, user.get());
  const auto dog = file.factory().getOrCreateType(child);
  ASSERT_TRUE(dog->getBaseClass());
  EXPECT_EQ(dog->getBaseClass(), file.factory().getExistingType(parent));
  EXPECT_EQ(dog->getDepth(), 1u);
  const std::uint64_t dogAddress = dog->getAddress();
  file.reopen();
  EXPECT_EQ(file.factory().getTypeByPtr(dogAddress).m_class->getBaseClass()->getName(), "kf_zoo.Animal");
}

TEST_F(ClassFactoryTest, ReadOnlyPrefixesCreateNothing) {
  ModelFile file;
  PyTypeObject* stored = memoType("kf_ro.Stored");
  const std::uint64_t address = file.factory().getOrCreateType(stored)->getAddress();
  file.reopen(AccessType::READ_ONLY);
  PyTypeObject* missing = memoType("kf_ro.Missing");
  EXPECT_EQ(file.factory().tryGetOrCreateType(missing), nullptr);
  EXPECT_EQ(bareMessageOf<AccessTypeException>([&] { file.factory().getOrCreateType(missing); }),
            "Unable to update the read-only prefix: pfx");
  EXPECT_EQ(bareMessageOf<InputException>([&] { file.factory().getExistingType(missing); }),
            "Class not found: kf_ro.Missing");
  EXPECT_EQ(file.factory().getOrCreateType(stored)->getAddress(), address);
}

TEST_F(ClassFactoryTest, StoredFlagsRefuseOtherTypes) {
  ModelFile file;
  ClassFactory& factory = file.factory();
  const auto immutable = &test::standin::immutableMemoDealloc;
  memoType("kf_fl.Frozen", nullptr, MemoTypeDecoration::kImmutable, nullptr, nullptr, immutable);
  factory.getOrCreateType(reinterpret_cast<PyTypeObject*>(m_types.back().get()));
  PyTypeObject* thawed = memoType("kf_fl.Frozen");
  EXPECT_EQ(bareMessageOf<InputException>([&] { factory.getOrCreateType(thawed); }),
            "Cannot change immutable flag after memo class materialization: kf_fl.Frozen");
  // Nor the other way: a mutable class refuses an immutable type, found by
  // name or bound when the class is opened by address.
  const auto open = factory.getOrCreateType(memoType("kf_fl.Open"));
  PyTypeObject* closed = memoType("kf_fl.Open", nullptr, MemoTypeDecoration::kImmutable, nullptr, nullptr, immutable);
  EXPECT_EQ(bareMessageOf<InputException>([&] { factory.getOrCreateType(closed); }),
            "Cannot change immutable flag after memo class materialization: kf_fl.Open");
  EXPECT_FALSE(open->isImmutable());
  // Intern flags must agree both ways.
  factory.getOrCreateType(memoType("kf_fl.Word", nullptr, MemoTypeDecoration::kIntern));
  EXPECT_EQ(bareMessageOf<InputException>([&] { factory.getOrCreateType(memoType("kf_fl.Word")); }),
            "Cannot change intern flag after memo class materialization: kf_fl.Word");
  factory.getOrCreateType(memoType("kf_fl.Text"));
  EXPECT_EQ(bareMessageOf<InputException>(
                [&] { factory.getOrCreateType(memoType("kf_fl.Text", nullptr, MemoTypeDecoration::kIntern)); }),
            "Cannot change intern flag after memo class materialization: kf_fl.Text");
  // The memo base type has no class.
  PyTypeObject* memoBase = memoType("kf_fl.MemoBase", std::string(PyTypeManager::kMemoBaseTypeId).c_str());
  EXPECT_EQ(bareMessageOf<InputException>([&] { factory.tryGetOrCreateType(memoBase); }),
            "Cannot create MemoBase type");
  // Opened by address in a later run, the class refuses a binding of the
  // other kind as well.
  const std::uint64_t openAddress = open->getAddress();
  file.reopen();
  EXPECT_EQ(bareMessageOf<InputException>([&] { file.factory().getTypeByPtr(openAddress, closed); }),
            "Cannot change immutable flag after memo class materialization: kf_fl.Open");
}

TEST_F(ClassFactoryTest, RollbackTakesBackOnlyWhatFollowedTheLastFlush) {
  ModelFile file;
  ClassFactory& factory = file.factory();
  PyTypeObject* early = memoType("kf_rb.Early");
  PyTypeObject* late = memoType("kf_rb.Late");
  const auto earlyClass = factory.getOrCreateType(early);
  const Py_ssize_t held = Py_REFCNT(late);
  factory.flush();
  EXPECT_EQ(factory.getPendingBindingCount(), 0u);
  const auto lateClass = factory.getOrCreateType(late);
  EXPECT_EQ(Py_REFCNT(late), held + 2);  // the class entry and the pending binding
  factory.rollback();
  EXPECT_EQ(Py_REFCNT(late), held);
  EXPECT_EQ(factory.getOpenClassCount(), 1u);
  EXPECT_FALSE(factory.isRegistered(*lateClass));
  EXPECT_TRUE(factory.isRegistered(*earlyClass));
  // The binding made before the flush stays.
  AllocationCounter counter;
  EXPECT_EQ(factory.tryGetExistingType(early), earlyClass);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_EQ(bareMessageOf<InternalException>([&] { factory.getLangType(*lateClass); }),
            "Class not found: kf_rb.Late");
  EXPECT_EQ(bareMessageOf<InputException>([&] { factory.getLangType(ClassTypeEntry{}); }), "Class not found");
}

TEST_F(ClassFactoryTest, TheClassOfABoundTypeIsFoundWithoutAllocating) {
  ModelFile file;
  PyTypeObject* type = memoType("kf_fast.Point");
  ClassFactory& factory = file.factory();
  const auto cls = factory.getOrCreateType(type);
  factory.flush();
  AllocationCounter counter;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(factory.getOrCreateType(type), cls);
  EXPECT_EQ(counter.count(), 0u);
}

TEST_F(ClassFactoryTest, ClassesByAddressAcceptOnlyClassRecords) {
  ModelFile file;
  ClassFactory& factory = file.factory();
  PyTypeObject* type = memoType("kf_ptr.Node");
  const std::uint64_t address = factory.getOrCreateType(type)->getAddress();
  const std::uint32_t classRef = factory.getOrCreateType(type)->getClassRef();
  Fixture& f = *file.fixture();
  // A slot-2 allocation whose version no class has, and one too small.
  const std::uint64_t badVersion = f.alloc(o_class::kSize, Class::kRealmSlot);
  v_object<o_class, Class::kRealmSlot>(mptr(f, badVersion)).modify()->set16(o_class::kVersionOffset, 7);
  const std::uint64_t tooSmall = f.alloc(16, Class::kRealmSlot);
  file.reopen();
  ClassFactory& opened = file.factory();
  const std::uint64_t outside = opened.getAddress();  // slot 0: the factory record
  for (const std::uint64_t bad : {badVersion, tooSmall, outside, std::uint64_t{0}, address + 1, ~std::uint64_t{0}}) {
    EXPECT_FALSE(opened.tryGetTypeByPtr(bad)) << bad;
  }
  EXPECT_EQ(bareMessageOf<InputException>([&] { opened.getTypeByPtr(badVersion); }),
            "Class not found: " + std::to_string(badVersion));
  // Opened without a type: the registered memo type of its keys is bound.
  const ClassTypeEntry entry = opened.getTypeByClassRef(classRef, nullptr);
  EXPECT_EQ(entry.m_class->getAddress(), address);
  EXPECT_EQ(entry.getType(), type);
  EXPECT_EQ(opened.getTypeByClassRef(classRef), entry.m_class);
}

TEST_F(ClassFactoryTest, AViewTakesTheTypeBindingsOfItsHead) {
  ModelFile file;
  PyTypeObject* type = memoType("kf_view.Shown");
  // A class registered under a name that no memo type has.
  PyTypeObject* hidden = memoType("kf_view.Hidden");
  const auto shown = file.factory().getOrCreateType(type);
  const auto other = file.factory().getOrCreateType(hidden);
  file.commit();
  // A second factory over the same record, as a view opens one.
  ClassFactory view(file.fixture(), file.factory().getAddress());
  view.copyTypeBindings(file.factory());
  EXPECT_EQ(view.getOpenClassCount(), 2u);
  shared_py_object bound(view.getLangType(*view.getTypeByPtr(shown->getAddress()).m_class));
  EXPECT_EQ(bound.get(), reinterpret_cast<PyObject*>(type));
  EXPECT_TRUE(view.isRegistered(*view.getTypeByPtr(other->getAddress()).m_class));
}

TEST_F(ClassFactoryTest, DamagedFactoryRecordsAreRefused) {
  test::TempDir dir;
  const std::string path = dir.file("damaged.kvl");
  test::FileFixture::create(path);
  std::uint64_t address = 0;
  {
    test::FileFixture file(path, AccessType::READ_WRITE);
    ClassFactory factory(file.fixture());
    address = factory.getAddress();
    const o_class_factory& record = *factory.getRecord();
    // Layout: four maps then the class index.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(record.getMap(i), factory.getMaps().getAddresses()[i]);
    EXPECT_EQ(record.getClassIndex(), factory.getClassIndexAddress());
    file.fixture()->onUpdated();
    file.fixture()->commit();
  }
  struct Case {
    std::size_t offset;
    std::uint64_t value;
    const char* message;
  };
  const Case cases[] = {
      {o_class_factory::kClassIndex, 0, "Use of the uninitialized v_object"},
      {o_class_factory::kMaps + 8, 0, "Use of the uninitialized v_object"},
      {o_class_factory::kClassIndex, 0x7fff0000, "no class index at its address"},
      {o_class_factory::kMaps + 24, 0x7fff0008, "no name-variant map at its address"},
  };
  for (const Case& c : cases) {
    test::FileFixture file(path, AccessType::READ_WRITE);
    ClassFactory::Record record(file.fixture(), address);
    const o_class_factory saved = *record;
    storeLE(record.modify()->m_bytes + c.offset, c.value);
    const std::string message = bareMessageOf<InternalException>([&] { ClassFactory(file.fixture(), address); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    *record.modify() = saved;
  }
}

}  // namespace
}  // namespace kvl::object_model
