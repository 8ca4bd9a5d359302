// The object model of a prefix: the catalogue's four keys and its refusals,
// what new, read/write, read-only and view opens set up (the collector runs
// only on read/write opens), the order of the handlers (recorded through
// doubles), the collector's table filled once, the minimal tag index, and a
// memo type used as a tag.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bindings/python/MemoStandIns.hpp"
#include "bindings/python/PyScope.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/object/init/ObjectInitializer.hpp"
#include "object_model/prefix/FactoryClassServices.hpp"
#include "object_model/tags/PredicateFactory.hpp"
#include "object_model/tags/TagDef.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/prefix/ObjectCatalogue.hpp"
#include "object_model/prefix/ObjectModelInitializer.hpp"
#include "object_model/value/MemberRecords.hpp"
#include "object_model/value/StorageClass.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"
#include "workspace/GC0.hpp"
#include "workspace/WorkspaceStandIns.hpp"

namespace kvl::object_model {
namespace {

using python::MemoTypeDecoration;
using python::PyTypeManager;
using python::shared_py_object;
using test::bareMessageOf;
using test::FileFixture;

// A prefix file opened the ways the workspace opens one.
class ModelFile {
public:
  // Makes the file first and then opens it as new, so each test starts with a committed read/write
  // prefix.
  ModelFile() : m_path(m_dir.file("model.kvl")) {
    FileFixture::create(m_path);
    open(AccessType::READ_WRITE, true);
  }

  const swine_ptr<Fixture>& fixture() const { return m_file->fixture(); }
  Fixture& operator*() const { return *fixture(); }

  // Used by close() and by the opening of a new prefix; tests that write through openBare() repeat
  // the same two calls in the same order.
  void commit() {
    fixture()->onUpdated();
    fixture()->commit();
  }
  // Commits only a read/write fixture, as a read-only one has nothing to write. It does nothing
  // when no file is open, which is the case on the first open from the constructor and after
  // openBare().
  void close() {
    if (m_file && fixture()->getAccessType() == AccessType::READ_WRITE) commit();
    m_file.reset();
  }
  // Closes the previous fixture before the path is opened again, so pending changes are committed
  // first. A Fixture reference taken before this call does not follow to the new fixture; tests
  // fetch it again through *file.
  void open(AccessType access, bool isNew = false, bool isView = false) {
    close();
    m_file = std::make_unique<FileFixture>(m_path, access);
    swine_ptr<Fixture> f = m_file->fixture();
    initializeFixture(f, isNew, access == AccessType::READ_ONLY, isView);
    if (isNew) commit();
  }
  // The file opened without its object model.
  std::unique_ptr<FileFixture> openBare(AccessType access) {
    // Leaves m_file empty, so fixture() must not be used until open() is called. The caller owns
    // the returned file and must commit and release it before that.
    close();
    return std::make_unique<FileFixture>(m_path, access);
  }

private:
  // Declared first because m_path is built from it, and destroyed last, after m_file has let go of
  // the file inside it.
  test::TempDir m_dir;
  std::string m_path;
  std::unique_ptr<FileFixture> m_file;
};

// Copies the entries into a sorted std::map of owned strings, so a comparison does not depend on
// the catalogue's own order and the result outlives the fixture.
std::map<std::string, std::uint64_t> catalogueOf(Fixture& fixture) {
  std::map<std::string, std::uint64_t> entries;
  const ObjectCatalogueMap& map = fixture.getObjectCatalogue();
  for (auto node = map.begin(); node != map.end(); node = ObjectCatalogueMap::increment(node)) {
    entries.emplace(std::string(map.key(node)), map.value(node));
  }
  return entries;
}

TEST(ObjectModel, ANewPrefixCataloguesItsFourSingletons) {
  ModelFile file;
  Fixture& f = *file;
  ResourceManager& resources = f.getResourceManager();
  ASSERT_NE(f.getGC0(), nullptr);
  // Plain numbers, not references, so they can be compared again after the prefix is reopened.
  // Comparing whole maps also catches an unexpected fifth entry.
  const std::map<std::string, std::uint64_t> expected = {
      {"kvl::GC0", f.getGC0()->getAddress()},
      {"kvl::object_model::ClassFactory", resources.select<ClassFactory>().getAddress()},
      {"kvl::object_model::EnumFactory", resources.select<EnumFactory>().getAddress()},
      {"kvl::object_model::TagIndex", resources.select<TagIndex>().getAddress()}};
  EXPECT_EQ(catalogueOf(f), expected);
  EXPECT_NE(resources.trySelect<PredicateFactory>(), nullptr);
  EXPECT_NE(MemberRecordPages::of(f), nullptr);
  // The tag index's, the predicate cache's (its close), then the kept
  // record pages' (their close).
  EXPECT_EQ(f.getCommitHandlers().size(), 3u);
  EXPECT_EQ(f.getDetachHandlers().size(), 1u);
  EXPECT_EQ(f.getRollbackHandlers().size(), 1u);

  // The same singletons open again from the catalogue.
  file.open(AccessType::READ_WRITE);
  // Equal addresses show that the reopen found the stored singletons and did not make new ones.
  EXPECT_EQ(catalogueOf(*file), expected);
  EXPECT_EQ(getClassFactory(*file).getAddress(), expected.at("kvl::object_model::ClassFactory"));
  EXPECT_EQ((*file).getResourceManager().select<TagIndex>().getAddress(), expected.at("kvl::object_model::TagIndex"));

  ObjectCatalogue catalogue((*file).getObjectCatalogue());
  // A key already present is refused, not overwritten with the new address 1.
  EXPECT_EQ(bareMessageOf<InternalException>([&] { catalogue.addUnique(catalogue_key::kEnumFactory, 1); }),
            "Object of type kvl::object_model::EnumFactory already exists in the catalogue");
  EXPECT_EQ(bareMessageOf<InternalException>([&] { catalogue.findUnique("kvl::Other"); }),
            "Object of type kvl::Other not found in the catalogue");
}

TEST(ObjectModel, AnyMissingOrUnsetCatalogueEntryRefusesTheOpen) {
  for (const std::string_view key :
       {catalogue_key::kGC0, catalogue_key::kClassFactory, catalogue_key::kEnumFactory, catalogue_key::kTagIndex}) {
    // Each case gets a fresh prefix, since the damage is committed to the file: four keys, each
    // once erased and once set to 0.
    for (const bool erase : {true, false}) {
      ModelFile file;
      {
        auto bare = file.openBare(AccessType::READ_WRITE);
        ObjectCatalogueMap& map = bare->fixture()->getObjectCatalogue();
        const auto node = map.find(key);
        ASSERT_NE(node, map.end());
        if (erase) {
          map.erase(node);
        } else {
          map.setValue(node, 0);
        }
        // The bare file is outside ModelFile, so its change is committed here; the block then
        // releases it before the path is opened again.
        bare->fixture()->onUpdated();
        bare->fixture()->commit();
      }
      const std::string message =
          bareMessageOf<InternalException>([&] { file.open(AccessType::READ_WRITE); });
      // The two kinds of damage fail at different points: a missing key in the catalogue lookup,
      // an address of 0 when the object is used.
      EXPECT_EQ(message, erase ? "Object of type " + std::string(key) + " not found in the catalogue"
                               : "Use of the uninitialized v_object")
          << key;
    }
  }
}

// A catalogue value naming no record of its singleton (beyond the file, or
// another record) is an error, never a read of whatever lies there.
TEST(ObjectModel, CatalogueValuesNamingNoSingletonRefuseTheOpen) {
  for (const std::string_view key :
       {catalogue_key::kGC0, catalogue_key::kClassFactory, catalogue_key::kEnumFactory, catalogue_key::kTagIndex}) {
    for (const bool beyond : {true, false}) {
      ModelFile file;
      {
        auto bare = file.openBare(AccessType::READ_WRITE);
        Fixture& f = *bare->fixture();
        ObjectCatalogueMap& map = f.getObjectCatalogue();
        // Beyond every slab, or a small record of another kind.
        map.setValue(map.find(key), beyond ? std::uint64_t{1} << 40 : f.alloc(1));
        f.onUpdated();
        f.commit();
      }
      // Only the base exception type is expected, because the failure may differ with the key and
      // with the kind of address.
      EXPECT_THROW(file.open(AccessType::READ_WRITE), AbstractException) << key << " " << beyond;
    }
  }
}

TEST(ObjectModel, ANewPrefixCannotBeMadeReadOnly) {
  test::TempDir dir;
  FileFixture::create(dir.file("ro.kvl"));
  FileFixture file(dir.file("ro.kvl"), AccessType::READ_ONLY);
  swine_ptr<Fixture> fixture = file.fixture();
  // The arguments are isNew, read-only and view. The call is made directly because ModelFile has
  // already made its prefix by the time a test can use it.
  EXPECT_EQ(bareMessageOf<InternalException>([&] { initializeFixture(fixture, true, true, false); }),
            "Cannot create a new fixture in read-only mode");
}

// A class left unreferenced while the collector defers drops goes to the
// collector's list; only a read/write open drops it.
TEST(ObjectModel, OnlyReadWriteOpensCollect) {
  test::PyScope py;
  ModelFile file;
  std::uint64_t address = 0;
  {
    Fixture& f = *file;
    auto loose = std::make_shared<Class>(file.fixture(), "Loose", std::string("tests"), nullptr, nullptr,
                                         std::vector<std::string>{}, 0, nullptr, &getClassFactory(f));
    address = loose->getAddress();
    EXPECT_EQ(f.getGC0()->getLiveCount(), 1u);
    // The guard has to be alive when the last reference goes on the next line, or the drop would
    // not be deferred.
    const auto deferred = f.getGC0()->beginDeferred();
    loose.reset();
  }
  file.commit();
  // A listed entry packs the storage class together with the record address shifted left by 14
  // bits, with the instance mask in the low bits.
  const std::vector<std::uint64_t> listed = {
      TypedAddress::pack(address << 14 | Class::kInstanceMask, toInt(StorageClass::KVL_CLASS))};
  EXPECT_EQ((*file).getGC0()->getPersisted(), listed);

  // Opening closes the read/write fixture and commits it once more, so this also shows that a
  // commit alone does not collect.
  file.open(AccessType::READ_ONLY);
  EXPECT_EQ((*file).getGC0()->getPersisted(), listed);
  EXPECT_TRUE((*file).isAllocated(address));
  file.open(AccessType::READ_ONLY, false, true);
  // A view has no collector at all, so only the record itself can be checked.
  EXPECT_EQ((*file).getGC0(), nullptr);
  EXPECT_TRUE((*file).isAllocated(address));

  // This is the open that collects: the list is already empty when it returns.
  file.open(AccessType::READ_WRITE);
  EXPECT_TRUE((*file).getGC0()->getPersisted().empty());
  // The reopen commits the collection and reads the file afresh, so the checks below see what was
  // stored and not just the state in memory.
  file.open(AccessType::READ_ONLY);
  EXPECT_FALSE((*file).isAllocated(address));
  EXPECT_TRUE((*file).getGC0()->getPersisted().empty());
}

TEST(ObjectModel, AViewHasEverythingButTheCollector) {
  ModelFile file;
  file.open(AccessType::READ_ONLY, false, true);
  // Compare with the new prefix: the factories, the tag index and the predicate cache are all
  // there, and only GC0 is null.
  ResourceManager& resources = (*file).getResourceManager();
  EXPECT_EQ((*file).getGC0(), nullptr);
  EXPECT_NE(resources.trySelect<ClassFactory>(), nullptr);
  EXPECT_NE(resources.trySelect<EnumFactory>(), nullptr);
  EXPECT_NE(resources.trySelect<TagIndex>(), nullptr);
  EXPECT_NE(resources.trySelect<PredicateFactory>(), nullptr);
}

// Doubles that write down which singleton's hook ran.
struct Recorder {
  std::vector<std::string> calls;
};
// Stands in for the tag index and both factories at once. It shares no base class with them, so
// installHandlers can rely only on the names of the member functions it calls.
struct RecordingSingleton {
  RecordingSingleton(Recorder& recorder, std::string name) : m_recorder(recorder), m_name(std::move(name)) {}
  void note(const char* hook) { m_recorder.calls.push_back(m_name + "." + hook); }
  void commit() { note("commit"); }
  void clearPending() { note("clearPending"); }
  void detach() { note("detach"); }
  void rollback() { note("rollback"); }
  void flush() { note("flush"); }
  // Logged as flush, like flush() itself, so the expected lists do not depend on which of the two
  // names a singleton is flushed by.
  void flushBatches() { note("flush"); }
  // A reference shared by the three doubles, so their calls land in one list and the order between
  // them shows. The recorder must outlive them.
  Recorder& m_recorder;
  std::string m_name;
};

TEST(ObjectModel, HandlersRunTheSingletonsInOrder) {
  test::TempDir dir;
  FileFixture::create(dir.file("h.kvl"));
  // Opened without initializeFixture, so the handlers found at index 0 below are those of the
  // doubles and not of real singletons.
  FileFixture file(dir.file("h.kvl"), AccessType::READ_WRITE);
  Fixture& f = *file.fixture();
  Recorder recorder;
  RecordingSingleton tags(recorder, "tags"), classes(recorder, "classes"), enums(recorder, "enums");
  installHandlers(f, tags, classes, enums);
  using Calls = std::vector<std::string>;
  // Clears the log before the step, so each expectation sees only the calls of its own handler.
  const auto run = [&](const std::function<void()>& step) {
    recorder.calls.clear();
    step();
    return recorder.calls;
  };
  // The flag picks the branch: true commits all three, tags first, while false only clears the
  // pending tags and leaves the factories alone.
  EXPECT_EQ(run([&] { f.getCommitHandlers().at(0)(true); }),
            (Calls{"tags.commit", "classes.commit", "enums.commit"}));
  EXPECT_EQ(run([&] { f.getCommitHandlers().at(0)(false); }), (Calls{"tags.clearPending"}));
  EXPECT_EQ(run([&] { f.getDetachHandlers().at(0)(); }), (Calls{"tags.detach", "classes.detach", "enums.detach"}));
  // Here the classes come before the tags, the reverse of commit and detach, and the enums take no
  // part; the flush below has the same order.
  EXPECT_EQ(run([&] { f.getRollbackHandlers().at(0)(); }), (Calls{"classes.rollback", "tags.rollback"}));
  EXPECT_EQ(run([&] { f.flush(); }), (Calls{"classes.flush", "tags.flush"}));
}

TEST(ObjectModel, TheCollectorsTableIsFilledOnce) {
  // The table is shared by the whole process and another test may have filled it already, so the
  // row count is taken after this call and not compared with a fixed number.
  registerGC0Ops();
  const GC0_SharedState& shared = *GC0::getSharedState();
  ASSERT_TRUE(shared.m_registered);
  const std::size_t rows = shared.m_ops.size();
  EXPECT_EQ(shared.m_class_map.at(toInt(StorageClass::KVL_CLASS)), getClassGC0OpIndex());
  EXPECT_EQ(shared.m_class_map.at(toInt(StorageClass::KVL_ENUM_TYPE_REF)), getEnumGC0OpIndex());
  // Rows are found by index through m_class_map, and the class row has to come before the enum
  // row.
  EXPECT_LT(getClassGC0OpIndex(), getEnumGC0OpIndex());
  // The collections' rows are there before any collection is made.
  for (const StorageClass kind : {StorageClass::KVL_LIST, StorageClass::KVL_TUPLE, StorageClass::BYTES_ARRAY}) {
    EXPECT_EQ(shared.m_class_map.count(toInt(kind)), 1u) << int(toInt(kind));
  }
  registerGC0Ops();
  // Making a prefix must not add rows either, so the count is compared after both the second
  // registration and this.
  ModelFile second;
  EXPECT_EQ(shared.m_ops.size(), rows);
}

TEST(ObjectModel, AMemoTypeUsedAsATag) {
  test::PyScope py;
  test::installMemoStandIns();
  shared_py_object type = test::makeStandInType("om_tags.Label", &test::standin::mutableMemoDealloc);
  auto* label = reinterpret_cast<PyTypeObject*>(type.get());
  // The type is registered as a memo type before any tag refers to it.
  PyTypeManager::get().addMemoType(label, nullptr, MemoTypeDecoration{});

  ModelFile file;
  file.open(AccessType::READ_ONLY);
  TagDef readOnly{0, 0, label};
  // The prefix has no class for this type yet, so resolving the tag would have to create one, and
  // a read-only open refuses that.
  EXPECT_EQ(bareMessageOf<InputException>([&] { readOnly.resolveClassTag(getClassFactory(*file)); }),
            "Cannot modify read-only prefix: pfx");

  file.open(AccessType::READ_WRITE);
  TagDef tag{0, 0, label};
  // The same resolution on a read/write open creates the class, which is why getExistingType can
  // find it on the next line.
  const auto [uuid, address] = tag.resolveClassTag(getClassFactory(*file));
  const auto cls = getClassFactory(*file).getExistingType(label);
  // The class record address: what the type tags of its instances use.
  EXPECT_EQ(address, cls->getAddress());
  EXPECT_EQ(uuid, (*file).getUUID());
  EXPECT_EQ(tag.getAddress(getClassFactory(*file)), cls->getAddress());

  // Type tags wait for a flush; a removal of a pair never stored changes
  // nothing there. Only a materialized memo object gets one (the objects'
  // own tests follow tags through commits, reopens and deletions).
  TagIndex& tags = (*file).getResourceManager().select<TagIndex>();
  // The removal is queued without looking for the pair, so the batch is not empty although nothing
  // was ever tagged.
  tags.removeTypeTag(1 << 14, cls->getAddress());
  EXPECT_FALSE(tags.isBatchEmpty());
  // None is no memo object, so the call is refused with an exception.
  EXPECT_EQ(bareMessageOf<InputException>([&] { tags.addTypeTag(Py_None, cls->getAddress(), true); }),
            "Expected a memo object");
  (*file).flush();
  EXPECT_TRUE(tags.isBatchEmpty());
  // The flushed removal must not leave an entry behind for the class.
  EXPECT_TRUE(tags.getTagged(cls->getAddress()).empty());
}

// set_prefix of a new object: its class is found or made in the other
// prefix through that prefix's factory.
TEST(ObjectModel, InitializersMoveTheirClassThroughTheFactories) {
  test::PyScope py;
  test::installMemoStandIns();
  shared_py_object type = test::makeStandInType("om_move.Parcel", &test::standin::mutableMemoDealloc);
  auto* parcel = reinterpret_cast<PyTypeObject*>(type.get());
  PyTypeManager::get().addMemoType(parcel, nullptr, MemoTypeDecoration{});
  ModelFile first;
  ModelFile second;
  // The class is made in the first prefix only; the second has none until the initializer moves.
  const auto cls = getClassFactory(*first).getOrCreateType(parcel);

  ObjectInitializerManager manager;
  // A made-up address that serves only to identify the owner. No object lies behind it, so nothing
  // on this path may dereference it.
  auto* owner = reinterpret_cast<ObjectAnyBase*>(std::uintptr_t{0x1000});
  ObjectInitializer& initializer = manager.addInitializer(owner, cls);
  EXPECT_EQ(initializer.getFixture().get(), first.fixture().get());
  ASSERT_TRUE(initializer.trySetFixture(second.fixture()));
  // getExistingType creates nothing, so a match shows that the move itself made the class in the
  // second prefix.
  EXPECT_EQ(initializer.getClass(), getClassFactory(*second).getExistingType(parcel).get());
  EXPECT_EQ(initializer.getFixture().get(), second.fixture().get());
  EXPECT_EQ(FactoryClassServices::get().classRefOf(*initializer.getClass()), initializer.getClass()->getClassRef());
  // Closed by hand while the manager and both prefixes are still alive.
  initializer.close();
}

}  // namespace
}  // namespace kvl::object_model
