#include "object_model/prefix/ObjectModelInitializer.hpp"

#include "core/utils/Exception.hpp"
#include "object_model/bytearray/ByteArray.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/collection/CollectionKinds.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/prefix/FactoryClassServices.hpp"
#include "object_model/list/List.hpp"
#include "object_model/object/ImmutableObject.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/prefix/ObjectCatalogue.hpp"
#include "object_model/tags/PredicateFactory.hpp"
#include "object_model/prefix/PrefixHashScope.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/tuple/Tuple.hpp"
#include "object_model/value/MemberRecords.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/GC0.hpp"

namespace kvl::object_model {

namespace {

std::uint32_t g_class_ops = 0;
std::uint32_t g_enum_ops = 0;

// The class factory of a fixture, when it has one yet: opened classes find
// their bases through it.
ClassRegistry* registryOf(Fixture& fixture) { return fixture.getResourceManager().trySelect<ClassFactory>(); }

template <typename T>
GC0_Ops opsOf() {
  GC0_Ops ops;
  ops.hasRefs = [](const void* instance) { return static_cast<const T*>(instance)->hasRefs(); };
  ops.invalidate = [](void* instance) { static_cast<T*>(instance)->invalidate(); };
  ops.drop = [](void* instance) { static_cast<T*>(instance)->drop(); };
  ops.detach = [](void* instance) { static_cast<T*>(instance)->detach(); };
  ops.commit = [](void* instance) { static_cast<T*>(instance)->commit(); };
  ops.getTypedAddress = [](const void* instance) { return static_cast<const T*>(instance)->getTypedAddress(); };
  return ops;
}

void registerLive(Fixture& fixture, void* instance, std::uint32_t opIndex, bool isNew) {
  if (GC0* gc0 = fixture.getGC0()) gc0->registerObject(instance, opIndex, isNew);
}

void removeLive(Fixture& fixture, void* instance) {
  if (GC0* gc0 = fixture.getGC0()) gc0->remove(instance, false);
}

// The tag index serves the object model as itself and the readers of
// serialized queries as their TagIndexBase.
TagIndex& addTagIndex(Fixture& fixture, const std::shared_ptr<TagIndex>& tags) {
  fixture.addResource<TagIndexBase>(tags);
  return fixture.addResource(tags);
}

// The predicate cache. Its keys are Python query objects whose streams reach
// back into this fixture: they are let go at the close (the commit handlers
// run with false only then), or the fixture and they would keep each other.
void addPredicateFactory(Fixture& f) {
  PredicateFactory& predicates = f.addResource(std::make_shared<PredicateFactory>());
  f.addCommitHandler([&predicates](bool boundary) {
    if (!boundary) predicates.clearEntries();
  });
}

void createModel(swine_ptr<Fixture>& fixture) {
  Fixture& f = *fixture;
  GC0& gc0 = f.createGC0();
  auto& classes = f.addResource(std::make_shared<ClassFactory>(fixture));
  auto& enums = f.addResource(std::make_shared<EnumFactory>(fixture));
  f.createMutationLog();
  auto& tags = addTagIndex(f, std::make_shared<TagIndex>(fixture, classes, enums));
  installHandlers(f, tags, classes, enums);
  addPredicateFactory(f);
  ObjectCatalogue catalogue(f.getObjectCatalogue());
  catalogue.addUnique(catalogue_key::kTagIndex, tags.getAddress());
  catalogue.addUnique(catalogue_key::kClassFactory, classes.getAddress());
  catalogue.addUnique(catalogue_key::kEnumFactory, enums.getAddress());
  catalogue.addUnique(catalogue_key::kGC0, gc0.getAddress());
}

void openModel(swine_ptr<Fixture>& fixture, bool readOnly, bool isView) {
  Fixture& f = *fixture;
  const ObjectCatalogue catalogue(f.getObjectCatalogue());
  GC0* gc0 = nullptr;
  if (!isView) gc0 = &f.openGC0(catalogue.findUnique(catalogue_key::kGC0), readOnly);
  auto& classes = f.addResource(std::make_shared<ClassFactory>(fixture, catalogue.findUnique(catalogue_key::kClassFactory)));
  auto& enums = f.addResource(std::make_shared<EnumFactory>(fixture, catalogue.findUnique(catalogue_key::kEnumFactory)));
  f.createMutationLog();
  auto& tags =
      addTagIndex(f, std::make_shared<TagIndex>(fixture, catalogue.findUnique(catalogue_key::kTagIndex), classes, enums));
  installHandlers(f, tags, classes, enums);
  addPredicateFactory(f);
  if (gc0 && f.getAccessType() == AccessType::READ_WRITE) gc0->collect();
}

}  // namespace

void registerGC0Ops() {
  GC0_SharedState& shared = *GC0::getSharedState();
  if (shared.m_registered) return;
  // Rows in the collector's order (class, list, tuple, enum, byte array,
  // memo object); those of the other collections join as their types land.
  GC0_Ops classOps = opsOf<Class>();
  classOps.dropByAddress = [](swine_ptr<Fixture>& fixture, std::uint64_t address) {
    Class::dropByAddress(fixture, address, registryOf(*fixture));
  };
  g_class_ops = shared.addOps(toInt(StorageClass::KVL_CLASS), classOps);
  List::getGC0OpIndex();
  Tuple::getGC0OpIndex();
  GC0_Ops enumOps = opsOf<Enum>();
  enumOps.dropByAddress = [](swine_ptr<Fixture>& fixture, std::uint64_t address) {
    Enum::dropByAddress(fixture, address);
  };
  g_enum_ops = shared.addOps(toInt(StorageClass::KVL_ENUM_TYPE_REF), enumOps);
  ByteArray::getGC0OpIndex();
  Object::getGC0OpIndex();
  // Immutable memo objects share the memo objects' OBJECT_REF row at open.
  ImmutableObject::getGC0OpIndex();
  registerCollectionGC0Rows();
  setClassCollectorHooks({[](Fixture& fixture, Class& instance, bool isNew) {
                            registerLive(fixture, &instance, g_class_ops, isNew);
                          },
                          [](Fixture& fixture, Class& instance) { removeLive(fixture, &instance); }});
  setEnumCollectorHooks({[](Fixture& fixture, Enum& instance, bool isNew) {
                           registerLive(fixture, &instance, g_enum_ops, isNew);
                         },
                         [](Fixture& fixture, Enum& instance) { removeLive(fixture, &instance); }});
  // Object initializers reach classes through the factories from now on.
  setInitializerClassServices(&FactoryClassServices::get());
  shared.m_registered = true;
}

std::uint32_t getClassGC0OpIndex() { return g_class_ops; }
std::uint32_t getEnumGC0OpIndex() { return g_enum_ops; }

void initializeFixture(swine_ptr<Fixture>& fixture, bool isNew, bool readOnly, bool isView) {
  registerGC0Ops();
  // Python sets and dicts stored as members are hashed in their prefix.
  installMemberCollectionHook();
  if (isNew) {
    if (readOnly) THROWF(InternalException) << "Cannot create a new fixture in read-only mode";
    createModel(fixture);
  } else {
    openModel(fixture, readOnly, isView);
  }
  MemberRecordPages::install(*fixture);
}

FixtureInitializer initializer() { return &initializeFixture; }

}  // namespace kvl::object_model
