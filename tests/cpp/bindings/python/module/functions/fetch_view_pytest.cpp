// Fetching through a workspace view: tryFetchFrom and tryExistsIn with a
// view as the snapshot read each object and singleton at the view's state,
// whatever the head committed since (changed values, a deleted object, a
// singleton made later), while the workspace as the snapshot reads the
// head. Random commits of changes; views taken at random states; every
// view reads exactly the values recorded for its state.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bindings/python/PyScope.hpp"
#include "bindings/python/collections/PyList.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/functions/Fetch.hpp"
#include "bindings/python/module/KovrelModule.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "core/utils/Exception.hpp"
#include "support/TempDir.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"
#include "workspace/WorkspaceView.hpp"

namespace kvl::python {
namespace {

const char* kPrelude = R"(
import gc, kovrel

def memo(cls=None, **options):
    wrap = lambda c: kovrel._wrap_memo_type(c, **options)
    return wrap(cls) if cls is not None else wrap

@memo(singleton=True)
class Root:
    def __init__(self):
        self.items = []

@memo(singleton=True)
class Late:
    def __init__(self):
        self.v = 'late'

@memo
class Item:
    def __init__(self, n):
        self.n = n
)";

class FetchView : public ::testing::Test {
protected:
  void SetUp() override {
    test::installModule();
    installListType();
    m_py.exec(kPrelude);
    shared_py_object root(PyUnicode_FromString(m_dir.path().c_str()));
    m_py.set("root", root.get());
    m_py.exec("kovrel._init(root)\nkovrel.open('p', autocommit=False)");
  }
  void TearDown() override {
    m_views.clear();
    m_py.exec("gc.collect()\nkovrel.close()");
  }

  std::shared_ptr<WorkspaceView> takeView() {
    const ApiLockGuard lock = PyToolkit::lockApi();
    // The frozen head view: the last committed state of every open prefix.
    return PyWorkspace::getWorkspace().getSnapshot();
  }
  // The attribute `n` of the object fetched by id through the snapshot, or
  // -1 when it is missing there.
  long fetchedN(Snapshot& snapshot, const std::string& id) {
    shared_py_object text(PyUnicode_FromString(id.c_str()));
    const ApiLockGuard lock = PyToolkit::lockApi();
    const bool exists = tryExistsIn(snapshot, text.get(), nullptr, nullptr);
    try {
      shared_py_object object(tryFetchFrom(snapshot, text.get(), nullptr, nullptr));
      EXPECT_TRUE(exists) << id;
      shared_py_object n(PyObject_GetAttrString(object.get(), "n"));
      EXPECT_TRUE(n) << id;
      return n ? PyLong_AsLong(n.get()) : -2;
    } catch (const InputException& e) {
      EXPECT_FALSE(exists) << id;
      EXPECT_NE(std::string(e.what()).find("Invalid UUID or object has been deleted"), std::string::npos);
      return -1;
    }
  }
  bool singletonExists(Snapshot& snapshot, const char* typeName) {
    shared_py_object type = m_py.eval(typeName);
    const ApiLockGuard lock = PyToolkit::lockApi();
    return tryExistsIn(snapshot, type.get(), nullptr, nullptr);
  }

  test::TempDir m_dir;
  test::PyScope m_py;
  std::vector<std::shared_ptr<WorkspaceView>> m_views;
};

TEST_F(FetchView, EveryViewReadsTheValuesOfItsState) {
  std::mt19937_64 rng(std::random_device{}());
  SCOPED_TRACE(testing::Message() << "seed " << rng());
  constexpr int kItems = 12;
  m_py.exec("root = Root()\nroot.items = kovrel.list([Item(i) for i in range(12)])\n"
            "ids = [kovrel.uuid(o) for o in root.items]\nkovrel.commit()");
  std::vector<std::string> ids;
  for (int i = 0; i < kItems; ++i) {
    shared_py_object id = m_py.eval("ids[" + std::to_string(i) + "]");
    ids.push_back(PyUnicode_AsUTF8(id.get()));
  }
  // The model: per view, n of each item (-1: deleted) at its state.
  std::vector<long> values(kItems);
  for (int i = 0; i < kItems; ++i) values[i] = i;
  std::vector<std::vector<long>> seen;
  bool lateMade = false;
  std::vector<bool> seenLate;
  for (int round = 0; round < 40; ++round) {
    const int i = static_cast<int>(rng() % kItems);
    const std::string item = "root.items[" + std::to_string(i) + "]";
    switch (rng() % 4) {
      case 0:
      case 1:
        if (values[i] >= 0) {
          values[i] = static_cast<long>(rng() % 1000);
          m_py.exec(item + ".n = " + std::to_string(values[i]));
        }
        break;
      case 2:
        if (values[i] >= 0) {
          // Dropped from the root's list and deleted: gone at the next state.
          m_py.exec("gone = " + item + "\nroot.items[" + std::to_string(i) +
                    "] = None\nkovrel.delete(gone)\ngone = None\ngc.collect()");
          values[i] = -1;
        }
        break;
      default:
        if (!lateMade) {
          m_py.exec("Late()");
          lateMade = true;
        }
    }
    m_py.exec("kovrel.commit()");
    if (rng() % 3 == 0) {
      m_views.push_back(takeView());
      seen.push_back(values);
      seenLate.push_back(lateMade);
    }
    // Every view taken so far still reads its own state.
    for (std::size_t v = 0; v < m_views.size(); ++v) {
      const int probe = static_cast<int>(rng() % kItems);
      EXPECT_EQ(fetchedN(*m_views[v], ids[probe]), seen[v][probe]) << "view " << v << " item " << probe;
      EXPECT_EQ(singletonExists(*m_views[v], "Late"), seenLate[v]) << "view " << v;
    }
    // The workspace reads the head.
    const int probe = static_cast<int>(rng() % kItems);
    EXPECT_EQ(fetchedN(PyWorkspace::getWorkspace(), ids[probe]), values[probe]);
  }
  for (std::size_t v = 0; v < m_views.size(); ++v) {
    for (int i = 0; i < kItems; ++i) EXPECT_EQ(fetchedN(*m_views[v], ids[i]), seen[v][i]) << v << " " << i;
  }
}

TEST_F(FetchView, SingletonsOfAViewAreItsOwn) {
  m_py.exec("root = Root()\nroot.tag = 'old'\nkovrel.commit()");
  std::shared_ptr<WorkspaceView> view = takeView();
  m_py.exec("root.tag = 'new'\nkovrel.commit()");
  shared_py_object rootType = m_py.eval("Root");
  shared_py_object lateType = m_py.eval("Late");
  const ApiLockGuard lock = PyToolkit::lockApi();
  shared_py_object old(tryFetchFrom(*view, rootType.get(), nullptr, nullptr));
  shared_py_object head(tryFetchFrom(PyWorkspace::getWorkspace(), rootType.get(), nullptr, nullptr));
  ASSERT_TRUE(old && head);
  EXPECT_NE(old.get(), head.get());
  shared_py_object oldTag(PyObject_GetAttrString(old.get(), "tag"));
  shared_py_object headTag(PyObject_GetAttrString(head.get(), "tag"));
  EXPECT_STREQ(PyUnicode_AsUTF8(oldTag.get()), "old");
  EXPECT_STREQ(PyUnicode_AsUTF8(headTag.get()), "new");
  EXPECT_FALSE(tryExistsIn(*view, lateType.get(), nullptr, nullptr));
  try {
    shared_py_object none(tryFetchFrom(*view, lateType.get(), nullptr, nullptr));
    ADD_FAILURE() << "fetched a singleton the view does not hold";
  } catch (const InputException& e) {
    EXPECT_NE(std::string(e.what()).find("Singleton instance does not exist"), std::string::npos) << e.what();
  }
  // A prefix the view has not: absent by name.
  EXPECT_FALSE(tryExistsIn(*view, rootType.get(), nullptr, "nowhere"));
}

}  // namespace
}  // namespace kvl::python
