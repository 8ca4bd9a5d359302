// The tag references of immutable records, driven through the tag index:
// a record counts its type tags (and its embedded children's) from its
// writing on and one more per plain tag of itself or of a child; it stays
// stored while a plain tag or an object reference is held, and a record
// whose count is below its type tags (as written before tags were counted)
// is never taken for unreferenced. A randomized model varies what the
// counting quietly assumes: class depth, children (and so the type-tag
// byte), tags on the host or on a child, passive tags, object references,
// Python holds let go before and after the flush, reopen points.
#include <gtest/gtest.h>

#include <Python.h>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bindings/python/ImmutableObjectStandIn.hpp"
#include "bindings/python/PyScope.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/object/ImmutableObject.hpp"
#include "object_model/object/ObjectStem.hpp"
#include "object_model/object/init/ObjectInitializer.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "support/ModelFile.hpp"
#include "support/RecordWorkload.hpp"

namespace kvl::object_model {
namespace {

using python::MemoTypeDecoration;
using python::shared_py_object;
using test::ModelPrefixFile;
using test::PyScope;
using SC = StorageClass;

std::uint64_t stageKey(std::uint32_t memberIndex) {
  return std::uint64_t{(memberIndex - 1) & 63} << 32 | ((memberIndex - 1) >> 6);
}

// The stand-in's view of a child is the tuple (root, field map address):
// tagged as the child's unique address, as the module's views are.
std::uint64_t standInViewOf(PyObject* object, swine_ptr<Fixture>& fixture) {
  if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 2) return 0;
  PyObject* root = PyTuple_GET_ITEM(object, 0);
  auto* any = test::immutable_object::objectOf(root);
  auto* host = dynamic_cast<ImmutableObject*>(any);
  if (host == nullptr || !host->isMaterialized()) return 0;
  fixture = host->getFixture();
  const std::uint64_t fieldMap = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(object, 1));
  return fieldMap << 14 | (host->getUniqueAddress() & 0x3FFF);
}

class ImmutableTagRefsTest : public ::testing::Test {
protected:
  void SetUp() override {
    test::installImmutableObjectStandIn();
    TagLangServices services = getTagLangServices();
    services.embeddedViewOf = &standInViewOf;
    setTagLangServices(services);
  }

  PyTypeObject* type(const char* name, std::uint32_t flags, PyTypeObject* base = nullptr) {
    shared_py_object made = test::makeImmutableType(name, flags, reinterpret_cast<PyObject*>(base));
    auto* result = reinterpret_cast<PyTypeObject*>(made.get());
    m_types.push_back(std::move(made));
    return result;
  }
  std::shared_ptr<Class> classOf(PyTypeObject* t) { return file.factory().getOrCreateType(t); }

  // A new instance with `x` and, when given, `kids` (a tuple of new
  // instances, written inside it) staged.
  shared_py_object make(PyTypeObject* t, std::int64_t x, PyObject* kids = nullptr) {
    std::shared_ptr<Class> cls = classOf(t);
    shared_py_object self = test::newImmutable(t, cls);
    ImmutableObjectInitializer& init = test::immutablePayload(self.get()).initializer();
    init.trySetFixture(file.fixture());
    init.set(stageKey(cls->addField("x", 0).get(0).m_index), toInt(SC::INT64), static_cast<std::uint64_t>(x), 0);
    if (kids) init.setPyValue(stageKey(cls->addField("kids", 0).get(0).m_index), toInt(SC::KVL_TUPLE), 0, kids, 0);
    return self;
  }
  ImmutableObject& payload(const shared_py_object& o) { return test::immutablePayload(o.get()); }
  TagIndex& tags() { return file.fixture()->getResourceManager().select<TagIndex>(); }
  bool stored(std::uint64_t uniqueAddress) { return isObjectStored(*file.fixture(), uniqueAddress); }
  std::uint64_t countsOf(std::uint64_t uniqueAddress) {
    return ImmutableObject(file.fixture(), uniqueAddress >> 14).getRefCounts();
  }
  void tag(PyObject* target, const char* text, bool add, bool passive = false) {
    shared_py_object value(PyUnicode_FromString(text));
    PyObject* values[] = {value.get()};
    add ? tags().addTags(target, values, 1, passive) : tags().removeTags(target, values, 1);
  }
  std::set<std::uint64_t> tagged(const char* text) {
    shared_py_object value(PyUnicode_FromString(text));
    const std::uint64_t key = tags().getShortTag(value.get());
    if (key == 0) return {};
    const std::vector<std::uint64_t> list = tags().getTagged(key);
    return {list.begin(), list.end()};
  }

  PyScope scope;
  ModelPrefixFile file;
  std::vector<shared_py_object> m_types;
};

shared_py_object pack(const std::vector<shared_py_object>& items) {
  shared_py_object tuple(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(items[i].get()));
  return tuple;
}

shared_py_object viewOf(const shared_py_object& root, std::uint64_t fieldMap) {
  return shared_py_object(Py_BuildValue("(OK)", root.get(), static_cast<unsigned long long>(fieldMap)));
}

// A tag on the record or on a child view, let go before the flush: the
// record is kept by the tag, with one tag reference over its type tags;
// the last tag removed lets it go.
TEST_F(ImmutableTagRefsTest, ATagKeepsTheRecordOrTheHostOfAView) {
  PyTypeObject* leaf = type("itr.Leaf", 0);
  PyTypeObject* host = type("itr.Host", 0);
  for (const bool onChild : {false, true}) {
    SCOPED_TRACE(onChild);
    shared_py_object kid = make(leaf, 1);
    shared_py_object kids = pack({kid});
    shared_py_object object = make(host, 2, kids.get());
    payload(object).materialize();
    const std::uint64_t unique = payload(object).getUniqueAddress();
    const std::uint8_t typeTags = payload(object).getTypeTagCount();
    ASSERT_EQ(typeTags, 2);  // its own and its child's
    EXPECT_EQ(payload(object).getRefCounts(), typeTags);
    EXPECT_FALSE(payload(object).hasRefs());
    // The child's field map: the first offset of the record's index.
    std::uint64_t childMap = 0;
    for (std::uint64_t offset = 13; offset < 200 && childMap == 0; ++offset) {
      try {
        childMap = payload(object).getEmbeddedObjectAtOffset(offset);
      } catch (const BadAddressException&) {
      }
    }
    ASSERT_NE(childMap, 0u);
    const std::uint64_t target = onChild ? (childMap << 14 | (unique & 0x3FFF)) : unique;
    {
      shared_py_object holder = onChild ? viewOf(object, childMap) : object;
      tag(holder.get(), "a", true);
      tag(holder.get(), "b", true);
    }
    object = shared_py_object();
    kid = shared_py_object();
    kids = shared_py_object();
    tags().flush();
    ASSERT_TRUE(stored(unique));
    EXPECT_EQ(countsOf(unique), typeTags + 2u);
    EXPECT_EQ(tagged("a"), std::set<std::uint64_t>{target});
    file.reopen();
    ASSERT_TRUE(stored(unique));
    for (const char* last : {"a", "b"}) {
      ImmutableObject opened(file.fixture(), unique >> 14);
      // The stored object's Python side: a fresh instance over the record.
      shared_py_object again(PyType_GenericAlloc(host, 0));
      auto* live = new (reinterpret_cast<test::immutable_object::Instance*>(again.get())->payload)
          ImmutableObject(file.fixture(), unique >> 14);
      live->setLangObject(again.get());
      shared_py_object holder = onChild ? viewOf(again, childMap) : again;
      tag(holder.get(), last, false);
      holder = shared_py_object();
      again = shared_py_object();
      tags().flush();
      EXPECT_EQ(opened.getRefCounts(), std::string(last) == "a" ? typeTags + 1u : typeTags) << last;
    }
    // The last holder (`opened`) is gone: so is the record.
    EXPECT_FALSE(stored(unique));
    EXPECT_TRUE(tagged("b").empty());
  }
}

// A record whose count is below its type tags (as every record written
// before tags were counted): its tags are unknown, so it is never let go,
// and tag changes leave its count as it is.
TEST_F(ImmutableTagRefsTest, ARecordThatDoesNotCountItsTagsIsKept) {
  PyTypeObject* host = type("itr.Old", 0);
  shared_py_object object = make(host, 1);
  payload(object).materialize();
  const std::uint64_t unique = payload(object).getUniqueAddress();
  ASSERT_EQ(payload(object).getRefCounts(), 1u);
  payload(object).decRef(true);  // the state an earlier version wrote
  EXPECT_FALSE(payload(object).countsTags());
  EXPECT_TRUE(payload(object).hasRefs());
  tag(object.get(), "a", true);
  tags().flush();
  EXPECT_EQ(payload(object).getRefCounts(), 0u);
  tag(object.get(), "a", false);
  tags().flush();
  EXPECT_EQ(payload(object).getRefCounts(), 0u);
  object = shared_py_object();
  file.reopen();
  EXPECT_TRUE(stored(unique));
  {
    ImmutableObject opened(file.fixture(), unique >> 14);
    opened.incRef(false);
    opened.decRef(false);
  }
  EXPECT_TRUE(stored(unique));
}

TEST_F(ImmutableTagRefsTest, RandomTagsAndReferencesAgreeWithAModel) {
  PyTypeObject* leaf = type("itr.RLeaf", 0);
  PyTypeObject* bare = type("itr.RBare", MemoTypeDecoration::kNoDefaultTags);
  PyTypeObject* base = type("itr.RBase", 0);
  PyTypeObject* derived = type("itr.RDerived", 0, base);
  const std::vector<PyTypeObject*> hosts = {leaf, bare, base, derived};
  const unsigned rounds = test::roundCount(1);
  for (unsigned round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::mt19937_64 rng(round * 104729 + 11);
    // Each round in the same prefix, with tags of its own.
    const std::string r = "r" + std::to_string(round) + "-";
    const std::string kTags[] = {r + "t0", r + "t1", r + "t2", r + "t3"};
    const std::string kPassive[] = {r + "q0", r + "q1"};
    struct Entry {
      shared_py_object py;           // held by the test
      std::vector<std::uint64_t> children;  // field map addresses
      std::uint8_t typeTags = 0;
      unsigned objectRefs = 0;
      bool legacy = false;
      bool pending = false;          // held by the tag index until its flush
      // target unique address -> tag -> passive
      std::map<std::uint64_t, std::map<std::string, bool>> tags;
      unsigned activeTags() const {
        unsigned n = 0;
        for (const auto& [target, own] : tags) {
          for (const auto& [text, passive] : own) n += passive ? 0 : 1;
        }
        return n;
      }
    };
    std::map<std::uint64_t, Entry> model;  // by the host's unique address
    // Passive tags keep nothing, and a deleted object's stay in their lists
    // (a deletion removes type tags only; finds pass through a type tag).
    std::map<std::string, std::set<std::uint64_t>> lingering;
    const auto keeps = [](const Entry& e) { return e.legacy || e.objectRefs != 0 || e.activeTags() != 0; };
    // An entry nothing holds goes as its last holder does.
    const auto settle = [&](std::uint64_t unique) {
      const Entry& e = model.at(unique);
      if (e.py || e.pending || keeps(e)) return;
      for (const auto& [target, own] : e.tags) {
        for (const auto& [text, passive] : own) lingering[text].insert(target);
      }
      model.erase(unique);
    };
    const auto verify = [&] {
      for (const auto& [unique, e] : model) {
        ASSERT_TRUE(stored(unique)) << unique;
        const std::uint64_t tagRefs = e.legacy ? e.typeTags - 1u : e.typeTags + e.activeTags();
        EXPECT_EQ(countsOf(unique), std::uint64_t{e.objectRefs} << 32 | tagRefs) << unique;
      }
      std::vector<std::string> all(std::begin(kTags), std::end(kTags));
      all.insert(all.end(), std::begin(kPassive), std::end(kPassive));
      for (const std::string& text : all) {
        std::set<std::uint64_t> expected = lingering[text];
        for (const auto& [unique, e] : model) {
          for (const auto& [target, own] : e.tags) {
            if (own.count(text) != 0) expected.insert(target);
          }
        }
        EXPECT_EQ(tagged(text.c_str()), expected) << text;
      }
    };
    const auto pick = [&]() -> std::pair<const std::uint64_t, Entry>* {
      std::vector<std::pair<const std::uint64_t, Entry>*> held;
      for (auto& item : model) {
        if (item.second.py) held.push_back(&item);
      }
      return held.empty() ? nullptr : held[rng() % held.size()];
    };
    for (int step = 0; step < 400; ++step) {
      SCOPED_TRACE(step);
      const unsigned op = rng() % 20;
      if (op < 3 || model.empty()) {
        std::vector<shared_py_object> kids;
        const unsigned count = rng() % 3;
        for (unsigned i = 0; i < count; ++i) kids.push_back(make(leaf, static_cast<std::int64_t>(rng() % 100)));
        shared_py_object packed = count ? pack(kids) : shared_py_object();
        shared_py_object object = make(hosts[rng() % hosts.size()], static_cast<std::int64_t>(rng()), packed.get());
        payload(object).materialize();
        Entry e;
        e.typeTags = payload(object).getTypeTagCount();
        for (std::uint64_t offset = 13; e.children.size() < count; ++offset) {
          ASSERT_LT(offset, 4096u);
          try {
            e.children.push_back(payload(object).getEmbeddedObjectAtOffset(offset));
          } catch (const BadAddressException&) {
          }
        }
        const std::uint64_t unique = payload(object).getUniqueAddress();
        if (rng() % 8 == 0) {
          payload(object).decRef(true);
          e.legacy = true;
        }
        e.py = object;
        model[unique] = std::move(e);
      } else if (op < 9) {
        auto* item = pick();
        if (!item) continue;
        Entry& e = item->second;
        const bool passive = rng() % 4 == 0;
        const std::string text = passive ? kPassive[rng() % 2] : kTags[rng() % 4];
        const bool onChild = !e.children.empty() && rng() % 2 == 0;
        const std::uint64_t field = onChild ? e.children[rng() % e.children.size()] : 0;
        const std::uint64_t target = onChild ? (field << 14 | (item->first & 0x3FFF)) : item->first;
        shared_py_object holder = onChild ? viewOf(e.py, field) : e.py;
        auto& own = e.tags[target];
        if (own.count(text) != 0 && rng() % 2 == 0) {
          tag(holder.get(), text.c_str(), false);
          own.erase(text);
        } else if (own.count(text) == 0) {
          tag(holder.get(), text.c_str(), true, passive);
          own[text] = passive;
        }
        e.pending = true;
      } else if (op < 12) {
        auto it = model.begin();
        std::advance(it, static_cast<long>(rng() % model.size()));
        Entry& e = it->second;
        if (e.objectRefs != 0 && rng() % 2 == 0) {
          ImmutableObject::releaseReference(file.fixture(), it->first >> 14);
          --e.objectRefs;
          settle(it->first);
        } else {
          if (e.py) {
            payload(e.py).incRef(false);
          } else {
            ImmutableObject(file.fixture(), it->first >> 14).incRef(false);
          }
          ++e.objectRefs;
        }
      } else if (op < 16) {
        auto* item = pick();
        if (!item) continue;
        item->second.py = shared_py_object();
        settle(item->first);
      } else if (op < 19) {
        tags().flush();
        std::vector<std::uint64_t> released;
        for (auto& [unique, e] : model) {
          if (e.pending) released.push_back(unique);
          e.pending = false;
        }
        for (const std::uint64_t unique : released) settle(unique);
        verify();
      } else {
        for (auto& [unique, e] : model) e.py = shared_py_object();
        file.reopen();
        std::vector<std::uint64_t> all;
        for (auto& [unique, e] : model) {
          e.pending = false;
          all.push_back(unique);
        }
        for (const std::uint64_t unique : all) settle(unique);
        verify();
      }
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace kvl::object_model
