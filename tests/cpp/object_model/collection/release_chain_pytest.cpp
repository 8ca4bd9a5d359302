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
#if defined(__SANITIZE_ADDRESS__)
constexpr int kLinks = 20'000;
#else
constexpr int kLinks = 100'000;
#endif

// What the prefix may keep of a released chain: the pages of its metadata
// that grew with it (the chain itself takes megabytes).
constexpr std::uint64_t kSlack = 64 * 1024;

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

class ReleaseChainTest : public ::testing::Test {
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

  // Element i of the kind, holding `prev` (a memo object under an index).
  shared_py_object element(Kind kind, long long i, PyObject* prev) {
    const swine_ptr<Fixture> fixture = store.fixture();
    switch (kind) {
      case Kind::Object: {
        shared_py_object object = newObject();
        test::memoPayload(object.get()).set("i", num(i).get());
        test::memoPayload(object.get()).set("child", prev);
        return object;
      }
      case Kind::List: {
        shared_py_object list = test::PyList::wrap(std::make_unique<List>(fixture));
        test::PyList::of(list.get())->append(prev);
        return list;
      }
      case Kind::Tuple: {
        shared_py_object tuple = test::PyTuple::wrap(std::make_unique<Tuple>(fixture, 1u));
        test::PyTuple::of(tuple.get())->setItem(0, prev);
        return tuple;
      }
      case Kind::Dict: {
        shared_py_object dict = test::PyDict::wrap(std::make_unique<Dict>(fixture));
        test::PyDict::of(dict.get())->setItem(7, num(i).get(), prev);
        return dict;
      }
      case Kind::Set: {
        shared_py_object set = test::PySet::wrap(std::make_unique<Set>(fixture));
        test::PySet::of(set.get())->add(static_cast<std::uint64_t>(i), prev);
        return set;
      }
      case Kind::Index: {
        shared_py_object index = test::PyIndex::wrap(std::make_unique<Index>(fixture));
        test::PyIndex::of(index.get())->add(num(i).get(), prev);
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
        head = element(Kind::Object, -i, head.get());
        built.addresses.push_back(addressOf(Kind::Object, head.get()));
        built.kinds.push_back(Kind::Object);
        built.indexes.push_back(-i);
      }
      head = element(kind, i, head.get());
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

const struct Shape {
  const char* name;
  std::vector<Kind> kinds;
} kShapes[] = {
    {"objects", {Kind::Object}},
    {"lists", {Kind::List}},
    {"tuples", {Kind::Tuple}},
    {"dicts", {Kind::Dict}},
    {"sets", {Kind::Set}},
    {"indexes", {Kind::Index}},
    {"every kind in turn", {Kind::Object, Kind::List, Kind::Tuple, Kind::Dict, Kind::Set, Kind::Index}},
};

// Cut from the root: the elements below the kept one stay and read back;
// the others are gone at once, and the kept ones when the root lets go.
TEST_F(ReleaseChainTest, ACutChainIsReleasedAndWhatIsStillReferencedStays) {
  for (const bool small : {false, true}) {
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(std::string(shape.name) + (small ? " on a small stack" : ""));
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
      EXPECT_LE(store.bytesInUse(), before + kSlack);
    }
  }
}

// Held only by Python: released when its holder goes; or, when the writer
// ends without any teardown after a commit (a killed process), collected
// by the next read/write open.
TEST_F(ReleaseChainTest, AChainHeldOnlyByPythonGoesWithItsHolderOrAtTheNextOpen) {
  for (const bool killed : {false, true}) {
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(std::string(shape.name) + (killed ? " after a kill" : " with its holder"));
      std::uint64_t before = 0;
      const auto build = [&] {
        store.fixture();
        store.commit();
        before = store.bytesInUse();
        Built built;
        shared_py_object head = chain(shape.kinds, kLinks, built);
        store.commit();
        EXPECT_GT(store.bytesInUse(), before + kLinks);
        return head;
      };
      if (!killed) {
        shared_py_object head = build();
        onSmallStack([&] {
          head = {};
          store.commit();
        });
        store.reopen();
        EXPECT_LE(store.bytesInUse(), before + kSlack);
        store.reopen();
        continue;
      }
      {
        // The prefix is open in the child only.
        PyThreadState* state = PyEval_SaveThread();
        test::PyChildProcess child([&](const test::PyChildProcess::Channel& channel) {
          PyGILState_Ensure();
          shared_py_object head = build();
          channel.send(std::to_string(before));
          ::_exit(0);
          return 0;
        });
        const std::string line = child.receive();
        EXPECT_EQ(child.wait(), 0);
        PyEval_RestoreThread(state);
        ASSERT_FALSE(line.empty());
        before = std::stoull(line);
      }
      // The open collects; what it freed shows once committed.
      onSmallStack([&] { store.fixture(); });
      store.reopen();
      EXPECT_LE(store.bytesInUse(), before + kSlack);
      store.reopen();
    }
  }
}

}  // namespace
}  // namespace kvl::object_model
