// Several in-memory objects of one stored memo object (the same address
// opened again, as a second Python object of it): what one writes, every
// other reads at once, in the transaction, after commits, after atomic
// sections merged or cancelled, and after the file is reopened. Members
// switch between strings of several lengths (short ones that the read cache
// keeps, longer ones it does not, texts of equal length that differ in one
// byte), numbers and the packed values, and are deleted; commits free the
// records replaced, so later strings are written at addresses that held
// other strings before. Every read through every object is compared with a
// model per stored object. A second run does the same with bytes and with
// texts that are not ASCII (the read cache compares a record with the
// value's own bytes: its UTF-8 form, or the bytes). KVL_TEST_ROUNDS sets the
// number of steps.
#include <gtest/gtest.h>

#include <Python.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bindings/python/MemoObjectStandIn.hpp"
#include "object_model/object/MemoObjectTest.hpp"
#include "object_model/object/Object.hpp"
#include "support/RecordWorkload.hpp"

namespace kvl::object_model {
namespace {

using python::shared_py_object;
using test::owned;

const char* const kNames[] = {"a", "b", "c", "d"};

// A value of the run: texts of few lengths over two letters (so that equal
// lengths with other bytes come often), now and then one past the cache's
// size limit, and the other kinds of member.
shared_py_object randomValue(std::mt19937_64& rng) {
  switch (rng() % 8) {
    case 0: return shared_py_object::borrow(Py_None);
    case 1: return shared_py_object::borrow(rng() % 2 ? Py_True : Py_False);
    case 2: return shared_py_object(PyLong_FromLongLong(static_cast<long long>(rng() % 1000)));
    case 3: return shared_py_object(PyFloat_FromDouble(static_cast<double>(rng() % 1000) / 8.0));
    default: {
      static const std::size_t kLengths[] = {0, 1, 7, 16, 16, 40, StringReadCache::kMaxBytes + 10};
      std::string text(kLengths[rng() % std::size(kLengths)], 'x');
      for (char& c : text) c = rng() % 2 ? 'x' : 'y';
      return shared_py_object(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
  }
}

// A bytes value or a text, of few lengths over two symbols each: bytes 0x00
// and 0xC3, texts of 'x' and an accented letter, or two accented letters of
// one UTF-8 length (equal lengths with other bytes), now and then one past
// the cache's size limit.
shared_py_object randomTextOrBytes(std::mt19937_64& rng) {
  static const std::size_t kLengths[] = {0, 1, 3, 16, 16, 40, StringReadCache::kMaxBytes + 10};
  const std::size_t length = kLengths[rng() % std::size(kLengths)];
  std::string text;
  switch (rng() % 3) {
    case 0: {
      for (std::size_t i = 0; i < length; ++i) text += rng() % 2 ? '\0' : '\xC3';
      return shared_py_object(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    }
    case 1:
      for (std::size_t i = 0; i < length; ++i) text += rng() % 2 ? "x" : "\xC3\xA9";
      break;
    default:
      for (std::size_t i = 0; i < length; ++i) text += rng() % 2 ? "\xC3\xA8" : "\xC3\xA9";
      break;
  }
  return shared_py_object(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

bool same(PyObject* a, PyObject* b) {
  if (!a || !b) return a == b;
  return Py_TYPE(a) == Py_TYPE(b) && PyObject_RichCompareBool(a, b, Py_EQ) == 1;
}

std::string textOf(PyObject* value) {
  if (!value) return "<none>";
  const shared_py_object text(PyObject_Repr(value));
  return PyUnicode_AsUTF8(text.get());
}

using Values = std::map<std::string, shared_py_object>;

struct Stored {
  std::uint64_t address = 0;
  Values values;
  // The objects open on it (each its own Object).
  std::vector<shared_py_object> views;
};

class ObjectViewsTest : public test::MemoObjectTest {
protected:
  // The run: random changes, commits, sections, reopens and new objects,
  // every read checked; values from `randomValue`.
  void run(shared_py_object (*randomValue)(std::mt19937_64&), std::uint64_t seed);

  Object& payload(const shared_py_object& view) { return test::memoPayload(view.get()); }

  shared_py_object openView(const Stored& stored) {
    return shared_py_object(test::memo_object::open(m_base, file.fixture(), stored.address, classOf(m_base), {}));
  }

  void checkAll(const std::vector<Stored>& all, const std::string& when) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      for (std::size_t v = 0; v < all[i].views.size(); ++v) {
        Object& object = payload(all[i].views[v]);
        for (const char* name : kNames) {
          const shared_py_object got(object.tryGetByName(name));
          const auto it = all[i].values.find(name);
          PyObject* expected = it == all[i].values.end() ? nullptr : it->second.get();
          ASSERT_TRUE(same(got.get(), expected))
              << when << ": object " << i << " view " << v << " member " << name << ": got "
              << (got ? test::read(object, name) : "<none>") << ", expected " << textOf(expected);
        }
      }
    }
  }
};

void ObjectViewsTest::run(shared_py_object (*randomValue)(std::mt19937_64&), std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  const unsigned rounds = test::roundCount(300);
  std::vector<Stored> all(3);
  for (Stored& stored : all) {
    shared_py_object first = test::newMemoObject(m_base, classOf(m_base));
    payload(first).set("a", owned(PyUnicode_FromString("first")).get());
    stored.values["a"] = owned(PyUnicode_FromString("first"));
    // Held by a reference, as a collection would hold it: it outlives its
    // objects.
    payload(first).incRef(false);
    payload(first).materialize();
    stored.address = payload(first).getAddress();
    stored.views.push_back(std::move(first));
  }
  file.commit();
  for (Stored& stored : all) {
    while (stored.views.size() < 3) stored.views.push_back(openView(stored));
  }

  // One change through a random object of a random stored object.
  const auto change = [&] {
    Stored& stored = all[rng() % all.size()];
    Object& object = payload(stored.views[rng() % stored.views.size()]);
    const std::string name = kNames[rng() % std::size(kNames)];
    if (stored.values.count(name) && rng() % 5 == 0) {
      object.remove(name);
      stored.values.erase(name);
      return;
    }
    shared_py_object value = randomValue(rng);
    object.set(name, value.get());
    stored.values[name] = std::move(value);
  };

  unsigned sections = 0, cancelled = 0, reopened = 0;
  for (unsigned round = 0; round < rounds; ++round) {
    const std::string when = "round " + std::to_string(round);
    for (unsigned step = rng() % 6; step > 0; --step) {
      change();
      // Reads in between fill the caches that the next writes outdate.
      if (rng() % 2) checkAll(all, when + " (in the transaction)");
      if (HasFatalFailure()) return;
    }
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: {
        file.commit();
        checkAll(all, when + " (committed)");
        break;
      }
      case 3: {
        // An atomic section, merged or cancelled (the model goes back to
        // what it was at its start).
        std::vector<Values> before;
        for (const Stored& stored : all) before.push_back(stored.values);
        Fixture& fixture = *file.fixture();
        fixture.prepareAtomic();
        fixture.beginAtomic(nullptr);
        ++sections;
        for (unsigned step = 1 + rng() % 5; step > 0; --step) {
          change();
          if (rng() % 2) checkAll(all, when + " (in a section)");
          if (HasFatalFailure()) return;
        }
        if (rng() % 2) {
          fixture.endAtomicDetach();
          fixture.endAtomicMerge();
        } else {
          fixture.cancelAtomic();
          ++cancelled;
          for (std::size_t i = 0; i < all.size(); ++i) all[i].values = before[i];
        }
        checkAll(all, when + " (after a section)");
        break;
      }
      case 4: {
        // The file closed and opened again (with a commit first).
        for (Stored& stored : all) stored.views.clear();
        file.reopen();
        ++reopened;
        for (Stored& stored : all) {
          for (int v = 0; v < 3; ++v) stored.views.push_back(openView(stored));
        }
        checkAll(all, when + " (reopened)");
        break;
      }
      case 5: {
        // One object let go and another opened in its place.
        Stored& stored = all[rng() % all.size()];
        stored.views.erase(stored.views.begin() + static_cast<std::ptrdiff_t>(rng() % stored.views.size()));
        stored.views.push_back(openView(stored));
        checkAll(all, when + " (a new object)");
        break;
      }
      default:
        checkAll(all, when);
        break;
    }
    if (HasFatalFailure()) return;
  }
  for (Stored& stored : all) stored.views.clear();
  file.reopen();
  for (Stored& stored : all) stored.views.push_back(openView(stored));
  checkAll(all, "at the end");
  EXPECT_GT(sections, 0u);
  EXPECT_GT(cancelled, 0u);
  EXPECT_GT(reopened, 0u);
}

TEST_F(ObjectViewsTest, EveryObjectOfOneStoredObjectReadsWhatAnyOfThemWrote) { run(&randomValue, 20261215); }

TEST_F(ObjectViewsTest, BytesAndTextsBeyondAsciiReadWhatWasWritten) { run(&randomTextOrBytes, 20261216); }

}  // namespace
}  // namespace kvl::object_model
