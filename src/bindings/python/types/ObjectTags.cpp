/*
 * Adds and removes tags on stored objects for Python, on objects passed in directly or on the
 * results of queries. kvl_tags sorts its arguments, materialises the memos and builds a Tags
 * object that holds an ObjectTagManager inside its own memory. The add and remove methods and the
 * + and - operators all end in apply, which makes its access checks first and then works through
 * one ObjectInfo per object. ObjectInfo resolves a memo to its fixture, class and tag index, and
 * passes values to the index in one call unless a composite tag forces them to go one by one.
 */
#include "bindings/python/types/ObjectTags.hpp"

#include <new>
#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/embedded/EmbeddedViews.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/types/TagObjects.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/tags/ObjectIterable.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/ReadOnlyContext.hpp"

namespace kvl::python {

namespace {

// Length decides what a tuple means: ("a", "b") is one composite tag, while ("a",) is a collection
// holding one plain tag.
bool isCompositeLike(PyObject* value) noexcept {
  return CompositeTagObject_Check(value) || (PyTuple_Check(value) && PyTuple_GET_SIZE(value) > 1);
}

// A str has an iterator too but is a single tag, so it is ruled out before tp_iter is looked at.
bool isCollection(PyObject* value) noexcept {
  return !PyUnicode_Check(value) && !isCompositeLike(value) && Py_TYPE(value)->tp_iter != nullptr;
}

// The parts of a composite-like value (borrowed).
std::vector<PyObject*> partsOf(PyObject* value) {
  // The pointers stay valid only as long as value is alive, since no references are taken. A tuple
  // is read directly; a composite tag object is opened through the language services, and without
  // that hook the result is empty.
  std::vector<PyObject*> parts;
  if (PyTuple_Check(value)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) parts.push_back(PyTuple_GET_ITEM(value, i));
    return parts;
  }
  const object_model::TagLangServices& services = object_model::getTagLangServices();
  if (services.compositePartsOf) services.compositePartsOf(value, parts);
  return parts;
}

// The items of a collection (new references), through the iterator
// protocol.
std::vector<shared_py_object> itemsOf(PyObject* value) {
  // The items are owned because an iterator may hand out objects that nothing else keeps alive.
  std::vector<shared_py_object> items;
  shared_py_object iterator(PyObject_GetIter(value));
  if (!iterator) PyToolkit::throwErrorWithPyErrorCheck("", "Python error");
  while (PyObject* item = PyIter_Next(iterator.get())) items.emplace_back(item);
  // PyIter_Next returns null both at the end and on failure; only a pending error tells them
  // apart.
  if (PyErr_Occurred()) PyToolkit::throwErrorWithPyErrorCheck("", "Python error");
  return items;
}

// Whether a non-str sequence holds a composite-like item (the one case in
// which the values cannot go to the tag index in one call).
bool holdsComposite(PyObject* value) {
  // Looks one level deep. A generator is not a sequence, so this test does not consume it.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) return false;
  for (const shared_py_object& item : itemsOf(value)) {
    if (isCompositeLike(item.get())) return true;
  }
  return false;
}

}  // namespace

// Refuses a composite inside a composite: ("a", ("b", "c")) throws, while ("a", ("b",)) passes
// because a one-item tuple is not composite-like.
void validateCompositeTag(PyObject* value) {
  for (PyObject* part : partsOf(value)) {
    if (isCompositeLike(part)) THROWF(InputException) << "Nested composite tags are not supported";
  }
}

// --- one object ---------------------------------------------------------------

ObjectTagManager::ObjectInfo::ObjectInfo(PyObject* memo) : object(Py_NewRef(memo)) {
  // Matters below only as zero or non-zero: non-zero means the type tags are already there, so add
  // does not write them.
  std::uint64_t tagRefs = 0;
  if (PyObject* root = embeddedViewRoot(memo)) {
    // A view: written with its host, which gave it its type tags then.
    object_model::ImmutableObject* host = liveImmutablePayload(root);
    if (!host) PyToolkit::throwErrorWithPyErrorCheck("", "Python error");
    fixture = host->getFixture();
    cls = embeddedViewClass(memo);
    tagRefs = 1;
  } else if (isMutableMemoObject(memo)) {
    object_model::Object* payload = liveMemoPayload(memo);
    if (!payload) PyToolkit::throwErrorWithPyErrorCheck("", "Python error");
    fixture = payload->getFixture();
    cls = payload->getClassPtr();
    // Only the low 32 bits are looked at, so a combined count of 0x500000000 gives 0 here. An
    // object that is not materialised has no tags yet and also gives 0.
    tagRefs = payload->isMaterialized() ? (payload->getRefCounts() & 0xffffffffu) : 0;
  } else {
    object_model::ImmutableObject* payload = liveImmutablePayload(memo);
    if (!payload) PyToolkit::throwErrorWithPyErrorCheck("", "Python error");
    fixture = payload->getFixture();
    cls = payload->getClassPtr();
    // Immutable objects carry their type tags, counted by their record,
    // from their writing on.
    tagRefs = 1;
  }
  index = &fixture->getResourceManager().select<object_model::TagIndex>();
  writable = fixture->getAccessType() == AccessType::READ_WRITE;
  // A zero count does not settle it for a mutable memo: updates still pending in the index for its
  // address count as tagged too.
  tagged = tagRefs != 0 ||
           (isMutableMemoObject(memo) && index->hasPendingUpdates(MemoObject::cast(memo)->ext().getUniqueAddress()));
}

void ObjectTagManager::ObjectInfo::add(PyObject* const* values, std::size_t count, bool passive) {
  PyObject* memo = object.get();
  // One composite anywhere turns the fast path off. add("a", ["b", "c"]) is a single index call;
  // add("a", ("b", "c")) takes the item-by-item path, because a composite needs addCompositeTag.
  bool simple = true;
  for (std::size_t i = 0; i < count && simple; ++i) simple = !isCompositeLike(values[i]) && !holdsComposite(values[i]);
  if (simple) {
    index->addTags(memo, values, count, passive);
  } else {
    // Validate all before anything is added.
    for (std::size_t i = 0; i < count; ++i) {
      if (isCompositeLike(values[i])) validateCompositeTag(values[i]);
      if (isCollection(values[i])) {
        for (const shared_py_object& item : itemsOf(values[i])) {
          if (isCompositeLike(item.get())) validateCompositeTag(item.get());
        }
      }
    }
    // Takes one value that is already out of its collection. Collections are opened one level
    // only, so a list within a list reaches addTags as it is. The borrowed parts stay valid
    // because the caller holds value during the call.
    const auto addOne = [&](PyObject* value) {
      if (isCompositeLike(value)) {
        const std::vector<PyObject*> parts = partsOf(value);
        index->addCompositeTag(memo, parts.data(), parts.size(), passive);
      } else {
        index->addTags(memo, &value, 1, passive);
      }
    };
    for (std::size_t i = 0; i < count; ++i) {
      if (isCollection(values[i])) {
        for (const shared_py_object& item : itemsOf(values[i])) addOne(item.get());
      } else {
        addOne(values[i]);
      }
    }
  }
  // Type tags accompany the first non-passive tags of an object. If the index threw above, tagged
  // is still false and the next add tries again.
  if (passive || tagged) return;
  // Walks from the object's own class up through its bases. With C derived from B and B from A,
  // the object gets three type tags, so it can be found under each class.
  for (const object_model::Class* c = cls.get(); c; c = c->getBaseClass().get()) {
    index->addTypeTag(memo, c->getAddress(), true);
  }
  tagged = true;
}

// Mirrors add for the given values, but leaves type tags and the tagged flag alone, so a later add
// through the same ObjectInfo does not write them a second time.
void ObjectTagManager::ObjectInfo::remove(PyObject* const* values, std::size_t count) {
  PyObject* memo = object.get();
  bool simple = true;
  for (std::size_t i = 0; i < count && simple; ++i) simple = !isCompositeLike(values[i]) && !holdsComposite(values[i]);
  if (simple) {
    index->removeTags(memo, values, count);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (isCompositeLike(values[i])) validateCompositeTag(values[i]);
  }
  const auto removeOne = [&](PyObject* value) {
    if (isCompositeLike(value)) {
      validateCompositeTag(value);
      const std::vector<PyObject*> parts = partsOf(value);
      index->removeCompositeTag(memo, parts.data(), parts.size());
    } else {
      index->removeTags(memo, &value, 1);
    }
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (isCollection(values[i])) {
      for (const shared_py_object& item : itemsOf(values[i])) removeOne(item.get());
    } else {
      removeOne(values[i]);
    }
  }
}

// --- the manager ----------------------------------------------------------------

ObjectTagManager::ObjectTagManager(std::vector<PyObject*> objects, std::vector<PyObject*> queries, bool passive)
    : m_inactive(objects.empty() && queries.empty()), m_passive(passive) {
  // Collects each distinct fixture once, by weak reference, for markUpdated. A single fixture that
  // is not READ_WRITE turns m_writable off for the whole manager, so mixing read-only and writable
  // targets refuses changes to both.
  const auto note = [&](const swine_ptr<Fixture>& fixture) {
    if (fixture->getAccessType() != AccessType::READ_WRITE) m_writable = false;
    for (const weak_swine_ptr<Fixture>& known : m_fixtures) {
      if (known.lock().get() == fixture.get()) return;
    }
    m_fixtures.emplace_back(fixture);
  };
  m_objects.reserve(objects.size());
  for (PyObject* object : objects) {
    m_objects.emplace_back(object);
    note(m_objects.back().fixture);
  }
  for (PyObject* query : queries) {
    m_queries.emplace_back(Py_NewRef(query));
    swine_ptr<Fixture> fixture = PyObjectIterable::cast(query)->ext()->getFixture();
    if (!fixture) THROWF(InputException) << "ObjectIterator is no longer accessible (prefix or snapshot closed)";
    note(fixture);
  }
}

// Runs on every change, not just at construction, because a query's fixture may have been closed
// since the manager was built.
void ObjectTagManager::validateQueryTargets() const {
  for (const shared_py_object& query : m_queries) {
    if (!query) THROWF(InputException) << "ObjectTagManager: invalid query target";
    const object_model::ObjectIterable& target = *PyObjectIterable::cast(query.get())->ext();
    if (target.isPredicate()) THROWF(InputException) << "ObjectTagManager: predicate queries cannot be used as tag targets";
    const swine_ptr<Fixture> fixture = target.getFixture();
    if (!fixture || fixture->getAccessType() != AccessType::READ_WRITE) {
      THROWF(InputException) << "ObjectTagManager: cannot update tags through read-only query target";
    }
  }
}

void ObjectTagManager::apply(PyObject* const* values, std::size_t count, bool adding) {
  // A manager without targets ignores every call, even in a read-only context, since this comes
  // before the checks.
  if (m_inactive) return;
  if (!m_writable) {
    if (adding) THROWF(InputException) << "ObjectTagManager: cannot add tags to read-only object";
    THROWF(InputException) << "ObjectTagManager: cannot remove tags from read-only object";
  }
  // Tested per call because a manager can be created outside a read-only context and used inside
  // one. This check and the query validation both come before the first index write.
  if (ReadOnlyContext::isActive()) THROWF(InputException) << "kovrel read_only context forbids mutation";
  validateQueryTargets();
  const auto applyTo = [&](ObjectInfo& info) {
    if (adding) {
      info.add(values, count, m_passive);
    } else {
      info.remove(values, count);
    }
  };
  for (ObjectInfo& info : m_objects) applyTo(info);
  for (const shared_py_object& query : m_queries) {
    // The manager keeps the query, not its results, so each call iterates it again. Every result
    // gets a short-lived ObjectInfo, which reads its tag state anew.
    object_model::ObjectIterator iterator(*PyObjectIterable::cast(query.get())->ext());
    while (shared_py_object object = iterator.next()) {
      ObjectInfo info(object.get());
      applyTo(info);
    }
  }
  markUpdated();
}

void ObjectTagManager::markUpdated() {
  // The fixtures are notified once in the manager's life; ones that are already gone are skipped.
  if (m_updated) return;
  m_updated = true;
  for (const weak_swine_ptr<Fixture>& known : m_fixtures) {
    if (swine_ptr<Fixture> fixture = known.lock()) fixture->onUpdated();
  }
}

void ObjectTagManager::add(PyObject* const* values, std::size_t count) { apply(values, count, true); }
void ObjectTagManager::remove(PyObject* const* values, std::size_t count) { apply(values, count, false); }

// --- kovrel.Tags ----------------------------------------------------------------

namespace {

// The manager sits in raw bytes because tp_alloc only zero-fills memory and runs no C++
// constructor. Tags_new and kvl_tags must build it there with placement new before get() is used,
// and Tags_dealloc must destroy it by hand.
struct TagsObject {
  PyObject_HEAD
  alignas(ObjectTagManager) std::byte manager[sizeof(ObjectTagManager)];
  ObjectTagManager& get() noexcept { return *std::launder(reinterpret_cast<ObjectTagManager*>(manager)); }
};

TagsObject* asTags(PyObject* self) noexcept { return reinterpret_cast<TagsObject*>(self); }
PyTypeObject* g_tagsType = nullptr;

// Called directly, the type gives an inactive manager.
PyObject* Tags_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self) new (asTags(self)->manager) ObjectTagManager({}, {}, false);
  return self;
}

void Tags_dealloc(PyObject* self) {
  // During interpreter shutdown the destructor is skipped and the manager's references are not
  // released; only the object's own memory is freed. Otherwise the destructor runs under the API
  // lock, which is let go before tp_free.
  if (!Py_IsFinalizing()) {
    const ApiLockGuard lock = PyToolkit::lockApi();
    asTags(self)->get().~ObjectTagManager();
  }
  Py_TYPE(self)->tp_free(self);
}

PyObject* Tags_add(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return guardedEntry([&]() -> PyObject* {
    asTags(self)->get().add(args, static_cast<std::size_t>(nargs));
    Py_RETURN_NONE;
  });
}

PyObject* Tags_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  return guardedEntry([&]() -> PyObject* {
    asTags(self)->get().remove(args, static_cast<std::size_t>(nargs));
    Py_RETURN_NONE;
  });
}

PyObject* Tags_plus(PyObject* self, PyObject* tag) {
  // Python calls nb_add for either operand order, so in "a" + tags the left operand is the str.
  // Without this check asTags would treat it as a TagsObject.
  if (!g_tagsType || Py_TYPE(self) != g_tagsType) Py_RETURN_NOTIMPLEMENTED;
  return guardedEntry([&]() -> PyObject* {
    asTags(self)->get().add(&tag, 1);
    // The change is made at once and the same object comes back, so tags + "a" + "b" applies both
    // to one manager.
    return Py_NewRef(self);
  });
}

// Subtracting ("a", "b") removes one composite tag; subtracting ["a", "b"] removes two plain ones.
PyObject* Tags_minus(PyObject* self, PyObject* tag) {
  if (!g_tagsType || Py_TYPE(self) != g_tagsType) Py_RETURN_NOTIMPLEMENTED;
  return guardedEntry([&]() -> PyObject* {
    asTags(self)->get().remove(&tag, 1);
    return Py_NewRef(self);
  });
}

PyMethodDef g_tagsMethods[] = {
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Tags_add)), METH_FASTCALL,
     "Assign tags to an instance."},
    {"remove", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&Tags_remove)), METH_FASTCALL,
     "Remove tags from an instance."},
    {nullptr, nullptr, 0, nullptr},
};

// Slots not set here stay null. With no in-place slots, += and -= fall back to these two functions
// and rebind the name to the same object.
PyNumberMethods g_tagsNumber = [] {
  PyNumberMethods number{};
  number.nb_add = &Tags_plus;
  number.nb_subtract = &Tags_minus;
  return number;
}();

}  // namespace

void completeTagsType(PyTypeObject& type) {
  // kvl_tags allocates from this pointer and the operators compare against it, so this has to run
  // before either is used.
  g_tagsType = &type;
  type.tp_basicsize = sizeof(TagsObject);
  type.tp_new = &Tags_new;
  type.tp_dealloc = &Tags_dealloc;
  type.tp_methods = g_tagsMethods;
  type.tp_as_number = &g_tagsNumber;
}

PyObject* kvl_tags(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  bool passive = false;
  // Keywords first: a bad one fails before any object is materialised.
  const Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t i = 0; i < keywords; ++i) {
    PyObject* name = PyTuple_GET_ITEM(kwnames, i);
    if (!PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, "passive") != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Unknown keyword argument for kovrel.tags");
      return nullptr;
    }
    // In the fastcall convention keyword values follow the positional ones, so the value of
    // keyword i is at nargs + i.
    const int truth = PyObject_IsTrue(args[nargs + i]);
    if (truth < 0) {
      PyErr_Clear();
      PyErr_SetString(PyExc_RuntimeError, "Unable to interpret passive argument as bool");
      return nullptr;
    }
    passive = truth == 1;
  }
  // Borrowed pointers, kept alive by the caller's arguments during this call; the manager takes
  // its own references. Sorting finishes before anything is materialised, so an unsuitable last
  // argument leaves the earlier ones untouched.
  std::vector<PyObject*> objects;
  std::vector<PyObject*> queries;
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    PyObject* arg = args[i];
    if (isObjectIterable(arg)) {
      queries.push_back(arg);
    } else if (isMemoObject(arg) || isEmbeddedObjectView(arg)) {
      objects.push_back(arg);
    } else {
      PyErr_SetString(PyExc_RuntimeError, "All arguments must be kovrel memo objects or object queries");
      return nullptr;
    }
  }
  // Materialise as `materialized` does (the argument itself stays the
  // target).
  for (PyObject* object : objects) {
    if (isEmbeddedObjectView(object)) continue;  // written with its host
    // The result is needed only to detect failure and is dropped at once.
    shared_py_object done(kvl_materialized(nullptr, &object, 1));
    if (!done) return nullptr;
  }
  return guardedEntry([&]() -> PyObject* {
    PyObject* self = g_tagsType->tp_alloc(g_tagsType, 0);
    if (!self) return nullptr;
    try {
      new (asTags(self)->manager) ObjectTagManager(std::move(objects), std::move(queries), passive);
    } catch (...) {
      // Frees the bare memory instead of dropping the reference, because Tags_dealloc would run
      // the destructor of a manager that was never built.
      g_tagsType->tp_free(self);
      throw;
    }
    return self;
  });
}

}  // namespace kvl::python
