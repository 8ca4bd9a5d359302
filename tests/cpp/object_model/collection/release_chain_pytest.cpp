// Releasing long chains: memo objects, lists, tuples, dicts, sets and
// indexes each holding the next element (collections holding collections,
// and objects through every kind), let go by cutting the chain from a root
// object, by the last Python holder going, or left to the next open's
// collector by a writer that ended without any teardown; on this thread and
// on one with a 256 KiB stack. The elements still referenced stay allocated
// and read back, and once nothing refers to them the prefix holds no more
// bytes than before the chain was made.
#include <gtest/gtest.h>

#include <Python.h>
#include <pthread.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "bindings/python/MemoObjectStandIn.hpp"
#include "bindings/python/PyScope.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/collection/CollectionTestSupport.hpp"
#include "object_model/prefix/ObjectModelInitializer.hpp"
#include "support/PyChildProcess.hpp"

namespace kvl::object_model {
namespace {

using python::shared_py_object;
using test::CollectionStore;
using test::PyScope;

// Without the work list the release overflowed a 256 KiB stack after a
// few hundred links, the main thread's after about 5,000.
// A tree is as shallow as its size allows: it shows the work list taking
// siblings in turn, which needs no great size.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kLinks = 10'000;
constexpr int kTreeElements = 2'000;
#else
constexpr int kLinks = 100'000;
constexpr int kTreeElements = 10'000;
#endif

// What the prefix may keep once a chain that grew it from `before` to
// `peak` is released: the bookkeeping of the space it took, a small part
// of it (a chain's elements, or their items, left behind take far more).
std::uint64_t keptAtMost(std::uint64_t before, std::uint64_t peak) {
  return before + 512 * 1024 + (peak - before) / 100;
}

// How element i holds element i - 1.
enum class Kind { Object, List, Tuple, Dict, Set, Index };

shared_py_object num(long long value) { return shared_py_object(PyLong_FromLongLong(value)); }

// Runs body on a new thread with a 256 KiB stack (taking the GIL there),
// the calling thread waiting without the GIL; what body raises is raised
// here.
void onSmallStack(const std::function<void()>& body) {
  struct Run {
    const std::function<void()>* body;
    std::exception_ptr failure;
  } run{&body, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  PyThreadState* state = PyEval_SaveThread();
  const int made = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* r = static_cast<Run*>(p);
        const PyGILState_STATE gil = PyGILState_Ensure();
        try {
          (*r->body)();
        } catch (...) {
          r->failure = std::current_exception();
        }
        PyGILState_Release(gil);
        return nullptr;
      },
      &run);
  if (made == 0) pthread_join(thread, nullptr);
  PyEval_RestoreThread(state);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(made, 0);
  if (run.failure) std::rethrow_exception(run.failure);
}

// How element i holds element i - 1, kind after kind.
struct Shape {
  const char* name;
  std::vector<Kind> kinds;
};

class ReleaseChainTest : public ::testing::TestWithParam<Shape> {
protected:
  void SetUp() override {
    test::installMemoObjectStandIn();
    m_type = test::makeMemoObjectType("rct.Link");
  }
  PyTypeObject* type() const { return reinterpret_cast<PyTypeObject*>(m_type.get()); }

  // A new materialized memo object, cached as the Python object of its
  // address; with `root`, it holds a reference on itself (the collector
  // keeps it).
  shared_py_object newObject(bool root = false) {
    const swine_ptr<Fixture> fixture = store.fixture();
    shared_py_object object = test::newMemoObject(type(), getClassFactory(*fixture).getOrCreateType(type()));
    Object& payload = test::memoPayload(object.get());
    if (root) payload.incRef(false);
    payload.materialize();
    fixture->getLangCacheView().add(payload.getAddress(), object.get());
    return object;
  }

  // Element i of the kind, holding `children` (memo objects under an index).
  shared_py_object element(Kind kind, long long i, const std::vector<PyObject*>& children) {
    const swine_ptr<Fixture> fixture = store.fixture();
    switch (kind) {
      case Kind::Object: {
        shared_py_object object = newObject();
        Object& payload = test::memoPayload(object.get());
        payload.set("i", num(i).get());
        for (std::size_t k = 0; k < children.size(); ++k) payload.set("child" + std::to_string(k), children[k]);
        return object;
      }
      case Kind::List: {
        shared_py_object list = test::PyList::wrap(std::make_unique<List>(fixture));
        for (PyObject* child : children) test::PyList::of(list.get())->append(child);
        return list;
      }
      case Kind::Tuple: {
        shared_py_object tuple = test::PyTuple::wrap(
            std::make_unique<Tuple>(fixture, static_cast<std::uint32_t>(children.size())));
        for (std::size_t k = 0; k < children.size(); ++k) test::PyTuple::of(tuple.get())->setItem(k, children[k]);
        return tuple;
      }
      case Kind::Dict: {
        shared_py_object dict = test::PyDict::wrap(std::make_unique<Dict>(fixture));
        for (std::size_t k = 0; k < children.size(); ++k) {
          test::PyDict::of(dict.get())->setItem(k, num(static_cast<long long>(k)).get(), children[k]);
        }
        return dict;
      }
      case Kind::Set: {
        shared_py_object set = test::PySet::wrap(std::make_unique<Set>(fixture));
        for (std::size_t k = 0; k < children.size(); ++k) {
          test::PySet::of(set.get())->add(static_cast<std::uint64_t>(i) * 8 + k, children[k]);
        }
        return set;
      }
      case Kind::Index: {
        shared_py_object index = test::PyIndex::wrap(std::make_unique<Index>(fixture));
        for (std::size_t k = 0; k < children.size(); ++k) {
          test::PyIndex::of(index.get())->add(num(static_cast<long long>(k)).get(), children[k]);
        }
        return index;
      }
    }
    return {};
  }

  static std::uint64_t addressOf(Kind kind, PyObject* value) {
    switch (kind) {
      case Kind::Object: return test::memoPayload(value).getAddress();
      case Kind::List: return test::PyList::of(value)->getAddress();
      case Kind::Tuple: return test::PyTuple::of(value)->getAddress();
      case Kind::Dict: return test::PyDict::of(value)->getAddress();
      case Kind::Set: return test::PySet::of(value)->getAddress();
      case Kind::Index: return test::PyIndex::of(value)->getAddress();
    }
    return 0;
  }

  // A chain of n elements whose kinds repeat `kinds` (element 0 holds
  // None; an index always holds a memo object, made for it); the head, and
  // the addresses of the elements in order. The element at `keepAt` is
  // also held by `keeper`.
  struct Built {
    std::vector<std::uint64_t> addresses;
    std::vector<Kind> kinds;
    std::vector<long long> indexes;
    std::size_t kept = 0;  // the elements up to the kept one
  };
  shared_py_object chain(const std::vector<Kind>& kinds, int n, Built& built, Object* keeper = nullptr,
                         int keepAt = -1) {
    const FixtureLock lock(store.fixture());
    shared_py_object head = shared_py_object::borrow(Py_None);
    for (int i = 0; i < n; ++i) {
      const Kind kind = kinds[i % kinds.size()];
      if (kind == Kind::Index && test::memo_object::objectOf(head.get()) == nullptr) {
        head = element(Kind::Object, -i, {head.get()});
        built.addresses.push_back(addressOf(Kind::Object, head.get()));
        built.kinds.push_back(Kind::Object);
        built.indexes.push_back(-i);
      }
      head = element(kind, i, {head.get()});
      built.addresses.push_back(addressOf(kind, head.get()));
      built.kinds.push_back(kind);
      built.indexes.push_back(i);
      if (i == keepAt) {
        keeper->set("keep", head.get());
        built.kept = built.addresses.size();
      }
    }
    return head;
  }

  // How many of addresses[from, to) are allocated.
  std::size_t allocatedOf(const std::vector<std::uint64_t>& addresses, std::size_t from, std::size_t to) {
    const swine_ptr<Fixture> fixture = store.fixture();
    std::size_t count = 0;
    for (std::size_t i = from; i < to; ++i) {
      // An address whose slab went with it is no allocation either.
      try {
        count += fixture->getAllocator().isAllocated(addresses[i], nullptr) ? 1 : 0;
      } catch (const BadAddressException&) {
      }
    }
    return count;
  }

  PyScope py;
  CollectionStore store{initializer()};
  shared_py_object m_type;
};


// Cut from the root: the elements below the kept one stay and read back;
// the others are gone at once, and the kept ones when the root lets go.
TEST_P(ReleaseChainTest, ACutChainIsReleasedAndWhatIsStillReferencedStays) {
  const Shape& shape = GetParam();
  for (const bool small : {false, true}) {
    {
      SCOPED_TRACE(small ? "on a small stack" : "on this thread");
      const int n = small ? kLinks / 10 : kLinks;
      const swine_ptr<Fixture> fixture = store.fixture();
      shared_py_object root = newObject(true);
      Object& rootObject = test::memoPayload(root.get());
      store.commit();
      const std::uint64_t before = store.bytesInUse();
      Built built;
      const auto& [addresses, kinds, indexes, kept] = built;
      {
        shared_py_object head = chain(shape.kinds, n, built, &rootObject, n / 2);
        const FixtureLock lock(fixture);
        rootObject.set("head", head.get());
      }
      store.commit();
      const std::uint64_t peak = store.bytesInUse();
      const auto cut = [&] {
        {
          const FixtureLock lock(fixture);
          rootObject.set("head", Py_None);
        }
        store.commit();
      };
      if (small) {
        onSmallStack(cut);
      } else {
        cut();
      }
      // Element n/2 and everything below it stay; the memo objects among
      // them read back.
      EXPECT_EQ(allocatedOf(addresses, 0, kept), kept);
      EXPECT_EQ(allocatedOf(addresses, kept, addresses.size()), 0u);
      for (std::size_t i = 0; i < kept; ++i) {
        if (kinds[i] != Kind::Object) continue;
        shared_py_object object(test::memo_object::load(fixture, addresses[i], {}));
        shared_py_object value(test::memoPayload(object.get()).tryGetByName("i"));
        ASSERT_TRUE(value) << i;
        EXPECT_EQ(PyLong_AsLongLong(value.get()), indexes[i]);
      }
      {
        shared_py_object keep(rootObject.tryGetByName("keep"));
        ASSERT_TRUE(keep);
        const FixtureLock lock(fixture);
        rootObject.set("keep", Py_None);
      }
      const auto collect = [&] { store.commit(); };
      if (small) {
        onSmallStack(collect);
      } else {
        collect();
      }
      EXPECT_EQ(allocatedOf(addresses, 0, addresses.size()), 0u);
      root = {};
      store.reopen();
      EXPECT_LE(store.bytesInUse(), keptAtMost(before, peak));
    }
  }
}

// Held only by Python: released when its holder goes; or, when the writer
// ends without any teardown after a commit (a killed process), collected
// by the next read/write open, on a 256 KiB stack.
TEST_P(ReleaseChainTest, AChainHeldOnlyByPythonGoesWithItsHolderOrAtTheNextOpen) {
  const Shape& shape = GetParam();
  for (const bool killed : {false, true}) {
    {
      SCOPED_TRACE(killed ? "after a kill" : "with its holder");
      std::uint64_t before = 0;
      std::uint64_t peak = 0;
      const int n = killed ? kLinks / 10 : kLinks;
      const auto build = [&] {
        store.fixture();
        store.commit();
        before = store.bytesInUse();
        Built built;
        shared_py_object head = chain(shape.kinds, n, built);
        store.commit();
        peak = store.bytesInUse();
        EXPECT_GT(peak, before + n);
        return head;
      };
      if (!killed) {
        shared_py_object head = build();
        head = {};
        store.reopen();
        EXPECT_LE(store.bytesInUse(), keptAtMost(before, peak));
        store.reopen();
        continue;
      }
      {
        // The prefix is open in the child only.
        PyThreadState* state = PyEval_SaveThread();
        test::PyChildProcess child([&](const test::PyChildProcess::Channel& channel) {
          PyGILState_Ensure();
          shared_py_object head = build();
          channel.send(std::to_string(before) + " " + std::to_string(peak));
          ::_exit(0);
          return 0;
        });
        const std::string line = child.receive();
        EXPECT_EQ(child.wait(), 0);
        PyEval_RestoreThread(state);
        ASSERT_FALSE(line.empty());
        std::size_t at = 0;
        before = std::stoull(line, &at);
        peak = std::stoull(line.substr(at));
      }
      // The open collects; what it freed shows once committed.
      onSmallStack([&] { store.fixture(); });
      store.reopen();
      EXPECT_LE(store.bytesInUse(), keptAtMost(before, peak));
      store.reopen();
    }
  }
}

// Whether element i of a binary tree (element i holding 2i + 1 and 2i + 2)
// lies under element `top`.
bool isUnder(int i, int top) {
  while (i > top) i = (i - 1) / 2;
  return i == top;
}

int depthOf(int i) {
  int depth = 0;
  for (int at = i + 1; at > 1; at /= 2) ++depth;
  return depth;
}

// A binary tree whose levels take the kinds in turn, cut from the root
// while its element 1 is kept: the work list takes the siblings as well as
// the depth, and exactly the kept subtree stays.
TEST_P(ReleaseChainTest, ATreeCutFromTheRootKeepsOnlyTheSubtreeStillReferenced) {
  const Shape& shape = GetParam();
  const int n = kTreeElements;
  const swine_ptr<Fixture> fixture = store.fixture();
  shared_py_object root = newObject(true);
  Object& rootObject = test::memoPayload(root.get());
  store.commit();
  const std::uint64_t before = store.bytesInUse();
  std::vector<std::uint64_t> kept;
  std::vector<std::uint64_t> gone;
  {
    const FixtureLock lock(fixture);
    std::vector<shared_py_object> made(n);
    for (int i = n - 1; i >= 0; --i) {
      const Kind kind = shape.kinds[depthOf(i) % shape.kinds.size()];
      std::vector<shared_py_object> wrappers;
      std::vector<PyObject*> children;
      for (const int c : {2 * i + 1, 2 * i + 2}) {
        if (c >= n) continue;
        PyObject* child = made[c].get();
        if (kind == Kind::Index && test::memo_object::objectOf(child) == nullptr) {
          wrappers.push_back(element(Kind::Object, -c, {child}));
          (isUnder(i, 1) ? kept : gone).push_back(addressOf(Kind::Object, wrappers.back().get()));
          child = wrappers.back().get();
        }
        children.push_back(child);
      }
      made[i] = element(kind, i, children);
      (isUnder(i, 1) ? kept : gone).push_back(addressOf(kind, made[i].get()));
      for (const int c : {2 * i + 1, 2 * i + 2}) {
        if (c < n) made[c] = {};
      }
      if (i == 1) rootObject.set("keep", made[1].get());
    }
    rootObject.set("head", made[0].get());
  }
  store.commit();
  const std::uint64_t peak = store.bytesInUse();
  {
    const FixtureLock lock(fixture);
    rootObject.set("head", Py_None);
  }
  store.commit();
  EXPECT_EQ(allocatedOf(kept, 0, kept.size()), kept.size());
  EXPECT_EQ(allocatedOf(gone, 0, gone.size()), 0u);
  {
    const FixtureLock lock(fixture);
    rootObject.set("keep", Py_None);
  }
  store.commit();
  EXPECT_EQ(allocatedOf(kept, 0, kept.size()), 0u);
  root = {};
  store.reopen();
  EXPECT_LE(store.bytesInUse(), keptAtMost(before, peak));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ReleaseChainTest,
    ::testing::Values(Shape{"Objects", {Kind::Object}}, Shape{"Lists", {Kind::List}}, Shape{"Tuples", {Kind::Tuple}},
                      Shape{"Dicts", {Kind::Dict}}, Shape{"Sets", {Kind::Set}}, Shape{"Indexes", {Kind::Index}},
                      Shape{"EveryKindInTurn",
                            {Kind::Object, Kind::List, Kind::Tuple, Kind::Dict, Kind::Set, Kind::Index}}),
    [](const ::testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvl::object_model
