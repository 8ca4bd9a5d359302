/*
 * Turns memo objects, memo classes and expired references into Python tag values and lets the tag
 * index read them back. The type table completes the three type objects first, and installTagTypes
 * then registers them and installs the callbacks. From Python, as_tag goes through tryTagOf for a
 * single object or compositeOf for several, while `no` packs its arguments into a negated set.
 * Composites and sets share one layout, a heap vector of owned references that newItems fills and
 * releaseItems drops. The type pointers kept here are the shared state that creation and the type
 * checks depend on.
 */
#include "bindings/python/types/TagObjects.hpp"

#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/WeakRefObjects.hpp"
#include "bindings/python/embedded/EmbeddedViews.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "core/memory/address/UniqueAddress.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/object/ImmutableObject.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::python {

namespace {

// Null until the matching complete function runs. The checks below answer false until then, and
// newTag and newItems need these pointers set.
PyTypeObject* g_tagType = nullptr;
PyTypeObject* g_compositeType = nullptr;
PyTypeObject* g_tagSetType = nullptr;

// The interpreter reserves -1 for a failed hash.
Py_hash_t asHash(std::uint64_t value) noexcept {
  // A value with all 64 bits set casts to -1 and so becomes -2; other values pass through
  // unchanged.
  const auto hash = static_cast<Py_hash_t>(value);
  return hash == -1 ? -2 : hash;
}

std::uint64_t addressOf(PyObject* object) noexcept { return reinterpret_cast<std::uintptr_t>(object); }

TagObject* asTagObject(PyObject* object) noexcept { return reinterpret_cast<TagObject*>(object); }
TagItemsObject* asItems(PyObject* object) noexcept { return reinterpret_cast<TagItemsObject*>(object); }

// --- kovrel.Tag ------------------------------------------------------------

PyObject* Tag_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  TagObject* tag = asTagObject(self);
  // tp_alloc hands back raw memory, so the TagDef has to be constructed in place before its fields
  // are assigned.
  new (&tag->def) object_model::TagDef();
  tag->typeTag = false;
  tag->source = nullptr;
  return self;
}

void Tag_dealloc(PyObject* self) {
  // During finalisation the source reference is left alone and just the tag's own memory is freed.
  if (!Py_IsFinalizing()) Py_CLEAR(asTagObject(self)->source);
  Py_TYPE(self)->tp_free(self);
}

Py_hash_t Tag_hash(PyObject* self) {
  const TagObject* tag = asTagObject(self);
  // A type tag hashes by its class pointer because its def words change as prefixes resolve it.
  if (tag->typeTag) return asHash(addressOf(tag->source));
  // Equal tags give equal hashes, but the reverse does not hold: address 5 with UUID 3 and address
  // 3 with UUID 5 both give 6, and tagsEqual then tells them apart.
  return asHash(tag->def.m_address ^ tag->def.m_prefix_uuid);
}

bool tagsEqual(const TagObject* a, const TagObject* b) noexcept {
  if (a->typeTag != b->typeTag) return false;
  if (a->typeTag) return a->source == b->source;
  return a->def.m_address == b->def.m_address && a->def.m_prefix_uuid == b->def.m_prefix_uuid;
}

PyObject* Tag_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  const ApiLockGuard lock = PyToolkit::lockApi();
  const bool equal = TagObject_Check(other) && tagsEqual(asTagObject(self), asTagObject(other));
  // For `!=` on unequal tags both sides are false, so the result is True. An object that is not a
  // Tag counts as unequal rather than as an error.
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// --- kovrel.CompositeTag and TagSet ---------------------------------------

PyObject* Items_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  asItems(self)->items = nullptr;
  asItems(self)->negated = false;
  return self;
}

void releaseItems(PyObject* self) noexcept {
  std::vector<PyObject*>* items = asItems(self)->items;
  // The field is cleared before the references are dropped: a decref can run other code, which
  // must not find a vector that is being torn down.
  asItems(self)->items = nullptr;
  if (!items) return;
  for (PyObject* item : *items) Py_DECREF(item);
  delete items;
}

void Composite_dealloc(PyObject* self) {
  if (!Py_IsFinalizing()) {
    const ApiLockGuard lock = PyToolkit::lockApi();
    releaseItems(self);
  }
  Py_TYPE(self)->tp_free(self);
}

void TagSet_dealloc(PyObject* self) {
  if (!Py_IsFinalizing()) releaseItems(self);
  Py_TYPE(self)->tp_free(self);
}

std::size_t itemCount(PyObject* self) noexcept { return asItems(self)->items ? asItems(self)->items->size() : 0; }

Py_hash_t Composite_hash(PyObject* self) {
  const ApiLockGuard lock = PyToolkit::lockApi();
  // Parts are mixed in order by address, so swapping two parts normally changes the hash. It rests
  // on the same part identity that the comparison uses.
  std::uint64_t hash = 0x14650fb0739d0383ULL;
  if (asItems(self)->items) {
    for (PyObject* item : *asItems(self)->items) hash = (hash ^ addressOf(item)) * 0x100000001b3ULL;
  }
  return asHash(hash);
}

PyObject* Composite_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  const ApiLockGuard lock = PyToolkit::lockApi();
  // Sizes are compared first, which keeps index i valid in both vectors. Two composites without
  // parts are equal, since a null vector counts as size 0.
  bool equal = CompositeTagObject_Check(other) && itemCount(self) == itemCount(other);
  for (std::size_t i = 0; equal && i < itemCount(self); ++i) {
    // Parts are compared as pointers. Calling as_tag(a, b) twice on the same memo objects wraps
    // them in new Tags each time, so the two composites differ.
    equal = (*asItems(self)->items)[i] == (*asItems(other)->items)[i];
  }
  return PyBool_FromLong((op == Py_EQ) == equal);
}

// A new object of the type taking over `items` (references owned).
PyObject* newItems(PyTypeObject* type, std::vector<PyObject*>&& items, bool negated) {
  PyObject* self = Items_new(type, nullptr, nullptr);
  if (!self) {
    // Ownership passes to this function even when it fails, so the references are dropped here and
    // callers must not drop them again.
    for (PyObject* item : items) Py_DECREF(item);
    return nullptr;
  }
  asItems(self)->items = new std::vector<PyObject*>(std::move(items));
  asItems(self)->negated = negated;
  return self;
}

// --- as_tag ------------------------------------------------------------------

PyObject* newTag(std::uint64_t uuid, std::uint64_t address, bool typeTag, PyObject* source) {
  PyObject* self = Tag_new(g_tagType, nullptr, nullptr);
  if (!self) return nullptr;
  TagObject* tag = asTagObject(self);
  tag->def.m_prefix_uuid = uuid;
  tag->def.m_address = address;
  // Set for type tags alone; tagOf later resolves the class from this field. The counted source
  // reference below keeps that class alive.
  tag->def.m_type = typeTag ? reinterpret_cast<PyTypeObject*>(source) : nullptr;
  tag->typeTag = typeTag;
  tag->source = Py_NewRef(source);
  return self;
}

// The Tag of a memo object, memo class or expired reference; null without
// an error for any other object. Engine errors propagate as exceptions.
PyObject* tryTagOf(PyObject* object) {
  if (isMutableMemoObject(object)) {
    const object_model::Object& memo = MemoObject::cast(object)->ext();
    const std::uint64_t address = memo.getAddress();
    return newTag(memo.getFixture()->getUUID(), address, false, object);
  }
  if (isImmutableMemoObject(object)) {
    const object_model::ImmutableObject& memo = ImmutableMemoObject::cast(object)->ext();
    const std::uint64_t address = memo.getAddress();
    return newTag(memo.getFixture()->getUUID(), address, false, object);
  }
  if (PyType_Check(object)) {
    if (!isMemoType(reinterpret_cast<PyTypeObject*>(object))) return nullptr;
    // The zero words are placeholders: a class has no address until tagOf resolves it for a given
    // prefix.
    return newTag(0, 0, true, object);
  }
  if (MemoExpiredRefObject_Check(object)) {
    const auto* ref = reinterpret_cast<MemoExpiredRefObject*>(object);
    // The shift drops the low instance id bits, leaving the address part that a tag compares and
    // hashes. The target itself is not touched, so a tag can still be made after it is gone.
    return newTag(ref->prefixUUID, ref->uniqueAddress >> UniqueAddress::kInstanceIdBits, false, object);
  }
  return nullptr;
}

PyObject* compositeOf(PyObject* const* items, Py_ssize_t count) {
  if (count < 2) THROWF(InternalException) << "as_tag: composite tag requires at least 2 items";
  std::vector<PyObject*> parts;
  parts.reserve(static_cast<std::size_t>(count));
  // Drops the references gathered so far if the loop returns early or throws.
  struct Owner {
    std::vector<PyObject*>& parts;
    ~Owner() {
      for (PyObject* part : parts) Py_DECREF(part);
    }
  } owner{parts};
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = items[i];
    // Existing tags and composites are kept as they are, memo objects and classes are wrapped in a
    // Tag, and anything else, such as a string, is stored unchanged.
    PyObject* part = (TagObject_Check(item) || CompositeTagObject_Check(item)) ? nullptr : tryTagOf(item);
    // A null part is ambiguous: without a pending error it means "not a memo object", with one it
    // means that making the Tag failed.
    if (!part && PyErr_Occurred()) return nullptr;
    parts.push_back(part ? part : Py_NewRef(item));
  }
  PyObject* result = newItems(g_compositeType, std::move(parts), false);
  // Emptied so that Owner releases nothing. This matters most when newItems fails: it has then
  // already dropped the references, but the vector still lists them.
  parts.clear();
  return result;
}

// --- the tag index's reading of the types ---------------------------------

std::pair<std::uint64_t, std::uint64_t> tagOf(PyObject* object, object_model::ClassFactory& factory) {
  TagObject* tag = asTagObject(object);
  if (!tag->typeTag) return {tag->def.m_prefix_uuid, tag->def.m_address};
  // A type tag names its class in whichever prefix asks: resolve afresh,
  // never from the words another prefix resolved.
  object_model::TagDef resolver;
  resolver.m_type = tag->def.m_type;
  const auto resolved = resolver.resolveClassTag(factory);
  // These words hold the latest resolution only. Overwriting them is harmless to dictionaries and
  // sets, as hash and equality of a type tag read the source.
  tag->def.m_prefix_uuid = resolved.first;
  tag->def.m_address = resolved.second;
  return resolved;
}

void partsOf(PyObject* object, std::vector<PyObject*>& parts) {
  // Appends without clearing what the caller already gathered. The pointers are borrowed, so they
  // stay valid only while the object holds its items.
  if (asItems(object)->items) parts.insert(parts.end(), asItems(object)->items->begin(), asItems(object)->items->end());
}

bool tagSetOf(PyObject* object, std::vector<PyObject*>& members) {
  partsOf(object, members);
  return asItems(object)->negated;
}

}  // namespace

void completeTagType(PyTypeObject& type) {
  g_tagType = &type;
  type.tp_basicsize = sizeof(TagObject);
  type.tp_new = &Tag_new;
  type.tp_dealloc = &Tag_dealloc;
  // Hash and comparison are set together because Python inherits them as a pair; a type that
  // defines comparison alone becomes unhashable.
  type.tp_hash = &Tag_hash;
  type.tp_richcompare = &Tag_richcompare;
}

void completeCompositeTagType(PyTypeObject& type) {
  g_compositeType = &type;
  type.tp_basicsize = sizeof(CompositeTagObject);
  type.tp_new = &Items_new;
  type.tp_dealloc = &Composite_dealloc;
  type.tp_hash = &Composite_hash;
  type.tp_richcompare = &Composite_richcompare;
}

void completeTagSetType(PyTypeObject& type) {
  g_tagSetType = &type;
  type.tp_basicsize = sizeof(TagSetObject);
  type.tp_new = &Items_new;
  type.tp_dealloc = &TagSet_dealloc;
}

// The tag index's view of an embedded object view: its unique address and
// its host's prefix.
static std::uint64_t embeddedViewOf(PyObject* object, swine_ptr<Fixture>& fixture) {
  PyObject* root = embeddedViewRoot(object);
  // 0 tells the caller that the object has no embedded view root; fixture is left untouched in
  // that case.
  if (root == nullptr) return 0;
  object_model::ImmutableObject* host = liveImmutablePayload(root);
  if (host == nullptr) PyToolkit::throwErrorWithPyErrorCheck("", "Python error");
  fixture = host->getFixture();
  return EmbeddedObject_getUniqueAddress(object);
}

void installTagTypes() {
  PyTypeManager& manager = PyTypeManager::get();
  // The three complete functions must have run by now, or null type pointers would be registered.
  manager.registerType(bindings::TypeId::KVL_TAG, g_tagType);
  manager.registerType(bindings::TypeId::KVL_COMPOSITE_TAG, g_compositeType);
  manager.registerType(bindings::TypeId::KVL_TAG_SET, g_tagSetType);
  // Starts from the current services and replaces four rows, so rows installed elsewhere survive
  // the write back.
  object_model::TagLangServices services = object_model::getTagLangServices();
  services.tagOf = &tagOf;
  services.compositePartsOf = &partsOf;
  services.tagSetOf = &tagSetOf;
  services.embeddedViewOf = &embeddedViewOf;
  object_model::setTagLangServices(services);
}

bool TagObject_Check(PyObject* object) noexcept { return object && g_tagType && Py_TYPE(object) == g_tagType; }
bool CompositeTagObject_Check(PyObject* object) noexcept {
  return object && g_compositeType && Py_TYPE(object) == g_compositeType;
}
bool TagSetObject_Check(PyObject* object) noexcept {
  return object && g_tagSetType && PyObject_TypeCheck(object, g_tagSetType);
}

PyObject* kvl_as_tag(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs == 0) {
    PyErr_SetString(PyExc_TypeError, "as_tag: Expected at least 1 argument");
    return nullptr;
  }
  return lockedEntry([&]() -> PyObject* {
    if (nargs > 1) return compositeOf(args, nargs);
    PyObject* item = args[0];
    if (PyTuple_Check(item)) {
      const Py_ssize_t size = PyTuple_Size(item);
      if (size < 0) THROWF(InternalException) << "as_tag: unable to read tuple";
      // as_tag((a, b)) gives the same kind of result as as_tag(a, b). A tuple of one item or none
      // reaches the size check in compositeOf and throws.
      return compositeOf(&PyTuple_GET_ITEM(item, 0), size);
    }
    PyObject* tag = tryTagOf(item);
    // An error already pending, for example from a failed allocation, is kept instead of being
    // replaced by the TypeError.
    if (!tag && !PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "as_tag: Expected a memo object");
    return tag;
  });
}

PyObject* kvl_no(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return lockedEntry([&]() -> PyObject* {
    std::vector<PyObject*> items;
    // Reserving first means push_back cannot throw once references have been taken. Without
    // arguments the result is an empty set that is still negated.
    items.reserve(static_cast<std::size_t>(nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i) items.push_back(Py_NewRef(args[i]));
    return newItems(g_tagSetType, std::move(items), true);
  });
}

}  // namespace kvl::python
