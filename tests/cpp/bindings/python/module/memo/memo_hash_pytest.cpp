// The persisted hash of memo instances and persistent tuples, with the
// module's own memo types in an embedded interpreter: an instance hashes to
// its unique address, the same once loaded again after a reopen; one
// without an address yet is refused; a persistent tuple hashes as the
// built-in tuple of its items.
#include <gtest/gtest.h>

#include <string>

#include "bindings/python/MemoStandIns.hpp"
#include "bindings/python/PyHash.hpp"
#include "bindings/python/PyScope.hpp"
#include "bindings/python/collections/PyTuple.hpp"
#include "bindings/python/module/KovrelModule.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/prefix/PrefixHashScope.hpp"
#include "support/TempDir.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {
namespace {

using test::bareMessageOf;

const char* kPrelude = R"(
import gc, kovrel

def memo(cls=None, **options):
    wrap = lambda c: kovrel._wrap_memo_type(c, **options)
    return wrap(cls) if cls is not None else wrap

@memo(singleton=True)
class Root:
    pass

@memo
class Item:
    def __init__(self, n=0, fail=False):
        self.n = n
        if fail:
            global half_made
            half_made = self
            raise ValueError("failed on purpose")

@memo(immutable=True)
class Point:
    def __init__(self, x):
        self.x = x

def reopen(root):
    gc.collect()
    kovrel.commit()
    kovrel.close()
    kovrel._init(root)
    kovrel.open("p", autocommit=False)
)";

class MemoHash : public ::testing::Test {
protected:
  void SetUp() override {
    test::installModule();
    installTupleTypes();
    m_py.exec(kPrelude);
    shared_py_object root(PyUnicode_FromString(m_dir.path().c_str()));
    m_py.set("root", root.get());
    m_py.exec("kovrel._init(root)\nkovrel.open('p', autocommit=False)");
  }
  void TearDown() override { m_py.exec("gc.collect()\nkovrel.close()"); }

  std::int64_t hashOf(const char* expression) {
    shared_py_object value = m_py.eval(expression);
    object_model::PrefixHashScope scope(PyWorkspace::getWorkspace().getCurrentFixture());
    const ApiLockGuard lock = PyToolkit::lockApi();
    return getPyHash(scope, value.get());
  }
  std::string refusalOf(const char* expression) {
    return bareMessageOf<InputException>([&] { hashOf(expression); });
  }

  test::PyScope m_py;
  test::TempDir m_dir;
};

std::uint64_t uniqueAddressOf(PyObject* object) {
  return isMutableMemoObject(object) ? MemoObject::cast(object)->ext().getUniqueAddress()
                                     : ImmutableMemoObject::cast(object)->ext().getUniqueAddress();
}

TEST_F(MemoHash, InstancesHashToTheirUniqueAddressAcrossAReopen) {
  m_py.exec(R"(
r = Root()
r.a, r.b = Item(1), Item(2)
r.p = kovrel.materialized(Point(3))
)");
  const std::int64_t a = hashOf("r.a");
  const std::int64_t b = hashOf("r.b");
  const std::int64_t p = hashOf("r.p");
  EXPECT_EQ(static_cast<std::uint64_t>(a), uniqueAddressOf(m_py.eval("r.a").get()));
  EXPECT_EQ(static_cast<std::uint64_t>(p), uniqueAddressOf(m_py.eval("r.p").get()));
  EXPECT_NE(a, 0);
  EXPECT_NE(a, b);
  EXPECT_NE(p, a);
  // Loaded again as new Python objects: the same hashes, so members stored
  // under them are found again.
  m_py.exec("del r\nreopen(root)\nr = Root()\nassert r.a.n == 1");
  EXPECT_EQ(hashOf("r.a"), a);
  EXPECT_EQ(hashOf("r.b"), b);
  EXPECT_EQ(hashOf("r.p"), p);
  // Inside a tuple, as any item.
  EXPECT_EQ(hashOf("(r.a, r.b, 7)"), a ^ b ^ 7);
}

TEST_F(MemoHash, InstancesWithoutAnAddressAreRefused) {
  m_py.exec(R"(
try:
    Item(fail=True)
except ValueError:
    pass
loose = Point(4)
)");
  EXPECT_EQ(refusalOf("half_made"), "Memo object is not initialized");
  EXPECT_EQ(refusalOf("(1, half_made)"), "Memo object is not initialized");
  EXPECT_EQ(refusalOf("loose"), "Memo immutable object is not initialized");
  // Once written it has its address.
  m_py.exec("kovrel.materialized(loose)");
  EXPECT_EQ(static_cast<std::uint64_t>(hashOf("loose")), uniqueAddressOf(m_py.get("loose")));
}

TEST_F(MemoHash, PersistentTuplesHashAsTheBuiltInTupleOfTheirItems) {
  m_py.exec("r = Root()\nr.a = Item(1)");
  for (const char* items : {"()", "(1, 2)", "(2, 1)", "(5, 5)", "('ab', b'c', 1.5, None, True, -3)",
                            "(r.a, 'x')", "((1, 2), 'y', (3,))"}) {
    SCOPED_TRACE(items);
    const std::string persistent = std::string("kovrel.tuple(") + items + ")";
    EXPECT_EQ(hashOf(persistent.c_str()), hashOf(items));
  }
  // A stored one read back after a reopen, nested in a built-in tuple.
  m_py.exec("r.t = kovrel.tuple(('ab', r.a, (1, 2)))\nexpected = ('ab', r.a, (1, 2))");
  const std::int64_t before = hashOf("expected");
  m_py.exec("del r, expected\nreopen(root)\nr = Root()");
  EXPECT_EQ(hashOf("r.t"), before);
  EXPECT_EQ(hashOf("(r.t, 9)"), before ^ 9);
}

}  // namespace
}  // namespace kvl::python
