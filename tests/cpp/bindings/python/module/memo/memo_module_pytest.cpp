// Memo classes and objects driven through the module's own functions in an
// embedded interpreter, where the engine's figures can be read: the bytes a
// prefix has in use (a failed __init__ stores nothing; after a random run of
// sets, deletes and references everything released gives every byte back)
// and the class tags queued for new objects; and a randomized model of
// memo objects and collections changed in nested atomic sections (begun
// here: the module has no function for them yet) that are cancelled.
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/python/PyScope.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/module/functions/FunctionTable.hpp"
#include "bindings/python/module/KovrelModule.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "bindings/python/module/TypeTable.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "core/memory/alloc/SlabAllocator.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/collection/CollectionTestSupport.hpp"
#include "object_model/object/MemberValueCache.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/value/MemberRecords.hpp"
#include "support/RecordWorkload.hpp"
#include "support/TempDir.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"
#include "workspace/Workspace.hpp"
#include "workspace/WorkspaceView.hpp"

namespace kvl::python {
namespace {

using test::beginSection;
using test::openSections;
using test::endSection;
using test::installModule;

swine_ptr<Fixture> prefix(const char* name) { return PyWorkspace::getWorkspace().findFixture(PrefixName(name)); }

std::uint64_t bytesInUse(const char* name) {
  std::uint64_t total = 0;
  prefix(name)->forEachSlab([&](const SlabAllocator& slab, std::uint32_t) {
    total += slab.getSlabSize() - slab.getRemainingCapacity();
  });
  return total;
}

object_model::TagIndex& tagIndex(const char* name) {
  return prefix(name)->getResourceManager().select<object_model::TagIndex>();
}

// The classes of the tests and a reopen that collects (read/write open).
// The prefix is opened without autocommit: the bytes a prefix has in use
// depend on where commits fall (a class's schema keeps the room its field
// statistics needed at the busiest commit), and an autocommit falls
// wherever the machine's load puts it.
const char* kPrelude = R"(
import gc, random, kovrel

def memo(cls=None, **options):
    wrap = lambda c: kovrel._wrap_memo_type(c, **options)
    return wrap(cls) if cls is not None else wrap

@memo
class Item:
    def __init__(self, steps=(), fail=False):
        for name, value in steps:
            setattr(self, name, value)
        if fail:
            raise ValueError("failed on purpose")

@memo
class SubItem(Item):
    pass

@memo
class Early:
    def __init__(self):
        kovrel.materialized(self)
        self.v = 1

@memo(no_default_tags=True)
class Untagged:
    pass

def reopen(root):
    gc.collect()
    kovrel.commit()
    kovrel.close()
    kovrel._init(root)
    kovrel.open("p", autocommit=False)
)";

class MemoModule : public ::testing::Test {
protected:
  void SetUp() override {
    installModule();
    m_py.exec(kPrelude);
    shared_py_object root(PyUnicode_FromString(m_dir.path().c_str()));
    m_py.set("root", root.get());
    m_py.exec("kovrel._init(root)\nkovrel.open('p', autocommit=False)");
  }
  void TearDown() override { m_py.exec("gc.collect()\nkovrel.close()"); }

  test::PyScope m_py;
  test::TempDir m_dir;
};

TEST_F(MemoModule, FailedInitialiserStoresNothing) {
  // The class exists with the fields and value kinds below; its first
  // instances are gone (dropped by the reopen after the one that closed
  // them).
  m_py.exec(R"(
first = Item([('a', 'x'), ('b', 1), ('c', b'z'), ('d', Item([('e', 'w')]))])
reopen(root)
del first
reopen(root)
)");
  const std::uint64_t before = bytesInUse("p");
  m_py.exec(R"(
for i in range(20):
    try:
        Item([('a', 'y' * 300), ('b', i), ('c', b'z' * 100), ('d', Item([('e', 'w' * 200)]))], fail=True)
    except ValueError:
        pass
reopen(root)
)");
  EXPECT_EQ(bytesInUse("p"), before);
}

TEST_F(MemoModule, ClassTagsOfNewObjects) {
  m_py.exec(R"(
a = Item()
b = SubItem()
c = Early()        # materialised inside its own __init__: tagged all the same
d = Untagged()
assert kovrel.materialized(d) is d
)");
  EXPECT_FALSE(tagIndex("p").isBatchEmpty());
  m_py.exec("kovrel.commit()");
  EXPECT_TRUE(tagIndex("p").isBatchEmpty());
  auto& classes = prefix("p")->getResourceManager().select<object_model::ClassFactory>();
  const auto tagged = [&](const char* type) {
    auto cls = classes.tryGetExistingType(reinterpret_cast<PyTypeObject*>(m_py.get(type)));
    return cls ? tagIndex("p").getTagged(cls->getAddress()) : std::vector<std::uint64_t>{};
  };
  const auto unique = [&](const char* name) { return MemoObject::cast(m_py.get(name))->ext().getUniqueAddress(); };
  std::vector<std::uint64_t> items{unique("a"), unique("b")};
  std::sort(items.begin(), items.end());
  EXPECT_EQ(tagged("Item"), items);
  EXPECT_EQ(tagged("SubItem"), std::vector<std::uint64_t>{unique("b")});
  EXPECT_EQ(tagged("Early"), std::vector<std::uint64_t>{unique("c")});
  EXPECT_TRUE(tagged("Untagged").empty());
}

// A change of a stored object inside an atomic section joins the section
// (PyWrapper::modifyExt), so that a cancel leaves the object as committed.
TEST_F(MemoModule, ChangesJoinTheActiveAtomicSection) {
  m_py.exec("o = Item([('a', 1)])\nkovrel.commit()");
  const std::uint64_t address = MemoObject::cast(m_py.get("o"))->ext().getAddress();
  {
    auto section = AtomicContext::begin(PyWorkspace::getWorkspaceSharedPtr());
    EXPECT_FALSE(section->isTouched(address));
    m_py.exec("o.a = 'changed in the section'\no.b = 2\nassert o.a == 'changed in the section'");
    EXPECT_TRUE(section->isTouched(address));
    EXPECT_EQ(section->getTouchedCount(), 1u);
    section->cancel();
  }
  m_py.exec("assert o.a == 1, o.a\nassert getattr(o, 'b', None) is None");
  {
    auto section = AtomicContext::begin(PyWorkspace::getWorkspaceSharedPtr());
    m_py.exec("o.a = 3");
    section->approve();
  }
  m_py.exec("assert o.a == 3\nreopen(root)");
}

// A memo object serves the member values it read again until something may
// have changed them (MemberValueCache.hpp). Each value is read twice (so
// that a kept one would be served), then the change comes, then the read.
// The pages a prefix's memo objects first read their str and bytes members
// through are let go when the prefix closes, though its fixture lives on:
// they would hold pages of a closed page cache.
TEST_F(MemoModule, KeptRecordPagesGoWhenThePrefixCloses) {
  m_py.exec(R"(
items = [Item([("s", "text %d" % i), ("b", b"x" * i), ("n", i)]) for i in range(200)]
kovrel.commit()
# Two names missed at one state: the second read goes through every member.
assert all((x.n, x.s, x.b) == (i, "text %d" % i, b"x" * i) for i, x in enumerate(items))
)");
  const swine_ptr<Fixture> fixture = prefix("p");
  ASSERT_TRUE(fixture);
  const object_model::StringRecordPages* pages = object_model::MemberRecordPages::of(*fixture);
  ASSERT_NE(nullptr, pages);
  EXPECT_GT(pages->keptPages(), 0u);
  m_py.exec("del items\ngc.collect()\nkovrel.close()");
  pages = object_model::MemberRecordPages::of(*fixture);
  EXPECT_TRUE(pages == nullptr || pages->keptPages() == 0);
  m_py.exec("kovrel._init(root)\nkovrel.open('p', autocommit=False)");
}

// A cancelled section: what was read before it, written and read inside it
// reads as committed after the cancel; what the section read is not kept
// past it.
TEST_F(MemoModule, KeptValuesGoWithACancelledSection) {
  m_py.exec("p = Item([('a', 'p')])\nq = Item([('a', 'q')])\no = Item([('a', 1), ('s', 'committed'), ('b', b'x'), ('r', p)])\n"
            "kovrel.commit()");
  const char* committed =
      "assert (o.a, o.a, o.s, o.s, o.b, o.b) == (1, 1, 'committed', 'committed', b'x', b'x')\n"
      "assert o.r is o.r is p and o.r.a == 'p'";
  m_py.exec(committed);
  for (bool writeFirst : {true, false}) {
    SCOPED_TRACE(writeFirst);
    auto section = AtomicContext::begin(PyWorkspace::getWorkspaceSharedPtr());
    if (writeFirst) {
      m_py.exec("o.a = 2\no.s = 'in the section'\no.b = b'y'\no.r = q");
      m_py.exec("assert (o.a, o.a, o.s, o.s, o.b, o.b) == (2, 2, 'in the section', 'in the section', b'y', b'y')");
      m_py.exec("assert o.r is o.r is q");
    } else {
      // Read (and kept, were it allowed) inside the section, then written.
      m_py.exec("assert (o.a, o.a, o.s, o.s) == (1, 1, 'committed', 'committed') and o.r is o.r is p");
      m_py.exec("o.a = 3\no.r = q\nassert (o.a, o.a) == (3, 3) and o.r is o.r is q");
    }
    section->cancel();
    m_py.exec(committed);
  }
  m_py.exec("reopen(root)");
}

// A snapshot of an older state reads that state through objects of its own,
// while the head's objects read their writes; once the snapshot is closed
// its objects serve nothing they read.
TEST_F(MemoModule, KeptValuesOfASnapshotAndOfTheHeadStayApart) {
  m_py.exec("p = Item([('a', 'p')])\no = Item([('a', 1), ('s', 'one'), ('r', p)])\nkovrel.commit()\n"
            "assert (o.a, o.a, o.s) == (1, 1, 'one') and o.r is o.r is p");
  Workspace& workspace = PyWorkspace::getWorkspace();
  const std::uint64_t older = prefix("p")->getPrefix().getStateNum(true);
  m_py.exec("o.a = 2\no.s = 'two'\no.r = o\nkovrel.commit()\nassert (o.a, o.a, o.s) == (2, 2, 'two') and o.r is o.r is o");
  const std::uint64_t address = MemoObject::cast(m_py.get("o"))->ext().getAddress();
  const std::shared_ptr<WorkspaceView> view = workspace.getSnapshot(older);
  {
    const swine_ptr<Fixture> fixture = view->getFixture(PrefixName("p"));
    shared_py_object old(PyToolkit::unloadObject(fixture, address, object_model::getClassFactory(*fixture), nullptr,
                                                 0, AccessFlags()));
    ASSERT_TRUE(old);
    m_py.set("old", old.get());
  }
  m_py.exec("assert (old.a, old.a, old.s, old.s) == (1, 1, 'one', 'one')\nassert (o.a, o.s) == (2, 'two')");
  // The snapshot's reference loads the snapshot's object: not p, and not
  // what the head's object kept.
  m_py.exec("oldr = old.r\nassert oldr is old.r and oldr is not p and oldr.a == 'p' and o.r is o");
  m_py.exec("o.a = 3\nassert (o.a, old.a, old.a) == (3, 1, 1)");
  {
    const ApiLockGuard lock = lockApi();
    view->close();
  }
  const test::PendingError error = [&] {
    shared_py_object read(PyObject_GetAttrString(m_py.get("old"), "a"));
    EXPECT_FALSE(read) << "a closed snapshot's object served a value";
    return test::takePendingError();
  }();
  EXPECT_FALSE(error.text.empty());
  const test::PendingError refError = [&] {
    shared_py_object read(PyObject_GetAttrString(m_py.get("old"), "r"));
    EXPECT_FALSE(read) << "a closed snapshot's object served a reference";
    return test::takePendingError();
  }();
  EXPECT_FALSE(refError.text.empty());
  m_py.exec("del old, oldr\nassert o.a == 3 and o.r is o\nreopen(root)");
}

// A snapshot of an older state finds the names of that state alone, and the
// head the names added since: the head's class had its name table built
// (every name read after a reopen) before they came, and the snapshot reads
// every name of its own state through a table too.
TEST_F(MemoModule, NamesOfASnapshotAndOfTheHeadStayApart) {
  m_py.exec(R"(
@memo(singleton=True)
class Wide:
    pass

w = Wide()
for i in range(300):
    setattr(w, 'n%d' % i, i)
del w
reopen(root)
w = Wide()
assert all(getattr(w, 'n%d' % i) == i for i in range(300))
)");
  const auto hasNameTable = [&](const char* name) {
    return MemoObject::cast(m_py.get(name))->ext().getClassPtr()->getMembers().hasNameTable();
  };
  EXPECT_TRUE(hasNameTable("w"));
  const std::uint64_t older = prefix("p")->getPrefix().getStateNum(true);
  m_py.exec("for i in range(300, 340):\n    setattr(w, 'n%d' % i, i)\nkovrel.commit()\n"
            "assert all(getattr(w, 'n%d' % i) == i for i in range(340))");
  const std::uint64_t address = MemoObject::cast(m_py.get("w"))->ext().getAddress();
  const std::shared_ptr<WorkspaceView> view = PyWorkspace::getWorkspace().getSnapshot(older);
  {
    const swine_ptr<Fixture> fixture = view->getFixture(PrefixName("p"));
    shared_py_object old(PyToolkit::unloadObject(fixture, address, object_model::getClassFactory(*fixture), nullptr,
                                                 0, AccessFlags()));
    ASSERT_TRUE(old);
    m_py.set("old", old.get());
  }
  m_py.exec(R"(
assert all(getattr(old, 'n%d' % i) == i for i in range(300))
later = [i for i in range(300, 340) if hasattr(old, 'n%d' % i)]
assert not later, later
)");
  EXPECT_TRUE(hasNameTable("old"));
  m_py.exec(R"(
w.added = 1
assert all(getattr(w, 'n%d' % i) == i for i in range(340)) and w.added == 1
assert not hasattr(old, 'added')
)");
  {
    const ApiLockGuard lock = lockApi();
    view->close();
  }
  m_py.exec("del old\nreopen(root)");
}

// The first read of an object the cache misses offers all its stored
// members to the cache: members never read follow a cancelled section and
// stay apart from a snapshot's objects as the ones read do.
TEST_F(MemoModule, MembersNeverReadGoWithACancelledSectionAndStayApartInASnapshot) {
  m_py.exec("o = Item([('a', 1), ('c', 2), ('s', 'committed'), ('b', b'x'), ('f', 0.5), ('t', True)])\n"
            "kovrel.commit()");
  const char* committed = "assert (o.s, o.b, o.f, o.t) == ('committed', b'x', 0.5, True)";
  for (bool readInside : {false, true}) {
    SCOPED_TRACE(readInside);
    m_py.exec("assert (o.a, o.c) == (1, 2)");  // the others offered, never read
    auto section = AtomicContext::begin(PyWorkspace::getWorkspaceSharedPtr());
    if (readInside) m_py.exec("assert (o.a, o.c) == (1, 2)");
    m_py.exec("o.s = 'in the section'\no.b = b'y'\no.f = 1.5\no.t = None");
    m_py.exec("assert (o.s, o.b, o.f, o.t) == ('in the section', b'y', 1.5, None)");
    section->cancel();
    m_py.exec("assert (o.a, o.c) == (1, 2)");
    m_py.exec(committed);
  }
  Workspace& workspace = PyWorkspace::getWorkspace();
  const std::uint64_t older = prefix("p")->getPrefix().getStateNum(true);
  m_py.exec("o.s = 'two'\no.t = False\nkovrel.commit()\nassert (o.a, o.c) == (1, 2)");
  const std::uint64_t address = MemoObject::cast(m_py.get("o"))->ext().getAddress();
  const std::shared_ptr<WorkspaceView> view = workspace.getSnapshot(older);
  {
    const swine_ptr<Fixture> fixture = view->getFixture(PrefixName("p"));
    shared_py_object old(PyToolkit::unloadObject(fixture, address, object_model::getClassFactory(*fixture), nullptr,
                                                 0, AccessFlags()));
    ASSERT_TRUE(old);
    m_py.set("old", old.get());
  }
  m_py.exec("assert (old.a, old.c, o.a, o.c) == (1, 2, 1, 2)\n"
            "assert (old.s, old.t, o.s, o.t) == ('committed', True, 'two', False)");
  m_py.exec("assert (old.a, old.c) == (1, 2)\no.s = 'three'\nassert (o.s, old.s) == ('three', 'committed')");
  {
    const ApiLockGuard lock = lockApi();
    view->close();
  }
  const test::PendingError error = [&] {
    shared_py_object read(PyObject_GetAttrString(m_py.get("old"), "f"));
    EXPECT_FALSE(read) << "a closed snapshot's object served a member never read";
    return test::takePendingError();
  }();
  EXPECT_FALSE(error.text.empty());
  m_py.exec("del old\nreopen(root)");
}

// A held object read for one member per epoch (changed between commits)
// is not gone through whole at each: only at the second miss of an epoch,
// whose values are those of that epoch. An object loaded and read at once
// is gone through at its first miss.
TEST_F(MemoModule, OneMemberReadBetweenCommitsLeavesTheOthersAlone) {
  m_py.exec("o = Item([('a', 1), ('s', 'text'), ('b', b'x')])\nkovrel.commit()\nassert o.a == 1");
  const object_model::Object& object = MemoObject::cast(m_py.get("o"))->ext();
  EXPECT_FALSE(object.cachedMembersFilled(apiEpoch()));
  m_py.exec("assert o.s == 'text'");
  EXPECT_TRUE(object.cachedMembersFilled(apiEpoch()));
  for (int i = 2; i < 5; ++i) {
    m_py.exec("o.a += 1\nkovrel.commit()\nassert o.a == " + std::to_string(i));
    EXPECT_FALSE(object.cachedMembersFilled(apiEpoch())) << i;
  }
  m_py.exec("o.b = b'y'\nkovrel.commit()\nassert o.a == 4\nassert o.s == 'text'");
  EXPECT_TRUE(object.cachedMembersFilled(apiEpoch()));
  // After a reopen, an object loaded by the read of the member that names
  // it and read at once.
  m_py.exec("assert o.b == b'y' and o.a == 4\n"
            "@memo(singleton=True)\nclass Holder:\n    pass\n"
            "Holder().o = o\ndel o\nreopen(root)\no = Holder().o\nassert o.a == 4");
  EXPECT_TRUE(MemoObject::cast(m_py.get("o"))->ext().cachedMembersFilled(apiEpoch()));
  m_py.exec("assert (o.s, o.b) == ('text', b'y')\ndel o\nreopen(root)");
}

// An object loaded into a full language cache is gone through at its first
// read all the same: the cache's add frees the object it evicts, and that
// dealloc is a change, after the new object's member value cache was made.
TEST_F(MemoModule, AnObjectLoadedIntoAFullLanguageCacheIsGoneThroughAtItsFirstRead) {
  m_py.exec(R"(
@memo(singleton=True)
class Index:
    pass
index = Index()
for k in range(1500):
    setattr(index, 'i%d' % k, Item([('a', k), ('s', 's%d' % k)]))
del index
reopen(root)
index = Index()
for k in range(1499):
    assert getattr(index, 'i%d' % k).a == k
)");
  const std::uint64_t before = apiEpoch();
  m_py.exec("o = index.i1499");
  EXPECT_NE(apiEpoch(), before) << "the load evicted nothing: the case is not made";
  const object_model::Object& object = MemoObject::cast(m_py.get("o"))->ext();
  m_py.exec("assert o.a == 1499");
  EXPECT_TRUE(object.cachedMembersFilled(apiEpoch()));
  m_py.exec("assert o.s == 's1499'\ndel o, index\nreopen(root)");
}

// The names the first read's pass keeps values under are the class's at
// that state: after a rename the value comes under the new name only.
TEST_F(MemoModule, MembersNeverReadComeUnderTheirNameAfterARename) {
  m_py.exec("o = Item([('a', 1), ('c', 2), ('e', 'e')])\nkovrel.commit()\nassert (o.a, o.e) == (1, 'e')");
  {
    const ApiLockGuard lock = lockApi();
    const std::shared_ptr<object_model::Class> cls = MemoObject::cast(m_py.get("o"))->ext().getClassPtr();
    const FixtureLock fixtureLock(prefix("p"));
    cls->renameField("c", "d");
  }
  m_py.exec("assert (o.a, o.e) == (1, 'e')\nassert o.d == 2 and getattr(o, 'c', None) is None");
  m_py.exec("o2 = Item([('a', 3), ('d', 4)])\nassert (o2.a, o2.d, getattr(o2, 'c', None)) == (3, 4, None)");
  m_py.exec("del o2\nreopen(root)");
}

// The names the pass keeps values under follow what the class resolved: a
// field added in a cancelled section goes with it, and the next field added
// takes its slot under another name; the passes after it (held objects read
// twice per epoch, so that the pass runs) keep the value under the new name
// alone.
TEST_F(MemoModule, MembersNeverReadComeUnderTheNameOfTheirSlotAfterACancelledSection) {
  m_py.exec("o = Item([('a', 1), ('s', 'text')])\nkovrel.commit()\nassert (o.a, o.s) == (1, 'text')");
  auto section = AtomicContext::begin(PyWorkspace::getWorkspaceSharedPtr());
  m_py.exec("o.x = 5\nassert o.a == 1\nassert (o.s, o.x) == ('text', 5)");
  section->cancel();
  m_py.exec("assert (o.a, getattr(o, 'x', None)) == (1, None)");
  // The slot x had goes to y; the pass runs at the second miss.
  m_py.exec("o.y = 7\nkovrel.commit()\nassert o.a == 1\nassert o.s == 'text'\n"
            "assert (getattr(o, 'x', None), o.y) == (None, 7)");
  m_py.exec("q = Item([('y', 8), ('a', 2)])\nkovrel.commit()\nassert q.a == 2\nassert q.s is None\n"
            "assert (getattr(q, 'x', None), q.y) == (None, 8)");
  m_py.exec("del q\nreopen(root)");
}

// A reference is kept borrowed: the cache never releases it, and serves it
// only while its object counts a reference (a memo object's dealloc waits
// for the API lock with its count at 0, other threads running meanwhile).
TEST_F(MemoModule, BorrowedReferencesAreNeitherReleasedNorServedOnceDying) {
  m_py.exec("p = Item([('a', 1)])\nname = 'r'");
  PyObject* p = m_py.get("p");
  PyObject* name = m_py.get("name");
  const Py_ssize_t count = Py_REFCNT(p);
  {
    object_model::MemberValueCache cache;
    ASSERT_TRUE(cache.keep(name, p, 7, /*borrowed=*/true));
    EXPECT_EQ(Py_REFCNT(p), count);
    shared_py_object served(cache.find(name, 7));
    EXPECT_EQ(served.get(), p);
    served = shared_py_object();
    EXPECT_FALSE(cache.find(name, 8));
    Py_SET_REFCNT(p, 0);
    PyObject* dying = cache.find(name, 7);
    Py_SET_REFCNT(p, count);
    EXPECT_FALSE(dying);
    // Replaced by a held value and back: each kind gives back only its own.
    shared_py_object one(PyLong_FromLong(1000001));
    ASSERT_TRUE(cache.keep(name, one.get(), 7));
    const Py_ssize_t oneCount = Py_REFCNT(one.get());
    ASSERT_TRUE(cache.keep(name, p, 7, true));
    EXPECT_EQ(Py_REFCNT(one.get()), oneCount - 1);
    cache.clear();
    EXPECT_EQ(Py_REFCNT(p), count);
    ASSERT_TRUE(cache.keep(name, p, 9, true));
  }
  EXPECT_EQ(Py_REFCNT(p), count);
}

// When a miss offers every stored member: any miss at the epoch the cache
// was made (or marked made) at, else the second miss at one epoch; never at
// an epoch already filled. Each row runs from a cache made at epoch e, the
// steps' epochs given relative to e.
TEST_F(MemoModule, MemberCacheFillsOnTheMissesItShould) {
  enum Step : int { kMiss, kMade, kFilled };
  struct Case {
    const char* name;
    std::vector<std::tuple<Step, std::uint64_t, bool>> steps;  // step, epoch, whether a miss fills
  };
  const std::vector<Case> cases = {
      {"a miss at the epoch made fills", {{kMiss, 0, true}, {kMiss, 0, true}}},
      {"filled: no more", {{kFilled, 0, false}, {kMiss, 0, false}}},
      {"a later epoch fills at its second miss", {{kMiss, 2, false}, {kMiss, 2, true}, {kMiss, 3, false}}},
      {"misses at two epochs do not add up", {{kMiss, 2, false}, {kMiss, 3, false}, {kMiss, 4, false}}},
      {"marked made at a later epoch", {{kMade, 2, false}, {kMiss, 2, true}, {kMiss, 3, false}, {kMiss, 3, true}}},
      {"marked made after a counted miss", {{kMiss, 1, false}, {kMade, 2, false}, {kMiss, 2, true}}},
      {"marked made at the counted miss's epoch", {{kMiss, 2, false}, {kMade, 2, false}, {kMiss, 2, true}}},
      {"a miss counted then filled", {{kMiss, 2, false}, {kFilled, 2, false}, {kMiss, 2, false}, {kMiss, 5, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t made = apiEpoch();
    object_model::MemberValueCache cache;
    for (const auto& [step, at, fills] : c.steps) {
      const std::uint64_t epoch = made + at;
      if (step == kMade) {
        cache.markMade(epoch);
      } else if (step == kFilled) {
        cache.markFilled(epoch);
      } else {
        EXPECT_EQ(fills, cache.fillOnMiss(epoch)) << "epoch e+" << at;
      }
    }
  }
}

// Entries kept past the room made for them (none, a reserve of 3, a full
// reserve) are all served, by identity and by value, the one past the limit
// is refused, and every reference comes back at clear and at destruction.
TEST_F(MemoModule, MemberCacheGrowingPastItsRoomKeepsEveryEntry) {
  constexpr std::size_t kMax = object_model::MemberValueCache::kEntries;
  std::vector<shared_py_object> names;
  std::vector<shared_py_object> values;
  for (std::size_t i = 0; i <= kMax; ++i) {
    names.emplace_back(PyUnicode_FromFormat("m%zu", i));
    values.emplace_back(PyLong_FromSsize_t(static_cast<Py_ssize_t>(1000003 + i)));
  }
  auto counts = [&] {
    std::vector<Py_ssize_t> all;
    for (std::size_t i = 0; i <= kMax; ++i) {
      all.push_back(Py_REFCNT(names[i].get()));
      all.push_back(Py_REFCNT(values[i].get()));
    }
    return all;
  };
  const auto before = counts();
  for (const std::size_t reserved : {std::size_t{0}, std::size_t{3}, kMax}) {
    SCOPED_TRACE(reserved);
    {
      object_model::MemberValueCache cache;
      if (reserved) cache.reserve(reserved);
      for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < kMax; ++i) ASSERT_TRUE(cache.keep(names[i].get(), values[i].get(), 5)) << i;
        EXPECT_FALSE(cache.keep(names[kMax].get(), values[kMax].get(), 5));
        EXPECT_EQ(kMax, cache.size());
        for (std::size_t i = 0; i < kMax; ++i) {
          shared_py_object same(cache.find(names[i].get(), 5));
          EXPECT_EQ(values[i].get(), same.get()) << i;
          shared_py_object equal_name(PyUnicode_FromFormat("m%zu", i));
          shared_py_object by_value(cache.find(equal_name.get(), 5));
          EXPECT_EQ(values[i].get(), by_value.get()) << i;
        }
        EXPECT_FALSE(cache.find(names[kMax].get(), 5));
        // The first round's entries go at clear; the second's with the cache.
        if (round == 0) {
          cache.clear();
          EXPECT_EQ(before, counts());
          EXPECT_EQ(0u, cache.size());
        }
      }
    }
    EXPECT_EQ(before, counts());
  }
}

// Caches made one after another as others go (a walk loading and freeing
// objects), of sizes below, equal to and above the blocks given up before,
// with one cache held throughout that grows on the way (giving up a block
// that still lists its entries): each starts empty whatever room it takes
// over, serves exactly what it kept, and every reference comes back.
TEST_F(MemoModule, MemberCachesMadeAsOthersGoStartEmptyAndKeepTheirOwn) {
  constexpr std::size_t kMax = object_model::MemberValueCache::kEntries;
  constexpr std::size_t kHeld = kMax + 1;  // the held cache's names: kHeld..kHeld + 3
  std::vector<shared_py_object> names;
  std::vector<shared_py_object> values;
  std::vector<Py_hash_t> hashes;
  for (std::size_t i = 0; i < kHeld + 4; ++i) {
    names.emplace_back(PyUnicode_FromFormat("w%zu", i));
    values.emplace_back(PyLong_FromSsize_t(static_cast<Py_ssize_t>(2000003 + i)));
    hashes.push_back(PyObject_Hash(names.back().get()));
  }
  auto counts = [&] {
    std::vector<Py_ssize_t> all;
    for (std::size_t i = 0; i < names.size(); ++i) {
      all.push_back(Py_REFCNT(names[i].get()));
      all.push_back(Py_REFCNT(values[i].get()));
    }
    return all;
  };
  const auto before = counts();
  const std::uint64_t epoch = 11;
  {
    // The spare block another test or the fixture left is taken first, so
    // that the held cache's own block is the spare when it grows.
    object_model::MemberValueCache drainLarge;
    object_model::MemberValueCache drainAny;
    drainLarge.reserve(kMax);
    drainAny.reserve(1);
    object_model::MemberValueCache held;
    held.reserve(3);
    for (std::size_t i = kHeld; i < kHeld + 3; ++i) {
      ASSERT_TRUE(held.keepNew(names[i].get(), hashes[i], values[i].get(), epoch));
    }
    // Entries kept, and whether room is made for them first (else the cache
    // grows as it keeps).
    const std::pair<std::size_t, bool> rounds[] = {{1, true}, {2, true},  {6, true}, {2, false}, {6, false},
                                                   {kMax, true}, {1, false}, {7, false}, {0, true}, {3, true}};
    std::size_t offset = 0;
    for (std::size_t round = 0; round < std::size(rounds); ++round) {
      const auto [count, reserved] = rounds[round];
      SCOPED_TRACE(round);
      // After the first round the held cache outgrows its block of three.
      if (round == 1) {
        ASSERT_TRUE(held.keepNew(names[kHeld + 3].get(), hashes[kHeld + 3], values[kHeld + 3].get(), epoch));
      }
      object_model::MemberValueCache cache;
      EXPECT_TRUE(cache.holdsNoneAt(epoch));
      if (reserved) cache.reserve(count);
      EXPECT_EQ(0u, cache.size());
      // Other names than the cache before it kept, at the same epoch.
      offset = (offset + 5) % (kMax + 1 - count);
      for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = offset + i;
        ASSERT_TRUE(cache.keepNew(names[at].get(), hashes[at], values[at].get(), epoch)) << i;
      }
      EXPECT_EQ(count, cache.size());
      for (std::size_t i = 0; i < names.size(); ++i) {
        shared_py_object found(cache.find(names[i].get(), epoch));
        const bool kept = i >= offset && i < offset + count;
        EXPECT_EQ(kept ? values[i].get() : nullptr, found.get()) << i;
      }
    }
    EXPECT_EQ(4u, held.size());
    for (std::size_t i = kHeld; i < kHeld + 4; ++i) {
      shared_py_object found(held.find(names[i].get(), epoch));
      EXPECT_EQ(values[i].get(), found.get()) << i;
    }
  }
  EXPECT_EQ(before, counts());
}

// Two Python objects of one stored object (getattr_as gives the second).
// The collector's list names a stored object while it is unreferenced and
// some Python object holds it: whichever of the two took the reference or
// let it go, and whichever goes first.
class SecondObjects : public MemoModule {
protected:
  void SetUp() override {
    MemoModule::SetUp();
    m_py.exec(R"(
@memo
class View:
    pass

@memo(singleton=True)
class Top:
    pass

holder = Top()
a = Item([('x', 1), ('s', 'text ' * 9)])
holder.r = a
kovrel.commit()
b = kovrel.getattr_as(holder, 'r', View)
)");
    m_item = TypedAddress::pack(MemoObject::cast(m_py.get("a"))->ext().getUniqueAddress(),
                                toInt(object_model::StorageClass::OBJECT_REF));
  }
  bool listed() {
    const std::vector<std::uint64_t> items = prefix("p")->getGC0()->getPersisted();
    return std::find(items.begin(), items.end(), m_item) != items.end();
  }

  std::uint64_t m_item = 0;
};

TEST_F(SecondObjects, TheListFollowsEitherObject) {
  for (const char* first : {"a", "b"}) {
    SCOPED_TRACE(first);
    const std::string other = first[0] == 'a' ? "b" : "a";
    m_py.exec("del holder.r\nkovrel.commit()");
    EXPECT_TRUE(listed());
    // The one Python object goes: the other still holds the stored object,
    // which stays listed (a crash now must drop it) and readable.
    m_py.exec(std::string("del ") + first + "\ngc.collect()\nkovrel.commit()");
    EXPECT_TRUE(listed());
    m_py.exec("assert " + other + ".x == 1 and " + other + ".s == 'text ' * 9");
    // Referenced through the one left: no longer listed.
    m_py.exec("holder.r = " + other + "\nkovrel.commit()");
    EXPECT_FALSE(listed());
    m_py.exec("a = holder.r\nb = kovrel.getattr_as(holder, 'r', View)\nkovrel.commit()");
  }
  m_py.exec("del a, b, holder\nreopen(root)\nr = Top().r\nassert r.x == 1 and r.s == 'text ' * 9");
}

// Inside atomic sections: a write through one object reads back through
// the other, and a cancel takes both back to what was committed; the
// reference counts (what the collector reads through either object) follow.
TEST_F(SecondObjects, AtomicSectionsSeeOneStoredObject) {
  m_py.exec("assert b.x == 1");
  {
    auto section = AtomicContext::begin(PyWorkspace::getWorkspaceSharedPtr());
    // Each reads before the other writes: its mapping must not hide the write.
    m_py.exec("assert (a.x, b.x, a.s, b.s) == (1, 1, 'text ' * 9, 'text ' * 9)");
    m_py.exec("a.x = 2\nassert b.x == 2, b.x\nb.s = 'in the section'\nassert a.s == 'in the section'\ndel holder.r");
    section->cancel();
  }
  m_py.exec("assert (a.x, b.x, a.s, b.s) == (1, 1, 'text ' * 9, 'text ' * 9), (a.x, b.x, a.s, b.s)");
  {
    // Only one writes; the other's mapping of the section's bytes must go
    // with the cancel.
    auto section = AtomicContext::begin(PyWorkspace::getWorkspaceSharedPtr());
    m_py.exec("a.x = 5\nassert b.x == 5, b.x");
    section->cancel();
  }
  m_py.exec("assert (a.x, b.x, a.s, b.s) == (1, 1, 'text ' * 9, 'text ' * 9), (a.x, b.x, a.s, b.s)");
  m_py.exec("kovrel.commit()");
  EXPECT_FALSE(listed());
  {
    auto section = AtomicContext::begin(PyWorkspace::getWorkspaceSharedPtr());
    m_py.exec("assert a.x == 1\ndel holder.r\nb.x = 3\nassert a.x == 3");
    section->approve();
  }
  m_py.exec("kovrel.commit()\nassert (a.x, b.x) == (3, 3)");
  EXPECT_TRUE(listed());
  {
    auto section = AtomicContext::begin(PyWorkspace::getWorkspaceSharedPtr());
    m_py.exec("holder.r = b");
    section->cancel();
  }
  m_py.exec("kovrel.commit()");
  EXPECT_TRUE(listed());
  {
    auto section = AtomicContext::begin(PyWorkspace::getWorkspaceSharedPtr());
    m_py.exec("holder.r = b");
    section->approve();
  }
  m_py.exec("kovrel.commit()");
  EXPECT_FALSE(listed());
  m_py.exec("del a, b, holder\nreopen(root)\nr = Top().r\nassert (r.x, r.s) == (3, 'text ' * 9)");
}

// Random sets (every kind, references between the objects included) and
// deletes on objects of a class and its subclass, staged and written,
// checked against a dict per object, with commits; then everything is
// released and the reopened prefix has every byte back. The run's locals
// (a loop variable holds the last object) end before the reopen: an object
// a Python object still holds is listed at the reopen's commit, dropped by
// the open and its bytes freed only at the next commit, so the figure would
// count whichever object that was (see the next test).
TEST_F(MemoModule, RandomAttributesGiveEveryByteBack) {
#if defined(__SANITIZE_ADDRESS__)
  const long rounds = test::roundCount(300);
#else
  const long rounds = test::roundCount(1500);
#endif
  shared_py_object count(PyLong_FromLong(rounds));
  m_py.set("rounds", count.get());
  m_py.exec(R"(
import datetime, decimal

def value(rng, objects):
    kind = rng.randrange(9)
    return [None, rng.random() < 0.5, rng.choice([2**63 - 1, -(2**63), rng.randrange(-10**9, 10**9)]),
            rng.uniform(-1e9, 1e9), 'q' * rng.choice([0, 5, 16, 300]), b'r' * rng.choice([0, 7, 200]),
            datetime.date(2000 + rng.randrange(50), 1, 1), decimal.Decimal(rng.randrange(10**6)).scaleb(-2),
            rng.choice(objects) if objects else None][kind]

def run(seed):
    play(seed)
    reopen(root)

def play(seed):
    rng = random.Random(seed)
    objects, model = [], []
    for step in range(rounds):
        if not objects or rng.random() < 0.1:
            steps = [(rng.choice('abcdef'), value(rng, objects)) for _ in range(rng.randrange(4))]
            objects.append(rng.choice([Item, SubItem])(steps))
            model.append(dict(steps))
        else:
            i = rng.randrange(len(objects))
            name = rng.choice('abcdef')
            if rng.random() < 0.3 and name in model[i]:
                delattr(objects[i], name)
                del model[i][name]
            else:
                v = value(rng, objects)
                setattr(objects[i], name, v)
                model[i][name] = v
        if step % 50 == 49:
            for o, d in zip(objects, model):
                assert all((getattr(o, k) is v) if kovrel.is_memo(v) else getattr(o, k) == v for k, v in d.items())
            kovrel.commit()
    # Release: first the references between objects (stored cycles), then
    # the objects themselves.
    for o, d in zip(objects, model):
        for k, v in list(d.items()):
            if kovrel.is_memo(v):
                delattr(o, k)

run(1)
run(2)
)");
  // The same operations again (statistics of the classes' fields keep room
  // for the kinds they have seen).
  const std::uint64_t start = bytesInUse("p");
  m_py.exec("run(1)");
  EXPECT_EQ(bytesInUse("p"), start);
  m_py.exec("run(2)");
  EXPECT_EQ(bytesInUse("p"), start);
}

// An unreferenced object that a Python object holds through a commit,
// close and open: the commit lists it, the open drops it (its Python
// object belongs to the closed session, whose release writes nothing) and
// the next commit frees its records. Rows: what the object holds.
TEST_F(MemoModule, AnObjectHeldThroughAReopenGivesItsBytesBackAtTheNextCommit) {
  for (const char* steps : {"[('a', 'q' * 300)]", "[('a', 1), ('b', b'r' * 200), ('c', Item([('d', 'w' * 50)]))]"}) {
    SCOPED_TRACE(steps);
    const std::string make = std::string("o = Item(") + steps + ")";
    // Once before, for the fields' statistics.
    m_py.exec(make + "\ndel o\nreopen(root)");
    const std::uint64_t start = bytesInUse("p");
    m_py.exec(make + "\nreopen(root)\ndel o\ngc.collect()\nkovrel.commit()");
    EXPECT_EQ(bytesInUse("p"), start);
    m_py.exec("reopen(root)");
    EXPECT_EQ(bytesInUse("p"), start);
  }
}

// --- cancelled sections ---------------------------------------------------------

// plain(value): a stored collection (the stand-in types) as the built-in
// one, recursively; anything else as it is.
PyObject* plainValue(PyObject*, PyObject* value) {
  try {
    const auto plain = [](PyObject* item) { return shared_py_object(plainValue(nullptr, item)); };
    if (object_model::List* list = test::PyList::of(value)) {
      shared_py_object result(PyList_New(0));
      for (std::uint64_t i = 0; i < list->size(); ++i) PyList_Append(result.get(), plain(list->getItem(i).get()).get());
      return result.steal();
    }
    if (object_model::Tuple* tuple = test::PyTuple::of(value)) {
      shared_py_object items(PyList_New(0));
      for (std::uint64_t i = 0; i < tuple->size(); ++i) PyList_Append(items.get(), plain(tuple->getItem(i).get()).get());
      return PyList_AsTuple(items.get());
    }
    if (object_model::Set* set = test::PySet::of(value)) {
      shared_py_object result(PySet_New(nullptr));
      for (auto it = set->getIterator(value); !it->isEnd();) PySet_Add(result.get(), plain(it->next().get()).get());
      return result.steal();
    }
    if (object_model::Dict* dict = test::PyDict::of(value)) {
      shared_py_object result(PyDict_New());
      for (auto it = dict->getIterator(value, 0); !it->isEnd();) {
        shared_py_object pair = it->next();
        PyDict_SetItem(result.get(), plain(PyTuple_GetItem(pair.get(), 0)).get(),
                       plain(PyTuple_GetItem(pair.get(), 1)).get());
      }
      return result.steal();
    }
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
  return Py_NewRef(value);
}

PyMethodDef g_sectionFunctions[] = {
    {"begin_section", &beginSection, METH_NOARGS, nullptr},
    {"end_section", &endSection, METH_O, nullptr},
    {"plain", &plainValue, METH_O, nullptr},
};

// A random run of sets and deletes of attributes on stored memo objects:
// values of every collection kind (nested too) and new memo objects, each
// read back at once (so that its Python object is cached and its instance
// opened), inside nested sections begun and cancelled at random, and
// between them. After every cancel each attribute reads as the model says,
// with no commit in between: a record that a cancelled section allocated is
// freed, and the next one allocated at its address must neither read as the
// object cached for it nor be dropped when that object goes; an object a
// section deleted is gone for the rest of it (its pending type tags find
// nothing to lower), and back whole after its cancel; an object opened in a
// nested section over a record an enclosing one made is forgotten with that
// one's cancel.
class CancelledSections : public MemoModule {
protected:
  void SetUp() override {
    MemoModule::SetUp();
    test::installStandInCollections();
    for (PyMethodDef& def : g_sectionFunctions) {
      shared_py_object function(PyCFunction_New(&def, nullptr));
      m_py.set(def.ml_name, function.get());
    }
    // A value as the models compare it: plain collections, memo objects of
    // Item as ('memo', v, canon(w)).
    m_py.exec(R"(
def canon(v):
    v = plain(v)
    if kovrel.is_memo(v):
        return ('memo', v.v, canon(v.w))
    if isinstance(v, list):
        return [canon(x) for x in v]
    if isinstance(v, tuple):
        return tuple(canon(x) for x in v)
    if isinstance(v, dict):
        return {k: canon(x) for k, x in v.items()}
    return v
)");
  }
  void TearDown() override {
    while (!openSections().empty()) {
      openSections().back()->cancel();
      openSections().pop_back();
    }
    MemoModule::TearDown();
  }
};

// Each row: a value stored and read inside a section that is cancelled,
// then a value of another kind stored after the cancel (at the address the
// cancel freed, which the allocator gives out again); the Python object
// read inside the section is held until then and let go after. The new
// value reads as itself, also once that object is gone, after a commit and
// after a reopen.
TEST_F(CancelledSections, ARecordAllocatedAtACancelledRecordsAddressReadsAsItself) {
  m_py.exec(R"(
@memo(singleton=True)
class Holders:
    pass

top = Holders()
top.h = h = Item()
kovrel.commit()
# Made when their row comes: memo objects belong to the prefix open then.
rows = [
    lambda: ([1, 2, 3], {4, 5}),
    lambda: ({4, 5}, {'k': [6]}),
    lambda: ({'k': [6]}, [7, (8,)]),
    lambda: ((1, 'a'), [{9}]),
    lambda: ([[1], [2]], {'k': 'v', 'j': 10}),
    lambda: (Item([('v', 1), ('w', 'x')]), Item([('v', 2), ('w', [3])])),
    lambda: (Item([('v', 1), ('w', [1])]), {11, 12}),
    lambda: ({13}, Item([('v', 3), ('w', None)])),
]
for n, row in enumerate(rows):
    cancelled, kept = row()
    made_cancelled, made_kept = canon(cancelled), canon(kept)
    begin_section()
    h.x = cancelled
    seen = h.x
    assert canon(seen) == made_cancelled, n
    end_section(True)
    del cancelled
    h.y = kept
    del kept
    assert canon(h.y) == made_kept, (n, canon(h.y), made_kept)
    del seen
    gc.collect()
    assert canon(h.y) == made_kept, (n, canon(h.y), made_kept)
    kovrel.commit()
    assert canon(h.y) == made_kept, (n, canon(h.y), made_kept)
    del h, top
    reopen(root)
    top = Holders()
    h = top.h
    assert canon(h.y) == made_kept, (n, canon(h.y), made_kept)
    assert getattr(h, 'x', None) is None, n
    del h.y
    kovrel.commit()
del h, top, row
)");
}

// A stored collection given more references inside approved sections
// (the holder joins the section, the collection's Python object does not:
// its reference count changes through its own view) and after them: every
// reference counts, after a commit and a reopen. The merge folds the
// section's page versions into those of the state below; a view left
// mapping them would write the later references into a version no longer
// in use. Rows: the collection kinds and an immutable memo object.
TEST_F(CancelledSections, ReferencesRaisedInAndAfterApprovedSectionsAllCount) {
  m_py.exec(R"(
@memo(singleton=True)
class Holders:
    pass

@memo(immutable=True)
class Frozen:
    def __init__(self, a):
        self.a = a

def plain(v, plain=plain):
    return ('frozen', v.a) if isinstance(v, Frozen) else plain(v)

rows = [lambda: [1, 2, 3], lambda: {4, 5}, lambda: {'k': [6]}, lambda: (7, 'eight'), lambda: Frozen('nine')]
for n, make in enumerate(rows):
    top = Holders()
    top.h = h = Item()
    h.x = make()
    kovrel.commit()
    v = h.x
    h.a = v  # its root's page has a version at this state
    begin_section()
    h.b = v
    end_section(False)
    h.c = v
    begin_section()
    begin_section()
    h.d = v
    end_section(False)
    h.e = v
    end_section(False)
    h.f = v
    kovrel.commit()
    del v, h, top
    reopen(root)
    h = Holders().h
    assert all(plain(getattr(h, k)) == plain(make()) for k in 'xabcdef'), n
    for k in 'xabcde':
        delattr(h, k)
    kovrel.commit()
    del h
    reopen(root)
    h = Holders().h
    assert plain(h.f) == plain(make()), (n, plain(h.f))
    del h.f, h
    kovrel.commit()
)");
}

// The random run of sections ended at random, each cancelled with
// probability `cancel_share` (else approved). Defined by the first test
// that runs it.
void defineSectionRun(test::PyScope& py) {
  shared_py_object rounds(PyLong_FromLong(test::roundCount(400)));
  py.set("rounds", rounds.get());
  py.exec(R"(
@memo(singleton=True)
class Holders:
    pass

SLOTS = 'abcd'

def value(rng, depth=0):
    kind = rng.randrange(9)
    small = lambda: rng.choice([rng.randrange(100), 's' * rng.randrange(30), None])
    inner = (lambda: value(rng, depth + 1)) if depth < 2 else small
    if kind == 0:
        return [inner() for _ in range(rng.randrange(5))]
    if kind == 1:
        return {rng.randrange(40) for _ in range(rng.randrange(6))}
    if kind == 2:
        return {'k%d' % rng.randrange(12): inner() for _ in range(rng.randrange(5))}
    if kind == 3:
        return tuple(small() for _ in range(rng.randrange(4)))
    if kind in (4, 5):
        return Item([('v', rng.randrange(10**6)), ('w', inner())])
    return small()

# A field of the class that an object never set (or deleted) reads as None.
def check(holders, model, where):
    for i, holder in enumerate(holders):
        for slot in SLOTS:
            seen = canon(getattr(holder, slot, None))
            assert seen == model[i].get(slot), (where, i, slot, seen, model[i].get(slot))

def run(seed, cancel_share=1.0):
    rng = random.Random(seed)
    top = Holders()
    top.items = holders = [Item() for _ in range(3)]
    holders = plain(top.items)
    kovrel.commit()
    model = [{} for _ in holders]
    saved = []
    try:
        steps(rng, seed, holders, model, saved, cancel_share)
    finally:
        while saved:
            end_section(True)
            saved.pop()
    check(holders, model, (seed, 'end'))
    kovrel.commit()
    del holders, top
    reopen(root)
    top = Holders()
    check(plain(top.items), model, (seed, 'reopened'))
    for holder in plain(top.items):
        for slot in [slot for slot in holder.__dict__ if slot in SLOTS]:
            delattr(holder, slot)
    del top
    kovrel.commit()

def steps(rng, seed, holders, model, saved, cancel_share):
    for step in range(rounds):
        r = rng.random()
        if r < 0.12 and len(saved) < 3:
            begin_section()
            saved.append([dict(m) for m in model])
        elif r < 0.24 and saved:
            if rng.random() < cancel_share:
                end_section(True)
                model[:] = saved.pop()
                check(holders, model, (seed, step, 'cancel'))
            else:
                end_section(False)
                saved.pop()
                check(holders, model, (seed, step, 'approve'))
        else:
            i = rng.randrange(len(holders))
            slot = rng.choice(SLOTS)
            if slot in model[i] and rng.random() < 0.25:
                delattr(holders[i], slot)
                del model[i][slot]
            else:
                v = value(rng)
                setattr(holders[i], slot, v)
                model[i][slot] = canon(v)
                del v
            # Read back, so that the Python objects are cached.
            assert canon(getattr(holders[i], slot, None)) == model[i].get(slot), (seed, step)
    while saved:
        end_section(True)
        model[:] = saved.pop()
)");
}

TEST_F(CancelledSections, ObjectsAndCollectionsReadAsTheModelAfterEveryCancel) {
  defineSectionRun(m_py);
  for (int seed = 1; seed <= 4; ++seed) m_py.exec("run(" + std::to_string(seed) + ")");
}

// Approved sections hand what they touched to the enclosing section (or to
// the commit): an object or collection let go inside one must be deleted
// once, whether its last reference went inside the section or after it.
// Rows: approve only, and three approves in four.
TEST_F(CancelledSections, ObjectsAndCollectionsReadAsTheModelAfterApprovesAndCancels) {
  defineSectionRun(m_py);
  for (const char* share : {"0.0", "0.25"}) {
    for (int seed = 1; seed <= 4; ++seed) m_py.exec("run(" + std::to_string(seed) + ", " + share + ")");
  }
}

}  // namespace
}  // namespace kvl::python
