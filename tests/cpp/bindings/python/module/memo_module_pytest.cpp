// Memo classes and objects driven through the module's own functions in an
// embedded interpreter, where the engine's figures can be read: the bytes a
// prefix has in use (a failed __init__ stores nothing; after a random run of
// sets, deletes and references everything released gives every byte back)
// and the class tags queued for new objects.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bindings/python/PyScope.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/module/FunctionTable.hpp"
#include "bindings/python/module/MemoObjects.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "bindings/python/module/TypeTable.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "object_model/prefix/MinimalTagIndex.hpp"
#include "support/RecordWorkload.hpp"
#include "support/TempDir.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {
namespace {

// The module "kovrel" as far as these tests need it: the function table and
// the errors, in sys.modules; the memo types installed as start-up does.
void installModule() {
  static bool done = false;
  if (done) return;
  done = true;
  for (std::size_t i = 0; i < kTypeCount; ++i) ASSERT_EQ(PyType_Ready(typeObject(i)), 0);
  static PyModuleDef definition = {PyModuleDef_HEAD_INIT, "kovrel", nullptr, -1, moduleMethods(),
                                   nullptr,               nullptr,  nullptr, nullptr};
  PyObject* module = PyModule_Create(&definition);
  ASSERT_NE(module, nullptr);
  PyTypeManager& manager = PyTypeManager::get();
  PyModule_AddObjectRef(module, "BadPrefixError", manager.getBadPrefixError());
  PyModule_AddObjectRef(module, "ReferenceError", manager.getReferenceError());
  ASSERT_EQ(PyDict_SetItemString(PyImport_GetModuleDict(), "kovrel", module), 0);
  Py_DECREF(module);
  installAtomicSectionHooks();
  installMemoTypes();
}

swine_ptr<Fixture> prefix(const char* name) { return PyWorkspace::getWorkspace().findFixture(PrefixName(name)); }

std::uint64_t bytesInUse(const char* name) {
  std::uint64_t total = 0;
  prefix(name)->forEachSlab([&](const SlabAllocator& slab, std::uint32_t) {
    total += slab.getSlabSize() - slab.getRemainingCapacity();
  });
  return total;
}

std::uint64_t pendingTags(const char* name) {
  return prefix(name)->getResourceManager().select<object_model::MinimalTagIndex>().getPendingCount();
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
  const std::uint64_t start = pendingTags("p");
  m_py.exec("a = Item()");
  EXPECT_EQ(pendingTags("p"), start + 1);
  m_py.exec("b = SubItem()");
  EXPECT_EQ(pendingTags("p"), start + 3);
  // Materialised inside its own __init__: tagged all the same.
  m_py.exec("c = Early()");
  EXPECT_EQ(pendingTags("p"), start + 4);
  m_py.exec("d = Untagged()\nassert kovrel.materialized(d) is d");
  EXPECT_EQ(pendingTags("p"), start + 4);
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
// released and the reopened prefix has every byte back.
TEST_F(MemoModule, RandomAttributesGiveEveryByteBack) {
  const long rounds = test::roundCount(300);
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
    del objects, model
    reopen(root)

run(1)
run(2)
)");
  // The same operations again (statistics of the classes' fields keep room
  // for the kinds they have seen).
  const std::uint64_t start = bytesInUse("p");
  m_py.exec("run(1)");
  EXPECT_EQ(bytesInUse("p"), start);
}

}  // namespace
}  // namespace kvl::python
