// Mutable memo objects beyond their members: type tags in the prefix's tag
// index (through commits, reopens and deletions), memo classes stored as
// members, singletons and the set_prefix refusal that names the target
// prefix, touch, the field layout, and unique addresses of deleted objects
// that stay refused after their slab is given back and made again.
#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/PyTypeManager.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/object/FieldLayout.hpp"
#include "object_model/object/MemoObjectTest.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectStem.hpp"
#include "object_model/object/TypeTags.hpp"
#include "object_model/object/o_object.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/value/StorageClass.hpp"
#include "support/throws.hpp"

namespace kvl::object_model {
namespace {

using python::MemoTypeDecoration;
using python::PyTypeManager;
using python::shared_py_object;
using test::bareMessageOf;
using test::ModelPrefixFile;
using test::owned;
using test::read;

class ObjectLifecycleTest : public test::MemoObjectTest {
protected:
  TagIndex& tags() { return file.fixture()->getResourceManager().select<TagIndex>(); }
  // The type tags stored under the two classes of the tests.
  std::size_t typeTagCount() {
    return tags().getTagged(classOf(m_base)->getAddress()).size() +
           tags().getTagged(classOf(m_derived)->getAddress()).size();
  }

  // A new instance of the type with its members, materialized (and given
  // its type tags, as the memo type's __init__ does, when `tagged`).
  shared_py_object make(PyTypeObject* type, std::vector<std::pair<const char*, PyObject*>> members = {},
                        bool tagged = true) {
    auto cls = classOf(type);
    shared_py_object instance = test::newMemoObject(type, cls);
    Object& object = test::memoPayload(instance.get());
    for (auto& [name, value] : members) object.set(name, value);
    object.materialize();
    if (tagged) addTypeTags(*file.fixture(), instance.get(), *cls);
    return instance;
  }
};

Object& payload(const shared_py_object& instance) { return test::memoPayload(instance.get()); }

std::uint32_t tagRefs(Object& object) { return static_cast<std::uint32_t>(object.getRefCounts()); }
std::uint32_t objectRefs(Object& object) { return static_cast<std::uint32_t>(object.getRefCounts() >> 32); }

TEST_F(ObjectLifecycleTest, TypeTagsFollowTheBaseChainThroughCommitReopenAndDestroy) {
  auto base = classOf(m_base);
  auto derived = classOf(m_derived);
  shared_py_object point = make(m_derived, {{"x", owned(PyLong_FromLong(1)).get()}});
  Object& object = payload(point);
  const std::uint64_t unique = object.getUniqueAddress();
  const std::uint64_t address = object.getAddress();
  // Queued, counted only once stored.
  EXPECT_FALSE(tags().isBatchEmpty());
  EXPECT_EQ(tagRefs(object), 0u);
  EXPECT_EQ(object.record()->getTypeTagCount(), 2u);
  file.commit();
  EXPECT_TRUE(tags().isBatchEmpty());
  EXPECT_TRUE(tags().hasTypeTag(base->getAddress(), unique));
  EXPECT_TRUE(tags().hasTypeTag(derived->getAddress(), unique));
  // Its own type tags are no reference: nothing else refers to it.
  EXPECT_EQ(tagRefs(object), 2u);
  EXPECT_FALSE(object.hasRefs());

  // Held by a member of another object (and so kept when Python lets go).
  shared_py_object holder = make(m_base, {{"p", point.get()}});
  payload(holder).incRef(false);
  point = shared_py_object();
  file.reopen();
  base = classOf(m_base);
  derived = classOf(m_derived);
  EXPECT_EQ(tags().getTagged(derived->getAddress()), std::vector<std::uint64_t>{unique});
  EXPECT_EQ(tags().getTagged(base->getAddress()).size(), 2u);  // the holder and the point
  {
    Object again(file.fixture(), address, derived);
    EXPECT_EQ(tagRefs(again), 2u);
    EXPECT_EQ(objectRefs(again), 1u);
    // Deleting it removes its type tags at the next flush.
    again.destroy();
    EXPECT_FALSE(tags().isBatchEmpty());
  }
  file.reopen();
  EXPECT_FALSE(tags().hasTypeTag(base->getAddress(), unique));
  EXPECT_FALSE(tags().hasTypeTag(classOf(m_derived)->getAddress(), unique));
  EXPECT_EQ(typeTagCount(), 1u);  // the holder's
}

TEST_F(ObjectLifecycleTest, TypeTagsOfObjectsGoneBeforeTheFlushAreNeverStored) {
  auto base = classOf(m_base);
  // Let go before the flush: deleted at once, its queued tags skipped.
  make(m_base, {{"s", owned(PyUnicode_FromString("gone")).get()}});
  // Let go after the flush with nothing referring to it: deleted, its tags
  // removed at the next flush.
  shared_py_object later = make(m_base);
  file.commit();
  EXPECT_EQ(typeTagCount(), 1u);
  later = shared_py_object();
  EXPECT_EQ(base->getInstanceCount(), 0u);
  file.commit();
  EXPECT_EQ(typeTagCount(), 0u);
  // Referred to by a member only (no one holds it in memory): the flush
  // opens it to count its tags, and keeps it.
  shared_py_object root = make(m_base);
  payload(root).incRef(false);
  std::uint64_t address = 0;
  {
    shared_py_object referred = make(m_base);
    payload(root).set("r", referred.get());
    address = payload(referred).getAddress();
  }
  root = shared_py_object();
  file.reopen();
  base = classOf(m_base);
  EXPECT_EQ(typeTagCount(), 2u);
  EXPECT_EQ(base->getInstanceCount(), 2u);
  EXPECT_EQ(tagRefs(*std::make_unique<Object>(file.fixture(), address, base)), 1u);

  // A class declared no_default_tags: no tags, and deleting its objects
  // leaves the index alone.
  MemoTypeDecoration plain;
  plain.m_flags = MemoTypeDecoration::kNoDefaultTags;
  PyTypeObject* untagged = memoType("obt.Untagged", nullptr, std::move(plain));
  shared_py_object quiet = make(untagged);
  EXPECT_TRUE(tags().isBatchEmpty());
  EXPECT_EQ(payload(quiet).record()->getTypeTagCount(), 1u);
  payload(quiet).destroy();
  EXPECT_TRUE(tags().isBatchEmpty());
}

TEST_F(ObjectLifecycleTest, MemoClassesStoredAsMembers) {
  auto base = classOf(m_base);
  shared_py_object holder = make(m_base);
  Object& object = payload(holder);
  object.incRef(false);
  const std::uint32_t baseCount = base->getInstanceCount();
  // A class this prefix does not hold yet is made.
  PyTypeObject* fresh = memoType("obt.Fresh");
  object.set("kind", reinterpret_cast<PyObject*>(fresh));
  object.set("same", reinterpret_cast<PyObject*>(m_base));
  auto freshClass = file.factory().getExistingType(fresh);
  EXPECT_EQ(freshClass->getInstanceCount(), 1u);
  EXPECT_EQ(base->getInstanceCount(), baseCount + 1);
  {
    shared_py_object kind(object.tryGetByName("kind"));
    EXPECT_EQ(kind.get(), reinterpret_cast<PyObject*>(fresh));
  }
  const std::uint64_t address = object.getAddress();
  holder = shared_py_object();
  file.reopen();
  base = classOf(m_base);
  freshClass = classOf(fresh);
  Object again(file.fixture(), address, base);
  {
    shared_py_object same(again.tryGetByName("same"));
    EXPECT_EQ(same.get(), reinterpret_cast<PyObject*>(m_base));
  }
  EXPECT_EQ(freshClass->getInstanceCount(), 1u);
  // Replaced, then deleted: each reference given back once.
  again.set("kind", owned(PyLong_FromLong(3)).get());
  EXPECT_EQ(freshClass->getInstanceCount(), 0u);
  again.remove("same");
  EXPECT_EQ(base->getInstanceCount(), baseCount);

  // A type scoped to another prefix is refused, nothing counted.
  MemoTypeDecoration scoped;
  scoped.m_prefixName = PrefixName("elsewhere");
  PyTypeObject* foreign = memoType("obt.Foreign", nullptr, std::move(scoped));
  EXPECT_EQ(bareMessageOf<InputException>([&] { again.set("kind", reinterpret_cast<PyObject*>(foreign)); }),
            "Unable to create a reference to a scoped type from a different prefix: obt.Foreign");
  EXPECT_EQ(read(again, "kind"), "3");
}

TEST_F(ObjectLifecycleTest, SingletonsAndTheirRelease) {
  PyTypeObject* config = memoType("obt.Config", nullptr, {}, true);
  auto cls = classOf(config);
  ASSERT_TRUE(cls->isSingleton());
  shared_py_object one = make(config, {{"v", owned(PyLong_FromLong(1)).get()}});
  Object& object = payload(one);
  EXPECT_TRUE(object.isSingleton());
  // Held by the class: one object reference, its unique address recorded.
  EXPECT_EQ(objectRefs(object), 1u);
  EXPECT_EQ(cls->getSingletonObjectId().m_unique_address, object.getUniqueAddress());
  EXPECT_FALSE(payload(make(m_base)).releaseSingleton());  // not a singleton
  // Referred to by another object as well: not released.
  shared_py_object holder = make(m_base, {{"c", one.get()}});
  EXPECT_FALSE(object.releaseSingleton());
  EXPECT_FALSE(cls->hasSingletonInstance());
  payload(holder).remove("c");
  EXPECT_EQ(objectRefs(object), 0u);

  // Nothing else refers to it: the release frees it for deletion.
  shared_py_object two = make(config);
  EXPECT_TRUE(cls->hasSingletonInstance());
  EXPECT_TRUE(payload(two).releaseSingleton());
  EXPECT_FALSE(cls->hasSingletonInstance());
  EXPECT_FALSE(payload(two).hasRefs());
  // Its type tags are no reference: a tagged singleton is released alike.
  shared_py_object three = make(config);
  file.commit();
  EXPECT_EQ(tagRefs(payload(three)), 1u);
  EXPECT_TRUE(payload(three).releaseSingleton());
  // Released once: a second release changes nothing.
  EXPECT_FALSE(payload(two).releaseSingleton());
  EXPECT_EQ(objectRefs(payload(two)), 0u);
}

TEST_F(ObjectLifecycleTest, SetPrefixIntoAPrefixHoldingTheSingletonNamesThatPrefix) {
  PyTypeObject* config = memoType("obt.Settings", nullptr, {}, true);
  ModelPrefixFile other;
  // The singleton lives in the other prefix.
  auto there = classOf(other, config);
  shared_py_object stored = test::newMemoObject(config, there);
  payload(stored).set("name", owned(PyUnicode_FromString("the one")).get());
  // Cached as its Python object, as the memo type's __init__ does.
  test::materializeMemoObject(stored.get());

  shared_py_object fresh = test::newMemoObject(config, classOf(config));
  EXPECT_FALSE(payload(fresh).setFixture(other.fixture()));
  ASSERT_TRUE(PyErr_ExceptionMatches(PyTypeManager::get().getBadPrefixError()));
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  shared_py_object args(PyObject_GetAttrString(value, "args"));
  const std::uint64_t uuid = PyLong_AsUnsignedLongLong(PyTuple_GetItem(args.get(), 0));
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
  // The error names the target: the singleton is loaded from there.
  ASSERT_EQ(uuid, other.fixture()->getUUID());
  ASSERT_NE(uuid, file.fixture()->getUUID());
  const std::uint64_t address = there->getSingletonAddress();
  assertObjectStem(*other.fixture(), address, there->getSingletonObjectId().m_unique_address & 0x3FFF);
  shared_py_object loaded(test::memo_object::load(other.fixture(), address, {}));
  EXPECT_EQ(loaded.get(), stored.get());
  EXPECT_EQ(read(payload(loaded), "name"), "'the one'");
}

TEST_F(ObjectLifecycleTest, TouchMarksTheImageModified) {
  shared_py_object point = make(m_base, {{"x", owned(PyLong_FromLong(1)).get()}});
  const auto listed = [&] {
    const auto& modified = file.fixture()->getModified();
    return std::count(modified.begin(), modified.end(), payload(point).record()->handle());
  };
  file.commit();
  EXPECT_EQ(listed(), 0);
  // A read maps the image, but only touch makes it part of the commit.
  EXPECT_EQ(read(payload(point), "x"), "1");
  EXPECT_EQ(listed(), 0);
  payload(point).touch();
  EXPECT_EQ(listed(), 1);
  payload(point).touch();
  EXPECT_EQ(listed(), 1);
  file.commit();
  EXPECT_EQ(listed(), 0);
  // Not materialized, or its __init__ failed: nothing.
  shared_py_object fresh = test::newMemoObject(m_base, classOf(m_base));
  payload(fresh).touch();
  payload(point).setInitFailed();
  payload(point).touch();
  EXPECT_EQ(listed(), 0);
}

TEST_F(ObjectLifecycleTest, FieldLayoutListsEachTable) {
  auto cls = classOf(m_base);
  // Fields a, b get keys 0 and 1 (full members), flag a packed key.
  shared_py_object point = make(m_base, {{"a", owned(PyLong_FromLong(1)).get()},
                                          {"b", owned(PyFloat_FromDouble(2.5)).get()},
                                          {"flag", Py_True}});
  Object& object = payload(point);
  FieldLayout layout = object.getFieldLayout();
  EXPECT_EQ(layout.posVt.size() + layout.indexVt.size(), 3u);
  EXPECT_TRUE(layout.kvIndex.empty());
  // Fields beyond both tables land in the member value index; a deleted one
  // stays listed as DELETED.
  for (int i = 0; i < 70; ++i) cls->addField("pad" + std::to_string(i), 0);
  object.set("far", owned(PyLong_FromLong(9)).get());
  object.remove("b");
  layout = object.getFieldLayout();
  ASSERT_EQ(layout.kvIndex.size(), 1u);
  EXPECT_EQ(layout.kvIndex[0].second, toInt(StorageClass::INT64));
  std::vector<std::uint8_t> classes = layout.posVt;
  for (const auto& [key, storageClass] : layout.indexVt) classes.push_back(storageClass);
  EXPECT_NE(std::find(classes.begin(), classes.end(), toInt(StorageClass::DELETED)), classes.end());
  EXPECT_NE(std::find(classes.begin(), classes.end(), toInt(StorageClass::PACK_2)), classes.end());

  shared_py_object dict(layout.toPython());
  ASSERT_TRUE(dict);
  for (const char* key : {"pos_vt", "index_vt", "kv_index"}) {
    EXPECT_TRUE(PyList_Check(PyDict_GetItemString(dict.get(), key))) << key;
  }
  PyObject* kv = PyDict_GetItemString(dict.get(), "kv_index");
  shared_py_object text(PyObject_Repr(PyList_GetItem(kv, 0)));
  EXPECT_EQ(std::string(PyUnicode_AsUTF8(text.get())),
            "(" + std::to_string(layout.kvIndex[0].first) + ", " + std::to_string(toInt(StorageClass::INT64)) + ")");
  // Before materialization: empty.
  EXPECT_TRUE(payload(test::newMemoObject(m_base, cls)).getFieldLayout().posVt.empty());
}

// Reads and deletes at their edges: init vars, packed neighbours, deletions
// staged before materialization, and the member value index.
TEST_F(ObjectLifecycleTest, MemberDeletionsAtTheirEdges) {
  auto cls = classOf(m_base);
  cls->addInitVars({"iv", "unset"});
  shared_py_object instance = test::newMemoObject(m_base, cls);
  Object& object = payload(instance);
  const shared_py_object one(PyLong_FromLong(1));
  for (const char* name : {"iv", "x"}) object.set(name, one.get());
  // Three packed neighbours, and two staged deletions (full and packed).
  object.set("pa", Py_True);
  object.set("pb", Py_False);
  object.set("pc", Py_None);
  object.set("gone", one.get());
  object.set("pgone", Py_True);
  object.remove("gone");
  object.remove("pgone");
  object.remove("iv");
  object.materialize();
  const auto stored = [&](const char* name, std::uint32_t fidelity) {
    const std::uint32_t index = cls->findField(name).m_id.tryGetIndex(fidelity);
    return object.record()->get(index, fidelity == 2);
  };
  // Staged deletions are stored as DELETED, or as the packed group 7.
  ASSERT_TRUE(stored("gone", 0));
  EXPECT_EQ(stored("gone", 0)->storageClass, toInt(StorageClass::DELETED));
  ASSERT_TRUE(stored("pgone", 2));
  EXPECT_TRUE(stored("pgone", 2)->deleted);
  EXPECT_EQ(stored("pgone", 2)->value, 3u);

  const struct {
    const char* name;
    const char* reads;
  } reads[] = {
      {"iv", "<none>"},    // a deleted init var has no value
      {"unset", "None"},   // an init var never assigned reads None
      {"gone", "<none>"},  // deleted before materialization
      {"x", "1"},
  };
  for (const auto& each : reads) EXPECT_EQ(read(object, each.name), each.reads) << each.name;

  // A packed delete sets its group to 7, its neighbours keep theirs.
  object.remove("pb");
  EXPECT_TRUE(stored("pb", 2)->deleted);
  EXPECT_EQ(stored("pa", 2)->value, 2u);
  EXPECT_EQ(stored("pc", 2)->value, 0u);
  EXPECT_EQ(read(object, "pb"), "<none>");
  EXPECT_EQ(read(object, "pa"), "True");

  // The member value index: full fields made after materialization live
  // there (a packed one joins the packed row of the table).
  object.set("kh", Py_True);
  object.set("kf", one.get());
  object.set("kg", one.get());
  const auto kind = [&] { return std::to_integer<int>(object.record()->bytes()[o_object::kKindOffset]); };
  const auto kvItems = [&] { return object.getFieldLayout().kvIndex.size(); };
  ASSERT_EQ(kvItems(), 2u);
  const int kindOfTwo = kind();
  // A full member replaced by a packed one: the full item is erased and the
  // index shrinks by one kind.
  object.set("kg", Py_True);
  EXPECT_EQ(kvItems(), 1u);
  EXPECT_EQ(kind(), kindOfTwo - 1);
  EXPECT_EQ(read(object, "kg"), "True");
  // A deleted full member keeps its item, marked DELETED.
  object.remove("kf");
  const FieldLayout layout = object.getFieldLayout();
  ASSERT_EQ(layout.kvIndex.size(), 1u);
  EXPECT_EQ(layout.kvIndex[0].second, toInt(StorageClass::DELETED));
  EXPECT_EQ(bareMessageOf<InputException>([&] { object.remove("kf"); }), "Attribute not found: kf");
  // The listing skips what holds no value.
  EXPECT_EQ(object.getMembers(), (std::set<std::string>{"kg", "kh", "pa", "pc", "x"}));
}

TEST_F(ObjectLifecycleTest, AClassWith255AncestorsHasTooManyBaseClasses) {
  std::shared_ptr<Class> cls;
  for (int depth = 0; depth <= 255; ++depth) {
    cls = std::make_shared<Class>(file.fixture(), "Deep" + std::to_string(depth), std::string("obt"), nullptr, nullptr,
                                  std::vector<std::string>{}, 0, cls);
    if (depth == 254) {
      Object deepest(cls);
      deepest.materialize();
      EXPECT_EQ(deepest.record()->getTypeTagCount(), 255u);
      deepest.destroy();
    }
  }
  ASSERT_EQ(cls->getDepth(), 255u);
  Object object(cls);
  EXPECT_EQ(bareMessageOf<InputException>([&] { object.materialize(); }), "Too many base classes");
  EXPECT_FALSE(object.isMaterialized());
}

// Every object of a slab deleted, the slab given back, new objects made at
// the same addresses: every old unique address is refused, each new one is
// found.
TEST_F(ObjectLifecycleTest, UniqueAddressesOfDeletedObjectsStayRefusedAfterTheirSlabIsReused) {
  const auto generation = [&] {
    std::vector<shared_py_object> made;
    for (int i = 0; i < 200; ++i) made.push_back(make(m_base, {{"n", owned(PyLong_FromLong(i)).get()}}, false));
    std::vector<std::uint64_t> uniques;
    for (const shared_py_object& each : made) uniques.push_back(payload(each).getUniqueAddress());
    file.commit();
    return std::make_pair(std::move(made), uniques);
  };
  auto [first, old] = generation();
  std::set<std::uint64_t> oldAddresses;
  for (std::uint64_t unique : old) oldAddresses.insert(unique >> 14);
  first.clear();  // every object deleted: the realm's slab goes back
  file.reopen();
  auto [second, fresh] = generation();
  std::size_t reused = 0;
  for (std::uint64_t unique : fresh) {
    reused += oldAddresses.count(unique >> 14);
    EXPECT_TRUE(isObjectStored(*file.fixture(), unique));
  }
  EXPECT_GT(reused, old.size() / 2);
  for (std::uint64_t unique : old) {
    EXPECT_FALSE(isObjectStored(*file.fixture(), unique)) << unique;
    EXPECT_EQ(bareMessageOf<InputException>(
                  [&] { assertObjectStem(*file.fixture(), unique >> 14, static_cast<std::uint16_t>(unique & 0x3FFF)); }),
              "Invalid UUID or object has been deleted");
  }
}

}  // namespace
}  // namespace kvl::object_model
