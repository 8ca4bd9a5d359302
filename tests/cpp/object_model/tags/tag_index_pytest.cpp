// The tag index of a prefix driven through memo objects made by the module
// in an embedded interpreter: its persisted root, the conversion of Python
// values into tag keys, batched changes and their flush with the persisted
// tag counts of the tagged objects and the reference counts of pooled tag
// strings, cancelled sections, and a randomized model {key: set of objects}.
// Python has no tag function yet: the tests give it tag / untag and the
// readers below.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bindings/python/PyScope.hpp"
#include "bindings/python/module/KovrelModule.hpp"
#include "bindings/python/module/MemoObjects.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "core/memory/SlabAllocator.hpp"
#include "core/pools/RC_LimitedStringPool.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/prefix/ObjectCatalogue.hpp"
#include "support/TempDir.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {
namespace {

using object_model::TagIndex;

swine_ptr<Fixture> prefix(const std::string& name) {
  return PyWorkspace::getWorkspace().findFixture(PrefixName(name));
}
TagIndex& tagIndex(const swine_ptr<Fixture>& fixture) { return fixture->getResourceManager().select<TagIndex>(); }

object_model::Object& memo(PyObject* object) {
  if (!isMutableMemoObject(object)) THROWF(InputException) << "a memo object expected";
  return MemoObject::cast(object)->ext();
}

// Engine errors as the module's entry points report them: RuntimeError
// with the message alone.
template <typename Fn>
PyObject* guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const AbstractException& e) {
    std::string message = e.getMessage();
    while (!message.empty() && message.back() == '\n') message.pop_back();
    PyErr_SetString(PyExc_RuntimeError, message.c_str());
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return nullptr;
}

// tag(obj, *tags, passive=False) / untag(obj, *tags): under the API lock
// and the fixture lock, as mutating entry points run.
PyObject* tagObject(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < 1) THROWF(InputException) << "tag(obj, *tags)";
    PyObject* object = PyTuple_GET_ITEM(args, 0);
    bool passive = false;
    if (kwargs) {
      if (PyObject* flag = PyDict_GetItemString(kwargs, "passive")) passive = PyObject_IsTrue(flag);
    }
    auto api = PyToolkit::lockApi();
    const swine_ptr<Fixture> fixture = memo(object).getFixture();
    const FixtureLock lock(fixture);
    tagIndex(fixture).addTags(object, &PyTuple_GET_ITEM(args, 1), static_cast<std::size_t>(n - 1), passive);
    Py_RETURN_NONE;
  });
}

PyObject* untagObject(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    if (n < 1) THROWF(InputException) << "untag(obj, *tags)";
    PyObject* object = PyTuple_GET_ITEM(args, 0);
    auto api = PyToolkit::lockApi();
    const swine_ptr<Fixture> fixture = memo(object).getFixture();
    const FixtureLock lock(fixture);
    tagIndex(fixture).removeTags(object, &PyTuple_GET_ITEM(args, 1), static_cast<std::size_t>(n - 1));
    Py_RETURN_NONE;
  });
}

PyObject* listOf(const std::vector<std::uint64_t>& values) {
  PyObject* list = PyList_New(0);
  for (std::uint64_t v : values) {
    shared_py_object item(PyLong_FromUnsignedLongLong(v));
    PyList_Append(list, item.get());
  }
  return list;
}

// members(prefix, value): the unique addresses in the list of the tag
// (a memo object of another prefix: its long tag), ascending.
PyObject* members(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* name = nullptr;
    PyObject* value = nullptr;
    if (!PyArg_ParseTuple(args, "sO", &name, &value)) return nullptr;
    TagIndex& tags = tagIndex(prefix(name));
    if (isMutableMemoObject(value) && memo(value).getFixture()->getUUID() != prefix(name)->getUUID()) {
      return listOf(tags.getTagged(tags.getLongTag(value)));
    }
    return listOf(tags.getTagged(tags.getShortTag(value)));
  });
}

PyObject* uid(PyObject*, PyObject* object) {
  return guarded([&] { return PyLong_FromUnsignedLongLong(memo(object).getUniqueAddress()); });
}

// tag_refs(obj): the persisted tag reference count.
PyObject* tagRefs(PyObject*, PyObject* object) {
  return guarded([&] { return PyLong_FromUnsignedLongLong(memo(object).getRefCounts() & 0xffffffffu); });
}

// pooled(prefix, text): whether the prefix's string pool holds the text.
PyObject* pooled(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* name = nullptr;
    const char* text = nullptr;
    if (!PyArg_ParseTuple(args, "ss", &name, &text)) return nullptr;
    return PyBool_FromLong(prefix(name)->getStringPool().find(text) != 0);
  });
}

PyObject* poolSize(PyObject*, PyObject* name) {
  return guarded([&] { return PyLong_FromUnsignedLongLong(prefix(PyUnicode_AsUTF8(name))->getStringPool().size()); });
}

PyObject* bytesInUse(PyObject*, PyObject* name) {
  return guarded([&] {
    std::uint64_t total = 0;
    prefix(PyUnicode_AsUTF8(name))->forEachSlab([&](const SlabAllocator& slab, std::uint32_t) {
      total += slab.getSlabSize() - slab.getRemainingCapacity();
    });
    return PyLong_FromUnsignedLongLong(total);
  });
}

// flush(prefix): the index's flush result.
PyObject* flushTags(PyObject*, PyObject* name) {
  return guarded([&] {
    auto api = PyToolkit::lockApi();
    return PyBool_FromLong(tagIndex(prefix(PyUnicode_AsUTF8(name))).flush());
  });
}

PyMethodDef g_functions[] = {
    {"tag", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tagObject)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"untag", &untagObject, METH_VARARGS, nullptr},
    {"members", &members, METH_VARARGS, nullptr},
    {"uid", &uid, METH_O, nullptr},
    {"tag_refs", &tagRefs, METH_O, nullptr},
    {"pooled", &pooled, METH_VARARGS, nullptr},
    {"pool_size", &poolSize, METH_O, nullptr},
    {"bytes_in_use", &bytesInUse, METH_O, nullptr},
    {"flush", &flushTags, METH_O, nullptr},
    {"begin_section", &test::beginSection, METH_NOARGS, nullptr},
    {"end_section", &test::endSection, METH_O, nullptr},
};

// Two prefixes: p (current) and q. Item objects live in p, Other objects
// in q; Loose ones (no_cache) in p. Each class has one type tag (no memo
// base class). The prefixes are opened without autocommit, so that only
// the tests' commits flush.
const char* kPrelude = R"(
import gc, random, kovrel

def memo(cls=None, **options):
    wrap = lambda c: kovrel._wrap_memo_type(c, **options)
    return wrap(cls) if cls is not None else wrap

@memo
class Item:
    def __init__(self, tags=(), fail=False):
        if tags:
            tag(self, *tags)
        if fail:
            raise ValueError("failed on purpose")

@memo(prefix='q')
class Other:
    pass

@memo(no_cache=True)
class Loose:
    pass

def reopen(root):
    gc.collect()
    kovrel.commit()
    kovrel.close()
    kovrel._init(root)
    kovrel.open("q", autocommit=False)
    kovrel.open("p", autocommit=False)

def raises(text, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except RuntimeError as e:
        assert str(e) == text, (str(e), text)
        return
    raise AssertionError('no error: ' + text)
)";

class TagIndexTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::installModule();
    for (PyMethodDef& def : g_functions) {
      shared_py_object function(PyCFunction_New(&def, nullptr));
      m_py.set(def.ml_name, function.get());
    }
    m_py.exec(kPrelude);
    shared_py_object root(PyUnicode_FromString(m_dir.path().c_str()));
    m_py.set("root", root.get());
    m_py.exec("kovrel._init(root)\nkovrel.open('q', autocommit=False)\nkovrel.open('p', autocommit=False)");
  }
  void TearDown() override {
    while (!test::openSections().empty()) {
      test::openSections().back()->cancel();
      test::openSections().pop_back();
    }
    m_py.exec("gc.collect()\nkovrel.close()");
  }

  std::vector<std::byte> rootBytes(const char* name) {
    const swine_ptr<Fixture> fixture = prefix(name);
    v_object<object_model::o_tag_index> root(mptr(*fixture, tagIndex(fixture).getAddress()));
    const std::byte* bytes = root->m_bytes;
    return std::vector<std::byte>(bytes, bytes + object_model::o_tag_index::kSize);
  }

  test::PyScope m_py;
  test::TempDir m_dir;
};

// --- the persisted root -----------------------------------------------------------

TEST_F(TagIndexTest, NewRootHoldsThreeAddressesAndTagsSurviveAReopen) {
  const std::vector<std::byte> bytes = rootBytes("p");
  EXPECT_EQ(loadLE<std::uint16_t>(bytes.data()), 0u);
  for (std::size_t offset : {2u, 10u, 18u}) EXPECT_NE(loadLE<std::uint64_t>(bytes.data() + offset), 0u) << offset;
  for (std::size_t offset : {26u, 34u, 42u}) EXPECT_EQ(loadLE<std::uint64_t>(bytes.data() + offset), 0u) << offset;
  // The catalogue names the root.
  EXPECT_EQ(object_model::ObjectCatalogue(prefix("p")->getObjectCatalogue())
                .findUnique(object_model::catalogue_key::kTagIndex),
            tagIndex(prefix("p")).getAddress());

  m_py.exec(R"(
a, b = Item(), Item()
o = Other()
tag(a, 'red', 'blue')
tag(b, 'red', b)
tag(a, o)                     # an object of another prefix: a long tag
kovrel.commit()
# The counts: one per plain key, the type tag included.
assert (tag_refs(a), tag_refs(b)) == (4, 3), (tag_refs(a), tag_refs(b))
expected = {'red': sorted([uid(a), uid(b)]), 'blue': [uid(a)]}
assert members('p', b) == [uid(b)]
assert members('p', o) == [uid(a)]
del a, b, o
reopen(root)
for text, uids in expected.items():
    assert members('p', text) == uids, text
)");
  // Tags of the reopened prefix keep their objects (tagged objects are
  // referenced: the collector keeps them).
  EXPECT_EQ(rootBytes("p"), bytes);
}

TEST_F(TagIndexTest, ARootWithoutNestedMapOpens) {
  m_py.exec("a = Item(['x'])\nkovrel.commit()");
  {
    const swine_ptr<Fixture> fixture = prefix("p");
    const FixtureLock lock(fixture);
    v_object<object_model::o_tag_index> root(mptr(*fixture, tagIndex(fixture).getAddress()));
    storeLE<std::uint64_t>(root.modify()->m_bytes + object_model::o_tag_index::kNestedMap, 0);
    fixture->onUpdated();
  }
  m_py.exec("del a\nreopen(root)");
  EXPECT_FALSE(tagIndex(prefix("p")).hasNestedMap());
  m_py.exec("b = Item(['x'])\nkovrel.commit()\nassert len(members('p', 'x')) == 2");
}

// Addresses from the file that are no live allocation are refused, naming
// the prefix; nothing is read through them.
TEST_F(TagIndexTest, DamagedRootAddressesAreRefused) {
  struct Case {
    const char* name;
    std::size_t offset;
    std::uint64_t value;
  };
  for (const Case c : {Case{"short index", 2, 0x7fff0000}, Case{"long index", 10, 12345},
                       Case{"nested map", 18, 0x10000000000ull}}) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("d") + std::to_string(c.offset);
    m_py.exec("kovrel.open('" + name + "', autocommit=False)\nkovrel.commit()");
    {
      const swine_ptr<Fixture> fixture = prefix(name);
      const FixtureLock lock(fixture);
      v_object<object_model::o_tag_index> root(mptr(*fixture, tagIndex(fixture).getAddress()));
      storeLE<std::uint64_t>(root.modify()->m_bytes + c.offset, c.value);
      fixture->onUpdated();
    }
    m_py.exec(R"(
kovrel.commit()
kovrel.close()
kovrel._init(root)
try:
    kovrel.open(')" + name + R"(', autocommit=False)
    raise AssertionError('opened')
except RuntimeError as e:
    assert 'Damaged tag index of prefix )" + name + R"(' in str(e), str(e)
kovrel.open('q', autocommit=False)
kovrel.open('p', autocommit=False)
)");
  }
}

// --- conversion -------------------------------------------------------------------

TEST_F(TagIndexTest, ConversionOfValuesIntoTags) {
  TagIndex& tags = tagIndex(prefix("p"));
  const auto message = [&](auto&& call) {
    try {
      call();
    } catch (const AbstractException& e) {
      return e.getMessage();
    }
    return std::string("no error");
  };
  // Values that are no tag, each refused with its type's name.
  for (const char* expression : {"1.5", "None", "[1, 2]", "{}", "b'x'", "3"}) {
    SCOPED_TRACE(expression);
    shared_py_object value = m_py.eval(expression);
    const std::string type = Py_TYPE(value.get())->tp_name;
    EXPECT_EQ(message([&] { tags.getShortTag(value.get()); }),
              "Unable to interpret object of type: " + type + " as a tag\n");
    bool added = false;
    EXPECT_EQ(message([&] { tags.tryAddShortTag(value.get(), added); }),
              "Unable to interpret object of type: " + type + " as a tag\n");
    // A query argument of an unsupported kind gives no tag, no error.
    EXPECT_FALSE(tags.toTag(value.get()));
  }
  shared_py_object text = m_py.eval("'never used'");
  EXPECT_EQ(message([&] { tags.getLongTag(text.get()); }), "Invalid argument (iterable expected)\n");

  // A string never used: 0 to read; added for writing (once).
  EXPECT_EQ(tags.getShortTag(text.get()), 0u);
  bool added = false;
  const std::optional<std::uint64_t> key = tags.tryAddShortTag(text.get(), added);
  ASSERT_TRUE(key);
  EXPECT_TRUE(added);
  EXPECT_EQ(tags.getShortTag(text.get()), *key);
  EXPECT_EQ(tags.tryAddShortTag(text.get(), added), key);
  EXPECT_FALSE(added);
  prefix("p")->getStringPool().unRef(static_cast<std::uint32_t>(*key));

  // A memo object of another prefix: its address to read, no short tag to
  // write or query, a long tag {its prefix's UUID, its address}.
  m_py.exec("o = Other()");
  PyObject* other = m_py.get("o");
  const std::uint64_t address = memo(other).getAddress();
  EXPECT_EQ(tags.getShortTag(other), address);
  EXPECT_FALSE(tags.tryAddShortTag(other, added));
  EXPECT_FALSE(tags.toTag(other));
  const LongTagKey expected(prefix("q")->getUUID(), address);
  EXPECT_EQ(tags.getLongTag(other), expected);
  EXPECT_EQ(message([&] { tags.getCompositeKey(other); }), "Unable to resolve foreign composite tag key\n");

  // Not a field-value pair: a string, three items, a first item that is no
  // field.
  for (const char* expression : {"'ab'", "['a', 'b', 'c']", "['a', 'b']", "('x', o)"}) {
    shared_py_object value = m_py.eval(expression);
    EXPECT_FALSE(TagIndex::isFieldValuePair(value.get())) << expression;
  }
}

TEST_F(TagIndexTest, ReadOnlyPrefixAddsNoStrings) {
  m_py.exec("a = Item(['known'])\nkovrel.commit()\ndel a\nreopen(root)\nkovrel.close('p')\nkovrel.open('p', 'r')");
  TagIndex& tags = tagIndex(prefix("p"));
  const std::uint64_t size = prefix("p")->getStringPool().size();
  bool added = true;
  shared_py_object known = m_py.eval("'known'");
  shared_py_object unknown = m_py.eval("'unknown'");
  EXPECT_NE(tags.tryAddShortTag(known.get(), added), std::nullopt);
  EXPECT_EQ(tags.tryAddShortTag(unknown.get(), added), std::nullopt);
  EXPECT_FALSE(added);
  EXPECT_EQ(prefix("p")->getStringPool().size(), size);
  m_py.exec("kovrel.close('p')\nkovrel.open('p', autocommit=False)");
}

// A passive key and its plain form are one key: both reach one list, in
// the form the list was made with; passive keys give no tag reference.
TEST_F(TagIndexTest, PassiveAndPlainFormsShareOneList) {
  m_py.exec(R"(
a, b, c = Item(), Item(), Item()
tag(a, 'w', passive=True)
tag(b, 'w')
tag(c, a, passive=True)
kovrel.commit()
assert members('p', 'w') == sorted([uid(a), uid(b)])
assert members('p', a) == [uid(c)]
assert (tag_refs(a), tag_refs(b), tag_refs(c)) == (1, 1, 1)   # the type tags alone
untag(a, 'w')
kovrel.commit()
assert members('p', 'w') == [uid(b)]
)");
  TagIndex& tags = tagIndex(prefix("p"));
  // Keys given directly: 0x4000000000001000 and 0x1000 are one key.
  auto batch = tags.getShortIndex().makeBatchOperation();
  const TagAddress passive(0x4000000000001000ull), plain(0x1000);
  batch->add(PendingItem{UniqueAddress::fromValue(5 << 14), nullptr}, std::span<const TagAddress>(&passive, 1));
  batch->add(PendingItem{UniqueAddress::fromValue(7 << 14), nullptr}, std::span<const TagAddress>(&plain, 1));
  batch->flush(nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(tags.getTagged(0x1000), (std::vector<std::uint64_t>{5 << 14, 7 << 14}));
  EXPECT_EQ(tags.getTagged(0x4000000000001000ull), (std::vector<std::uint64_t>{5 << 14, 7 << 14}));
  batch->remove(PendingItem{UniqueAddress::fromValue(5 << 14), nullptr}, plain);
  batch->remove(PendingItem{UniqueAddress::fromValue(7 << 14), nullptr}, passive);
  batch->flush(nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(tags.getTagged(0x1000).empty());
}

}  // namespace
}  // namespace kvl::python
