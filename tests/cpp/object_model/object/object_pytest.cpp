// Mutable memo objects: members staged before materialization and written
// after it (both fidelities, the tables and the member value index), reads
// and deletes, reference counts, destroy and drop, equality both ways, a
// failure after the image's allocation, and a randomized run of attribute
// sets and deletes on objects of two classes (one derived from the other)
// against a dict per object, committed and reopened every few steps; weak
// references among them, whose objects are deleted at random.
#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bindings/python/MemoObjectStandIn.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/MemoObjectTest.hpp"
#include "object_model/object/TypeTags.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/object/init/ObjectInitializer.hpp"
#include "support/RecordWorkload.hpp"
#include "support/throws.hpp"
#include "workspace/GC0.hpp"

namespace kvl::object_model {
namespace {

using python::MemoTypeDecoration;
using python::PyTypeManager;
using python::shared_py_object;
using test::bareMessageOf;
using test::ModelPrefixFile;

using ObjectTest = test::MemoObjectTest;
using test::owned;
using test::read;

TEST_F(ObjectTest, StagesMaterializesReadsAndWrites) {
  auto cls = classOf(m_base);
  const std::uint32_t instances = cls->getInstanceCount();
  Object object(cls);
  EXPECT_TRUE(object.setFixture(file.fixture()));
  EXPECT_EQ(bareMessageOf<InternalException>([&] { object.getAddress(); }),
            "Object instance does not exist yet (did you forget to use kvl.materialized(self) in constructor ?)");
  object.set("x", owned(PyLong_FromLong(7)).get());
  object.set("name", owned(PyUnicode_FromString("pt")).get());
  object.set("flag", Py_True);
  object.set("gone", Py_None);
  object.remove("gone");
  EXPECT_EQ(read(object, "x"), "7");
  EXPECT_EQ(read(object, "name"), "'pt'");
  EXPECT_EQ(read(object, "flag"), "True");
  EXPECT_EQ(read(object, "gone"), "<none>");
  // Moving to the other fidelity before materialization.
  object.set("flag", owned(PyLong_FromLong(5)).get());
  EXPECT_EQ(read(object, "flag"), "5");

  // A root's reference: the collector keeps what something refers to.
  object.incRef(false);
  object.materialize();
  EXPECT_NE(object.getAddress(), 0u);
  EXPECT_EQ(cls->getInstanceCount(), instances + 1);
  EXPECT_EQ(object.record()->getTypeTagCount(), cls->getDepth() + 1);
  EXPECT_EQ(read(object, "x"), "7");
  EXPECT_EQ(read(object, "flag"), "5");
  EXPECT_EQ(read(object, "gone"), "<none>");
  EXPECT_EQ(object.getMembers(), (std::set<std::string>{"flag", "name", "x"}));

  // True then 5: the packed group is given up, the full member holds 5.
  object.set("y", Py_True);
  object.set("y", owned(PyLong_FromLong(5)).get());
  EXPECT_EQ(read(object, "y"), "5");
  const MemberID y = cls->findField("y").m_id;
  EXPECT_FALSE(object.record()->get(y.tryGetIndex(2), true).has_value());
  object.set("y", Py_False);
  EXPECT_EQ(read(object, "y"), "False");
  EXPECT_FALSE(object.record()->get(y.tryGetIndex(0), false).has_value());

  object.remove("x");
  EXPECT_EQ(read(object, "x"), "<none>");
  EXPECT_EQ(bareMessageOf<InputException>([&] { object.remove("x"); }), "Attribute not found: x");
  EXPECT_EQ(bareMessageOf<InputException>([&] { object.remove("never"); }), "Attribute not found: never");

  EXPECT_EQ(bareMessageOf<InputException>([&] { object.setFixture(file.fixture()); }),
            "set_prefix failed: object already initialized");

  const std::uint64_t address = object.getAddress();
  file.reopen();
  cls = classOf(m_base);
  Object again(file.fixture(), address, cls);
  EXPECT_EQ(read(again, "x"), "<none>");
  EXPECT_EQ(read(again, "name"), "'pt'");
  EXPECT_EQ(read(again, "y"), "False");
  EXPECT_EQ(cls->getInstanceCount(), instances + 1);
  {
    // Without a class hint the image's class ref finds the class.
    Object byRef(file.fixture(), address);
    EXPECT_EQ(byRef.getClassPtr()->getAddress(), cls->getAddress());
  }

  const std::uint64_t uniqueAddress = again.getUniqueAddress();
  again.drop();
  EXPECT_TRUE(again.isDefunct());
  EXPECT_EQ(again.getUniqueAddress(), uniqueAddress);
  EXPECT_EQ(bareMessageOf<InternalException>([&] { again.getFixture(); }), "Object is no longer accessible");
  EXPECT_EQ(bareMessageOf<InputException>([&] { again.tryGetByName("x"); }), "Object does not exist");
  EXPECT_EQ(cls->getInstanceCount(), instances);
}

TEST_F(ObjectTest, ReferenceCountsBeforeAndAfterMaterialization) {
  Object object(classOf(m_base));
  object.incRef(true);
  object.incRef(false);
  EXPECT_TRUE(object.isReferenced());
  object.materialize();
  EXPECT_EQ(object.getRefCounts(), (std::uint64_t{1} << 32) | 1);
  EXPECT_FALSE(object.decRef(true));
  EXPECT_TRUE(object.decRef(false));
  EXPECT_FALSE(object.isReferenced());
}

TEST_F(ObjectTest, TheLastInMemoryObjectOfAnUnreferencedOneDeletesIt) {
  std::shared_ptr<Class> cls;
  const auto make = [&] {
    auto object = std::make_unique<Object>(cls);
    object->set("s", owned(PyUnicode_FromString("a text that needs a record")).get());
    object->materialize();
    return object;
  };
  // The first cycle gives the class its field and statistics; the second
  // must give back every byte it takes.
  for (int cycle = 0; cycle < 2; ++cycle) {
    cls = classOf(m_base);
    const std::uint64_t before = file.bytesInUse();
    // Let go at once: deleted.
    make().reset();
    EXPECT_EQ(cls->getInstanceCount(), 0u);
    // Held by a reference: kept across a reopen, deleted once the reference
    // and the last in-memory object are gone.
    auto held = make();
    held->incRef(false);
    const std::uint64_t address = held->getAddress();
    held.reset();
    file.reopen();
    cls = classOf(m_base);
    EXPECT_EQ(cls->getInstanceCount(), 1u);
    auto again = std::make_unique<Object>(file.fixture(), address, cls);
    EXPECT_EQ(read(*again, "s"), "'a text that needs a record'");
    EXPECT_TRUE(again->decRef(false));
    again.reset();
    EXPECT_EQ(cls->getInstanceCount(), 0u);
    // Unreferenced and alive at a commit: written to the collector's list
    // (a crash now leaves it to the next open).
    auto live = make();
    file.commit();
    const std::vector<std::uint64_t> listed = file.fixture()->getGC0()->getPersisted();
    EXPECT_NE(std::find(listed.begin(), listed.end(),
                        TypedAddress::pack(live->getUniqueAddress(), toInt(StorageClass::OBJECT_REF))),
              listed.end());
    live.reset();
    EXPECT_EQ(cls->getInstanceCount(), 0u);
    // Let go while drops are deferred (a commit running): the next open
    // deletes it by its address.
    auto deferred = make();
    {
      auto scope = file.fixture()->getGC0()->beginDeferred();
      deferred.reset();
    }
    EXPECT_EQ(cls->getInstanceCount(), 1u);
    file.reopen();
    cls = classOf(m_base);
    EXPECT_EQ(cls->getInstanceCount(), 0u);
    file.reopen();
    if (cycle == 1) {
      EXPECT_EQ(file.bytesInUse(), before);
    }
  }
}

TEST_F(ObjectTest, AReferencedObjectLivesUntilItsLastMemberGoesAndNoOneHoldsIt) {
  auto cls = classOf(m_base);
  shared_py_object holder = test::newMemoObject(m_base, cls);
  Object& root = test::memoPayload(holder.get());
  root.incRef(false);
  for (const bool heldByPython : {false, true}) {
    shared_py_object target = test::newMemoObject(m_base, cls);
    test::memoPayload(target.get()).set("v", owned(PyLong_FromLong(42)).get());
    // Referring to a new object materializes it.
    root.set("a", target.get());
    root.set("b", target.get());
    root.materialize();
    Object& referred = test::memoPayload(target.get());
    ASSERT_TRUE(referred.isMaterialized());
    EXPECT_EQ(referred.getRefCounts() >> 32, 2u);
    const std::uint64_t address = referred.getAddress();
    target = shared_py_object();
    EXPECT_EQ(cls->getInstanceCount(), 2u);
    // Loaded again through the member: the stored object.
    shared_py_object again(root.tryGetByName("a"));
    ASSERT_TRUE(again);
    EXPECT_EQ(test::memoPayload(again.get()).getAddress(), address);
    EXPECT_EQ(read(test::memoPayload(again.get()), "v"), "42");
    shared_py_object same(root.tryGetByName("b"));
    EXPECT_EQ(same.get(), again.get());
    same = shared_py_object();
    if (!heldByPython) again = shared_py_object();
    root.remove("a");
    EXPECT_EQ(cls->getInstanceCount(), 2u);
    // The last member goes: deleted at once unless Python code holds it
    // (the language cache's own reference does not count).
    root.remove("b");
    EXPECT_EQ(cls->getInstanceCount(), heldByPython ? 2u : 1u);
    // Let go by Python, it stays cached until the commit lets it go.
    again = shared_py_object();
    file.commit();
    EXPECT_EQ(cls->getInstanceCount(), 1u);
  }
}

TEST_F(ObjectTest, EqualityComparesBothWays) {
  auto cls = classOf(m_base);
  const auto make = [&](std::vector<std::pair<const char*, PyObject*>> members) {
    auto object = std::make_unique<Object>(cls);
    for (auto& [name, value] : members) object->set(name, value);
    object->materialize();
    return object;
  };
  shared_py_object one(PyLong_FromLong(1));
  shared_py_object two(PyLong_FromLong(2));
  shared_py_object text(PyUnicode_FromString("same text"));
  auto a = make({{"a", one.get()}, {"s", text.get()}});
  auto b = make({{"a", one.get()}, {"s", text.get()}});
  auto subset = make({{"a", one.get()}});
  auto other = make({{"a", two.get()}, {"s", text.get()}});
  auto withNone = make({{"a", one.get()}, {"s", text.get()}, {"n", Py_None}});
  EXPECT_TRUE(a->equalTo(*a));
  EXPECT_TRUE(a->equalTo(*b));
  EXPECT_TRUE(b->equalTo(*a));
  EXPECT_FALSE(subset->equalTo(*a));
  EXPECT_FALSE(a->equalTo(*subset));
  EXPECT_FALSE(a->equalTo(*other));
  EXPECT_FALSE(withNone->equalTo(*a));
  EXPECT_FALSE(a->equalTo(*withNone));
  // A field the other lacks counts as None when it is an init var there.
  cls->addInitVars({"n"});
  EXPECT_TRUE(withNone->equalTo(*a));
  EXPECT_TRUE(a->equalTo(*withNone));
  EXPECT_EQ(read(*a, "n"), "None");

  Object fresh(cls);
  EXPECT_EQ(bareMessageOf<InputException>([&] { fresh.equalTo(*a); }), "Object not initialized");
  EXPECT_EQ(bareMessageOf<InputException>([&] { a->equalTo(fresh); }), "Object not initialized");
  a->setInitFailed();
  EXPECT_EQ(bareMessageOf<InputException>([&] { b->equalTo(*a); }), "Object does not exist");
}

TEST_F(ObjectTest, AFailureAfterTheAllocationFreesIt) {
  auto cls = classOf(m_base);
  // The field exists before: a failed materialization keeps the fields it
  // added to the class.
  Object(cls).set("s", owned(PyUnicode_FromString("t")).get());
  file.commit();
  const std::uint64_t before = file.bytesInUse();
  {
    Object object(cls);
    object.set("s", owned(PyUnicode_FromString(std::string(300, 'q').c_str())).get());
    Object::failAfterAllocationForTest(true);
    EXPECT_EQ(bareMessageOf<InternalException>([&] { object.materialize(); }), "Injected failure after allocation");
    Object::failAfterAllocationForTest(false);
    EXPECT_FALSE(object.isMaterialized());
    EXPECT_EQ(read(object, "s"), "'" + std::string(300, 'q') + "'");
  }
  file.reopen();
  EXPECT_EQ(file.bytesInUse(), before);
}

// --- the randomized model ---

// A model value: a Python value, a reference (strong, or weak through a
// weak proxy) to the model object at an index, or a weak reference whose
// object was deleted (read back as the MemoExpiredRef of its unique
// address).
struct Value {
  shared_py_object value;
  int ref = -1;
  bool weak = false;
  std::uint64_t expired = 0;
};

struct Model {
  shared_py_object instance;
  PyTypeObject* type = nullptr;
  std::uint64_t address = 0;
  std::map<std::string, Value> values;
  Object& object() const { return test::memoPayload(instance.get()); }
};

shared_py_object randomValue(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0: return shared_py_object::borrow(Py_None);
    case 1: return shared_py_object::borrow(Py_True);
    case 2: return shared_py_object::borrow(Py_False);
    case 3: return shared_py_object(PyLong_FromLongLong(static_cast<long long>(rng()) >> (rng() % 64)));
    case 4: return shared_py_object(PyFloat_FromDouble(static_cast<double>(rng() % 100000) / 7.0));
    case 5: {
      const std::string text(rng() % 40, static_cast<char>('a' + rng() % 26));
      return shared_py_object(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    default: {
      const std::string bytes(rng() % 300, static_cast<char>(rng() % 256));
      return shared_py_object(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    }
  }
}

bool same(PyObject* a, PyObject* b) {
  if (!a || !b) return a == b;
  if (Py_TYPE(a) != Py_TYPE(b)) return false;
  return PyObject_RichCompareBool(a, b, Py_EQ) == 1;
}

// Random sets (plain values, references to other objects and weak proxies
// of them, the two memo classes themselves) and deletes on objects of both
// classes and on one singleton, touches, objects deleted at random (never
// the singleton; weak references to them then read as expired, also once
// another object holds their address), committed and reopened every few
// rounds; each read, each object's reference count, each class's count
// (instances and members naming it) and the type tags checked against the
// model; at the end every member is deleted, the singleton released, every
// object deleted and the file reopened.
void runWorkload(ModelPrefixFile& file, const std::function<std::shared_ptr<Class>(PyTypeObject*)>& classOf,
                 PyTypeObject* base, PyTypeObject* derived, PyTypeObject* singleton,
                 const std::vector<std::string>& names, std::uint64_t seed, unsigned rounds) {
  std::mt19937_64 rng(seed);
  // Eight objects made and let go as the run goes, and the singleton (the
  // last), made now and kept: its class holds the reference the model holds
  // on the others.
  std::vector<Model> models(9);
  Model& only = models.back();
  only.type = singleton;
  only.instance = test::newMemoObject(singleton, classOf(singleton));
  test::materializeMemoObject(only.instance.get());
  only.address = only.object().getAddress();
  // Type tags, as the memo type's __init__ adds them.
  const auto addTags = [&](Model& model) {
    addTypeTags(*file.fixture(), model.instance.get(), *classOf(model.type));
  };
  addTags(only);
  unsigned references = 0;
  unsigned weakReferences = 0;
  unsigned deletions = 0;
  // References to each model object: the model's own root reference once
  // materialized, and one per member referring to it.
  const auto expectedRefs = [&](std::size_t target) {
    std::uint32_t count = models[target].address != 0 ? 1 : 0;
    for (const Model& model : models) {
      if (!model.instance) continue;
      for (const auto& [name, value] : model.values) {
        count += value.ref == static_cast<int>(target) && !value.weak ? 1 : 0;
      }
    }
    return count;
  };
  const auto check = [&](Model& model, const char* when) {
    for (const std::string& name : names) {
      shared_py_object got(model.object().tryGetByName(name));
      auto it = model.values.find(name);
      if (it != model.values.end() && it->second.ref >= 0) {
        ASSERT_TRUE(got && test::memo_object::objectOf(got.get()) != nullptr) << when << " " << name;
        ASSERT_EQ(test::memoPayload(got.get()).getUniqueAddress(), models[it->second.ref].object().getUniqueAddress())
            << when << " " << name;
        // While it lives, the one Python object of the stored object.
        ASSERT_EQ(got.get(), models[it->second.ref].instance.get()) << when << " " << name;
        continue;
      }
      if (it != model.values.end() && it->second.expired != 0) {
        ASSERT_TRUE(got && python::MemoExpiredRefObject_Check(got.get())) << when << " " << name;
        ASSERT_EQ(reinterpret_cast<python::MemoExpiredRefObject*>(got.get())->uniqueAddress, it->second.expired)
            << when << " " << name;
        continue;
      }
      ASSERT_TRUE(same(got.get(), it == model.values.end() ? nullptr : it->second.value.get()))
          << when << " " << name << " of " << model.address;
    }
  };
  // Staged members replaced before materialization are released when the
  // initializer compacts its values.
  const auto compactStaged = [&] {
    for (Model& model : models) {
      if (!model.instance || model.object().isMaterialized()) continue;
      if (ObjectInitializer* init = ObjectInitializerManager::get().tryGetInitializer(&model.object())) {
        init->stagedValues();
      }
    }
  };
  const auto checkCounts = [&] {
    // A staged value written over is given up (its reference with it) when
    // the initializer compacts: compacted now, as materialization would.
    compactStaged();
    for (std::size_t i = 0; i < models.size(); ++i) {
      if (models[i].address == 0) continue;
      ASSERT_EQ(models[i].object().getRefCounts() >> 32, expectedRefs(i)) << "object " << i;
    }
    for (PyTypeObject* type : {base, derived}) {
      std::uint32_t count = 0;
      for (const Model& model : models) {
        if (!model.instance) continue;
        count += model.address != 0 && model.type == type ? 1 : 0;
        for (const auto& [name, value] : model.values) count += value.value.get() == reinterpret_cast<PyObject*>(type);
      }
      ASSERT_EQ(classOf(type)->getInstanceCount(), count) << type->tp_name;
    }
  };
  // After a flush the index holds the type tags of every materialized
  // object, under its class and each base.
  const auto checkTypeTags = [&] {
    TagIndex& tags = file.fixture()->getResourceManager().select<TagIndex>();
    ASSERT_TRUE(tags.isBatchEmpty());
    for (PyTypeObject* type : {base, derived, singleton}) {
      std::vector<std::uint64_t> expected;
      for (Model& model : models) {
        if (model.address == 0 || !model.instance) continue;
        if (model.type == type || (type == base && model.type == derived)) {
          expected.push_back(model.object().getUniqueAddress());
        }
      }
      std::sort(expected.begin(), expected.end());
      ASSERT_EQ(tags.getTagged(classOf(type)->getAddress()), expected) << type->tp_name;
    }
  };
  for (unsigned round = 0; round < rounds; ++round) {
    for (std::size_t index = 0; index < models.size(); ++index) {
      Model& model = models[index];
      if (!model.instance) {
        model.type = rng() % 2 ? base : derived;
        model.instance = test::newMemoObject(model.type, classOf(model.type));
        model.values.clear();
        model.address = 0;
      }
      const unsigned steps = 1 + rng() % 12;
      // A few names per object (dense keys) or many (the index).
      const std::size_t spread = rng() % 3 == 0 ? names.size() : 12;
      for (unsigned step = 0; step < steps; ++step) {
        const std::string& name = names[rng() % spread];
        const unsigned pick = rng() % 10;
        if (pick < 2) {
          const bool present = model.values.count(name) != 0;
          if (present) {
            model.object().remove(name);
            model.values.erase(name);
          } else if (model.object().isMaterialized() && !model.object().getClassPtr()->findField(name).m_id.empty()) {
            EXPECT_THROW(model.object().remove(name), InputException);
          }
          continue;
        }
        if (pick == 2) {
          // The class of either type, stored as a member.
          PyObject* type = reinterpret_cast<PyObject*>(rng() % 2 ? base : derived);
          model.object().set(name, type);
          model.values[name] = Value{shared_py_object::borrow(type), -1};
          continue;
        }
        if (pick < 5) {
          // A reference to a materialized object (this one included),
          // strong or through a weak proxy.
          const std::size_t target = rng() % models.size();
          if (models[target].address == 0) continue;
          const bool weak = pick == 4;
          shared_py_object stored = weak ? shared_py_object(python::WeakProxy_new(models[target].instance.get()))
                                         : models[target].instance;
          model.object().set(name, stored.get());
          model.values[name] = Value{{}, static_cast<int>(target), weak};
          ++(weak ? weakReferences : references);
          continue;
        }
        shared_py_object value = randomValue(rng);
        model.object().set(name, value.get());
        model.values[name] = Value{value, -1};
      }
      check(model, "staged or written");
      // Touching changes nothing a reader sees.
      if (rng() % 4 == 0) model.object().touch();
      if (model.address != 0 && &model != &only && rng() % 6 == 0) {
        // Deleted (never the singleton): the members referring to it go
        // first, then the model's root reference; its type tags go with it.
        // Weak references to it expire; its Python object stays cached,
        // dropped, until a commit; a new object takes its place (often at
        // its address).
        for (Model& other : models) {
          if (!other.instance) continue;
          for (auto it = other.values.begin(); it != other.values.end();) {
            if (it->second.ref != static_cast<int>(index) || it->second.weak) {
              ++it;
              continue;
            }
            other.object().remove(it->first);
            it = other.values.erase(it);
          }
        }
        compactStaged();
        const std::uint64_t unique = model.object().getUniqueAddress();
        // Its own type tags are no reference to it.
        model.object().decRef(false);
        ASSERT_FALSE(model.object().hasRefs());
        model.values.clear();
        model.object().drop();
        for (Model& other : models) {
          for (auto& [name, value] : other.values) {
            if (value.ref == static_cast<int>(index)) value = Value{{}, -1, true, unique};
          }
        }
        model.instance = shared_py_object();
        model.address = 0;
        ++deletions;
        continue;
      }
      if (!model.object().isMaterialized() && rng() % 2 == 0) {
        // The model is the objects' root: it holds a reference on each.
        model.object().incRef(false);
        test::materializeMemoObject(model.instance.get());
        model.address = model.object().getAddress();
        addTags(model);
        check(model, "materialized");
      }
    }
    checkCounts();
    if (round % 5 == 4) {
      // Objects not materialized are let go (their staged members
      // released) before the prefix closes.
      for (Model& model : models) {
        if (model.address == 0) model.values.clear();
      }
      for (Model& model : models) model.instance = shared_py_object();
      file.reopen();
      for (Model& model : models) {
        if (model.address == 0) continue;
        model.instance = shared_py_object(test::memo_object::load(file.fixture(), model.address, {}));
      }
      for (Model& model : models) {
        if (model.instance) check(model, "reopened");
      }
      checkTypeTags();
      checkCounts();
    } else if (round % 5 == 2) {
      // The collector detaches every live object.
      file.commit();
    }
  }
  // Everything goes: members first (their references with them), then the
  // objects.
  for (Model& model : models) {
    if (!model.instance) continue;
    for (const auto& [name, value] : model.values) model.object().remove(name);
    model.values.clear();
  }
  // Referred to by nothing now: released by its class, it may go.
  EXPECT_TRUE(only.object().releaseSingleton());
  EXPECT_FALSE(classOf(singleton)->hasSingletonInstance());
  for (Model& model : models) {
    if (model.instance && model.object().isMaterialized()) model.object().destroy();
    model.instance = shared_py_object();
  }
  file.reopen();
  checkTypeTags();
  EXPECT_GT(references, rounds);
  EXPECT_GT(weakReferences, rounds / 4);
  EXPECT_GT(deletions, 0u);
}

TEST_F(ObjectTest, RandomSetsAndDeletesMatchADictPerObject) {
  // Names enough to spread members over pos_vt, index_vt and the index.
  std::vector<std::string> names;
  for (int i = 0; i < 90; ++i) names.push_back("f" + std::to_string(i));
  const auto classes = [&](PyTypeObject* type) { return classOf(type); };
  PyTypeObject* singleton = memoType("obt.Origin", nullptr, {}, true);
  const unsigned rounds = test::roundCount(40);
  // The first runs give the classes their fields and their schema
  // statistics their shape (they keep items, and the room of their type
  // vectors, for kinds no instance holds any more: two runs reach it); the
  // same run again must return every byte it takes, each time.
  for (int warmUp = 0; warmUp < 2; ++warmUp) runWorkload(file, classes, m_base, m_derived, singleton, names, 20261214, rounds);
  for (int run = 0; run < 2; ++run) {
    const std::uint64_t start = file.bytesInUse();
    runWorkload(file, classes, m_base, m_derived, singleton, names, 20261214, rounds);
    EXPECT_EQ(file.bytesInUse(), start) << "run " << run;
  }

  EXPECT_EQ(classOf(m_base)->getInstanceCount(), 0u);
  EXPECT_EQ(classOf(m_derived)->getInstanceCount(), 0u);
}

}  // namespace
}  // namespace kvl::object_model
