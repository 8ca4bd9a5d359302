// Sets and weak sets changed inside atomic sections (begun here: the module
// has no function for them yet): every change of a Set or WeakSet joins the
// active section, so a cancel brings back what was committed and an
// approval keeps the changes, also after a reopen.
#include <gtest/gtest.h>

#include "bindings/python/PyScope.hpp"
#include "bindings/python/collections/PyList.hpp"
#include "bindings/python/collections/PySet.hpp"
#include "bindings/python/collections/PyTuple.hpp"
#include "bindings/python/collections/PyWeakSet.hpp"
#include "bindings/python/module/KovrelModule.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "support/TempDir.hpp"
#include "workspace/AtomicContext.hpp"

namespace kvl::python {
namespace {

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
    def __init__(self, n):
        self.n = n

def reopen(root):
    gc.collect()
    kovrel.commit()
    kovrel.close()
    kovrel._init(root)
    kovrel.open("p", autocommit=False)
)";

class SetSections : public ::testing::Test {
protected:
  // The prelude imports kovrel as it runs, so the module has to be installed first; root must be
  // set before the line that passes it to _init.
  void SetUp() override {
    test::installModule();
    installListType();
    installTupleTypes();
    installSetType();
    installWeakSetType();
    m_py.exec(kPrelude);
    shared_py_object root(PyUnicode_FromString(m_dir.path().c_str()));
    m_py.set("root", root.get());
    // Without autocommit, the state a cancel returns to is the one the test's own commit() wrote.
    m_py.exec("kovrel._init(root)\nkovrel.open('p', autocommit=False)");
  }
  // Runs before the members are destroyed, so the prefix is closed while its directory still
  // exists.
  void TearDown() override { m_py.exec("gc.collect()\nkovrel.close()"); }

  test::PyScope m_py;
  test::TempDir m_dir;
};

TEST_F(SetSections, ChangesGoWithACancelledSectionAndStayWithAnApprovedOne) {
  // r.keep holds the three items strongly, since the weak set alone would not keep them alive.
  // check reads the globals s and w when called, so it also serves the objects bound after the
  // reopen.
  m_py.exec(R"(
r = Root()
r.keep = [Item(1), Item(2), Item(3)]
a, b, c = r.keep
r.s = {1, 2, 'x', (1, 2)}
r.w = kovrel.weak_set([a, b])
s, w = r.s, r.w
kovrel.commit()
def check(members, weak):
    assert s == members, s
    assert sorted(i.n for i in w) == weak, w
)");
  // The set goes from {1, 2, 'x', (1, 2)} to {2, 3, (1, 2)} after the discard, {2, 3, 4, 5, (1,
  // 2)} after |=, {3, 4, 5, (1, 2)} after -=, {3, 4, 5, 6} after ^= and {3, 4, 6} after &=. The
  // weak set ends with b and c, hence [2, 3].
  const char* changes = R"(
s.add(3)
s.remove(1)
s.discard('x')
s |= {4, 5}
s -= [2]
s ^= {(1, 2), 6}
s &= {3, 4, 6}
w.add(c)
w.remove(a)
)";
  // The cancel ending each pass lets the next start from the same members; s.remove(1) would raise
  // KeyError if 1 were still gone.
  for (const char* ending : {"pop", "clear"}) {
    SCOPED_TRACE(ending);
    auto section = AtomicContext::begin(PyWorkspace::getWorkspaceSharedPtr());
    m_py.exec(changes);
    m_py.exec(std::string("s.") + ending + "()\nw.clear()\nassert len(w) == 0");
    section->cancel();
    m_py.exec("check({1, 2, 'x', (1, 2)}, [1, 2])");
  }
  {
    auto section = AtomicContext::begin(PyWorkspace::getWorkspaceSharedPtr());
    m_py.exec(changes);
    section->approve();
  }
  m_py.exec("check({3, 4, 6}, [2, 3])");
  // The approved changes are first committed inside reopen; Root is a singleton, so Root() then
  // finds the stored object again.
  m_py.exec("del s, w\nreopen(root)\nr = Root()\ns, w = r.s, r.w\ncheck({3, 4, 6}, [2, 3])\ndel s, w, r, a, b, c");
}

}  // namespace
}  // namespace kvl::python
