// Range index: the record of a new index, how its data type is fixed by the
// first key (null entries kept across the switch to unsigned keys), pending
// adds and removes cancelling each other, null-key ranges, clear (the whole
// tree freed, the type undetermined again), the errors in a table, the
// observer and cancelled sections, moving, the collector's typed address,
// the index as a member, sorts over a fixed-key query and over an earlier
// sort; and a randomized model test over int and date keys against sorted
// models, with commits, reopens and cancelled sections, reference counts
// and bytes in use checked.
#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bindings/python/MemoObjectStandIn.hpp"
#include "bindings/python/PyScope.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/range_tree/range_query_support.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/collection/CollectionTestSupport.hpp"
#include "object_model/index/Index.hpp"
#include "object_model/prefix/ObjectModelInitializer.hpp"
#include "support/RecordWorkload.hpp"
#include "support/throws.hpp"
#include "workspace/GC0.hpp"

namespace kvl::object_model {
namespace {

using python::shared_py_object;
using test::CollectionStore;
using test::messageOf;
using test::PyIndex;
using test::PyList;
using test::PyScope;

// A query result as Index::sort reads it: a fixed set of objects, or an
// earlier sort.
struct FixedSource final : SortSource {
  // Filled for a fixed query and left empty when the source is an earlier sort. beginFTQuery hands
  // these keys to the iterator without looking at sorted.
  std::vector<UniqueAddress> keys;
  // Null means a plain fixed set. Once it is set, isSorted() turns true, and only then may
  // beginSorted() be called, because it dereferences this pointer without a check.
  std::unique_ptr<SortedIterator> sorted;

  bool isSorted() const override { return sorted != nullptr; }
  std::unique_ptr<SortedIterator> beginSorted() const override { return sorted->beginSorted(); }
  std::unique_ptr<FT_Iterator> beginFTQuery(int direction) const override {
    return std::make_unique<FT_FixedKeyIterator>(keys, direction);
  }
};

// Reference counts are the main evidence in these tests. An object from newObject starts with one
// root reference and gains one for each index entry that names it, so an object filed under one
// key and under null reads 3. A test that leaves entries behind shifts the counts, which is why
// the tests clear their indexes before the last count.
class IndexTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::installMemoObjectStandIn();
    m_type = test::makeMemoObjectType("ixt.Item");
  }

  PyTypeObject* type() const { return reinterpret_cast<PyTypeObject*>(m_type.get()); }

  // A new materialized memo object of the prefix; with `root`, held by one
  // reference of its own (so that the collector keeps it).
  shared_py_object newObject(const std::string& prefix = "a", bool root = true) {
    const swine_ptr<Fixture> fixture = store.fixture(prefix);
    const FixtureLock lock(fixture);
    std::shared_ptr<Class> cls = getClassFactory(*fixture).getOrCreateType(type());
    shared_py_object object = test::newMemoObject(type(), cls);
    // The root reference is taken before materialize(), and the address is read after it, since an
    // object that was not materialized has no address to file or cache. With root false the counts
    // would start at 0 instead of 1, and the expected values in the tests would be off by one.
    if (root) test::memoPayload(object.get()).incRef(false);
    test::memoPayload(object.get()).materialize();
    fixture->getLangCacheView().add(test::memoPayload(object.get()).getAddress(), object.get());
    return object;
  }
  static std::uint64_t uniqueOf(PyObject* object) { return test::memoPayload(object).getUniqueAddress(); }
  // The count of references sits in the upper 32 bits of the 64-bit value, so a stored
  // 0x0000000200000000 reads as 2. The lower half is dropped by the shift.
  static std::uint32_t refsOf(PyObject* object) {
    return static_cast<std::uint32_t>(test::memoPayload(object).getRefCounts() >> 32);
  }
  shared_py_object load(std::uint64_t address, const std::string& prefix = "a") {
    return shared_py_object(test::memo_object::load(store.fixture(prefix), address, {}));
  }

  // Takes the fixture lock itself. Some callers already hold it, as the list test does, so the
  // lock has to be one that the same thread can take again.
  shared_py_object newIndex(const std::string& prefix = "a") {
    const swine_ptr<Fixture> fixture = store.fixture(prefix);
    const FixtureLock lock(fixture);
    return PyIndex::wrap(std::make_unique<Index>(fixture));
  }
  // Opens an existing record by its address and takes no lock. The address must come from an index
  // that still exists in that prefix; callers that let the first Python object go call incRef() on
  // the index beforehand.
  shared_py_object openIndex(std::uint64_t address, const std::string& prefix = "a") {
    return PyIndex::wrap(std::make_unique<Index>(store.fixture(prefix), address));
  }

  // The order of these three members matters: they are built from top to bottom and destroyed in
  // reverse. The memo type is released first, then the store closes, and the Python scope goes
  // last, so no Python object is released after the scope has ended.
  PyScope py;
  CollectionStore store{initializer()};
  shared_py_object m_type;
};

// PyLong_FromLongLong returns a new reference, which the wrapper takes over. In a call such as
// index.add(num(5).get(), ...) the temporary lives until the end of the full expression, which
// covers the call. A pointer that must last longer needs a named holder.
shared_py_object num(long long value) { return shared_py_object(PyLong_FromLongLong(value)); }

// The objects a range yields, in the range iterator's order.
std::vector<std::uint64_t> rangeOf(Index& index, PyObject* low, PyObject* high, bool nullFirst) {
  // range() may return no factory at all, which is treated like an iterator that yields nothing.
  // Tests built on this helper therefore cannot tell these two answers apart.
  const std::unique_ptr<IteratorFactory> factory = index.range(low, high, nullFirst);
  if (!factory) return {};
  const std::unique_ptr<FT_IteratorBase> it = factory->createRangeIterator();
  return test::drain(*it);
}

// Works on a copy and keeps duplicates, so comparing two results compares them as multisets. An
// object filed under two keys must still appear twice.
std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> values) {
  std::sort(values.begin(), values.end());
  return values;
}

TEST_F(IndexTest, ANewIndexIsEmptyUndeterminedAndWithoutTree) {
  const shared_py_object object = newIndex();
  Index& index = *PyIndex::of(object.get());
  EXPECT_EQ(index.size(), 0u);
  // The stored bytes are read directly at fixed offsets, so a shift in the record's layout fails
  // here even if the accessors shift along with it. The value at offset 14 is the data type, 1
  // while no key has fixed it.
  const std::byte* bytes = index.getHandle()->bytes;
  EXPECT_EQ(loadLE<std::uint16_t>(bytes + 0), 0u);
  EXPECT_EQ(loadLE<std::uint16_t>(bytes + 12), 1u);
  EXPECT_EQ(loadLE<std::uint16_t>(bytes + 14), 1u);
  EXPECT_EQ(loadLE<std::uint64_t>(bytes + 16), 0u);
  // Only the low 14 bits are compared, as the mask 0x3FFF keeps those and drops the two upper bits
  // of the 16-bit field.
  EXPECT_EQ(index.getUniqueAddress() & 0x3FFF, loadLE<std::uint16_t>(bytes + 10) & 0x3FFFu);
  EXPECT_EQ(rangeOf(index, Py_None, Py_None, true), std::vector<std::uint64_t>{});
}

TEST_F(IndexTest, TheFirstKeyFixesTheTypeAndNullEntriesSurviveTheSwitch) {
  const shared_py_object x = newObject(), y = newObject();
  const shared_py_object object = newIndex();
  Index& index = *PyIndex::of(object.get());
  const FixtureLock lock(store.fixture());
  // A null entry does not fix the type: it is filed while the index is still undetermined, and it
  // must later be carried into the tree that the first date brings.
  index.add(Py_None, x.get());
  EXPECT_EQ(index.getDataType(), 1u);
  index.add(py.eval("__import__('datetime').date(2024, 5, 1)").get(), y.get());
  EXPECT_EQ(index.getDataType(), 1u);  // the record follows at the flush
  index.flush();
  // The low byte 3 is the type, and the high byte is also 3, so DATE counts as 2 before the added
  // 1. getDataType() has to mask the high byte away, or it would return 0x0303 = 771 here.
  EXPECT_EQ(index.getDataType(), 3u);
  // The kind of its word keys rides in the field's high byte (DATE + 1);
  // the readers of stored range queries see the type alone.
  EXPECT_EQ(loadLE<std::uint16_t>(index.getHandle()->bytes + index_record::kDataTypeOffset), 0x0303u);
  EXPECT_EQ(indexDataType(index.getHandle()), 3u);
  // The tree opens with unsigned 64-bit keys, which shows that the switch changed the stored tree
  // and not just the number in the record.
  EXPECT_NE(openIndexTree<std::uint64_t>(openIndexRecord(*store.fixture(), index.getAddress())), nullptr);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(sorted(rangeOf(index, Py_None, Py_None, true)), sorted({uniqueOf(x.get()), uniqueOf(y.get())}));
  // Each object has its root reference plus one entry, x under null and y under the date. A switch
  // that took a second reference while carrying x over would give 3.
  EXPECT_EQ(refsOf(x.get()), 2u);
  EXPECT_EQ(refsOf(y.get()), 2u);
  // After an int key, True is the key 1.
  const shared_py_object ints = newIndex();
  Index& byInt = *PyIndex::of(ints.get());
  // The refusal depends on the state of the index. As a first key a bool would have to fix the
  // type and is rejected, while the same True is accepted below once 0 has made this an integer
  // index.
  EXPECT_EQ(messageOf<InputException>([&] { byInt.add(Py_True, x.get()); }), "Unsupported index key type: 17\n");
  EXPECT_FALSE(byInt.hasPending());
  byInt.add(num(0).get(), x.get());
  byInt.add(Py_True, y.get());
  EXPECT_EQ(rangeOf(byInt, num(1).get(), num(1).get(), false), std::vector<std::uint64_t>{uniqueOf(y.get())});
  index.clear();
  byInt.clear();
  EXPECT_EQ(refsOf(x.get()), 1u);
  EXPECT_EQ(refsOf(y.get()), 1u);
}

TEST_F(IndexTest, PendingAddsAndRemovesCancelAndNullEntriesAreKeptOnce) {
  const shared_py_object x = newObject(), y = newObject();
  const shared_py_object object = newIndex();
  Index& index = *PyIndex::of(object.get());
  const FixtureLock lock(store.fixture());
  index.add(num(5).get(), x.get());
  index.flush();
  EXPECT_EQ(refsOf(x.get()), 2u);
  // Remove then add before a flush: the pair stays.
  index.remove(num(5).get(), x.get());
  index.add(num(5).get(), x.get());
  // size() counts pending changes too, and it comes before refsOf on purpose. A pending add has
  // not yet taken its reference, as the cancelled section in the observer test shows, so the
  // counts are read after size(), a flush or a commit.
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(refsOf(x.get()), 2u);
  // Add then remove: nothing, and no reference.
  index.add(num(6).get(), y.get());
  index.remove(num(6).get(), y.get());
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(refsOf(y.get()), 1u);
  // Add then remove of a pair in the tree already: it goes.
  index.add(num(5).get(), x.get());
  index.remove(num(5).get(), x.get());
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(refsOf(x.get()), 1u);
  index.add(num(5).get(), x.get());
  // Removing what is not there is no error.
  index.remove(num(7).get(), y.get());
  index.removeNull(y.get());
  EXPECT_EQ(index.size(), 1u);
  // A null entry added twice across a flush is there once.
  index.add(Py_None, y.get());
  index.flush();
  index.add(Py_None, y.get());
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(refsOf(y.get()), 2u);
  // The same object under a key and the null key: two entries.
  index.add(num(-3).get(), y.get());
  EXPECT_EQ(index.size(), 3u);
  // Three references: the root, the null entry and the entry under -3. Entries are counted by key
  // and object together, so removing the null one leaves the keyed one alone.
  EXPECT_EQ(refsOf(y.get()), 3u);
  index.remove(Py_None, y.get());
  index.remove(num(-3).get(), y.get());
  index.remove(num(5).get(), x.get());
  EXPECT_EQ(index.size(), 0u);
  EXPECT_EQ(refsOf(x.get()), 1u);
  EXPECT_EQ(refsOf(y.get()), 1u);
}

TEST_F(IndexTest, NullOnlyIndexesAnswerRangesOpenOnTheirSide) {
  const shared_py_object x = newObject(), y = newObject();
  const shared_py_object object = newIndex();
  Index& index = *PyIndex::of(object.get());
  const FixtureLock lock(store.fixture());
  index.add(Py_None, x.get());
  index.add(Py_None, y.get());
  const std::vector<std::uint64_t> both = sorted({uniqueOf(x.get()), uniqueOf(y.get())});
  // Null entries sit at the end that nullFirst names, and a range includes them only if its bound
  // at that end is open. With low 1, high open and nullFirst true, the low end is closed and
  // nothing comes back. With nullFirst false the same bounds return both entries.
  struct Case {
    PyObject* low;
    PyObject* high;
    bool nullFirst;
    bool yields;
  };
  // Held by name because the cases store bare pointers. A temporary from num(1) would be released
  // at the end of its own statement and leave the array pointing at a dead object.
  const shared_py_object one = num(1);
  const Case cases[] = {{Py_None, Py_None, true, true},   {Py_None, Py_None, false, true},
                        {one.get(), Py_None, true, false}, {one.get(), Py_None, false, true},
                        {Py_None, one.get(), true, true},  {Py_None, one.get(), false, false},
                        {one.get(), one.get(), true, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(sorted(rangeOf(index, c.low, c.high, c.nullFirst)), c.yields ? both : std::vector<std::uint64_t>{})
        << (c.low == Py_None) << (c.high == Py_None) << c.nullFirst;
  }
  // With keys, the null entries come first or last.
  index.add(num(4).get(), x.get());
  // The object x is now filed twice, under null and under 4, so the full range has three results
  // for two objects. With nulls first, the two null entries fill places 0 and 1 in an order the
  // test leaves open, and the keyed x must be at place 2.
  const std::vector<std::uint64_t> first = rangeOf(index, Py_None, Py_None, true);
  const std::vector<std::uint64_t> last = rangeOf(index, Py_None, Py_None, false);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(last.size(), 3u);
  EXPECT_EQ(first.back(), uniqueOf(x.get()));
  EXPECT_EQ(last.front(), uniqueOf(x.get()));
  EXPECT_EQ(sorted({first[0], first[1]}), both);
  index.clear();
}

TEST_F(IndexTest, ClearFreesTheTreeAndTheTypeStartsOver) {
  std::vector<shared_py_object> objects;
  for (int i = 0; i < 40; ++i) objects.push_back(newObject());
  std::uint64_t address = 0;
  {
    const shared_py_object object = newIndex();
    Index& index = *PyIndex::of(object.get());
    // Without a reference of its own the index would have nothing to keep it in the store once its
    // Python object goes at the end of this block, and the reopenings by address below need it.
    index.incRef();
    address = index.getAddress();
  }
  store.commit();
  // Measured with the empty index record and all 40 objects already committed. The comparison at
  // the end therefore covers just what filling the index twice has added, and it must come before
  // the objects are destroyed.
  const std::uint64_t before = store.bytesInUse();
  {
    const shared_py_object object = openIndex(address);
    Index& index = *PyIndex::of(object.get());
    const FixtureLock lock(store.fixture());
    // Keys run from 0 to 6, so 40 objects share seven keys: keys 0 to 4 get six objects each, keys
    // 5 and 6 get five. Object 0 also gets a null entry, so clear() has to give back two
    // references for it and one for each of the others.
    for (int i = 0; i < 40; ++i) index.add(num(i % 7).get(), objects[i].get());
    index.add(Py_None, objects[0].get());
    index.flush();
    EXPECT_EQ(index.getDataType(), 2u);
    index.clear();
    EXPECT_EQ(index.getDataType(), 1u);
    EXPECT_EQ(index.getTreeAddress(), 0u);
    for (const shared_py_object& o : objects) EXPECT_EQ(refsOf(o.get()), 1u);
    // Dates now: recorded as unsigned keys.
    for (int i = 0; i < 40; ++i) {
      const std::string key = "__import__('datetime').date(2000 + " + std::to_string(i) + ", 1, 1)";
      index.add(py.eval(key).get(), objects[i].get());
    }
    index.flush();
    EXPECT_EQ(index.getDataType(), 3u);
  }
  // The addresses are collected while the objects are alive, as they are the only way to load the
  // same objects after the reopen. The objects are then released before the store reopens, so none
  // outlives the session it came from.
  const std::vector<std::uint64_t> addresses = [&] {
    std::vector<std::uint64_t> out;
    for (const shared_py_object& o : objects) out.push_back(test::memoPayload(o.get()).getAddress());
    return out;
  }();
  objects.clear();
  store.reopen();
  for (std::uint64_t a : addresses) objects.push_back(load(a));
  {
    const shared_py_object object = openIndex(address);
    Index& index = *PyIndex::of(object.get());
    EXPECT_EQ(index.getDataType(), 3u);
    const std::vector<std::uint64_t> got =
        rangeOf(index, py.eval("__import__('datetime').date(2010, 1, 1)").get(),
                py.eval("__import__('datetime').date(2019, 6, 1)").get(), false);
    std::vector<std::uint64_t> expected;
    // The bounds are 1 January 2010 and 1 June 2019, and each key is 1 January of 2000 + i. The
    // low bound is inclusive, so i = 10 belongs, and i = 19 is the last one before June 2019. That
    // makes ten objects.
    for (int i = 10; i < 20; ++i) expected.push_back(uniqueOf(objects[i].get()));
    EXPECT_EQ(sorted(got), sorted(expected));
    const FixtureLock lock(store.fixture());
    index.clear();
  }
  for (const shared_py_object& o : objects) EXPECT_EQ(refsOf(o.get()), 1u);
  store.commit();
  EXPECT_EQ(store.bytesInUse(), before);
  const FixtureLock lock(store.fixture());
  for (const shared_py_object& o : objects) test::memoPayload(o.get()).destroy();
}

TEST_F(IndexTest, RefusalsChangeNothing) {
  const shared_py_object x = newObject();
  // Built without materialize(), unlike what newObject returns, so it has no address yet. It
  // serves the last refusal, which is an internal error and not an input error.
  const shared_py_object fresh = [&] {
    const swine_ptr<Fixture> fixture = store.fixture();
    const FixtureLock lock(fixture);
    return test::newMemoObject(type(), getClassFactory(*fixture).getOrCreateType(type()));
  }();
  const shared_py_object other = newObject("b");
  const shared_py_object ints = newIndex(), dates = newIndex(), damaged = newIndex(), undetermined = newIndex();
  const FixtureLock lock(store.fixture());
  PyIndex::of(ints.get())->add(num(1).get(), x.get());
  // The first key here is a Decimal, which makes this an index of word keys bound to the kind
  // DECIMAL. Dates are stored as words too, so the refusals below show that the kind is checked
  // and not just the width of the key.
  PyIndex::of(dates.get())->add(py.eval("__import__('decimal').Decimal('1.5')").get(), x.get());
  PyIndex::of(ints.get())->flush();
  PyIndex::of(dates.get())->flush();
  // A stored data type no reader knows.
  Index& bad = *PyIndex::of(damaged.get());
  const std::uint64_t damagedAddress = bad.getAddress();
  // The type is overwritten directly in the stored record, since no call on Index would set it to
  // 7. The index is then opened a second time by address, so the cases run on an object that met
  // the value when opening.
  storeLE<std::uint16_t>(const_cast<IndexHandle&>(bad.getHandle()).modify()->bytes + 14, 7);
  const shared_py_object reopened = openIndex(damagedAddress);

  // The index is held by an owning reference, while the calls capture their keys and objects by
  // reference. Those locals must therefore be declared before the table and stay alive until the
  // loop has finished.
  struct Case {
    const char* what;
    shared_py_object index;
    std::function<void(Index&)> call;
    const char* message;
  };
  const shared_py_object huge = py.eval("2**64"), text = py.eval("'k'"), real = py.eval("1.5");
  const shared_py_object date = py.eval("__import__('datetime').date(2024, 1, 1)");
  const shared_py_object notMemo = py.eval("object()");
  const Case cases[] = {
      {"bool first", undetermined, [&](Index& i) { i.add(Py_True, x.get()); }, "Unsupported index key type: 17"},
      {"float first", undetermined, [&](Index& i) { i.add(real.get(), x.get()); }, "Unsupported index key type: 2"},
      {"str first", undetermined, [&](Index& i) { i.remove(text.get(), x.get()); }, "Unsupported index key type: 3"},
      {"date on ints", ints, [&](Index& i) { i.add(date.get(), x.get()); },
       "Expected an integer object, got datetime.date"},
      {"huge on ints", ints, [&](Index& i) { i.add(huge.get(), x.get()); }, "Python integer is out of int64 range"},
      // The words index holds Decimal keys: keys of one kind only.
      {"str on words", dates, [&](Index& i) { i.add(text.get(), x.get()); },
       "Index of DECIMAL keys does not allow keys of type: str"},
      {"int on words", dates, [&](Index& i) { i.add(num(-1).get(), x.get()); },
       "Index of DECIMAL keys does not allow keys of type: int"},
      {"date on decimals", dates, [&](Index& i) { i.add(date.get(), x.get()); },
       "Index of DECIMAL keys does not allow keys of kind DATE"},
      {"date bound on decimals", dates, [&](Index& i) { i.range(date.get(), Py_None, false); },
       "Index of DECIMAL keys does not allow keys of kind DATE"},
      {"str bound on ints", ints, [&](Index& i) { i.range(text.get(), Py_None, false); },
       "Expected an integer object, got str"},
      {"not a memo object", undetermined, [&](Index& i) { i.add(num(1).get(), notMemo.get()); },
       "Expected a memo object"},
      {"null of not a memo object", undetermined, [&](Index& i) { i.add(Py_None, notMemo.get()); },
       "Expected a memo object"},
      {"another prefix", undetermined, [&](Index& i) { i.add(num(1).get(), other.get()); },
       "Index cannot hold objects of another prefix"},
      {"type 7 add", reopened, [&](Index& i) { i.add(num(1).get(), x.get()); },
       "Index of type 7 does not allow adding key type: int"},
      {"type 7 remove", reopened, [&](Index& i) { i.remove(num(1).get(), x.get()); },
       "Index of type 7 does not allow keys of type: int"},
      {"type 7 null", reopened, [&](Index& i) { i.add(Py_None, x.get()); }, "Unsupported index data type: 7"},
      {"type 7 size", reopened, [&](Index& i) { i.size(); }, "Unsupported index data type: 7"},
      {"type 7 range", reopened, [&](Index& i) { i.range(Py_None, Py_None, false); },
       "Unsupported index data type: 7"},
      {"type 7 copy", reopened, [&](Index& i) { Index copy(store.fixture("b"), i); },
       "Unsupported index data type: 7"},
      {"move with items", ints, [&](Index& i) { i.moveTo(store.fixture("b")); },
       "Index with items cannot be moved to another fixture"},
  };
  // A refusal must leave no trace: the message has to match, nothing may be pending, and the type
  // must be what it was before the call. Several cases share the undetermined index, so a refused
  // key that fixed its type would also spoil the cases after it. The expected texts omit the
  // newline that the exception message ends with.
  for (const Case& c : cases) {
    Index& index = *PyIndex::of(c.index.get());
    const std::uint16_t type = index.getDataType();
    EXPECT_EQ(messageOf<InputException>([&] { c.call(index); }), std::string(c.message) + "\n") << c.what;
    EXPECT_FALSE(index.hasPending()) << c.what;
    EXPECT_EQ(index.getDataType(), type) << c.what;
  }
  // The root, the entry under 1 in ints and the entry under 1.5 in dates. Any refused add that
  // still took a reference would raise this above 3.
  EXPECT_EQ(refsOf(x.get()), 3u);
  // A new object has no address to file.
  EXPECT_EQ(messageOf<InternalException>([&] { PyIndex::of(undetermined.get())->add(num(1).get(), fresh.get()); }),
            "Object instance does not exist yet (did you forget to use kvl.materialized(self) in constructor ?)\n");
  EXPECT_EQ(PyIndex::of(ints.get())->getFixture()->getUUID(), store.fixture()->getUUID());
  PyIndex::of(ints.get())->clear();
  PyIndex::of(dates.get())->clear();
}

TEST_F(IndexTest, TheObserverFollowsPendingChangesThroughCommitsAndCancelledSections) {
  const shared_py_object x = newObject();
  const shared_py_object object = newIndex();
  Index& index = *PyIndex::of(object.get());
  index.incRef();
  std::vector<bool> calls;
  // The observer gets true when changes become pending and false when they are settled by a commit
  // or a cancel. Recording every call in order lets the test check the number of calls as well as
  // the last state.
  index.setObserver([&](bool pending) { calls.push_back(pending); });
  const swine_ptr<Fixture> fixture = store.fixture();
  {
    const FixtureLock lock(fixture);
    index.add(num(1).get(), x.get());
    index.flush();
    index.add(num(2).get(), x.get());
  }
  // Told once, however often the builder was emptied before the commit.
  EXPECT_EQ(calls, (std::vector<bool>{true}));
  store.commit();
  EXPECT_EQ(calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(refsOf(x.get()), 3u);
  {
    auto section = AtomicContext::begin(store.workspace());
    {
      const FixtureLock lock(fixture);
      // The index is handed to the atomic context before its first change in the section, so that
      // cancel() also restores the object in memory. The other tests with cancelled sections
      // follow the same order.
      fixture->getAtomicContext()->add(index.getAddress(), object.get());
      index.remove(num(1).get(), x.get());
      index.add(num(3).get(), x.get());
      index.flush();
      index.add(Py_None, x.get());
      // The flush dropped the entry under 1 and filed the one under 3, so x has its root and the
      // keys 2 and 3. The null entry added after the flush is still pending and takes no reference
      // yet; otherwise this would be 4.
      EXPECT_EQ(refsOf(x.get()), 3u);
    }
    section->cancel();
  }
  EXPECT_EQ(calls.back(), false);
  EXPECT_FALSE(index.hasPending());
  EXPECT_EQ(index.size(), 2u);
  // The keys 1 and 2 both name x, so the range must return it twice. One result would mean that an
  // entry was lost in the cancel.
  EXPECT_EQ(sorted(rangeOf(index, Py_None, Py_None, false)), sorted({uniqueOf(x.get()), uniqueOf(x.get())}));
  EXPECT_EQ(refsOf(x.get()), 3u);
  // A section that fixed the type of a new index, cancelled: undetermined again.
  const shared_py_object second = newIndex();
  Index& fresh = *PyIndex::of(second.get());
  fresh.incRef();
  // The new index is committed before the section begins, so the cancel undoes only what the
  // section did to it and not its creation.
  store.commit();
  {
    auto section = AtomicContext::begin(store.workspace());
    {
      const FixtureLock lock(fixture);
      fixture->getAtomicContext()->add(fresh.getAddress(), second.get());
      fresh.add(num(1).get(), x.get());
      fresh.flush();
      EXPECT_EQ(fresh.getDataType(), 2u);
    }
    section->cancel();
  }
  EXPECT_EQ(fresh.getDataType(), 1u);
  EXPECT_EQ(fresh.size(), 0u);
  {
    const FixtureLock lock(fixture);
    // A date is the telling key here. If the cancelled section had left the index on integer keys,
    // this add would fail with an input error.
    fresh.add(py.eval("__import__('datetime').date(2024, 1, 1)").get(), x.get());
    EXPECT_EQ(fresh.size(), 1u);
    fresh.clear();
    index.clear();
    fresh.decRef();
    index.decRef();
  }
  EXPECT_EQ(refsOf(x.get()), 1u);
}

// The loader gives one Python object per index (cached even without the
// cache's consent) and makes it hold itself while changes are pending.
TEST_F(IndexTest, ALoadedIndexHoldsItsPythonObjectWhileChangesArePending) {
  const shared_py_object x = newObject();
  std::uint64_t address = 0;
  {
    const shared_py_object object = newIndex();
    PyIndex::of(object.get())->incRef();
    address = PyIndex::of(object.get())->getAddress();
  }
  const swine_ptr<Fixture> fixture = store.fixture();
  // The first load asks for no caching, and yet the second must return the very same Python
  // object. Two objects for one index would each collect pending changes of their own.
  AccessFlags noCache;
  noCache.set(AccessOptions::no_cache, true);
  const shared_py_object loaded = python::PyToolkit::unloadIndex(fixture, address, noCache);
  EXPECT_EQ(python::PyToolkit::unloadIndex(fixture, address, {}).get(), loaded.get());
  Index& index = *PyIndex::of(loaded.get());
  // Taken after both loads, so whatever the cache holds is already included. The checks below look
  // at differences from this base and not at absolute counts.
  const Py_ssize_t base = Py_REFCNT(loaded.get());
  {
    const FixtureLock lock(fixture);
    index.add(num(1).get(), x.get());
    index.add(Py_None, x.get());
  }
  // One extra reference, although two changes are pending: the hold belongs to the state of having
  // changes and not to each change. The commit settles them and releases it.
  EXPECT_EQ(Py_REFCNT(loaded.get()), base + 1);
  store.commit();
  EXPECT_EQ(Py_REFCNT(loaded.get()), base);
  EXPECT_EQ(index.size(), 2u);
  {
    auto section = AtomicContext::begin(store.workspace());
    {
      const FixtureLock lock(fixture);
      fixture->getAtomicContext()->add(address, loaded.get());
      index.remove(num(1).get(), x.get());
      // Two above the base: one for the pending removal, as before, and one more inside the
      // section, where the object was also handed to the atomic context. After the cancel both
      // must be gone, or the index object would never be freed.
      EXPECT_EQ(Py_REFCNT(loaded.get()), base + 2);
    }
    section->cancel();
  }
  EXPECT_EQ(Py_REFCNT(loaded.get()), base);
  EXPECT_EQ(index.size(), 2u);
  const FixtureLock lock(fixture);
  index.clear();
  index.decRef();
}

TEST_F(IndexTest, MovesOnlyWhenEmptyAndIsKnownByItsTypedAddress) {
  const shared_py_object x = newObject();
  const shared_py_object object = newIndex();
  Index& index = *PyIndex::of(object.get());
  const swine_ptr<Fixture> a = store.fixture("a"), b = store.fixture("b");
  store.commit();
  // This index never gets a reference, so after the commit it must be listed with the collector.
  // The list holds packed values and not plain addresses, so the unique address is packed with 22
  // before the search.
  const std::uint64_t item = TypedAddress::pack(index.getUniqueAddress(), 22);
  const std::vector<std::uint64_t> persisted = a->getGC0()->getPersisted();
  EXPECT_NE(std::find(persisted.begin(), persisted.end(), item), persisted.end());
  {
    const FixtureLock lock(a);
    // The first pair cancels out while pending. The null entry is flushed and then removed by a
    // second flush, so the index has really had content in storage before it becomes empty.
    index.add(num(1).get(), x.get());
    index.remove(num(1).get(), x.get());
    index.add(Py_None, x.get());
    index.flush();
    index.removeNull(x.get());
    index.flush();
  }
  // Empty again (its tree empty too): it moves.
  const std::uint64_t oldAddress = index.getAddress();
  // Cached under the old address first, because the check after the move expects the cache of the
  // other prefix to return this same Python object under the new address.
  a->getLangCacheView().add(oldAddress, object.get());
  {
    const FixtureLock lock(a);
    index.moveTo(b);
  }
  EXPECT_NE(index.getAddress(), oldAddress);
  EXPECT_EQ(index.getFixture()->getUUID(), b->getUUID());
  EXPECT_EQ(shared_py_object(b->getLangCacheView().get(index.getAddress())).get(), object.get());
  EXPECT_EQ(refsOf(x.get()), 1u);
  // The object must come from prefix b, since an index refuses objects of another prefix and this
  // one now belongs to b.
  const shared_py_object y = newObject("b");
  const FixtureLock lock(b);
  index.add(num(2).get(), y.get());
  EXPECT_EQ(index.size(), 1u);
  index.clear();
}

TEST_F(IndexTest, AnIndexStoredAsAMemberIsReferencedAndLoadedBack) {
  const shared_py_object x = newObject();
  std::uint64_t listAddress = 0, indexAddress = 0;
  {
    const swine_ptr<Fixture> fixture = store.fixture();
    const FixtureLock lock(fixture);
    const shared_py_object list = PyList::wrap(std::make_unique<List>(fixture));
    PyList::of(list.get())->incRef();
    // The list has its own reference, but the index gets none directly. What keeps it stored after
    // this block is the reference that append() takes, as hasRefs() confirms.
    const shared_py_object index = newIndex();
    PyIndex::of(index.get())->add(num(9).get(), x.get());
    PyList::of(list.get())->append(index.get());
    EXPECT_TRUE(PyIndex::of(index.get())->hasRefs());
    listAddress = PyList::of(list.get())->getAddress();
    indexAddress = PyIndex::of(index.get())->getAddress();
  }
  // Address and unique address are read before the reopen. Afterwards the stored object is loaded
  // anew and its count is read from that copy, because x still belongs to the earlier session.
  const std::uint64_t objectAddress = test::memoPayload(x.get()).getAddress();
  const std::uint64_t unique = uniqueOf(x.get());
  EXPECT_EQ(refsOf(x.get()), 2u);
  // Its pending pair was written when it went.
  store.reopen();
  {
    const shared_py_object list = PyList::wrap(std::make_unique<List>(store.fixture(), listAddress));
    const shared_py_object item = PyList::of(list.get())->getItem(0);
    Index* index = PyIndex::of(item.get());
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->getAddress(), indexAddress);
    EXPECT_EQ(rangeOf(*index, Py_None, Py_None, false), std::vector<std::uint64_t>{unique});
    const FixtureLock lock(store.fixture());
    // The index is emptied first, so that x gets its reference back while the index can still be
    // reached. Only then does the list let go of the index and lose its own reference.
    index->clear();
    PyList::of(list.get())->clear();
    PyList::of(list.get())->decRef();
  }
  const shared_py_object again = load(objectAddress);
  EXPECT_EQ(refsOf(again.get()), 1u);
}

TEST_F(IndexTest, SortsAFixedKeyQueryAndAnEarlierSort) {
  std::vector<shared_py_object> o;
  for (int i = 0; i < 5; ++i) o.push_back(newObject());
  const shared_py_object first = newIndex(), second = newIndex();
  Index& a = *PyIndex::of(first.get());
  Index& b = *PyIndex::of(second.get());
  const FixtureLock lock(store.fixture());
  const long aKeys[] = {3, 1, 2, 4};
  const long bKeys[] = {1, 1, 0, 0};
  // Nothing is flushed before the sorts, so they must see pending entries as well. In a the
  // objects 0 to 3 have the keys 3, 1, 2, 4; in b they have 1, 1, 0, 0, which gives two pairs of
  // ties.
  for (int i = 0; i < 4; ++i) {
    a.add(num(aKeys[i]).get(), o[i].get());
    b.add(num(bKeys[i]).get(), o[i].get());
  }
  b.add(Py_None, o[4].get());
  FixedSource query;
  for (const shared_py_object& item : o) query.keys.push_back(UniqueAddress::fromValue(uniqueOf(item.get())));
  const auto u = [&](int i) { return uniqueOf(o[i].get()); };
  // By a's keys: o1 (1), o2 (2), o0 (3), o3 (4); o4 has no key in a.
  auto byA = a.sort(query, true, false);
  EXPECT_EQ(test::drain(*byA), (std::vector<std::uint64_t>{u(1), u(2), u(0), u(3)}));
  // By b over the sort by a: b's keys first, ties in a's order; the null
  // entry last when nulls do not lead.
  FixedSource earlier;
  // Sorted afresh because draining byA has used that iterator up. Object 4 is missing from this
  // order, having no key in a, so it cannot appear in the sort by b either, although b has a null
  // entry for it.
  earlier.sorted = a.sort(query, true, false);
  auto byB = b.sort(earlier, true, false);
  EXPECT_EQ(test::drain(*byB), (std::vector<std::uint64_t>{u(2), u(3), u(1), u(0)}));
  // Over the plain query object 4 takes part again. In descending order with nullFirst false its
  // null entry leads, followed by the objects under 1 and then those under 0. There is no earlier
  // order to settle ties, so the larger unique address comes first, hence the max and min pairs.
  auto byBDown = b.sort(query, false, false);
  EXPECT_EQ(test::drain(*byBDown), (std::vector<std::uint64_t>{u(4), std::max(u(0), u(1)), std::min(u(0), u(1)),
                                                                 std::max(u(2), u(3)), std::min(u(2), u(3))}));
  a.clear();
  b.clear();
}

// --- the randomized model ----------------------------------------------------------

// Keys of one kind: their Python values and the words the index files them
// under (a pool with the limits of the kind).
template <typename K>
struct KeyPool {
  // The two lists run in parallel: values[i] is filed under words[i]. The words must be distinct,
  // because a removal finds its Python value by searching for the word and takes the first match.
  std::vector<shared_py_object> values;
  std::vector<K> words;
};

KeyPool<std::int64_t> intKeys(PyScope& py) {
  KeyPool<std::int64_t> pool;
  const std::vector<std::int64_t> words = {INT64_MIN, INT64_MIN + 1, -1000000007, -2, -1, 0, 1, 2, 3, 17, 1 << 20,
                                           INT64_MAX - 1, INT64_MAX};
  for (std::int64_t w : words) {
    pool.values.push_back(num(w));
    pool.words.push_back(w);
  }
  (void)py;
  return pool;
}

KeyPool<std::uint64_t> dateKeys(PyScope& py) {
  KeyPool<std::uint64_t> pool;
  const char* dates[] = {"date.min", "date(1, 1, 2)", "date(1970, 1, 1)", "date(1999, 12, 31)", "date(2000, 1, 1)",
                         "date(2024, 2, 29)", "date(2024, 3, 1)", "date(9999, 12, 30)", "date.max"};
  for (const char* d : dates) {
    shared_py_object value = py.eval(std::string("__import__('datetime').") + d);
    // The word comes from the type manager's own conversion, so the model compares dates by the
    // numbers this conversion gives. It has to be read before the value is moved into the pool on
    // the next line.
    pool.words.push_back(python::PyTypeManager::get().extractUInt64(value.get()));
    pool.values.push_back(std::move(value));
  }
  return pool;
}

// Random adds and removes of keyed and null entries over a pool of objects
// (pairs repeated, objects under several keys), flushes, ranges (bounds
// from the pool or open, both null placements), sorts of random object
// subsets both ways, commits, reopens and cancelled sections, against a
// sorted set of (key, object) pairs and a set of null entries; every
// object's count of references is its root one plus its entries, and at the
// end the index is cleared and the prefix holds what it held before.
template <typename K>
void runModel(CollectionStore& store, const KeyPool<K>& keys, std::uint64_t seed, unsigned rounds,
              const std::function<shared_py_object()>& newObject,
              const std::function<shared_py_object(std::uint64_t)>& load,
              const std::function<std::uint32_t(PyObject*)>& refs) {
  std::mt19937_64 rng(seed);
  const std::size_t objectCount = 24;
  std::vector<shared_py_object> objects;
  for (std::size_t i = 0; i < objectCount; ++i) objects.push_back(newObject());
  std::vector<std::uint64_t> addresses, uniques;
  for (const shared_py_object& o : objects) {
    // Addresses serve to load the objects again after a reopen, while unique addresses are what
    // the ranges and sorts return. Both are kept outside the objects because the objects
    // themselves are released and replaced during the run.
    addresses.push_back(test::memoPayload(o.get()).getAddress());
    uniques.push_back(test::memoPayload(o.get()).getUniqueAddress());
  }
  std::uint64_t indexAddress = 0;
  {
    const swine_ptr<Fixture> fixture = store.fixture();
    const FixtureLock lock(fixture);
    Index index(fixture);
    index.incRef();
    indexAddress = index.getAddress();
  }
  store.commit();
  // Taken with the objects and the empty index committed. The final comparison must find the same
  // state, so it runs after clear() and a commit but before the objects are destroyed.
  const std::uint64_t startBytes = store.bytesInUse();
  shared_py_object indexObject = PyIndex::wrap(std::make_unique<Index>(store.fixture(), indexAddress));

  // Objects are named by their position and not by pointer, so the model stays valid when a reopen
  // replaces them all. As a set it holds a repeated pair once, which is what the index must do
  // too.
  std::set<std::pair<K, std::size_t>> pairs;
  std::set<std::size_t> nulls;
  const auto index = [&]() -> Index& { return *PyIndex::of(indexObject.get()); };
  // Call this only after a flush, size(), a cancel or a reopen, since pending adds have not taken
  // their references yet. An object with two keys and a null entry must read 1 + 1 + 2 = 4. A
  // failing ASSERT returns from the lambda alone, not from runModel.
  const auto checkCounts = [&](const char* when) {
    for (std::size_t i = 0; i < objectCount; ++i) {
      std::uint32_t expected = 1 + static_cast<std::uint32_t>(nulls.count(i));
      for (const auto& p : pairs) expected += p.second == i ? 1 : 0;
      ASSERT_EQ(refs(objects[i].get()), expected) << when << " object " << i;
    }
  };
  const auto checkRange = [&](std::optional<std::size_t> low, std::optional<std::size_t> high, bool nullFirst) {
    std::vector<std::uint64_t> keyed;
    for (const auto& [key, object] : pairs) {
      // Both bounds are inclusive. They are drawn independently, so the low one may lie above the
      // high one, for example 17 and -2; no key passes both tests then and the range must be
      // empty.
      if (low && key < keys.words[*low]) continue;
      if (high && keys.words[*high] < key) continue;
      keyed.push_back(uniques[object]);
    }
    std::vector<std::uint64_t> nulled;
    if (!(nullFirst ? low : high)) {
      for (std::size_t n : nulls) nulled.push_back(uniques[n]);
    }
    PyObject* lowValue = low ? keys.values[*low].get() : Py_None;
    PyObject* highValue = high ? keys.values[*high].get() : Py_None;
    const std::vector<std::uint64_t> got = rangeOf(index(), lowValue, highValue, nullFirst);
    std::vector<std::uint64_t> all = keyed;
    all.insert(all.end(), nulled.begin(), nulled.end());
    // Compared without regard to order, so repeated objects and missing ones are caught but the
    // order of the keyed entries is not. Order is checked by checkSort; here only the block of
    // null entries has a fixed place.
    ASSERT_EQ(sorted(got), sorted(all));
    // The null entries on their side.
    ASSERT_GE(got.size(), nulled.size());
    // The null entries form one block at the start or the end. With five results of which two are
    // null and nulls last, the block starts at position 3. The size check above keeps this
    // subtraction from running past the beginning.
    const auto at = nullFirst ? got.begin() : got.end() - static_cast<std::ptrdiff_t>(nulled.size());
    ASSERT_EQ(sorted(std::vector<std::uint64_t>(at, at + static_cast<std::ptrdiff_t>(nulled.size()))), sorted(nulled));
  };
  const auto checkSort = [&](bool ascending, bool nullFirst) {
    FixedSource query;
    std::set<std::size_t> chosen;
    for (std::size_t i = 0; i < objectCount; ++i) {
      if (rng() % 3 != 0) chosen.insert(i);
    }
    for (std::size_t i : chosen) query.keys.push_back(UniqueAddress::fromValue(uniques[i]));
    std::vector<std::pair<std::optional<K>, std::uint64_t>> expected;
    // An object under several keys is expected once for each of them, so the sort may return more
    // results than the query has keys. Objects without any entry in the index are not expected at
    // all.
    for (const auto& [key, object] : pairs) {
      if (chosen.count(object)) expected.emplace_back(key, uniques[object]);
    }
    for (std::size_t n : nulls) {
      if (chosen.count(n)) expected.emplace_back(std::nullopt, uniques[n]);
    }
    std::unique_ptr<SortedIterator> it = index().sort(query, ascending, nullFirst);
    ASSERT_EQ(test::drain(*it), test::expectedSort<K>(expected, ascending, nullFirst));
  };
  const auto randomBound = [&]() -> std::optional<std::size_t> {
    if (rng() % 4 == 0) return std::nullopt;
    return rng() % keys.words.size();
  };
  // One random change of the index and the model.
  const auto change = [&](std::set<std::pair<K, std::size_t>>& modelPairs, std::set<std::size_t>& modelNulls) {
    const std::size_t object = rng() % objectCount;
    // Of ten draws, two touch null entries, three remove a pair known to exist, one removes a
    // random pair that is mostly absent, and four add. While there are no pairs, the three draws
    // for known removals fall through to the random removal, so an empty index is also asked to
    // remove things.
    const unsigned pick = rng() % 10;
    if (pick < 2) {
      if (rng() % 2) {
        index().add(Py_None, objects[object].get());
        modelNulls.insert(object);
      } else {
        index().remove(Py_None, objects[object].get());
        modelNulls.erase(object);
      }
      return;
    }
    std::size_t key = rng() % keys.words.size();
    if (pick < 5 && !modelPairs.empty()) {
      // Remove a pair that is there.
      auto it = modelPairs.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(rng() % modelPairs.size()));
      // Copies the pair out of the set, because the word and the object are still needed for the
      // call before the entry is erased. The word is then turned back into a pool position to find
      // the Python value that belongs to it.
      const auto [word, holder] = *it;
      key = static_cast<std::size_t>(std::find(keys.words.begin(), keys.words.end(), word) - keys.words.begin());
      index().remove(keys.values[key].get(), objects[holder].get());
      modelPairs.erase(it);
      return;
    }
    if (pick < 6) {
      index().remove(keys.values[key].get(), objects[object].get());
      modelPairs.erase({keys.words[key], object});
      return;
    }
    index().add(keys.values[key].get(), objects[object].get());
    modelPairs.insert({keys.words[key], object});
  };

  for (unsigned round = 0; round < rounds; ++round) {
    {
      const FixtureLock lock(store.fixture());
      const unsigned steps = 1 + rng() % 30;
      for (unsigned s = 0; s < steps; ++s) change(pairs, nulls);
      // Flushing in only about a third of the rounds lets the others reach size() and the ranges
      // with changes still pending, so both ways are compared with the model.
      if (rng() % 3 == 0) {
        index().flush();
        checkCounts("flushed");
      }
    }
    ASSERT_EQ(index().size(), pairs.size() + nulls.size());
    checkCounts("sized");
    for (int q = 0; q < 3; ++q) checkRange(randomBound(), randomBound(), rng() % 2 == 0);
    checkSort(rng() % 2 == 0, rng() % 2 == 0);
    // Five of the eight values do nothing, so changes of several rounds often pile up uncommitted
    // before a cancel, a reopen or a commit meets them.
    const unsigned action = rng() % 8;
    if (action == 0) {
      // A cancelled section: its changes, flushed or pending, are gone.
      {
        auto section = AtomicContext::begin(store.workspace());
        {
          const swine_ptr<Fixture> fixture = store.fixture();
          const FixtureLock lock(fixture);
          fixture->getAtomicContext()->add(indexAddress, indexObject.get());
          // The changes inside the section go to copies of the model. They must be tracked, since
          // change() picks existing pairs to remove, but after the cancel the untouched originals
          // have to describe the index again.
          auto scratchPairs = pairs;
          auto scratchNulls = nulls;
          const unsigned steps = 1 + rng() % 20;
          for (unsigned s = 0; s < steps; ++s) {
            change(scratchPairs, scratchNulls);
            if (rng() % 5 == 0) index().flush();
          }
        }
        section->cancel();
      }
      ASSERT_EQ(index().size(), pairs.size() + nulls.size());
      checkCounts("cancelled");
      checkRange(std::nullopt, std::nullopt, true);
    } else if (action == 1) {
      // Pending changes and all reach the file; every object is let go.
      indexObject = shared_py_object();
      objects.clear();
      store.reopen();
      for (std::uint64_t a : addresses) objects.push_back(load(a));
      indexObject = PyIndex::wrap(std::make_unique<Index>(store.fixture(), indexAddress));
      checkCounts("reopened");
      checkRange(std::nullopt, std::nullopt, false);
    } else if (action == 2) {
      store.commit();
    }
  }
  {
    const FixtureLock lock(store.fixture());
    index().clear();
  }
  pairs.clear();
  nulls.clear();
  checkCounts("cleared");
  store.commit();
  EXPECT_EQ(store.bytesInUse(), startBytes);
  {
    const FixtureLock lock(store.fixture());
    // Drops the reference taken when the index was created, and destroys the objects, so the store
    // can serve another run. The int test calls runModel twice on one store, and the final reopen
    // gives the second seed a fresh session.
    index().decRef();
    for (const shared_py_object& o : objects) test::memoPayload(o.get()).destroy();
  }
  indexObject = shared_py_object();
  objects.clear();
  store.reopen();
}

TEST_F(IndexTest, RandomChangesOverIntKeysMatchASortedModel) {
  // The seeds are fixed, which makes a failing run repeatable, and 60 is only the default handed
  // to roundCount. The integer pool includes both ends of the int64 range, where a bound computed
  // as key + 1 or key - 1 would overflow.
  const unsigned rounds = test::roundCount(60);
  for (std::uint64_t seed : {20261215u, 7u}) {
    runModel<std::int64_t>(
        store, intKeys(py), seed, rounds, [&] { return newObject(); }, [&](std::uint64_t a) { return load(a); },
        &IndexTest::refsOf);
  }
}

TEST_F(IndexTest, RandomChangesOverDateKeysMatchASortedModel) {
  runModel<std::uint64_t>(
      store, dateKeys(py), 31, test::roundCount(60), [&] { return newObject(); },
      [&](std::uint64_t a) { return load(a); }, &IndexTest::refsOf);
}

}  // namespace
}  // namespace kvl::object_model
