// Immutable memo objects in a prefix: materialization (type-tag byte,
// embedded children tagged and queued in their intern class's index, the
// refusals), intern deduplication within a transaction and across a
// reopen, destroy (index entries, children's tags, bytes in use), the
// collector's drop of an unreferenced immutable object at the next open,
// a failure after the allocation, the reference check of intern members;
// and a randomized run of intern contents with duplicates, reopened at
// random points, everything destroyed at the end.
#include <gtest/gtest.h>

#include <Python.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bindings/python/ImmutableObjectStandIn.hpp"
#include "bindings/python/PyScope.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/SchemaTypeId.hpp"
#include "object_model/class/ContentIndex.hpp"
#include "object_model/object/EmbeddedLoaders.hpp"
#include "object_model/object/ImmutableObject.hpp"
#include "object_model/value/UnloadMember.hpp"
#include "object_model/object/InternContent.hpp"
#include "object_model/object/LiveObjects.hpp"
#include "object_model/object/init/ObjectInitializer.hpp"
#include "object_model/object/o_immutable_object.hpp"
#include "object_model/object/o_object.hpp"
#include "object_model/object/o_packed_offset_index.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "support/ModelFile.hpp"
#include "support/RecordWorkload.hpp"
#include "workspace/GC0.hpp"

namespace kvl::object_model {
namespace {

using python::MemoTypeDecoration;
using python::shared_py_object;
using test::bareMessageOf;
using test::ModelPrefixFile;
using test::PyScope;
using SC = StorageClass;

std::uint64_t stageKey(std::uint32_t memberIndex) {
  return std::uint64_t{(memberIndex - 1) & 63} << 32 | ((memberIndex - 1) >> 6);
}

class ImmutableOpsTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::installImmutableObjectStandIn();
    test::immutable_object::viewsMade() = 0;
  }

  PyTypeObject* type(const char* name, std::uint32_t flags, PyTypeObject* base = nullptr) {
    shared_py_object made = test::makeImmutableType(name, flags, reinterpret_cast<PyObject*>(base));
    auto* result = reinterpret_cast<PyTypeObject*>(made.get());
    m_types.push_back(std::move(made));
    return result;
  }
  std::shared_ptr<Class> classOf(PyTypeObject* t) { return file.factory().getOrCreateType(t); }

  // A new instance of the type with `x` (an integer) and, optionally, a
  // tuple `kids` of values staged.
  shared_py_object make(PyTypeObject* t, std::int64_t x, PyObject* kids = nullptr) {
    std::shared_ptr<Class> cls = classOf(t);
    shared_py_object self = test::newImmutable(t, cls);
    ImmutableObjectInitializer& init = test::immutablePayload(self.get()).initializer();
    init.trySetFixture(file.fixture());
    const std::uint32_t xi = cls->addField("x", 0).get(0).m_index;
    init.set(stageKey(xi), toInt(SC::INT64), static_cast<std::uint64_t>(x), 0);
    if (kids) {
      const std::uint32_t ki = cls->addField("kids", 0).get(0).m_index;
      init.setPyValue(stageKey(ki), toInt(SC::KVL_TUPLE), 0, kids, 0);
    }
    return self;
  }
  ImmutableObject& payload(const shared_py_object& o) { return test::immutablePayload(o.get()); }
  TagIndex& tags() { return file.fixture()->getResourceManager().select<TagIndex>(); }

  PyScope scope;
  ModelPrefixFile file;
  std::vector<shared_py_object> m_types;
};

shared_py_object pack(std::initializer_list<PyObject*> items) {
  shared_py_object tuple(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* item : items) PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(item));
  return tuple;
}

TEST_F(ImmutableOpsTest, TypeTagsOfHostAndChildren) {
  PyTypeObject* leaf = type("imo.Leaf", 0);
  PyTypeObject* host = type("imo.Host", 0);
  shared_py_object alone = make(host, 1);
  payload(alone).materialize();
  EXPECT_EQ(payload(alone).getTypeTagCount(), 1);

  tags().flush();
  shared_py_object a = make(leaf, 2);
  shared_py_object b = make(leaf, 3);
  shared_py_object kids = pack({a.get(), b.get()});
  shared_py_object parent = make(host, 4, kids.get());
  payload(parent).materialize();
  EXPECT_EQ(payload(parent).getTypeTagCount(), 3);
  EXPECT_FALSE(tags().isBatchEmpty());
  EXPECT_EQ(test::immutable_object::viewsMade(), 2);
  // Destroying the host takes its children's tags back (and its own, which
  // it was never given here: a removal of a pair never stored changes
  // nothing at the flush).
  const std::uint64_t hostAddress = payload(parent).getUniqueAddress();
  tags().flush();
  EXPECT_EQ(tags().getTagged(classOf(leaf)->getAddress()).size(), 2u);
  payload(parent).destroy();
  tags().flush();
  EXPECT_TRUE(tags().isBatchEmpty());
  EXPECT_TRUE(tags().getTagged(classOf(leaf)->getAddress()).empty());
  for (std::uint64_t tagged : tags().getTagged(classOf(host)->getAddress())) EXPECT_NE(tagged, hostAddress);
}

TEST_F(ImmutableOpsTest, Refusals) {
  EXPECT_EQ(safeNumTypeTags(255), 255);
  EXPECT_EQ(bareMessageOf<InputException>([] { safeNumTypeTags(256); }), "Too many base classes");

  PyTypeObject* leaf = type("imo.RLeaf", 0);
  PyTypeObject* host = type("imo.RHost", 0);
  shared_py_object child = make(leaf, 2);
  shared_py_object kids = pack({child.get()});
  shared_py_object parent = make(host, 4, kids.get());
  ImmutableObject& p = payload(parent);
  p.materialize();
  // The child's offset is listed; one past it, and the host's own start, are not.
  const std::byte* index = o_immutable_object::getOffsetIndex(p.record(), p.limit());
  const std::uint64_t listed = *o_packed_offset_index::begin(index, p.limit());
  EXPECT_EQ(p.getEmbeddedObjectAtOffset(listed), p.getAddress() + listed);
  for (const std::uint64_t bad : {listed + 1, std::uint64_t{0}, std::uint64_t{13}}) {
    EXPECT_EQ(bareMessageOf<BadAddressException>([&] { p.getEmbeddedObjectAtOffset(bad); }),
              "Invalid embedded immutable object offset: " + std::to_string(bad));
  }
  EXPECT_EQ(bareMessageOf<InternalException>([&] { p.processEmbeddedObjects(nullptr); }),
            "Embedded immutable type tag assignment requires an initialized root language object");
  EXPECT_EQ(bareMessageOf<InternalException>([&] { makeEmbeddedObjectView(file.fixture(), nullptr, 1); }),
            "Embedded object retrieval requires an initialized root language object");
}

TEST_F(ImmutableOpsTest, AChainOf256ClassesIsTooDeep) {
  PyTypeObject* base = nullptr;
  // Each memo type stands on the decorator's own type: 512 types make a
  // chain of 256 classes.
  for (int i = 0; i < 512; ++i) {
    base = type(python::PyTypeManager::retainString("imo.Deep" + std::to_string(i)), 0, base);
  }
  shared_py_object deep = make(base, 1);
  ASSERT_EQ(classOf(base)->getDepth(), 255u);
  EXPECT_EQ(bareMessageOf<InputException>([&] { payload(deep).materialize(); }), "Too many base classes");
  EXPECT_FALSE(payload(deep).isMaterialized());
}

TEST_F(ImmutableOpsTest, InternDuplicatesGiveTheStoredInstance) {
  PyTypeObject* point = type("imo.IPoint", MemoTypeDecoration::kIntern);
  shared_py_object first = make(point, 7);
  const auto stored = payload(first).materialize();
  EXPECT_FALSE(stored.existing);
  ContentIndex& index = classOf(point)->getContentIndex();
  EXPECT_EQ(index.size(), 1u);
  const std::uint64_t bytes = file.bytesInUse();

  shared_py_object again = make(point, 7);
  const auto dup = payload(again).materialize();
  EXPECT_TRUE(dup.existing);
  EXPECT_EQ(dup.uniqueAddress, payload(first).getUniqueAddress());
  EXPECT_FALSE(payload(again).isMaterialized());
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(file.bytesInUse(), bytes);

  shared_py_object other = make(point, 8);
  EXPECT_FALSE(payload(other).materialize().existing);
  EXPECT_EQ(index.size(), 2u);

  // Across a reopen the stored instance is found again.
  const std::uint64_t unique = payload(first).getUniqueAddress();
  payload(first).incRef(false);  // held by a member elsewhere: survives the reopen
  first = shared_py_object();
  other = shared_py_object();
  again = shared_py_object();
  file.reopen();
  shared_py_object later = make(point, 7);
  const auto found = payload(later).materialize();
  EXPECT_TRUE(found.existing);
  EXPECT_EQ(found.uniqueAddress, unique);
}

// With every content key forced equal, different contents share one key's
// set and stay apart; a lookup finds the equal one among them.
TEST_F(ImmutableOpsTest, CollidingKeysKeepDifferentContentsApart) {
  PyTypeObject* point = type("imo.CPoint", MemoTypeDecoration::kIntern);
  ContentIndex::setKeyHookForTest([](std::uint64_t) { return std::uint64_t{42}; });
  std::vector<shared_py_object> held;
  std::vector<std::uint64_t> stored;
  for (std::int64_t x : {1, 2, 3}) {
    held.push_back(make(point, x));
    EXPECT_FALSE(payload(held.back()).materialize().existing);
    stored.push_back(payload(held.back()).getUniqueAddress());
  }
  ContentIndex& index = classOf(point)->getContentIndex();
  EXPECT_EQ(index.size(), 3u);
  const auto entry = index.entryOf(42);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->m_kind, 3);
  shared_py_object again = make(point, 2);
  const auto found = payload(again).materialize();
  ContentIndex::setKeyHookForTest(nullptr);
  EXPECT_TRUE(found.existing);
  EXPECT_EQ(found.uniqueAddress, stored[1]);
}

// Each field charges its own budget: a content that refers to two stored
// objects of 500 KiB strings, above 1 MiB as a whole, is keyed and
// deduplicated.
TEST_F(ImmutableOpsTest, ContentAboveOneMebibyteDeduplicates) {
  PyTypeObject* big = type("imo.Big", 0);
  std::shared_ptr<Class> bigClass = classOf(big);
  const std::uint32_t textIndex = bigClass->addField("text", 0).get(0).m_index;
  std::vector<std::uint64_t> targets;
  std::vector<shared_py_object> held;
  for (char c : {'q', 'r'}) {
    shared_py_object self = test::newImmutable(big, bigClass);
    ImmutableObjectInitializer& init = payload(self).initializer();
    init.trySetFixture(file.fixture());
    const std::string text(500 * 1024, c);
    shared_py_object str(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    init.setPyValue(stageKey(textIndex), toInt(SC::STRING_REF), 0, str.get(), 0);
    payload(self).materialize();
    targets.push_back(payload(self).getAddress());
    held.push_back(self);
  }
  PyTypeObject* t = type("imo.Large", MemoTypeDecoration::kIntern);
  std::shared_ptr<Class> cls = classOf(t);
  const std::uint32_t first = cls->addField("first", 0).get(0).m_index;
  const std::uint32_t second = cls->addField("second", 0).get(0).m_index;
  std::vector<std::uint64_t> addresses;
  for (int i = 0; i < 2; ++i) {
    shared_py_object self = test::newImmutable(t, cls);
    ImmutableObjectInitializer& init = payload(self).initializer();
    init.trySetFixture(file.fixture());
    // Staged references hold their targets, as members do.
    for (std::size_t k = 0; k < 2; ++k) payload(held[k]).incRef(false);
    init.set(stageKey(first), toInt(SC::OBJECT_REF), targets[0], 0);
    init.set(stageKey(second), toInt(SC::OBJECT_REF), targets[1], 0);
    const auto result = payload(self).materialize();
    EXPECT_EQ(result.existing, i == 1);
    addresses.push_back(result.existing ? result.uniqueAddress : payload(self).getUniqueAddress());
    held.push_back(self);
  }
  EXPECT_EQ(addresses[0], addresses[1]);
  // The duplicate gave its references back.
  for (std::size_t k = 0; k < 2; ++k) EXPECT_EQ(payload(held[k]).getRefCounts() >> 32, 1u);
}

TEST_F(ImmutableOpsTest, InternChildrenAreIndexedUnderTheirHostAddress) {
  PyTypeObject* leaf = type("imo.ILeaf", MemoTypeDecoration::kIntern);
  PyTypeObject* host = type("imo.IHost", 0);
  struct Case {
    const char* name;
    bool withRoot;
  };
  for (const Case c : {Case{"with a Python object", true}, Case{"without one", false}}) {
    SCOPED_TRACE(c.name);
    tags().flush();
    shared_py_object child = make(leaf, c.withRoot ? 11 : 12);
    shared_py_object kids = pack({child.get()});
    shared_py_object parent = make(host, 1, kids.get());
    ImmutableObject& p = payload(parent);
    if (!c.withRoot) p.setLangObject(nullptr);
    p.materialize();
    ContentIndex& index = classOf(leaf)->getContentIndex();
    const std::byte* offsets = o_immutable_object::getOffsetIndex(p.record(), p.limit());
    const std::uint64_t offset = *o_packed_offset_index::begin(offsets, p.limit());
    const UniqueAddress childAddress(Address(p.getAddress() + offset),
                                     static_cast<std::uint16_t>(p.getUniqueAddress() & 0x3FFF));
    EXPECT_EQ(index.containsContent(p.record() + offset, p.limit(), childAddress), c.withRoot);
    EXPECT_EQ(p.getTypeTagCount(), c.withRoot ? 2 : 1);
    EXPECT_EQ(tags().isBatchEmpty(), !c.withRoot);
    // Stored with the flush, without a tag reference (the child lives by
    // its host).
    tags().flush();
    EXPECT_EQ(tags().hasTypeTag(classOf(leaf)->getAddress(), childAddress.getValue()), c.withRoot);
    p.destroy();
    EXPECT_EQ(index.size(), 0u);
    // The destroy removes the child's tags whether or not it had them: a
    // removal of a pair never stored changes nothing at the flush.
    tags().flush();
    EXPECT_TRUE(tags().isBatchEmpty());
    EXPECT_FALSE(tags().hasTypeTag(classOf(leaf)->getAddress(), childAddress.getValue()));
  }
}

TEST_F(ImmutableOpsTest, InternMembersMustBeImmutableAndIntern) {
  shared_py_object mutableType = test::makeMemoObjectType("imo.Mutable");
  auto* mt = reinterpret_cast<PyTypeObject*>(mutableType.get());
  std::shared_ptr<Class> mcls = file.factory().getOrCreateType(mt);
  shared_py_object mutableObject = test::newMemoObject(mt, mcls);
  shared_py_object list(PyList_New(0));
  PyList_Append(list.get(), mutableObject.get());
  EXPECT_EQ(bareMessageOf<InputException>([&] { validateInternMemoReference(file.fixture(), list.get()); }),
            "intern object reference must point to an immutable memo object");
  PyTypeObject* plain = type("imo.Plain", 0);
  shared_py_object notIntern = make(plain, 1);
  shared_py_object dict(PyDict_New());
  PyDict_SetItemString(dict.get(), "k", notIntern.get());
  EXPECT_EQ(bareMessageOf<InputException>([&] { validateInternMemoReference(file.fixture(), dict.get()); }),
            "intern object reference must point to an intern memo class");
  PyTypeObject* interned = type("imo.Interned", MemoTypeDecoration::kIntern);
  shared_py_object ok = make(interned, 1);
  shared_py_object fine = pack({ok.get(), Py_None});
  EXPECT_NO_THROW(validateInternMemoReference(file.fixture(), fine.get()));
}

TEST_F(ImmutableOpsTest, FailureAfterAllocationFreesTheRecord) {
  PyTypeObject* point = type("imo.FPoint", MemoTypeDecoration::kIntern);
  shared_py_object warm = make(point, 1);
  payload(warm).materialize();
  file.commit();
  const std::uint64_t bytes = file.bytesInUse();
  shared_py_object object = make(point, 2);
  ImmutableObject::failAfterAllocationForTest(true);
  EXPECT_THROW(payload(object).materialize(), InternalException);
  ImmutableObject::failAfterAllocationForTest(false);
  EXPECT_FALSE(payload(object).isMaterialized());
  file.commit();
  EXPECT_EQ(file.bytesInUse(), bytes);
  EXPECT_FALSE(payload(object).materialize().existing);
}

// An unreferenced immutable object still live at a commit is recorded by
// the collector; if the process lets the prefix go without dropping it, the
// next read/write open drops it (as an immutable record).
TEST_F(ImmutableOpsTest, CollectorDropsAnUnreferencedImmutableObjectAtTheNextOpen) {
  PyTypeObject* point = type("imo.GPoint", 0);
  shared_py_object kids = pack({Py_None});
  std::vector<std::uint64_t> bytes;
  // Twice the same: the first run leaves the class's field, statistics and
  // the collector's list grown.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    shared_py_object object = make(point, 5, kids.get());
    payload(object).materialize();
    const std::uint64_t address = payload(object).getAddress();
    file.reopen();  // the object is still held in memory: its drop is recorded
    EXPECT_FALSE(file.fixture()->isAllocated(address, 1));
    object = shared_py_object();
    file.reopen();
    bytes.push_back(file.bytesInUse());
  }
  EXPECT_EQ(bytes[0], bytes[1]);
}

// Members referring to immutable objects: an OBJECT_REF to an instance and
// an EMBEDDED_OBJECT_REF to a child hold their host; releasing the last one
// deletes the host (opened from its record or live in memory).
TEST_F(ImmutableOpsTest, ReferencesHoldTheirHostUntilReleased) {
  PyTypeObject* leaf = type("imo.HLeaf", 0);
  PyTypeObject* host = type("imo.HHost", 0);
  struct Case {
    const char* name;
    bool embedded;
    bool keepLive;
  };
  const Case cases[] = {{"object ref, stored", false, false},
                        {"object ref, live", false, true},
                        {"embedded ref, stored", true, false},
                        {"embedded ref, live", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared_py_object child = make(leaf, 1);
    shared_py_object kids = pack({child.get()});
    shared_py_object object = make(host, 2, kids.get());
    ImmutableObject& p = payload(object);
    p.materialize();
    const std::uint64_t address = p.getAddress();
    const std::byte* offsets = o_immutable_object::getOffsetIndex(p.record(), p.limit());
    const std::uint64_t childMap = address + *o_packed_offset_index::begin(offsets, p.limit());
    std::uint64_t word = address;
    if (c.embedded) {
      word = p.createEmbeddedObjectRef(file.fixture(), childMap);
      EXPECT_EQ(word >> 14, childMap);
      EXPECT_EQ(word & 0x3FFF, p.getUniqueAddress() & 0x3FFF);
      EXPECT_EQ(bareMessageOf<BadAddressException>([&] { p.createEmbeddedObjectRef(file.fixture(), childMap + 1); }),
                "Invalid embedded immutable object offset: " + std::to_string(childMap + 1 - address));
    } else {
      p.incRef(false);
    }
    EXPECT_EQ(p.getRefCounts() >> 32, 1u);
    if (!c.keepLive) object = shared_py_object();
    EXPECT_TRUE(file.fixture()->isAllocated(address, 1));
    unrefMember(file.fixture(), c.embedded ? SC::EMBEDDED_OBJECT_REF : SC::OBJECT_REF, word);
    EXPECT_EQ(file.fixture()->isAllocated(address, 1), c.keepLive);
    object = shared_py_object();
    EXPECT_FALSE(file.fixture()->isAllocated(address, 1));
  }
  ModelPrefixFile other;
  shared_py_object child = make(leaf, 1);
  shared_py_object kids = pack({child.get()});
  shared_py_object object = make(host, 3, kids.get());
  payload(object).materialize();
  const std::byte* offsets = o_immutable_object::getOffsetIndex(payload(object).record(), payload(object).limit());
  const std::uint64_t childMap =
      payload(object).getAddress() + *o_packed_offset_index::begin(offsets, payload(object).limit());
  EXPECT_EQ(bareMessageOf<InputException>([&] { payload(object).createEmbeddedObjectRef(other.fixture(), childMap); }),
            "Embedded immutable object references cannot cross prefixes");
}

// Two Python objects of one stored immutable record, the second opened
// inside an atomic section that is then cancelled or ended. The live
// objects' group and the collector list exactly the two while both live,
// before and after the section's end, and the first again once the second
// goes (dropping nothing: the first still stands for the record). The
// section's write through the second reaches the first while it runs;
// after a cancel both read the committed counts again, after an end the
// section's: the end and the cancel find the first through the second's
// record (it wrote nothing itself).
TEST_F(ImmutableOpsTest, TwoObjectsOfOneRecordAcrossASection) {
  using Live = LiveObjects<ImmutableObject>;
  PyTypeObject* point = type("imo.SPoint", 0);
  constexpr std::uint64_t kOneRef = std::uint64_t{1} << 32;
  const auto openAt = [&](std::uint64_t address) {
    shared_py_object self(PyType_GenericAlloc(point, 0));
    auto* object = new (reinterpret_cast<test::immutable_object::Instance*>(self.get())->payload)
        ImmutableObject(file.fixture(), address);
    object->setLangObject(self.get());
    return self;
  };
  // The collector's row lists the instances of a record from the group
  // (no index of its own): the distinct keys it gives.
  const GC0_Ops& row = GC0::getSharedState()->m_ops[ImmutableObject::getGC0OpIndex()];
  ASSERT_NE(row.forEachOfRecord, nullptr);
  const auto listed = [&](std::uint64_t address) {
    std::set<void*> keys;
    std::size_t visits = 0;
    struct Context {
      std::set<void*>* keys;
      std::size_t* visits;
    } context{&keys, &visits};
    row.forEachOfRecord(*file.fixture(), address, [](void* key, void* at) {
      auto& c = *static_cast<Context*>(at);
      c.keys->insert(key);
      ++*c.visits;
    }, &context);
    EXPECT_EQ(visits, keys.size()) << "a key listed twice";
    return keys.size();
  };
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "ended");
    shared_py_object first = make(point, 7);
    payload(first).materialize();
    payload(first).incRef(false);
    file.commit();
    Fixture& fixture = *file.fixture();
    const std::uint64_t address = payload(first).getAddress();
    const std::uint64_t committed = payload(first).getRefCounts();
    const std::uint64_t live = fixture.getGC0()->getLiveCount();
    ASSERT_EQ(Live::find(fixture, address), &payload(first));
    ASSERT_FALSE(Live::isShared(payload(first)));
    EXPECT_EQ(listed(address), 1u);

    fixture.prepareAtomic();
    fixture.beginAtomic(nullptr);
    shared_py_object second = openAt(address);
    const auto bothListed = [&](const char* when) {
      SCOPED_TRACE(when);
      const ImmutableObject* found = Live::find(fixture, address);
      EXPECT_TRUE(found == &payload(first) || found == &payload(second));
      EXPECT_TRUE(Live::isShared(payload(first)));
      EXPECT_TRUE(Live::isShared(payload(second)));
      EXPECT_EQ(fixture.getGC0()->getLiveCount(), live + 1);
      EXPECT_EQ(listed(address), 2u);
    };
    bothListed("inside");
    payload(second).incRef(false);
    EXPECT_EQ(payload(second).getRefCounts(), committed + kOneRef);
    EXPECT_EQ(payload(first).getRefCounts(), committed + kOneRef);
    if (cancel) {
      fixture.cancelAtomic();
    } else {
      fixture.endAtomicDetach();
      fixture.endAtomicMerge();
    }
    bothListed("after");
    const std::uint64_t now = cancel ? committed : committed + kOneRef;
    EXPECT_EQ(payload(first).getRefCounts(), now);
    EXPECT_EQ(payload(second).getRefCounts(), now);

    second = shared_py_object();
    EXPECT_EQ(Live::find(fixture, address), &payload(first));
    EXPECT_FALSE(Live::isShared(payload(first)));
    EXPECT_EQ(fixture.getGC0()->getLiveCount(), live);
    EXPECT_EQ(listed(address), 1u);
    EXPECT_TRUE(fixture.isAllocated(address, 1));
    EXPECT_EQ(payload(first).getRefCounts(), now);
    file.commit();
    EXPECT_EQ(payload(first).getRefCounts(), now);

    for (int held = cancel ? 1 : 2; held > 0; --held) payload(first).decRef(false);
    first = shared_py_object();
    EXPECT_EQ(Live::find(fixture, address), nullptr);
    EXPECT_EQ(fixture.getGC0()->getLiveCount(), live - 1);
    EXPECT_EQ(listed(address), 0u);
    EXPECT_FALSE(fixture.isAllocated(address, 1));
    file.commit();
  }
}

// Member reads before and after materialization: a string between two
// integers is an extra pair behind an empty table entry, which never
// converts; a packed bool per slot; absent fields read nothing.
TEST_F(ImmutableOpsTest, MembersReadBackBeforeAndAfterMaterialization) {
  PyTypeObject* t = type("imo.Reads", 0);
  std::shared_ptr<Class> cls = classOf(t);
  const MemberID a = cls->addField("a", 0);
  const MemberID name = cls->addField("name", 0);
  const MemberID b = cls->addField("b", 0);
  const MemberID flag = cls->addField("flag", 2);
  cls->addField("never", 0);
  shared_py_object self = test::newImmutable(t, cls);
  ImmutableObject& object = payload(self);
  ImmutableObjectInitializer& init = object.initializer();
  init.trySetFixture(file.fixture());
  const auto idx = [](const MemberID& id, std::uint32_t fidelity) { return id.get(fidelity).m_index; };
  init.set(stageKey(idx(a, 0)), toInt(SC::INT64), 5, 0);
  shared_py_object text(PyUnicode_FromString("between"));
  init.setPyValue(stageKey(idx(name, 0)), toInt(SC::STRING_REF), 0, text.get(), 0);
  init.set(stageKey(idx(b, 0)), toInt(SC::INT64), 7, 0);
  const unsigned slot = (idx(flag, 2) - 1) & 63;
  init.set(stageKey(idx(flag, 2)), toInt(SC::PACK_2), std::uint64_t{4 | 2} << (3 * slot),
           std::uint64_t{7} << (3 * slot));
  const auto read = [&](const char* field) -> std::string {
    bool deleted = false;
    shared_py_object value(object.tryGetByName(field, &deleted));
    if (!value) return deleted ? "<deleted>" : "<none>";
    shared_py_object repr(PyObject_Repr(value.get()));
    return PyUnicode_AsUTF8(repr.get());
  };
  for (const bool materialized : {false, true}) {
    SCOPED_TRACE(materialized);
    if (materialized) object.materialize();
    EXPECT_EQ(read("a"), "5");
    EXPECT_EQ(read("name"), "'between'");
    EXPECT_EQ(read("b"), "7");
    EXPECT_EQ(read("flag"), "True");
    EXPECT_EQ(read("never"), "<none>");
  }
  // The statistics count each kind once, and destroy takes them back.
  const auto kinds = [&] {
    cls->flush();
    std::map<std::string, std::vector<int>> seen;
    cls->getSchema([&](const std::string& field, SchemaTypeId, const std::vector<SchemaTypeId>& all) {
      for (SchemaTypeId type : all) seen[field].push_back(static_cast<int>(type));
    });
    return seen;
  };
  const auto counted = kinds();
  EXPECT_EQ(counted.at("name"), std::vector<int>{toInt(SC::STRING_REF)});
  EXPECT_EQ(counted.at("a"), std::vector<int>{toInt(SC::INT64)});
  // name's key lies between a's and b's: pos_vt covers it with an empty entry.
  const auto key = [&](const MemberID& id) { return (idx(id, 0) - 1) >> 6; };
  EXPECT_LT(key(a), key(name));
  EXPECT_LT(key(name), key(b));
  const auto entry = objectFixedValueTables().find(o_embedded_object::getPosVT(object.fieldMap(), object.limit()),
                                                   object.limit(), key(name));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->storageClass, SC::UNDEFINED);
  // After destroy the string is counted no more: a second object whose
  // name is bytes leaves bytes the field's only kind.
  object.destroy();
  shared_py_object second = test::newImmutable(t, cls);
  ImmutableObjectInitializer& again = payload(second).initializer();
  again.trySetFixture(file.fixture());
  shared_py_object raw(PyBytes_FromString("x"));
  again.setPyValue(stageKey(idx(name, 0)), toInt(SC::BYTES), 0, raw.get(), 0);
  payload(second).materialize();
  EXPECT_EQ(kinds().at("name"), std::vector<int>{toInt(SC::BYTES)});
}

// The Python values of stored items, read without a host.
TEST_F(ImmutableOpsTest, EmbeddedInstancesByStorageClass) {
  using B = std::vector<std::byte>;
  const auto bytes = [](std::initializer_list<int> values) {
    B out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
  };
  struct Case {
    B member;
    const char* repr;
  };
  const Case cases[] = {
      {bytes({1}), "None"},
      {bytes({247, 2, 'h', 'i'}), "'hi'"},
      {bytes({2, 1, 'x'}), "'x'"},
      {bytes({4, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "-2"},
      {bytes({5, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "18446744073709551615"},
      {bytes({6, 0, 0, 0, 0, 0, 0, 0xF8, 0x3F}), "1.5"},
      {bytes({248, 2, 0, 0, 0, 'a', 'b'}), "b'ab'"},
      {bytes({23, 0, 0, 0, 0}), "b''"},
      {bytes({28, 1}), "True"},
      {bytes({28, 0}), "False"},
      {bytes({253, 0x81, 0x00}), "128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repr);
    shared_py_object value(unloadEmbeddedInstance(file.fixture(), nullptr, c.member));
    shared_py_object repr(PyObject_Repr(value.get()));
    EXPECT_EQ(std::string(PyUnicode_AsUTF8(repr.get())), c.repr);
  }
  struct Refusal {
    B member;
    const char* message;
  };
  const Refusal refusals[] = {
      {bytes({249, 0, 0, 0, 0}), "Embedded tuple retrieval requires a root memo object"},
      {bytes({250, 0, 0, 0, 0}), "Embedded set retrieval requires a root memo object"},
      {bytes({251, 0, 0, 0, 0}), "Embedded dict retrieval requires a root memo object"},
      {bytes({252, 0, 0, 0, 0}), "Embedded object retrieval requires a root memo object"},
      {bytes({31}), "Unsupported embedded immutable member storage class: DELETED"},
      {bytes({247, 2, 0xFF, 0xFE}), "Failed to convert embedded string"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.message);
    EXPECT_EQ(bareMessageOf<InputException>([&] { unloadEmbeddedInstance(file.fixture(), nullptr, r.member); }),
              r.message);
  }
  // Bytes that end early are refused, never read past.
  for (const B& cut : {bytes({4, 1, 2}), bytes({247, 5, 'a'}), bytes({248, 9, 0, 0, 0, 1}), bytes({})}) {
    EXPECT_THROW(unloadEmbeddedInstance(file.fixture(), nullptr, cut), InternalException);
  }
}

// A stored record whose offset index no longer matches its children is
// refused when opened, never read wild.
TEST_F(ImmutableOpsTest, DamagedOffsetIndexIsRefusedAtOpen) {
  PyTypeObject* leaf = type("imo.DLeaf", 0);
  PyTypeObject* host = type("imo.DHost", 0);
  shared_py_object child = make(leaf, 1);
  shared_py_object kids = pack({child.get()});
  shared_py_object object = make(host, 2, kids.get());
  ImmutableObject& p = payload(object);
  p.materialize();
  p.incRef(false);
  const std::uint64_t address = p.getAddress();
  const std::size_t at =
      static_cast<std::size_t>(o_immutable_object::getOffsetIndex(p.record(), p.limit()) - p.record());
  object = shared_py_object();
  {
    ImmutableObject::Record record(*file.fixture(), address);
    auto* bytes = reinterpret_cast<std::byte*>(record.modify());
    // The last byte of the index: the child's offset moves.
    std::size_t last = at;
    while (last + 1 < file.fixture()->getAllocator().getAllocSize(address) &&
           bytes[last + 1] != std::byte{0}) {
      ++last;
    }
    bytes[last] = static_cast<std::byte>(std::to_integer<int>(bytes[last]) + 1);
  }
  EXPECT_EQ(bareMessageOf<InternalException>([&] { ImmutableObject opened(file.fixture(), address); }),
            "Immutable record is damaged: the offset index does not list its children");
}

// Intern instances of random contents with many duplicates (equal values
// that are not the same Python objects: a tuple and a list, strings made
// anew, with an intern child now and then), held by references that come
// and go, reopened at random points: every materialization finds the
// stored instance exactly when the model holds its content, the index
// holds one pair per stored content, and once everything is released the
// prefix uses the bytes it used before.
TEST_F(ImmutableOpsTest, RandomInternContentsDeduplicate) {
  PyTypeObject* leaf = type("imo.RLeafI", MemoTypeDecoration::kIntern);
  PyTypeObject* point = type("imo.RPointI", MemoTypeDecoration::kIntern);
  const unsigned rounds = test::roundCount(1);
  for (unsigned round = 0; round < rounds; ++round) {
    std::mt19937_64 rng(round * 7727 + 3);
    std::vector<std::uint64_t> bytesAfter;
    for (int run = 0; run < 3; ++run) {
      SCOPED_TRACE(run);
      struct Stored {
        std::uint64_t address;
        int refs;
      };
      std::map<std::string, Stored> model;
      int duplicates = 0;
      const auto content = [&](std::string& canon) -> std::pair<std::int64_t, shared_py_object> {
        const std::int64_t x = static_cast<std::int64_t>(rng() % 3);
        const std::size_t length = (rng() % 3) * 150;
        const std::string text(length, static_cast<char>('a' + rng() % 2));
        shared_py_object str(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        canon = std::to_string(x) + "|" + text;
        shared_py_object kids;
        switch (rng() % 3) {
          case 0: kids = pack({str.get()}); break;
          case 1: {
            kids = shared_py_object(PyList_New(0));
            PyList_Append(kids.get(), str.get());
            break;
          }
          default: {
            const std::int64_t y = static_cast<std::int64_t>(rng() % 2);
            shared_py_object child = make(leaf, y);
            kids = pack({str.get(), child.get()});
            canon += "|child" + std::to_string(y);
          }
        }
        return {x, kids};
      };
      const auto release = [&](const std::string& canon) {
        Stored& stored = model.at(canon);
        {
          ImmutableObject object(file.fixture(), stored.address);
          object.decRef(false);
        }  // unreferenced: dropped as it goes
        if (--stored.refs == 0) model.erase(canon);
      };
      for (int step = 0; step < 60; ++step) {
        SCOPED_TRACE(step);
        std::string canon;
        auto [x, kids] = content(canon);
        shared_py_object object = make(point, x, kids.get());
        const auto result = payload(object).materialize();
        const auto it = model.find(canon);
        EXPECT_EQ(result.existing, it != model.end()) << canon;
        if (result.existing) {
          ++duplicates;
          ASSERT_NE(it, model.end());
          EXPECT_EQ(result.uniqueAddress >> 14, it->second.address);
          ImmutableObject stored(file.fixture(), it->second.address);
          stored.incRef(false);
          ++it->second.refs;
        } else {
          payload(object).incRef(false);
          model[canon] = Stored{payload(object).getAddress(), 1};
        }
        object = shared_py_object();
        kids = shared_py_object();
        if (!model.empty() && rng() % 3 == 0) {
          auto victim = model.begin();
          std::advance(victim, static_cast<long>(rng() % model.size()));
          release(victim->first);
        }
        if (rng() % 10 == 0) file.reopen();
        EXPECT_EQ(classOf(point)->getContentIndex().size(), model.size());
      }
      EXPECT_GT(duplicates, 10);
      while (!model.empty()) release(model.begin()->first);
      EXPECT_EQ(classOf(point)->getContentIndex().size(), 0u);
      EXPECT_EQ(classOf(leaf)->getContentIndex().size(), 0u);
      file.reopen();
      bytesAfter.push_back(file.bytesInUse());
    }
    // The first run grows the classes' fields, statistics and indexes.
    EXPECT_EQ(bytesAfter[1], bytesAfter[2]);
  }
}

}  // namespace
}  // namespace kvl::object_model
