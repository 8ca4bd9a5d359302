// The tag index of a prefix driven through memo objects made by the module
// in an embedded interpreter: its persisted root, the conversion of Python
// values into tag keys, batched changes and their flush with the persisted
// tag counts of the tagged objects and the reference counts of pooled tag
// strings, cancelled sections, and a randomized model {key: set of objects}.
// Python has no tag function yet: the tests give it tag / untag and the
// readers below.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bindings/python/PyScope.hpp"
#include "bindings/python/iter/ObjectIteratorPool.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/module/KovrelModule.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "bindings/python/module/TypeTable.hpp"
#include "core/memory/alloc/SlabAllocator.hpp"
#include "core/pools/RC_LimitedStringPool.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_MissingIndexIterator.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/prefix/ObjectCatalogue.hpp"
#include "support/TempDir.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {
namespace {

using object_model::TagIndex;

// Sizes: the sanitizer build runs the smaller ones.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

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
    // Anything but a memo object goes to the current prefix's index.
    const swine_ptr<Fixture> fixture = isMutableMemoObject(object) ? memo(object).getFixture() : prefix("p");
    bool passive = false;
    if (kwargs) {
      if (PyObject* flag = PyDict_GetItemString(kwargs, "passive")) passive = PyObject_IsTrue(flag);
    }
    auto api = PyToolkit::lockApi();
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

// pending_tag_refs(obj): the persisted tag reference count as the next
// flush will leave it, told without flushing.
PyObject* pendingTagRefs(PyObject*, PyObject* object) {
  return guarded([&] {
    object_model::Object& o = memo(object);
    const std::int64_t delta = tagIndex(o.getFixture()).pendingTagRefDelta(o.getUniqueAddress());
    return PyLong_FromLongLong(static_cast<std::int64_t>(o.getRefCounts() & 0xffffffffu) + delta);
  });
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

// Tags of objects of another prefix (kovrel.Tag has no payload yet): the
// module's Tag type registered as such, each instance standing for the
// {prefix UUID, address} it was made for, kept for the process.
std::map<PyObject*, std::pair<std::uint64_t, std::uint64_t>>& standInTags() {
  static std::map<PyObject*, std::pair<std::uint64_t, std::uint64_t>> tags;
  return tags;
}

PyTypeObject* typeNamed(std::string_view name) {
  for (std::size_t i = 0; i < kTypeCount; ++i) {
    if (std::string_view(typeObject(i)->tp_name) == name) return typeObject(i);
  }
  return nullptr;
}
PyTypeObject* tagType() { return typeNamed("kovrel.Tag"); }

// Tag sets (no(...) and plain) and sub-queries stand in the same way: an
// instance of the module's type standing for a tuple of terms, kept for
// the test. A sub-query runs the terms' find when it is begun.
struct StandInTerms {
  PyObject* terms = nullptr;  // owned tuple
  bool negated = false;
};
std::map<PyObject*, StandInTerms>& standInTerms() {
  static std::map<PyObject*, StandInTerms> terms;
  return terms;
}

PyObject* makeStandIn(const char* typeName, PyObject* args, bool negated) {
  PyTypeObject* type = typeNamed(typeName);
  PyObject* object = type->tp_alloc(type, 0);
  standInTerms()[object] = {Py_NewRef(args), negated};
  return Py_NewRef(object);  // one reference kept with the table
}

PyObject* noTags(PyObject*, PyObject* args) { return makeStandIn("TagSet", args, true); }
PyObject* tagSet(PyObject*, PyObject* args) { return makeStandIn("TagSet", args, false); }
PyObject* subQuery(PyObject*, PyObject* args) { return makeStandIn("ObjectIterable", args, false); }

// A read-only section as FixtureLock sees it.
bool g_readOnly = false;
PyObject* setReadOnly(PyObject*, PyObject* flag) {
  g_readOnly = PyObject_IsTrue(flag) == 1;
  Py_RETURN_NONE;
}

void installStandInTags() {
  PyTypeManager::get().registerType(bindings::TypeId::KVL_TAG, tagType());
  object_model::TagLangServices services;
  services.tagOf = [](PyObject* object, object_model::ClassFactory&) {
    const auto it = standInTags().find(object);
    if (it == standInTags().end()) THROWF(InputException) << "Unknown tag";
    return it->second;
  };
  PyTypeManager::get().registerType(bindings::TypeId::KVL_TAG_SET, typeNamed("TagSet"));
  PyTypeManager::get().registerType(bindings::TypeId::OBJECT_ITERABLE, typeNamed("ObjectIterable"));
  services.tagSetOf = [](PyObject* object, std::vector<PyObject*>& members) {
    const StandInTerms& set = standInTerms().at(object);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(set.terms); ++i) members.push_back(PyTuple_GET_ITEM(set.terms, i));
    return set.negated;
  };
  services.beginSubQuery = [](PyObject* object) {
    // A result made by kovrel.find is a real sub-query.
    if (!standInTerms().count(object)) return PyObjectIterable::cast(object)->ext()->beginFTQueryUnobserved(-1);
    PyObject* terms = standInTerms().at(object).terms;
    return tagIndex(prefix("p")).find(&PyTuple_GET_ITEM(terms, 0), static_cast<std::size_t>(PyTuple_GET_SIZE(terms)),
                                      nullptr);
  };
  object_model::setTagLangServices(services);
  FixtureLock::setReadOnlyCheck([] { return g_readOnly; });
}

// as_tag(obj): the Tag of a memo object.
PyObject* asTag(PyObject*, PyObject* object) {
  return guarded([&]() -> PyObject* {
    PyTypeObject* type = tagType();
    PyObject* tag = type->tp_alloc(type, 0);
    standInTags()[tag] = {memo(object).getFixture()->getUUID(), memo(object).getAddress()};
    return Py_NewRef(tag);  // one reference kept with the table
  });
}

// ctag(obj, *parts) / cuntag(obj, *parts): a composite tag.
PyObject* compositeTag(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject* object = PyTuple_GET_ITEM(args, 0);
    auto api = PyToolkit::lockApi();
    const swine_ptr<Fixture> fixture = memo(object).getFixture();
    const FixtureLock lock(fixture);
    tagIndex(fixture).addCompositeTag(object, &PyTuple_GET_ITEM(args, 1), static_cast<std::size_t>(n - 1));
    Py_RETURN_NONE;
  });
}

PyObject* compositeUntag(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const Py_ssize_t n = PyTuple_GET_SIZE(args);
    PyObject* object = PyTuple_GET_ITEM(args, 0);
    auto api = PyToolkit::lockApi();
    const swine_ptr<Fixture> fixture = memo(object).getFixture();
    const FixtureLock lock(fixture);
    tagIndex(fixture).removeCompositeTag(object, &PyTuple_GET_ITEM(args, 1), static_cast<std::size_t>(n - 1));
    Py_RETURN_NONE;
  });
}

// path_members(prefix, *parts): the objects of the list the parts' key
// path names, ascending; None when the path names no list.
PyObject* pathMembers(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* name = PyUnicode_AsUTF8(PyTuple_GET_ITEM(args, 0));
    auto api = PyToolkit::lockApi();
    TagIndex& tags = tagIndex(prefix(name));
    std::vector<std::uint64_t> path;
    for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(args); ++i) path.push_back(tags.getShortTag(PyTuple_GET_ITEM(args, i)));
    std::unique_ptr<FT_Iterator> it = tags.getIndexIterator(path, 1);
    if (!it) Py_RETURN_NONE;
    std::vector<std::uint64_t> found;
    while (!it->isEnd()) {
      UniqueAddress key;
      it->next(&key);
      found.push_back(key.getValue());
    }
    return listOf(found);
  });
}

// composite_query(prefix, *parts): None when the composite gives no
// iterator; ('missing', key path) for a missing-index iterator; else
// ('list', the objects in the iterator's order).
PyObject* compositeQuery(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* name = PyUnicode_AsUTF8(PyTuple_GET_ITEM(args, 0));
    auto api = PyToolkit::lockApi();
    TagIndex& tags = tagIndex(prefix(name));
    tags.flush();
    FT_ANDIteratorFactory<true> factory;
    bool passive = false, active = false;
    if (!tags.addCompositeIterator(&PyTuple_GET_ITEM(args, 1), static_cast<std::size_t>(PyTuple_GET_SIZE(args) - 1),
                                   factory, &passive, &active)) {
      Py_RETURN_NONE;
    }
    std::unique_ptr<FT_Iterator> it = factory.release(-1);
    if (auto* missing = dynamic_cast<FT_MissingIndexIterator*>(it.get())) {
      shared_py_object keys(listOf(missing->keys()));
      return Py_BuildValue("(sO)", "missing", keys.get());
    }
    std::vector<std::uint64_t> found;
    while (!it->isEnd()) {
      UniqueAddress key;
      it->next(&key);
      found.push_back(key.getValue());
    }
    shared_py_object list(listOf(found));
    return Py_BuildValue("(sO)", "list", list.get());
  });
}

// key(prefix, value): the short tag of a value, as read.
PyObject* keyOf(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* name = nullptr;
    PyObject* value = nullptr;
    if (!PyArg_ParseTuple(args, "sO", &name, &value)) return nullptr;
    return PyLong_FromUnsignedLongLong(tagIndex(prefix(name)).getShortTag(value));
  });
}

PyObject* subIndexCount(PyObject*, PyObject* name) {
  return guarded([&] { return PyLong_FromSize_t(tagIndex(prefix(PyUnicode_AsUTF8(name))).getSubIndexCount()); });
}

// query(*terms, cls=None, prefix='p'): the keys of the find query in its
// order; None when the query is null (nothing can match).
PyObject* query(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* cls = kwargs ? PyDict_GetItemString(kwargs, "cls") : nullptr;
    PyObject* name = kwargs ? PyDict_GetItemString(kwargs, "prefix") : nullptr;
    auto api = PyToolkit::lockApi();
    const swine_ptr<Fixture> fixture = prefix(name ? PyUnicode_AsUTF8(name) : "p");
    std::shared_ptr<object_model::Class> type;
    if (cls) type = object_model::getClassFactory(*fixture).tryGetExistingType(reinterpret_cast<PyTypeObject*>(cls));
    std::unique_ptr<FT_Iterator> it =
        tagIndex(fixture).find(&PyTuple_GET_ITEM(args, 0), static_cast<std::size_t>(PyTuple_GET_SIZE(args)),
                               type.get(), cls != nullptr && !type);
    if (!it) Py_RETURN_NONE;
    std::vector<std::uint64_t> found;
    while (!it->isEnd()) {
      UniqueAddress key;
      it->next(&key);
      found.push_back(key.getValue());
    }
    return listOf(found);
  });
}

PyObject* pendingTags(PyObject*, PyObject* name) {
  return guarded([&] { return PyBool_FromLong(!tagIndex(prefix(PyUnicode_AsUTF8(name))).isBatchEmpty()); });
}

PyObject* isModified(PyObject*, PyObject* name) {
  return guarded([&] { return PyBool_FromLong(prefix(PyUnicode_AsUTF8(name))->isModified()); });
}

// Query results held for Python by a number: results(*terms, cls=None)
// makes one over prefix p; the q_* functions use and derive them, it_*
// walk iterators.
std::vector<std::shared_ptr<object_model::ObjectIterable>>& heldResults() {
  static std::vector<std::shared_ptr<object_model::ObjectIterable>> held;
  return held;
}
std::vector<std::shared_ptr<object_model::ObjectIterator>>& heldIterators() {
  static std::vector<std::shared_ptr<object_model::ObjectIterator>> held;
  return held;
}
PyObject* holdResult(std::shared_ptr<object_model::ObjectIterable> result) {
  heldResults().push_back(std::move(result));
  return PyLong_FromSize_t(heldResults().size() - 1);
}
object_model::ObjectIterable& held(PyObject* args, Py_ssize_t i = 0) {
  return *heldResults().at(PyLong_AsSize_t(PyTuple_GET_ITEM(args, i)));
}

PyObject* makeResult(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* cls = kwargs ? PyDict_GetItemString(kwargs, "cls") : nullptr;
    auto api = PyToolkit::lockApi();
    const swine_ptr<Fixture> fixture = prefix("p");
    std::shared_ptr<object_model::Class> type;
    if (cls) type = object_model::getClassFactory(*fixture).tryGetExistingType(reinterpret_cast<PyTypeObject*>(cls));
    std::unique_ptr<FT_Iterator> it =
        tagIndex(fixture).find(&PyTuple_GET_ITEM(args, 0), static_cast<std::size_t>(PyTuple_GET_SIZE(args)),
                               type.get(), cls != nullptr && !type);
    return holdResult(std::make_shared<object_model::ObjectIterable>(
        fixture, std::move(it), type, reinterpret_cast<PyTypeObject*>(cls), object_model::ObjectIterable::Filters{},
        false));
  });
}

// q_slice(q, start, stop, step): the slice copy (stop None: no stop).
PyObject* sliceResult(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    object_model::SliceDef slice;
    slice.m_start = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(args, 1));
    if (PyTuple_GET_ITEM(args, 2) != Py_None) slice.m_stop = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(args, 2));
    slice.m_step = static_cast<std::uint32_t>(PyLong_AsUnsignedLong(PyTuple_GET_ITEM(args, 3)));
    return holdResult(std::make_shared<object_model::ObjectIterable>(held(args), slice));
  });
}

PyObject* filterResult(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    object_model::ObjectIterable::Filters filters{shared_py_object::borrow(PyTuple_GET_ITEM(args, 1))};
    return holdResult(std::make_shared<object_model::ObjectIterable>(held(args), filters));
  });
}

PyObject* listResult(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* list = PyList_New(0);
    const std::shared_ptr<object_model::ObjectIterator> it = held(args).iter();
    while (shared_py_object object = it->next()) PyList_Append(list, object.get());
    if (PyErr_Occurred()) Py_CLEAR(list);
    return list;
  });
}

PyObject* sizeOfResult(PyObject*, PyObject* args) {
  return guarded([&] { return Py_BuildValue("(KO)", held(args).getSize(), held(args).isEmpty() ? Py_True : Py_False); });
}

PyObject* itemsOfResult(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* positions = PyTuple_GET_ITEM(args, 1);
    std::vector<std::uint64_t> list;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(positions); ++i) {
      list.push_back(PyLong_AsUnsignedLongLong(PyList_GET_ITEM(positions, i)));
    }
    shared_py_object result(PyList_New(static_cast<Py_ssize_t>(list.size())));
    held(args).getItemsByIndices(list, [&](std::uint32_t place, PyObject* object) {
      PyList_SET_ITEM(result.get(), place, Py_NewRef(object));
    });
    return result.steal();
  });
}

PyObject* compareResults(PyObject*, PyObject* args) {
  return guarded([&] { return PyFloat_FromDouble(held(args, 0).compareTo(held(args, 1))); });
}

PyObject* signatureOf(PyObject*, PyObject* args) {
  return guarded([&] {
    const std::vector<std::uint8_t> bytes = held(args).getSignature();
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size()));
  });
}

PyObject* iterResult(PyObject*, PyObject* args) {
  return guarded([&] {
    heldIterators().push_back(held(args).iter());
    // As the Python iterator type does: the prefix's pool detaches it.
    if (auto* pool = prefix("p")->getResourceManager().trySelect<ObjectIteratorPool>()) pool->add(heldIterators().back());
    return PyLong_FromSize_t(heldIterators().size() - 1);
  });
}

PyObject* iterNext(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    shared_py_object object = heldIterators().at(PyLong_AsSize_t(PyTuple_GET_ITEM(args, 0)))->next();
    if (!object) Py_RETURN_NONE;
    return object.steal();
  });
}

PyObject* iterSkip(PyObject*, PyObject* args) {
  return guarded([&] {
    return PyLong_FromUnsignedLongLong(heldIterators()
                                           .at(PyLong_AsSize_t(PyTuple_GET_ITEM(args, 0)))
                                           ->skip(PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(args, 1))));
  });
}

// it_drop(it): lets the iterator go (as its Python object's end would).
PyObject* iterDrop(PyObject*, PyObject* args) {
  heldIterators().at(PyLong_AsSize_t(PyTuple_GET_ITEM(args, 0))).reset();
  Py_RETURN_NONE;
}

PyObject* poolCount(PyObject*, PyObject* args) {
  return guarded([&] {
    return PyLong_FromSize_t(prefix(PyUnicode_AsUTF8(PyTuple_GET_ITEM(args, 0)))
                                 ->getResourceManager()
                                 .select<ObjectIteratorPool>()
                                 .size());
  });
}

PyObject* loads(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(object_model::ObjectIterator::loadCount()); }

PyMethodDef g_functions[] = {
    {"loads", &loads, METH_NOARGS, nullptr},
    {"results", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&makeResult)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"q_slice", &sliceResult, METH_VARARGS, nullptr},
    {"q_filter", &filterResult, METH_VARARGS, nullptr},
    {"q_list", &listResult, METH_VARARGS, nullptr},
    {"q_size", &sizeOfResult, METH_VARARGS, nullptr},
    {"q_items", &itemsOfResult, METH_VARARGS, nullptr},
    {"q_compare", &compareResults, METH_VARARGS, nullptr},
    {"q_signature", &signatureOf, METH_VARARGS, nullptr},
    {"it_make", &iterResult, METH_VARARGS, nullptr},
    {"it_next", &iterNext, METH_VARARGS, nullptr},
    {"it_skip", &iterSkip, METH_VARARGS, nullptr},
    {"it_drop", &iterDrop, METH_VARARGS, nullptr},
    {"pool_count", &poolCount, METH_VARARGS, nullptr},
    {"query", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&query)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"no", &noTags, METH_VARARGS, nullptr},
    {"tag_set", &tagSet, METH_VARARGS, nullptr},
    {"sub", &subQuery, METH_VARARGS, nullptr},
    {"set_read_only", &setReadOnly, METH_O, nullptr},
    {"pending", &pendingTags, METH_O, nullptr},
    {"modified", &isModified, METH_O, nullptr},
    {"ctag", &compositeTag, METH_VARARGS, nullptr},
    {"cuntag", &compositeUntag, METH_VARARGS, nullptr},
    {"path_members", &pathMembers, METH_VARARGS, nullptr},
    {"sub_count", &subIndexCount, METH_O, nullptr},
    {"composite_query", &compositeQuery, METH_VARARGS, nullptr},
    {"key", &keyOf, METH_VARARGS, nullptr},
    {"as_tag", &asTag, METH_O, nullptr},
    {"tag", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&tagObject)), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"untag", &untagObject, METH_VARARGS, nullptr},
    {"members", &members, METH_VARARGS, nullptr},
    {"uid", &uid, METH_O, nullptr},
    {"tag_refs", &tagRefs, METH_O, nullptr},
    {"pending_tag_refs", &pendingTagRefs, METH_O, nullptr},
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
    installStandInTags();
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
    for (auto& [tag, value] : standInTags()) Py_DECREF(tag);
    standInTags().clear();
    for (auto& [object, terms] : standInTerms()) {
      Py_DECREF(terms.terms);
      Py_DECREF(object);
    }
    standInTerms().clear();
    g_readOnly = false;
    heldIterators().clear();
    heldResults().clear();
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
# A key made plain by one of its pairs counts its objects; a passive one
# counts none, whatever form later pairs come in.
assert (tag_refs(a), tag_refs(b), tag_refs(c)) == (2, 2, 1)
tag(b, a)
kovrel.commit()
assert members('p', a) == sorted([uid(b), uid(c)]) and tag_refs(b) == 2
untag(b, a)
untag(a, 'w')
kovrel.commit()
assert members('p', 'w') == [uid(b)] and (tag_refs(a), tag_refs(b)) == (1, 2)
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

// --- batched changes and their flush -------------------------------------------------

TEST_F(TagIndexTest, BatchedChangesCancelOutAndFollowTheirObjects) {
  m_py.exec(R"(
a, b = Item(), Item()
tag(a, 'kept')
kovrel.commit()
refs = tag_refs(a)
# Added then removed before the commit: nothing reaches the lists.
tag(a, 'brief', b)
untag(a, 'brief', b)
untag(a, 'kept')
tag(a, 'kept')
kovrel.commit()
assert members('p', 'brief') == [] and members('p', b) == []
assert members('p', 'kept') == [uid(a)] and tag_refs(a) == refs == 2
assert not pooled('p', 'brief')
# No arguments: nothing at all.
tag(a)
untag(a)
# A list adds each item; a string is one tag, never its characters.
tag(b, ['x', 'y'], 'xy')
kovrel.commit()
assert [members('p', t) for t in ('x', 'y', 'xy')] == [[uid(b)]] * 3
assert not pooled('p', 'z') and tag_refs(b) == 4
untag(b, ['x', 'y'])
kovrel.commit()
assert members('p', 'x') == [] and tag_refs(b) == 2
)");
}

// A reader of an object's persisted reference counts flushes first when
// tag changes of that object wait: told per object, gone after the flush.
TEST_F(TagIndexTest, PendingTagUpdatesAreToldPerObject) {
  m_py.exec("a, b = Item(), Item()\nkovrel.commit()\ntag(a, 'k')\ntag(b, 'k')\nuntag(b, 'k')");
  const auto pending = [&](const char* name) {
    const UniqueAddress address = UniqueAddress::fromValue(memo(m_py.get(name)).getUniqueAddress());
    auto api = PyToolkit::lockApi();
    return object_model::hasPendingTagUpdates(*prefix("p"), address);
  };
  EXPECT_TRUE(pending("a"));
  EXPECT_TRUE(pending("b"));  // its pairs cancelled, but the object is still held for the flush
  m_py.exec("kovrel.commit()");
  EXPECT_FALSE(pending("a"));
  EXPECT_FALSE(pending("b"));
  m_py.exec("untag(a, 'k')");
  EXPECT_TRUE(pending("a"));
  m_py.exec("kovrel.commit()\nassert members('p', 'k') == []");
  EXPECT_FALSE(pending("a"));
}

// A new string enters the pool with the one reference its key holds; the
// last object leaving the key erases it and frees the string. A string
// added for pairs that cancel before the flush is given back by it.
TEST_F(TagIndexTest, PooledStringsHoldOneReferencePerKey) {
  m_py.set("N", shared_py_object(PyLong_FromLong(kSanitized ? 1000 : 10000)).get());
  m_py.exec(R"(
a, b = Item(), Item()
kovrel.commit()
size, used = pool_size('p'), bytes_in_use('p')
tag(a, 'shared')
tag(b, 'shared')
kovrel.commit()
assert pooled('p', 'shared') and pool_size('p') == size + 1
untag(a, 'shared')
kovrel.commit()
assert pooled('p', 'shared')
untag(b, 'shared')
kovrel.commit()
assert not pooled('p', 'shared') and pool_size('p') == size
# Many distinct strings added and removed in one transaction.
for i in range(N):
    tag(a, 'transient %d' % i)
    untag(a, 'transient %d' % i)
kovrel.commit()
assert pool_size('p') == size, (pool_size('p'), size)
assert bytes_in_use('p') == used, (bytes_in_use('p'), used)
)");
}

// A tag given inside __init__ (before the object is materialized) lands at
// the first flush after it is; an __init__ that raises leaves nothing.
TEST_F(TagIndexTest, TagsGivenDuringInitWaitForTheObject) {
  m_py.exec(R"(
first = Item()
kovrel.commit()
size, used = pool_size('p'), bytes_in_use('p')
for i in range(5):
    try:
        Item(['never %d' % i], fail=True)
    except ValueError:
        pass
gc.collect()
kovrel.commit()
assert members('p', 'never 0') == [] and pool_size('p') == size, (members('p', 'never 0'), pool_size('p'), size)
a = Item(['early', 'early too'])
kovrel.commit()
assert members('p', 'early') == [uid(a)] == members('p', 'early too')
assert tag_refs(a) == 3
)");
}

// Arguments are converted whole before anything of them is recorded: the
// failing one leaves the batches as they were, earlier ones stay.
TEST_F(TagIndexTest, BadArgumentsLeaveTheBatchesAsBeforeThem) {
  m_py.exec(R"(
a = Item()
o = Other()
kovrel.commit()
size = pool_size('p')
raises('Unable to interpret object of type: float as a tag', tag, a, 'first', 1.5)
raises('Unable to interpret object of type: NoneType as a tag', tag, a, ['in list', None])
raises('Unable to add foreign tag', tag, a, ['with foreign', o])
raises('Expected a memo object', tag, 'not an object', 'x')
raises('Unable to resolve foreign composite tag key', untag, a, o)
kovrel.commit()
assert members('p', 'first') == [uid(a)]
assert members('p', 'in list') == [] and not pooled('p', 'in list') and not pooled('p', 'with foreign')
assert pool_size('p') == size + 1 and tag_refs(a) == 2
)");
}

// An object of another prefix is a long tag {its prefix's UUID, its
// address}, removed again by the object... only through its tag value.
TEST_F(TagIndexTest, ObjectsOfAnotherPrefixAreLongTags) {
  m_py.exec(R"(
a, b = Item(), Item()
o = Other()
tag(a, o)
tag(b, o, passive=True)
kovrel.commit()
assert members('p', o) == sorted([uid(a), uid(b)])
assert (tag_refs(a), tag_refs(b)) == (2, 2), (tag_refs(a), tag_refs(b))
p = Other()
tag(a, p, passive=True)
kovrel.commit()
tag(b, p)
kovrel.commit()
assert members('p', p) == sorted([uid(a), uid(b)])
assert (tag_refs(a), tag_refs(b)) == (2, 2), (tag_refs(a), tag_refs(b))
raises('Unable to resolve foreign composite tag key', untag, a, o)
untag(a, as_tag(o))
kovrel.commit()
assert members('p', o) == [uid(b)] and tag_refs(a) == 1   # p's key is passive
)");
}

// A cancelled section takes back what was tagged in it: the batches and
// the strings it added to the pool; a second rollback releases nothing.
TEST_F(TagIndexTest, CancelledSectionsReleaseTheirStrings) {
  m_py.exec(R"(
a = Item(['before'])
kovrel.commit()
size = pool_size('p')
begin_section()
tag(a, 'in section', 'also in section')
untag(a, 'before')
end_section(True)
assert pool_size('p') == size and not pooled('p', 'in section')
kovrel.commit()
assert members('p', 'before') == [uid(a)] and members('p', 'in section') == []
begin_section()
tag(a, 'approved')
end_section(False)
kovrel.commit()
assert members('p', 'approved') == [uid(a)] and tag_refs(a) == 3
)");
  TagIndex& tags = tagIndex(prefix("p"));
  shared_py_object text = m_py.eval("'rolled back'");
  ASSERT_TRUE(tags.toTag(text.get()));
  const std::uint64_t size = prefix("p")->getStringPool().size();
  tags.rollback();
  EXPECT_EQ(prefix("p")->getStringPool().size(), size - 1);
  tags.rollback();
  EXPECT_EQ(prefix("p")->getStringPool().size(), size - 1);
  EXPECT_TRUE(tags.flush());  // the index holds keys
}

TEST_F(TagIndexTest, AnIndexWithoutKeysFlushesFalse) {
  m_py.exec("kovrel.open('e', autocommit=False)\nassert flush('e') is False\nkovrel.open('p', autocommit=False)");
}

// A tagged no_cache object that Python lets go before the commit is held
// by the batch until its flush (which reads it), and then kept by its tag.
TEST_F(TagIndexTest, ObjectsLetGoBeforeTheFlushAreHeldUntilIt) {
  m_py.exec(R"(
loose = Loose()
tag(loose, 'loose tag')
kept_uid = uid(loose)
del loose
gc.collect()
kovrel.commit()
assert members('p', 'loose tag') == [kept_uid]
# Let go untagged: its class tag is not stored, and it is gone.
untagged = Loose()
gone_uid = uid(untagged)
del untagged
gc.collect()
kovrel.commit()
)");
}

// --- the model -------------------------------------------------------------------

// Random adds and removes of tags (strings, objects of this prefix and of
// another one, passive or not, single or in lists) over a set of objects,
// with commits and cancelled or approved sections, against a model {key:
// set of objects}. After each commit: every list equals the model, each
// object counts one tag reference per plain key holding it (its type tag
// included), each pooled tag string is there exactly while a key names it.
// Removing everything gives back every byte the tags took.
TEST_F(TagIndexTest, RandomTagsMatchAModel) {
  const unsigned seeds = kSanitized ? 3 : 12;
  m_py.set("seeds", shared_py_object(PyLong_FromLong(seeds)).get());
  m_py.exec(R"(
def run(seed):
    rng = random.Random(seed)
    objs = [Item() for _ in range(10)]
    others = [Other() for _ in range(3)]
    kovrel.commit()
    size, used = pool_size('p'), bytes_in_use('p')
    words = ['word %d %d' % (seed, i) for i in range(12)]
    # key -> (plain form at creation, set of uids); keys: ('s', word),
    # ('o', uid), ('x', uid of another prefix's object)
    model = {}
    values = {}
    def key_of(value):
        if isinstance(value, str):
            return ('s', value)
        return ('x' if value in others else 'o', uid(value))
    def pick():
        r = rng.random()
        if r < 0.6:
            return rng.choice(words)
        if r < 0.8:
            return rng.choice(objs)
        return rng.choice(others)
    def apply(m, obj, value, add, passive):
        k = key_of(value)
        values[k] = value
        form, members_ = m.get(k, (not passive, set()))
        if add:
            members_.add(uid(obj))
        else:
            members_.discard(uid(obj))
        if members_:
            m[k] = (form, members_)
        else:
            m.pop(k, None)
    def check(m, where):
        for k, value in values.items():
            expected = sorted(m[k][1]) if k in m else []
            assert members('p', value) == expected, (seed, where, k)
            if k[0] == 's':
                assert pooled('p', value) == (k in m), (seed, where, k)
        for obj in objs:
            plain = sum(1 for form, ms in m.values() if form and uid(obj) in ms)
            assert tag_refs(obj) == 1 + plain, (seed, where, uid(obj), tag_refs(obj), plain)
    # Pending changes apply to the model as the flush applies batches:
    # the last change of a pair, adds first, then removes.
    def step(pending):
        obj = rng.choice(objs)
        add = rng.random() < 0.6
        passive = add and rng.random() < 0.25
        if rng.random() < 0.2:
            group = [rng.choice(words) for _ in range(rng.randrange(1, 4))]
            (tag(obj, group, passive=passive) if add else untag(obj, group))
            items = group
        else:
            value = pick()
            # One of another prefix is removed through its Tag.
            foreign = not add and key_of(value)[0] == 'x'
            (tag(obj, value, passive=passive) if add else untag(obj, as_tag(value) if foreign else value))
            items = [value]
        # As the batches record a pair: it replaces a pending opposite one
        # (the last change is the one applied), while a pending equal one
        # stays as it was.
        for v in items:
            pair = (uid(obj), key_of(v))
            if pair not in pending or pending[pair][2] != add:
                pending[pair] = (obj, v, add, passive)
    def flush_into(m, pending):
        # A key the flush makes is plain when any pair adding it is.
        plain = {k for (u, k), (obj, v, add, passive) in pending.items() if add and not passive}
        for (u, k), (obj, v, add, passive) in sorted(pending.items(), key=lambda e: not e[1][2]):
            apply(m, obj, v, add, passive and k not in plain)
        pending.clear()
    pending = {}
    for round_ in range(40):
        if rng.random() < 0.25:
            # A section begins and ends with a flush (not a commit); its
            # cancel takes back what it changed.
            begin_section()
            flush_into(model, pending)
            inner = {}
            for _ in range(rng.randrange(1, 8)):
                step(inner)
            cancel = rng.random() < 0.5
            end_section(cancel)
            if not cancel:
                flush_into(model, inner)
        for _ in range(rng.randrange(1, 10)):
            step(pending)
        if rng.random() < 0.4:
            # What the flush will leave, told before it runs.
            told = {uid(obj): pending_tag_refs(obj) for obj in objs}
            kovrel.commit()
            flush_into(model, pending)
            check(model, round_)
            assert told == {uid(obj): tag_refs(obj) for obj in objs}, (seed, round_)
    kovrel.commit()
    flush_into(model, pending)
    check(model, 'end')
    # Everything removed: every byte back.
    for k, (form, ms) in list(model.items()):
        for obj in objs:
            if uid(obj) in ms:
                untag(obj, values[k] if k[0] != 'x' else as_tag(values[k]))
    kovrel.commit()
    model.clear()
    check(model, 'emptied')
    assert pool_size('p') == size, (seed, pool_size('p'), size)
    assert bytes_in_use('p') == used, (seed, bytes_in_use('p'), used)

for seed in range(seeds):
    run(seed)
)");
}

// --- composite tags -----------------------------------------------------------------

// (a, b, c) is found by its whole path only; a path whose sub-index is
// missing names no list; a composite needs two parts and a plain last one.
TEST_F(TagIndexTest, CompositeTagsLiveInNestedSubIndexes) {
  m_py.exec(R"(
x, y, z = Item(), Item(), Item()
ctag(x, 'a', 'b', 'c')
ctag(y, 'a', 'b')
ctag(z, 'a', x)            # an object as the last part
kovrel.commit()
assert path_members('p', 'a', 'b', 'c') == [uid(x)]
assert path_members('p', 'a', 'b') == [uid(y)]
assert path_members('p', 'a', x) == [uid(z)]
assert path_members('p', 'b', 'c') is None and path_members('p', 'a', 'c', 'b') is None
assert members('p', 'a') == [] and members('p', 'b') == []    # no plain tag
assert sub_count('p') == 1
assert (tag_refs(x), tag_refs(y), tag_refs(z)) == (2, 2, 2)
raises('A composite tag has at least two parts', ctag, x, 'a')
raises('Unable to add foreign composite tag', ctag, x, Other(), 'b')
)");
  // A composite last part.
  PyTypeObject* composite = nullptr;
  for (std::size_t i = 0; i < kTypeCount; ++i) {
    if (std::string_view(typeObject(i)->tp_name) == "kovrel.CompositeTag") composite = typeObject(i);
  }
  ASSERT_NE(composite, nullptr);
  PyTypeManager::get().registerType(bindings::TypeId::KVL_COMPOSITE_TAG, composite);
  shared_py_object leaf(composite->tp_alloc(composite, 0));
  m_py.set("leaf", leaf.get());
  m_py.exec("raises('Nested composite tag leaves are not supported', ctag, x, 'a', leaf)");
}

// The query of a composite tag: the whole path only; a path that breaks
// off gives a missing-index iterator over all its keys (the strings a
// read/write prefix lacked added); fewer than two parts never match.
TEST_F(TagIndexTest, CompositeQueriesFollowTheirKeyPath) {
  m_py.exec(R"(
x, y = Item(), Item()
ctag(x, 'a', 'b', 'c')
ctag(y, 'a', 'b')
kovrel.commit()
assert composite_query('p', 'a', 'b', 'c') == ('list', [uid(x)])
assert composite_query('p', 'a', 'b') == ('list', [uid(y)])
assert composite_query('p', 'a') is None
assert composite_query('p', 'a', 'c') == ('missing', [key('p', 'a'), key('p', 'c')])
assert not pooled('p', 'nothing under') and not pooled('p', 'either')
kind, path = composite_query('p', 'nothing under', 'either')
assert kind == 'missing' and pooled('p', 'nothing under') and pooled('p', 'either')
assert path == [key('p', 'nothing under'), key('p', 'either')]
)");
}

// The last object leaving a composite empties its sub-indexes: the next
// flush frees all of them (roots, inverted indexes, nested maps) with their
// map items and strings, so that adding and removing composites in a loop
// leaves the bytes in use flat.
TEST_F(TagIndexTest, EmptiedSubIndexesAreFreedWhole) {
  m_py.exec(R"(
x, y = Item(), Item()
kovrel.commit()
size, used = pool_size('p'), bytes_in_use('p')
for round_ in range(5):
    for i in range(20):
        ctag(x, 'first %d' % i, 'second', 'third %d' % i)
        ctag(y, 'first %d' % i, 'other')
    kovrel.commit()
    assert sub_count('p') == 20
    assert path_members('p', 'first 3', 'second', 'third 3') == [uid(x)]
    for i in range(20):
        cuntag(x, 'first %d' % i, 'second', 'third %d' % i)
    kovrel.commit()
    assert sub_count('p') == 20 and path_members('p', 'first 3', 'second', 'third 3') is None
    for i in range(20):
        cuntag(y, 'first %d' % i, 'other')
    kovrel.commit()
    assert sub_count('p') == 0
    assert path_members('p', 'first 3', 'other') is None
    assert pool_size('p') == size, (round_, pool_size('p'), size)
    assert bytes_in_use('p') == used, (round_, bytes_in_use('p'), used)
    assert tag_refs(x) == tag_refs(y) == 1
)");
}

// A composite tag whose last part names a pooled string keeps it, whatever
// other holder lets the string go in the same transaction before the
// sub-index's flush makes the key: a string added only for a removal or a
// lookup (given back by the top index's flush), a key of the top index, of
// a sibling sub-index, or of the map naming the sub-index, erased. Each
// string holds exactly one reference per key: the key is found after the
// commit, and the string leaves the pool with its last key.
TEST_F(TagIndexTest, ACompositeKeyKeepsAStringOthersLetGo) {
  m_py.exec(R"(
cases = [
    # name, set-up of y, the transaction's changes, the paths x takes then
    ('removals of missing paths', lambda y: None,
     lambda x, y: (cuntag(y, 'x1', 'y1'), cuntag(y, 'b1', 'c1'), ctag(x, 'c1', 'b1')), [('c1', 'b1')]),
    ('plain key erased', lambda y: tag(y, 's2'),
     lambda x, y: (untag(y, 's2'), ctag(x, 'c2', 's2')), [('c2', 's2')]),
    # Siblings flush in no set order: several pairs, so that some erase
    # their key before the other makes its own.
    ('sibling key erased', lambda y: [ctag(y, 'p3 %d' % i, 's3 %d' % i) for i in range(8)],
     lambda x, y: [(cuntag(y, 'p3 %d' % i, 's3 %d' % i), ctag(x, 'q3 %d' % i, 's3 %d' % i)) for i in range(8)],
     [('q3 %d' % i, 's3 %d' % i) for i in range(8)]),
    ('map key erased', lambda y: ctag(y, 's4', 'z4'),
     lambda x, y: (cuntag(y, 's4', 'z4'), ctag(x, 'c4', 's4')), [('c4', 's4')]),
]
for name, setup, change, paths in cases:
    x, y = Item(), Item()
    kovrel.commit()
    size = pool_size('p')
    setup(y)
    kovrel.commit()
    change(x, y)
    kovrel.commit()
    for path in paths:
        assert path_members('p', *path) == [uid(x)], (name, path, path_members('p', *path))
        assert pooled('p', path[1]), (name, path)
    assert tag_refs(x) == 1 + len(paths) and tag_refs(y) == 1, (name, tag_refs(x), tag_refs(y))
    for path in paths:
        cuntag(x, *path)
    kovrel.commit()
    assert pool_size('p') == size and not any(pooled('p', s) for p, s in paths), (name, pool_size('p'), size)
    assert sub_count('p') == 0, name
)");
}

// Sub-indexes with changes pending are kept until the flush, however many
// the object cache would let go in between.
TEST_F(TagIndexTest, PendingSubIndexesOutliveTheObjectCache) {
  if (kSanitized) GTEST_SKIP() << "more sub-indexes than the object cache's ring holds: plain build only";
  m_py.exec(R"(
x = Item()
n = 18000                  # above the 16384 objects the object cache's ring keeps
for i in range(n):
    ctag(x, 'part %d' % i, 'leaf')
kovrel.commit()
assert sub_count('p') == n
missing = [i for i in range(n) if path_members('p', 'part %d' % i, 'leaf') != [uid(x)]]
assert not missing, missing[:10]
assert tag_refs(x) == 1 + n
)");
}

// A commit skips the index's flush only when nothing waits: a change that
// leaves the top index's own batches empty (pairs of a sub-index under keys
// that exist, a sub-index emptied, a tag whose string is pooled) is applied
// by the commit that follows it, and a commit with no change at all keeps
// every list. The tag and sub-index counts are read first: a query flushes
// by itself.
TEST_F(TagIndexTest, CommitsApplyWhateverWaitsAndOnlyThat) {
  m_py.exec(R"(
x, y = Item(), Item()
ctag(x, 'a', 'b')
ctag(x, 'a', 'c', 'd')
ctag(x, 'e', 'f')
tag(x, 'plain')
kovrel.commit()
both = sorted([uid(x), uid(y)])
steps = [
    ('sub-index emptied', lambda: cuntag(x, 'e', 'f'), (4, 1), lambda: path_members('p', 'e', 'f') is None),
    ('sub-index add', lambda: ctag(y, 'a', 'b'), (4, 2), lambda: sorted(path_members('p', 'a', 'b')) == both),
    ('sub-index remove', lambda: cuntag(x, 'a', 'b'), (3, 2), lambda: path_members('p', 'a', 'b') == [uid(y)]),
    ('nested add', lambda: ctag(y, 'a', 'c', 'd'), (3, 3), lambda: sorted(path_members('p', 'a', 'c', 'd')) == both),
    ('plain add', lambda: tag(y, 'plain'), (3, 4), lambda: sorted(members('p', 'plain')) == both),
    ('plain remove', lambda: untag(x, 'plain'), (2, 4), lambda: members('p', 'plain') == [uid(y)]),
    ('nothing', lambda: None, (2, 4), lambda: members('p', 'plain') == [uid(y)] and sub_count('p') == 1),
]
for name, change, refs, check in steps:
    change()
    kovrel.commit()
    assert (tag_refs(x), tag_refs(y), sub_count('p')) == refs + (1,), (name, tag_refs(x), tag_refs(y), sub_count('p'))
    assert check(), name
    kovrel.commit()
    assert (tag_refs(x), tag_refs(y)) == refs and check(), name + ', a second commit'
)");
}

// A map item naming no live o_tag_index is refused, naming the prefix.
TEST_F(TagIndexTest, AMapItemNamingNoIndexIsRefused) {
  m_py.exec("x = Item()\nctag(x, 'a', 'b')\nkovrel.commit()");
  {
    const swine_ptr<Fixture> fixture = prefix("p");
    const FixtureLock lock(fixture);
    TagIndex::NestedMap map(mptr(*fixture, loadLE<std::uint64_t>(rootBytes("p").data() + 18)));
    auto item = map.begin();
    ASSERT_FALSE(item.isEnd());
    item.modifyItem(key_value<TagAddress>{(*item).key, 0x7ff00000});
    fixture->onUpdated();
  }
  m_py.exec(R"(
del x
reopen(root)
try:
    path_members('p', 'a', 'b')
    raise AssertionError('read')
except RuntimeError as e:
    assert str(e).startswith('Damaged tag index of prefix p: sub-index at'), str(e)
)");
}

// --- enum values --------------------------------------------------------------------

// Enum values stand in as instances of the module's EnumValue type, each
// carrying the engine's value (the type has no payload yet).
std::map<PyObject*, object_model::EnumValue>& standInEnumValues() {
  static std::map<PyObject*, object_model::EnumValue> values;
  return values;
}

// An enum value of another prefix is the tag of its counterpart here; one
// without a counterpart is refused (a key 0 would gather unrelated values
// in one list); enum tags are never put in passive form.
TEST_F(TagIndexTest, EnumValuesOfAnotherPrefixNeedTheirCounterpart) {
  PyTypeObject* valueType = nullptr;
  for (std::size_t i = 0; i < kTypeCount; ++i) {
    if (std::string_view(typeObject(i)->tp_name) == "kovrel.EnumValue") valueType = typeObject(i);
  }
  ASSERT_NE(valueType, nullptr);
  PyTypeManager::get().registerType(bindings::TypeId::KVL_ENUM_VALUE, valueType);
  object_model::EnumLangServices services = object_model::getEnumLangServices();
  const object_model::EnumLangServices saved = services;
  services.getEnumValue = [](PyObject* object) { return standInEnumValues().at(object); };
  object_model::setEnumLangServices(services);
  const auto make = [&](const object_model::EnumValue& value) {
    shared_py_object made(valueType->tp_alloc(valueType, 0));
    standInEnumValues()[made.get()] = value;
    return made;
  };
  object_model::EnumValue red, blue, here;
  {
    const swine_ptr<Fixture> p = prefix("p"), q = prefix("q");
    const FixtureLock lockP(p), lockQ(q);
    auto& there = q->getResourceManager().select<object_model::EnumFactory>();
    auto colors = there.getOrCreateEnum(object_model::EnumDef("Color", "pkg", {"red", "blue"}, "color-id"));
    red = colors->makeValue("red");
    blue = colors->makeValue("blue");
    auto& mine = p->getResourceManager().select<object_model::EnumFactory>();
    here = mine.getOrCreateEnum(object_model::EnumDef("Color", "pkg", {"red"}, "color-id"))->makeValue("red");
  }
  shared_py_object redThere = make(red), blueThere = make(blue), redHere = make(here);
  m_py.set("red_there", redThere.get());
  m_py.set("blue_there", blueThere.get());
  m_py.set("red_here", redHere.get());
  m_py.exec(R"(
a, b = Item(), Item()
tag(a, red_there, passive=True)
tag(b, red_here)
raises('Unable to migrate EnumValue: EnumValue(blue) to prefix: p', tag, a, blue_there)
kovrel.commit()
assert members('p', red_here) == sorted([uid(a), uid(b)]) == members('p', red_there)
assert (tag_refs(a), tag_refs(b)) == (2, 2)     # the enum key is plain
)");
  TagIndex& tags = tagIndex(prefix("p"));
  EXPECT_EQ(tags.getShortTag(redThere.get()), here.getUID().asULong());
  EXPECT_EQ(tags.getShortTag(blueThere.get()), 0u);
  object_model::setEnumLangServices(saved);
  standInEnumValues().clear();
}

// --- find queries -----------------------------------------------------------------

// One table of terms and the objects they find, in descending key order;
// None where nothing can match (a null query).
TEST_F(TagIndexTest, FindTermsMatchTheirObjects) {
  m_py.exec(R"(
a = Item(['red', 'big'])
b = Item(['red'])
c = Item(['blue', 'big'])
d = Item()
tag(d, a)
o = Other()
kovrel.commit()
U = dict(a=uid(a), b=uid(b), c=uid(c), d=uid(d))
def ids(names):
    return sorted((U[n] for n in names), reverse=True)
A = as_tag(a)
cases = [
    (('red',), 'ab'),
    (('red', 'big'), 'a'),
    ((['red', 'blue'],), 'abc'),            # OR: each object once
    ((['red', 'red', 'big'],), 'abc'),
    ((('red', 'big'),), 'a'),               # AND
    ((['blue', ('red', 'big')],), 'ac'),
    ((('red', ['big', 'blue']),), 'a'),
    (('big', no('red')), 'c'),
    (('big', no('red', 'blue')), ''),
    (('big', no('nowhere')), 'ac'),
    (('big', tag_set('red')), 'a'),
    ((a,), 'a'),                            # a memo object: itself only
    ((a, 'blue'), ''),
    ((A,), 'd'),                            # the objects tagged with a
    ((sub('red'), 'big'), 'a'),
    ((sub('red', no('big')),), 'b'),
    (('never-used',), ''),                  # a missing list: empty, not null
    (('red', sub('nowhere-else')), None),   # an empty sub-query
    ((o,), None),                           # an object of another prefix
    ((['nowhere', 'again'],), ''),
]
for terms, expected in cases:
    got = query(*terms)
    want = None if expected is None else ids(expected)
    assert got == want, (terms, got, want)

# The result type ANDs in its type tag; a class never stored in the prefix
# finds nothing, with a negation too, without an error.
assert query(cls=Item) == ids('abcd')
assert query('big', cls=Item) == ids('ac')
assert query(cls=Other) is None
assert query(no('red'), cls=Other) is None
assert query(cls=Other, prefix='q') == [uid(o)]
)");
}

TEST_F(TagIndexTest, FindRefusesTermsItCannotRead) {
  m_py.exec(R"(
a = Item(['red'])
tag(a, 'shade', passive=True)
kovrel.commit()
for term in (None, 1.5, 3, b'x', {}, {'red'}, Item, object()):
    raises('Unable to interpret object of type: %s as a query' % type(term).__name__, query, 'red', term)
    raises('Unable to interpret object of type: %s as a query' % type(term).__name__, query, ['red', term])
raises('Negated query components are not supported without positive components', query, no('red'))
raises('not implemented', query, ['red', no('red')])
raises('not implemented', query, ('red', no('red')))
raises('not implemented', query, 'red', tag_set(no('red')))
raises('Passive tags require at least one non-passive predicate', query, 'shade')
raises('Passive tags require at least one non-passive predicate', query, ['shade', 'shade'])
assert query('shade', 'red') == [uid(a)]
assert query('shade', cls=Item) == [uid(a)]
assert query('shade', a) == [uid(a)]
assert query('shade', sub('red')) == [uid(a)]
)");
}

// No terms: a null query, and the batches stay for the next flush.
TEST_F(TagIndexTest, FindWithoutTermsDoesNotFlush) {
  m_py.exec(R"(
a = Item()
tag(a, 'late')
assert pending('p')
assert query() is None
assert pending('p')
assert query('late') == [uid(a)] and not pending('p')
)");
}

// A term naming a string the prefix lacks: where the prefix may not be
// written (a read-only section, a read-only prefix) it matches nothing and
// writes nothing; elsewhere the string is added as a write of the prefix
// and reaches the next commit.
TEST_F(TagIndexTest, UnknownQueryStringsAreWrittenOnlyWhereWritesAreAllowed) {
  m_py.exec(R"(
a = Item(['known'])
kovrel.commit()
size = pool_size('p')
set_read_only(True)
assert query('in-section') is None
assert query(('known', 'in-section')) is None
assert query(['known', 'in-section']) == [uid(a)]
set_read_only(False)
assert not pooled('p', 'in-section') and pool_size('p') == size and not modified('p')

assert query('written') == [] and pooled('p', 'written') and modified('p')
kovrel.commit()
del a
reopen(root)
assert pooled('p', 'written') and not pooled('p', 'in-section')
kovrel.close('p')
kovrel.open('p', 'r')
size = pool_size('p')
assert query('read-only-prefix') is None and query('known') != []
assert not pooled('p', 'read-only-prefix') and pool_size('p') == size
kovrel.close('p')
kovrel.open('p', autocommit=False)
)");
}

// --- query results and their iterators ----------------------------------------------

TEST_F(TagIndexTest, QueryResultsSliceCountAndIndex) {
  m_py.exec(R"(
items = [Item(['ten']) for _ in range(10)]
kovrel.commit()
q = results('ten')
order = q_list(q)                    # descending unique address
assert [uid(x) for x in order] == sorted((uid(x) for x in items), reverse=True)
assert q_size(q) == (10, False)
NO = None
for (start, stop, step), positions in [
    ((2, 5, 1), [2, 3, 4]),
    ((0, NO, 3), [0, 3, 6, 9]),
    ((3, NO, 4), [3, 7]),
    ((12, NO, 1), []),
    ((0, 0, 1), []),
    ((3, 3, 1), []),
    ((9, NO, 2**32 - 1), [9]),
    ((1, 2**64 - 2, 2**32 - 1), [1]),
]:
    s = q_slice(q, start, stop, step)
    want = [order[i] for i in positions]
    assert q_list(s) == want, (start, stop, step)
    assert q_size(s) == (len(want), not want)
    assert q_items(s, list(range(len(want)))) == want
raises('Cannot slice an already sliced iterable (Operation not supported)', q_slice, q_slice(q, 1, NO, 1), 2, NO, 1)
assert q_list(q_slice(q_slice(q, 1, NO, 1), 0, NO, 1)) == order[1:]

got = q_items(q, [3, 0, 3])
assert got == [order[3], order[0], order[3]] and got[0] is got[2]
assert q_items(q, []) == []
raises('Index 10 out of range', q_items, q, [10])
raises('Index 12 out of range', q_items, q_slice(q, 2, NO, 1), [1, 12])

# A filter rejecting every second object gives the rest in order.
seen = []
def every_other(x):
    seen.append(x)
    return len(seen) % 2 == 1
f = q_filter(q, every_other)
assert q_list(f) == order[0::2]
seen.clear()
assert q_size(f) == (5, False)
def failing(x):
    raise ValueError('filter failed')
raises('filter failed', q_list, q_filter(q, failing))

# Similarity and signatures.
assert q_compare(q, results('ten')) == 0.0
empty = results()
assert q_compare(empty, results()) == 0.0
assert q_compare(q, empty) == 1.0 and q_compare(empty, q) == 1.0
assert q_signature(empty) == b'' and len(q_signature(q)) == 32
assert q_signature(q) == q_signature(q_slice(q, 2, NO, 1))
assert q_size(empty) == (0, True) and q_list(empty) == []
assert q_size(results('nowhere')) == (0, True)
)");
}

TEST_F(TagIndexTest, QueryIteratorsStepSkipAndFail) {
  m_py.exec(R"(
items = [Item(['five']) for _ in range(5)]
kovrel.commit()
q = results('five')
order = q_list(q)
it = it_make(q)
assert it_next(it) is order[0] and it_next(it) is order[1]
assert it_skip(it, 5) == 3 and it_next(it) is None and it_skip(it, 1) == 0
assert it_skip(it_make(q), 0) == 0

# An iterator reads the prefix as it was begun; results begin fresh.
it = it_make(q)
assert it_next(it) is order[0]
extra = Item(['five'])
kovrel.commit()
assert len(q_list(q)) == 6
)");
  m_py.exec(R"(
it = it_make(q)
assert it_next(it) is not None
kovrel.close('p')
raises('ObjectIterator is no longer accessible (prefix or snapshot closed)', it_next, it)
raises('ObjectIterator is no longer accessible (prefix or snapshot closed)', q_list, q)
kovrel.open('p', autocommit=False)
)");
}

// An iterator half-way through a query goes on from its key after the
// prefix changed under it (the pool detached it), in a writer and in a
// reader that refreshes; iterators no longer used leave the pool.
TEST_F(TagIndexTest, PooledIteratorsFollowCommitsAndRefreshes) {
  m_py.exec(R"(
items = [Item(['walk']) for _ in range(20)]
kovrel.commit()
q = results('walk')
order = q_list(q)
it = it_make(q)
first = [it_next(it) for _ in range(10)]
assert first == order[:10]
# Untag objects ahead of and behind the iterator, tag new ones, commit.
for x in order[12:15] + order[2:4]:
    untag(x, 'walk')
more = [Item(['walk']) for _ in range(5)]
kovrel.commit()
rest = []
while (x := it_next(it)) is not None:
    rest.append(x)
# From its key on, in the new state: the untagged ones ahead are skipped.
assert rest == [x for x in q_list(q) if uid(x) < uid(order[9])], (len(rest),)
assert all(uid(x) < uid(order[9]) for x in rest)
)");
}

TEST_F(TagIndexTest, ThePoolHoldsItsIteratorsWeakly) {
  m_py.exec(R"(
items = [Item(['many']) for _ in range(3)]
kovrel.commit()
q = results('many')
for _ in range(2000):
    i = it_make(q)
    it_next(i)
    it_drop(i)
assert pool_count('p') < 64, pool_count('p')
kept = it_make(q)
)");
  ObjectIteratorPool& pool = prefix("p")->getResourceManager().select<ObjectIteratorPool>();
  // Many more iterations, made and dropped in C++ (cheaper than Python's
  // loop): the pool stays in proportion to the live ones.
  const std::size_t rounds = kSanitized ? 10000 : 100000;
  object_model::ObjectIterable& query = *heldResults().at(PyLong_AsSize_t(m_py.get("q")));
  for (std::size_t i = 0; i < rounds; ++i) {
    auto api = PyToolkit::lockApi();
    pool.add(query.iter());
  }
  EXPECT_LT(pool.size(), 64u);
  // A stamp already seen changes nothing; a new one keeps the live one.
  const std::uint64_t stamp = prefix("p")->getPostFlushSequence();
  EXPECT_EQ(pool.refresh(stamp), 0u);
  EXPECT_EQ(pool.refresh(stamp + 1000), 1u);
  EXPECT_EQ(pool.size(), 1u);
  // Close lets every iterator go, and an add after it keeps nothing.
  pool.close();
  EXPECT_EQ(pool.size(), 0u);
  pool.add(query.iter());
  EXPECT_EQ(pool.size(), 0u);
}

// find from Python against a model of sets: random tag sets on objects of
// a class and a derived one, random expressions of every term kind, after
// commits, cancelled changes and reopens; counting, truth and slicing load
// no object.
TEST_F(TagIndexTest, FindAgreesWithASetModel) {
  const int rounds = kSanitized ? 4 : 12;
  m_py.set("rounds", shared_py_object(PyLong_FromLong(rounds)).get());
  m_py.exec(R"(
@memo
class Derived(Item):
    pass

rng = random.Random(56)
TAGS = ['t%d' % i for i in range(6)]
model = {}          # uid -> (class, set of tags)
live = {}           # uid -> object

def make():
    cls = rng.choice([Item, Derived])
    tags = set(rng.sample(TAGS, rng.randint(0, 3)))
    x = cls()
    if tags:
        tag(x, *tags)
    model[uid(x)] = (cls, tags)
    live[uid(x)] = x

def change():
    u = rng.choice(list(live))
    t = rng.choice(TAGS)
    if t in model[u][1]:
        untag(live[u], t)
        model[u][1].discard(t)
    else:
        tag(live[u], t)
        model[u][1].add(t)

def positive(depth):
    # (term, set of uids)
    kind = rng.randrange(6 if depth < 2 else 2)
    if kind == 0 or kind == 1:
        t = rng.choice(TAGS + ['never'])
        return t, {u for u, (c, ts) in model.items() if t in ts}
    if kind == 2:
        u = rng.choice(list(live))
        return live[u], {u}
    if kind == 3:
        parts = [positive(depth + 1) for _ in range(rng.randint(1, 3))]
        return [p[0] for p in parts], set().union(*[p[1] for p in parts])
    if kind == 4:
        parts = [positive(depth + 1) for _ in range(rng.randint(1, 3))]
        return tuple(p[0] for p in parts), set.intersection(*[p[1] for p in parts])
    terms, found = expression(depth + 1)
    return kovrel.find(*terms), found

def expression(depth=0):
    terms, found = [], None
    if rng.random() < 0.3:
        cls = rng.choice([Item, Derived])
        terms.append(cls)
        found = {u for u, (c, ts) in model.items() if issubclass(c, cls)}
    for _ in range(rng.randint(1 if not terms else 0, 3)):
        term, matched = positive(depth)
        terms.append(term)
        found = matched if found is None else found & matched
    if found is None:
        found = set()
    for _ in range(rng.randint(0, 2) if depth == 0 else 0):
        negated = rng.sample(TAGS, rng.randint(1, 2))
        terms.append(no(*negated))
        found = {u for u in found if not model[u][1] & set(negated)}
    return terms, found

def check(count):
    for _ in range(count):
        terms, found = expression()
        want = sorted(found, reverse=True)
        q = kovrel.find(*terms)
        before = loads()
        assert len(q) == len(want) and bool(q) == bool(want), (terms, len(q), len(want))
        a, b = sorted(rng.sample(range(len(want) + 3), 2))
        s = q[a:b]
        assert len(s) == len(want[a:b]) and bool(s) == bool(want[a:b])
        assert loads() == before
        got = [uid(x) for x in q]
        assert got == want, (terms, got, want)
        assert [uid(x) for x in s] == want[a:b]

for _ in range(40):
    make()
kovrel.commit()
for r in range(rounds):
    for _ in range(rng.randint(5, 25)):
        if rng.random() < 0.7:
            change()
        else:
            make()
    check(15)                 # pending changes: find flushes first
    kovrel.commit()
    check(15)
    if r % 3 == 2:
        # An object that nothing but Python held (no tag: type tags hold
        # nothing) goes with its Python object at the close.
        for u in [u for u in model if not model[u][1]]:
            del model[u]
        keep = set(model)
        live.clear()
        reopen(root)
        by_uid = {uid(x): x for x in kovrel.find(Item)}
        assert set(by_uid) == keep, (len(by_uid), len(keep))
        live.update(by_uid)
        assert all(type(x) is model[u][0] for u, x in live.items())
        check(15)
)");
}

}  // namespace
}  // namespace kvl::python
