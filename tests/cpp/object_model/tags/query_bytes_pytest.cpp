// The byte form of query results and their query UUID, and the predicate
// cache built on it, driven through queries the module makes in an
// embedded interpreter: the exact layout (empty, unsliced, sliced), the
// round trip, UUIDs, the reader's refusals (truncated forms at every
// length, an unknown source kind, an unknown prefix), and the cache's
// hits, rebuilds after a commit and its clock eviction.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bindings/python/PyScope.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/module/KovrelModule.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "bindings/python/types/TagObjects.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/PredicateFactory.hpp"
#include "support/TempDir.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {
namespace {

using object_model::ObjectIterable;
using object_model::PredicateFactory;
using Bytes = std::vector<std::byte>;

// Goes through the workspace that the Python module itself uses, so the C++ checks see the same
// open fixture as the scripts run by m_py.
swine_ptr<Fixture> prefix(const std::string& name) {
  return PyWorkspace::getWorkspace().findFixture(PrefixName(name));
}

// The reference points into the Python object, so the caller must hold that object for as long as
// the result is used. A temporary from eval() lasts to the end of its full expression, which is
// long enough for bytesOf(eval(...).get()).
const ObjectIterable& iterableOf(PyObject* object) { return *PyObjectIterable::cast(object)->ext(); }

Bytes bytesOf(PyObject* query) {
  Bytes bytes;
  iterableOf(query).serialize(bytes);
  return bytes;
}

// The message an engine call raised ("" for none).
template <typename F>
std::string messageOf(F&& call) {
  // Other exception types pass through and fail the test. An engine error with an empty message
  // would look the same as no error.
  try {
    call();
  } catch (const AbstractException& e) {
    std::string message = e.getMessage();
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return message;
  }
  return "";
}

std::unique_ptr<ObjectIterable> readIn(const std::string& name, const Bytes& bytes) {
  const std::byte* at = bytes.data();
  // The reader takes the cursor by reference and moves it, so reaching the end of the buffer shows
  // that it consumed exactly what the writer produced. A refused form throws here, before the
  // check below.
  auto result = ObjectIterable::deserialize(prefix(name), at, bytes.data() + bytes.size());
  EXPECT_EQ(at, bytes.data() + bytes.size());
  return result;
}

// Even numbers from 0 to 9 give five 'even' and five 'odd' items, and all ten carry 'all'; the
// expected sizes below rest on this. Never is registered but has no instance, so a search for it
// is a null query. p is opened last and is thus the current prefix, and without autocommit only
// the explicit commits store changes.
const char* kPrelude = R"(
import kovrel

def memo(cls=None, **options):
    wrap = lambda c: kovrel._wrap_memo_type(c, **options)
    return wrap(cls) if cls is not None else wrap

@memo
class Never:
    pass

@memo
class Item:
    def __init__(self, *tags):
        kovrel.tags(self).add(*tags)

kovrel._init(root)
kovrel.open('q', autocommit=False)
kovrel.open('p', autocommit=False)
items = [Item('even' if i % 2 == 0 else 'odd', 'all') for i in range(10)]
kovrel.commit()
)";

class QueryBytesTest : public ::testing::Test {
protected:
  // The order matters: the prelude imports kovrel, so the module must be installed first, and it
  // calls kovrel._init(root), so root must be set before it runs.
  void SetUp() override {
    test::installModule();
    installTagTypes();
    shared_py_object root(PyUnicode_FromString(m_dir.path().c_str()));
    m_py.set("root", root.get());
    m_py.exec(kPrelude);
  }
  // Runs before the fixture's members are destroyed, so the prefixes are closed while their
  // directory still exists.
  void TearDown() override { m_py.exec("items = None\nkovrel.close()"); }

  shared_py_object eval(const std::string& expression) { return m_py.eval(expression); }

  test::PyScope m_py;
  test::TempDir m_dir;
};

TEST_F(QueryBytesTest, TheLayoutOfEmptyUnslicedAndSlicedResults) {
  const std::uint64_t uuid = prefix("p")->getUUID();
  const Bytes empty = bytesOf(eval("kovrel.find(Never)").get());
  // Ten bytes are 8 for the prefix UUID, one flag for an empty result and one for a predicate.
  // Nothing follows when the empty flag is 1.
  ASSERT_EQ(empty.size(), 10u);
  EXPECT_EQ(std::memcmp(empty.data(), &uuid, 8), 0);
  EXPECT_EQ(empty[8], std::byte{1});
  EXPECT_EQ(empty[9], std::byte{0});
  EXPECT_EQ(bytesOf(eval("kovrel.predicate(Never)").get())[9], std::byte{1});

  const Bytes plain = bytesOf(eval("kovrel.find('even')").get());
  ASSERT_GT(plain.size(), 11u);
  EXPECT_EQ(std::memcmp(plain.data(), &uuid, 8), 0);
  EXPECT_EQ(plain[8], std::byte{0});
  // With the empty flag at 0 a source follows the two flags, and byte 10 is its kind.
  EXPECT_EQ(plain[10], std::byte{1});
  // The last byte of an unsliced form says that no slice follows.
  EXPECT_EQ(plain.back(), std::byte{0});

  const Bytes sliced = bytesOf(eval("kovrel.find('even')[1:4:2]").get());
  // The 20 extra bytes are start (8), stop (8) and step (4). The slice flag takes no extra room,
  // since both forms have it.
  ASSERT_EQ(sliced.size(), plain.size() + 20);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end() - 1, sliced.begin()));
  EXPECT_EQ(sliced[plain.size() - 1], std::byte{1});
  const std::byte* slice = sliced.data() + plain.size();
  std::uint64_t start = 0, stop = 0;
  std::uint32_t step = 0;
  // Copied out with memcpy because the slice starts at whatever offset the source ends on, which
  // need not be aligned for a 64-bit read.
  std::memcpy(&start, slice, 8);
  std::memcpy(&stop, slice + 8, 8);
  std::memcpy(&step, slice + 16, 4);
  EXPECT_EQ(start, 1u);
  EXPECT_EQ(stop, 4u);
  EXPECT_EQ(step, 2u);
}

TEST_F(QueryBytesTest, ReadBackGivesTheSameBytesAndResults) {
  for (const char* expression :
       {"kovrel.find('even')", "kovrel.find(Item, ['even', 'odd'])[2:7:2]", "kovrel.find(Never)",
        "kovrel.predicate('odd')", "kovrel.filter(lambda o: False, kovrel.find('all'))",
        "kovrel.find(Item, 'all', kovrel.no('even'))"}) {
    SCOPED_TRACE(expression);
    shared_py_object query = eval(expression);
    const Bytes bytes = bytesOf(query.get());
    std::unique_ptr<ObjectIterable> back = readIn("p", bytes);
    Bytes again;
    back->serialize(again);
    EXPECT_EQ(again, bytes);
    EXPECT_EQ(back->isPredicate(), iterableOf(query.get()).isPredicate());
    EXPECT_FALSE(back->hasFilters());
    if (!back->isPredicate()) {
      // Filters are not part of the form: the rebuilt result counts them.
      const ObjectIterable& source = iterableOf(query.get());
      // For the filter that rejects everything, the source would count 0 objects and the rebuilt
      // result 10, so sizes are compared only without filters.
      if (!source.hasFilters()) {
        EXPECT_EQ(back->getSize(), source.getSize());
      }
    }
    // Read in the scope of another prefix: found through the snapshot.
    // (Its own form also names p.)
    std::unique_ptr<ObjectIterable> elsewhere = readIn("q", bytes);
    EXPECT_EQ(elsewhere->getFixture()->getUUID(), prefix("p")->getUUID());
  }
}

TEST_F(QueryBytesTest, AStreamOfAMissingTagReadsBackAsMatchingNothing) {
  // A tag that no object has gives an empty stream and not a null query, so unlike find(Never)
  // this reads back a source and a slice.
  const Bytes bytes = bytesOf(eval("kovrel.find('nothing')[1:]").get());
  std::unique_ptr<ObjectIterable> back = readIn("p", bytes);
  EXPECT_TRUE(back->isEmpty());
  EXPECT_EQ(back->getSize(), 0u);
}

TEST_F(QueryBytesTest, QueryUUIDs) {
  // Returns a copy of the string, since the query object it came from is gone when the lambda
  // returns.
  auto uuidOf = [&](const char* expression) { return iterableOf(eval(expression).get()).getUUID(); };
  const std::string even = uuidOf("kovrel.find('even')");
  // At five bits a character, 32 bytes take 52 characters without padding: 51 would hold only 255
  // of the 256 bits.
  ASSERT_EQ(even.size(), 52u);
  EXPECT_EQ(even.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  // A separately made but equal query has the same UUID, so it depends on the content and not on
  // the object. Filters leave it unchanged, while slice, tag, predicate mode and prefix each
  // change it.
  EXPECT_EQ(uuidOf("kovrel.find('even')"), even);
  EXPECT_EQ(uuidOf("kovrel.filter(lambda o: True, kovrel.find('even'))"), even);
  EXPECT_NE(uuidOf("kovrel.find('even')[1:]"), even);
  EXPECT_NE(uuidOf("kovrel.find('odd')"), even);
  EXPECT_NE(uuidOf("kovrel.predicate('even')"), even);
  // Opening q again makes it current for the new items, and opening p last restores the current
  // prefix for later queries.
  m_py.exec("kovrel.open('q')\nqi = [Item('even') for _ in range(10)]\nkovrel.commit()\nkovrel.open('p')");
  EXPECT_NE(uuidOf("kovrel.find('even', prefix='q')"), even);
  m_py.exec("qi = None");
}

TEST_F(QueryBytesTest, TheReaderRefusesBadForms) {
  // A class, a tag, a negation and a slice together, so that the cuts below fall inside every one
  // of these parts.
  const Bytes sliced = bytesOf(eval("kovrel.find(Item, 'even', kovrel.no('odd'))[1:3]").get());
  // Every truncation: refused, never read past its end.
  for (std::size_t size = 0; size < sliced.size(); ++size) {
    SCOPED_TRACE(size);
    // Each cut is a vector of its own, so a read past its end leaves the allocation, where a
    // sanitizer build can notice it.
    const Bytes cut(sliced.begin(), sliced.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(messageOf([&] { readIn("p", cut); }).empty());
  }
  EXPECT_EQ(messageOf([&] { readIn("p", Bytes(sliced.begin(), sliced.begin() + 5)); }), "Not enough bytes to read");
  // Ten bytes hold the UUID and both flags, but the empty flag is 0, so the reader still needs the
  // kind at byte 10.
  EXPECT_EQ(messageOf([&] { readIn("p", Bytes(sliced.begin(), sliced.begin() + 10)); }), "Not enough bytes to read");
  Bytes kind = sliced;
  kind[10] = std::byte{4};
  EXPECT_EQ(messageOf([&] { readIn("p", kind); }), "Invalid object iterable");
  Bytes unknown = sliced;
  // 0x1234567 is 19088743, the decimal number in the expected message.
  const std::uint64_t missing = 0x1234567;
  std::memcpy(unknown.data(), &missing, 8);
  EXPECT_EQ(messageOf([&] { readIn("p", unknown); }), "Prefix: 19088743 not found");
}

TEST_F(QueryBytesTest, ClosedPrefixCannotBeWritten) {
  shared_py_object query = eval("kovrel.find('even')");
  m_py.exec("kovrel.close('p')");
  Bytes bytes;
  EXPECT_EQ(messageOf([&] { iterableOf(query.get()).serialize(bytes); }),
            "ObjectIterator is no longer accessible (prefix or snapshot closed)");
  // The refusal comes before any byte is appended, so the caller's buffer stays as it was.
  EXPECT_TRUE(bytes.empty());
  m_py.exec("kovrel.open('p', autocommit=False)");
}

TEST_F(QueryBytesTest, CachedPredicatesAreRebuiltAfterAWritingCommit) {
  PredicateFactory& factory = prefix("p")->getResourceManager().select<PredicateFactory>();
  shared_py_object predicate = eval("kovrel.predicate('even')");
  // Holding the old pointer keeps its address from being reused, so a later inequality really
  // means a new object.
  const std::shared_ptr<ObjectIterable> first = factory.get(predicate.get());
  EXPECT_EQ(factory.get(predicate.get()), first);
  EXPECT_NE(first.get(), &iterableOf(predicate.get()));
  EXPECT_TRUE(first->isPredicate());
  EXPECT_EQ(first->getSize(), 5u);
  // Two equal predicates are two entries.
  shared_py_object twin = eval("kovrel.predicate('even')");
  // Entries are keyed by the Python object and not by the content of the query.
  EXPECT_NE(factory.get(twin.get()), first);
  EXPECT_EQ(factory.size(), 2u);
  m_py.exec("items.append(Item('even'))\nkovrel.commit()");
  const std::shared_ptr<ObjectIterable> rebuilt = factory.get(predicate.get());
  EXPECT_NE(rebuilt, first);
  EXPECT_EQ(rebuilt->getSize(), 6u);
  EXPECT_EQ(factory.get(predicate.get()), rebuilt);
  // Tags that reach the index in the open transaction (a find flushes
  // them) count as well: the cached stream would not see them.
  m_py.exec("items.append(Item('even'))\nkovrel.find('even')");
  const std::shared_ptr<ObjectIterable> flushed = factory.get(predicate.get());
  EXPECT_NE(flushed, rebuilt);
  EXPECT_EQ(flushed->getSize(), 7u);
  EXPECT_EQ(factory.get(predicate.get()), flushed);

  EXPECT_EQ(messageOf([&] { factory.get(nullptr); }), "Invalid predicate key");
  shared_py_object plain = eval("kovrel.find('even')");
  EXPECT_EQ(messageOf([&] { factory.get(plain.get()); }), "Predicate object must be created with kvl.predicate");
  EXPECT_EQ(messageOf([&] { factory.get(Py_None); }), "Predicate object must be an ObjectIterable");
  // Rebuilds replaced the entry of their key, and the refused keys added none.
  EXPECT_EQ(factory.size(), 2u);
}

TEST_F(QueryBytesTest, TheClockGivesEveryEntryASecondChance) {
  // A separate cache with room for two, so entries start at 0 and the prefix's own cache plays no
  // part.
  PredicateFactory factory(2);
  std::vector<shared_py_object> p;
  // Four separate objects are four keys, although their queries are equal. The vector keeps them
  // alive after eviction.
  for (int i = 0; i < 4; ++i) p.push_back(eval("kovrel.predicate('odd')"));
  factory.get(p[0].get());
  factory.get(p[1].get());
  EXPECT_EQ(factory.entryOf(p[0].get()), 0);
  EXPECT_EQ(factory.entryOf(p[1].get()), 1);
  // The hand on the first entry: the first sweep clears P2's bit, the
  // second takes its entry.
  factory.get(p[2].get());
  EXPECT_EQ(factory.entryOf(p[1].get()), -1);
  EXPECT_EQ(factory.entryOf(p[2].get()), 1);
  EXPECT_EQ(factory.entryOf(p[0].get()), 0);
  // p[3] takes entry 0 from p[0], while the newer p[2] keeps entry 1.
  factory.get(p[3].get());
  EXPECT_EQ(factory.entryOf(p[0].get()), -1);
  EXPECT_EQ(factory.entryOf(p[3].get()), 0);
  EXPECT_EQ(factory.entryOf(p[2].get()), 1);
  EXPECT_EQ(factory.size(), 2u);
  // An evicted predicate comes back as a miss, with its reference let go.
  const Py_ssize_t held = Py_REFCNT(p[1].get());
  factory.get(p[1].get());
  EXPECT_EQ(Py_REFCNT(p[1].get()), held + 1);
  factory.clearEntries();
  EXPECT_EQ(Py_REFCNT(p[1].get()), held);
  EXPECT_EQ(factory.size(), 0u);
}

}  // namespace
}  // namespace kvl::python
