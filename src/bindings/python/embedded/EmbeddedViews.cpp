// Object views, shadow types, and the eq/hash of immutable memo objects
// (EmbeddedViews.hpp). The container views are EmbeddedContainers.cpp.
#include "bindings/python/embedded/EmbeddedViews.hpp"

#include <cassert>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/embedded/EmbeddedViewPayload.hpp"
#include "bindings/python/loaders/Loaders.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "core/memory/address/UniqueAddress.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/EmbeddedLoaders.hpp"
#include "object_model/object/ImmutableObject.hpp"
#include "object_model/object/InternContent.hpp"
#include "object_model/object/init/ObjectInitializer.hpp"
#include "object_model/object/o_immutable_object.hpp"
#include "object_model/object/o_packed_offset_index.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::python {

using object_model::Class;
using object_model::ImmutableObject;

// --- the root and the bytes of a view ------------------------------------------

RootImage rootImage(PyObject* root) {
  // The type test comes first, so a root of another type takes the same failure path as one whose
  // payload is gone.
  ImmutableObject* host = isImmutableMemoObject(root) ? liveImmutablePayload(root) : nullptr;
  if (!host) {
    // The C++ exception alone reports the failure, so a Python error left by the lookup is
    // dropped.
    PyErr_Clear();
    THROWF(InternalException) << "Embedded view root is no longer accessible";
  }
  if (!host->isMaterialized()) THROWF(InternalException) << "Embedded view root is not written";
  host->requireStillStored();
  // Both pointers belong to the current mapping. A caller uses them at once and stores an offset
  // instead, because a later refresh may map the record elsewhere.
  const std::byte* record = host->record();
  return {host, record, host->limit()};
}

ViewBytes viewBytes(PyObject* root, std::uint64_t offset, std::uint64_t length) {
  const RootImage image = rootImage(root);
  const auto size = static_cast<std::uint64_t>(image.end - image.record);
  // Written as a subtraction because offset + length could wrap. With a record of 100 bytes,
  // offset 90 and length 20, 20 > 10 is refused; a length of 2^64 - 1 is refused too, while the
  // wrapped sum 89 would have passed. Offset 100 with length 0 is accepted and gives an empty
  // range.
  if (offset > size || length > size - offset) {
    THROWF(InternalException) << "Embedded view lies outside its root's image";
  }
  return {image.record + offset, image.record + offset + length};
}

// The inverse of viewBytes: a pointer just obtained from the mapping becomes the offset a payload
// may keep. With the record at 0x2000, its end at 0x2100, `at` 0x2040 and length 0x20, 0xC0 bytes
// remain and the result is 0x40.
std::uint64_t offsetInRoot(PyObject* root, const std::byte* at, std::uint64_t length) {
  const RootImage image = rootImage(root);
  // `at` is compared with the end first, so the difference cast to unsigned is not negative.
  if (at < image.record || at > image.end || length > static_cast<std::uint64_t>(image.end - at)) {
    THROWF(InternalException) << "Embedded view lies outside its root's image";
  }
  return static_cast<std::uint64_t>(at - image.record);
}

// Call this before viewBytes, not after: the refresh may move the root's record, and a range taken
// earlier would then point into the old mapping. The attribute read, __dir__, __dict__ and the
// content hash all keep this order.
swine_ptr<Fixture> rootFixture(PyObject* root) {
  const swine_ptr<Fixture> fixture = rootImage(root).host->getFixture();
  fixture->refreshIfNeeded();
  return fixture;
}

namespace {

// Hashes kept for the life of each Python object (see the top of the
// header); erased by the deallocation slots.
std::unordered_map<PyObject*, Py_hash_t>& keptHashes() {
  // Keyed by the object's address, so an entry must go before that memory can be reused; otherwise
  // a new object at the same address would inherit a stranger's hash.
  static std::unordered_map<PyObject*, Py_hash_t> hashes;
  return hashes;
}

// The mark of an object view: the type tests compare tp_dealloc with this pointer. It is null
// until completeEmbeddedObjectType runs, and until then they answer false.
destructor g_viewDealloc = nullptr;

ObjectViewPayload& payloadOf(PyObject* view) { return reinterpret_cast<ObjectView*>(view)->payload; }

// --- shadow types -----------------------------------------------------------------

PyObject* viewGetattro(PyObject* self, PyObject* nameObject);
int viewSetattro(PyObject*, PyObject*, PyObject*);
PyObject* viewRepr(PyObject* self);
PyObject* objectViewRepr(PyObject* self);
PyObject* viewDir(PyObject* self, PyObject*);
PyObject* viewDict(PyObject* self, void*);
int viewTraverse(PyObject* self, visitproc visit, void* arg);
// The root is not released here: the methods of a view use it without a null test, so it stays
// until deallocation.
int viewClear(PyObject*) { return 0; }

PyMethodDef g_viewMethods[] = {
    {"__dir__", reinterpret_cast<PyCFunction>(&viewDir), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
PyGetSetDef g_viewGetSet[] = {
    {"__dict__", &viewDict, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

void* slotOf(auto function) { return reinterpret_cast<void*>(function); }

// The text of the pending Python error (consumed).
std::string pendingErrorText() {
  // Gives some text in each case, including when formatting the error fails in its own turn, so
  // that it can be used while composing an exception message.
  if (!PyErr_Occurred()) return "unknown Python error";
  // Takes ownership and clears the error indicator, which PyObject_Str needs, since it must not
  // run with an error pending.
  PyObject* error = PyErr_GetRaisedException();
  shared_py_object text(PyObject_Str(error));
  Py_XDECREF(error);
  if (!text) {
    PyErr_Clear();
    return "unable to format Python error";
  }
  const char* utf8 = PyUnicode_AsUTF8(text.get());
  if (!utf8) {
    PyErr_Clear();
    return "unable to format Python error";
  }
  // The UTF-8 buffer belongs to `text`; the returned std::string copies it before `text` is
  // released.
  return utf8;
}

// Builds a subclass of the memo type whose slots read an ObjectViewPayload. Its instances must
// have exactly the memory layout of the memo type's, because rebindInto changes the type of an
// object that is already allocated. Returns null with a Python error pending when Python refuses
// the type; a layout mismatch throws instead.
PyTypeObject* buildShadowType(PyTypeObject* memoType) {
  // GC support must match the memo type: the collector's header is allocated in front of an object
  // at creation and cannot be added or removed by a later change of type.
  const bool gc = PyType_HasFeature(memoType, Py_TPFLAGS_HAVE_GC);
  std::vector<PyType_Slot> slots = {
      {Py_tp_dealloc, slotOf(g_viewDealloc)},   {Py_tp_getattro, slotOf(&viewGetattro)},
      {Py_tp_setattro, slotOf(&viewSetattro)},  {Py_tp_methods, slotOf(g_viewMethods)},
      {Py_tp_getset, slotOf(g_viewGetSet)},     {Py_tp_hash, slotOf(&immutableObjectHash)},
      {Py_tp_richcompare, slotOf(&immutableObjectCompare)},
      {Py_tp_repr, slotOf(&viewRepr)},          {Py_tp_str, slotOf(&viewRepr)},
  };
  if (gc) {
    slots.push_back({Py_tp_traverse, slotOf(&viewTraverse)});
    slots.push_back({Py_tp_clear, slotOf(&viewClear)});
  }
  slots.push_back({0, nullptr});
  // The type's name must outlive this call, and the concatenated string is a temporary, so the
  // retained copy is what goes into the spec.
  const char* name = PyTypeManager::retainString(std::string(memoType->tp_name) + ".__kovrel_embedded_view__");
  unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  if (gc) flags |= Py_TPFLAGS_HAVE_GC;
  PyType_Spec shape = {name, static_cast<int>(memoType->tp_basicsize), 0, flags, slots.data()};
  shared_py_object bases(PyTuple_Pack(1, reinterpret_cast<PyObject*>(memoType)));
  if (!bases) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(PyType_FromSpecWithBases(&shape, bases.get()));
  if (!type) return nullptr;
  type->tp_weaklistoffset = memoType->tp_weaklistoffset;
  type->tp_dictoffset = memoType->tp_dictoffset;
  // A different size would make the shadow type wrong for objects allocated as memoType. The new
  // type is released before the throw, since nothing else owns it yet.
  if (type->tp_basicsize != memoType->tp_basicsize) {
    Py_DECREF(type);
    THROWF(InternalException) << "Embedded memo shadow type size mismatch";
  }
  if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC) != gc) {
    Py_DECREF(type);
    THROWF(InternalException) << "Embedded memo shadow type GC flag mismatch";
  }
  return type;
}

// The memo type's address serves as the key, and the builder is handed to the manager. A null
// result becomes an InternalException carrying the text of the pending Python error. Callers treat
// the returned type as borrowed and take their own reference for each instance.
PyTypeObject* getEmbeddedMemoType(PyTypeObject* memoType) {
  PyTypeObject* shadow = PyTypeManager::get().getEmbeddedViewType(
      reinterpret_cast<std::uint64_t>(memoType), [&](std::uint64_t) { return buildShadowType(memoType); });
  if (!shadow) THROWF(InternalException) << "Unable to create embedded memo shadow type: " << pendingErrorText();
  return shadow;
}

// A new view (shadow type when one is bound, else kovrel.EmbeddedObject).
PyObject* makeView(PyObject* root, std::uint64_t offset, std::uint64_t length, std::shared_ptr<Class> cls,
                   PyTypeObject* memoType) {
  // A class without a Python type, or one bound to a type that is not an immutable memo type, is
  // shown as a kovrel.EmbeddedObject.
  PyTypeObject* type = memoType && isImmutableMemoType(memoType) ? getEmbeddedMemoType(memoType)
                                                                  : &embeddedObjectType();
  // tp_alloc returns zeroed memory and takes the instance's reference to a heap type. The payload
  // has a shared_ptr, so it needs placement new, not plain assignment into raw bytes.
  PyObject* view = type->tp_alloc(type, 0);
  if (!view) return nullptr;
  new (&payloadOf(view)) ObjectViewPayload{Py_NewRef(root), offset, length, std::move(cls)};
  return view;
}

// The view of the child whose field map lies at `at` (length bytes) of the
// root's record.
PyObject* viewOfFieldMap(const swine_ptr<Fixture>& fixture, PyObject* root, const std::byte* at,
                         std::uint64_t length) {
  // The bounds are checked before the class ref is read from these bytes. The offset, not `at`,
  // goes into the view.
  const std::uint64_t offset = offsetInRoot(root, at, length);
  const std::uint32_t classRef = object_model::o_embedded_object::getClassRef(at, at + length);
  object_model::ClassTypeEntry entry = object_model::getClassFactory(*fixture).getTypeByClassRef(classRef, nullptr);
  if (!entry) THROWF(InternalException) << "Class not found by class ref: " << classRef;
  return makeView(root, offset, length, entry.m_class, entry.getType());
}

// Rebinding: the Python object that was stored by value keeps its identity
// and becomes a view of the bytes written for it. One-way: a view stays a
// view. Its kept hash, if any, stays with it (the same object).
void rebindInto(PyObject* value, PyObject* root, std::uint64_t offset, std::uint64_t length,
                std::shared_ptr<Class> cls) {
  // The payload is built in memory sized for the memo type, so an ObjectView has to fit within
  // that type's tp_basicsize.
  assert(isImmutableMemoObject(value) && !isEmbeddedObjectView(value));
  PyTypeObject* memoType = Py_TYPE(value);
  // Obtained before anything is touched, because creating the shadow type can throw; a failure
  // here leaves the value as it was.
  PyTypeObject* shadow = getEmbeddedMemoType(memoType);
  const bool tracked = PyObject_GC_IsTracked(value);
  // The collector must not traverse the object between the destruction of the old payload and the
  // change of type, when type and contents do not agree.
  if (tracked) PyObject_GC_UnTrack(value);
  // Destroying the payload closes the initializer it still has open.
  ImmutableMemoObject::cast(value)->destroy();
  new (&payloadOf(value)) ObjectViewPayload{Py_NewRef(root), offset, length, std::move(cls)};
  Py_SET_TYPE(value, shadow);
  // An instance owns a reference to its heap type, so the reference moves from the old type to the
  // new one. Without this pair viewDealloc would release a reference to the shadow type that was
  // never taken.
  Py_INCREF(shadow);
  Py_DECREF(memoType);
  if (PyType_HasFeature(shadow, Py_TPFLAGS_HAVE_GC)) PyObject_GC_Track(value);
}

// ImmutableObject.hpp's EmbeddedRebinder: a child written inside its root.
void rebindEmbeddedObject(const swine_ptr<Fixture>& fixture, PyObject* root, std::uint64_t offset,
                          PyObject* value) noexcept {
  // A value that is already a view keeps its first root and offset, even when it has been written
  // into another object.
  if (!isImmutableMemoObject(value) || isEmbeddedObjectView(value)) return;
  try {
    const RootImage image = rootImage(root);
    // An offset equal to the size is refused as well, since at least one byte is needed to read
    // the child's size.
    if (offset >= static_cast<std::uint64_t>(image.end - image.record)) return;
    const std::byte* at = image.record + offset;
    // The length is measured from the stored bytes and bounded by the end of the record.
    const std::uint64_t length = object_model::o_embedded_object::sizeOf(at, image.end);
    const std::uint32_t classRef = object_model::o_embedded_object::getClassRef(at, at + length);
    std::shared_ptr<Class> cls = object_model::getClassFactory(*fixture).getTypeByClassRef(classRef, nullptr).m_class;
    if (!cls) return;
    rebindInto(value, root, offset, length, std::move(cls));
  } catch (...) {
    // The hook is noexcept, so a failure is absorbed here. The steps that can throw come before
    // the value is altered, and it then simply stays the unbound object it was.
    PyErr_Clear();
  }
}

// --- member reads ---------------------------------------------------------------

PyObject* readField(const swine_ptr<Fixture>& fixture, const ObjectViewPayload& view, const ViewBytes& bytes,
                    const object_model::MemberID& id) {
  AccessFlags access;
  if (view.cls->isNoCache()) access = AccessFlags(AccessOptions::no_cache);
  PyObject* result = nullptr;
  // A member may have several index and fidelity pairs. The first pair that yields a value wins;
  // the later ones are still visited, because the lambda can only return early, but they read
  // nothing. Pairs with index 0 are skipped.
  id.forEach([&](const object_model::MemberID::Pair& pair) {
    if (result || pair.m_index == 0) return;
    // The host passed on is the root, not this view, while the range is the child's own. Deeper
    // children therefore also become views directly on the outermost object.
    result = object_model::tryGetMember(fixture, view.root, bytes.at, bytes.end, pair.m_index, pair.m_fidelity,
                                        access);
  });
  return result;
}

// Calls visit(name, member) for every field holding a value; visit gives
// false to stop.
template <typename Visit>
void forEachStoredField(PyObject* self, const swine_ptr<Fixture>& fixture, Visit&& visit) {
  const ObjectViewPayload& view = payloadOf(self);
  // The range is taken once for the whole walk, so the caller must have refreshed the fixture
  // beforehand, as viewDir and viewDict do through rootFixture.
  const ViewBytes bytes = viewBytes(view.root, view.offset, view.length);
  bool going = true;
  view.cls->getMembers().forEachField(
      [&](const std::string& name, const object_model::ClassMembers::FieldInfo& field) {
        // After visit has returned false the walk runs on but does no more reads. Each member
        // handed to visit is a new reference, for which visit becomes responsible.
        if (!going || field.m_id.empty()) return;
        PyObject* member = readField(fixture, view, bytes, field.m_id);
        if (member) going = visit(name, member);
      });
}

PyObject* viewGetattro(PyObject* self, PyObject* nameObject) {
  return lockedEntry([&]() -> PyObject* {
    // A string that cannot be encoded, such as one with a lone surrogate, gives null here. Its
    // encoding error is replaced, so callers like hasattr see an ordinary AttributeError.
    const char* name = PyUnicode_Check(nameObject) ? PyUnicode_AsUTF8(nameObject) : nullptr;
    if (!name) {
      PyErr_Clear();
      PyErr_SetString(PyExc_AttributeError, "Invalid attribute name");
      return nullptr;
    }
    // Names with this prefix bypass the stored fields and go straight to the type's attributes.
    if (std::string_view(name).starts_with("_X__")) return PyObject_GenericGetAttr(self, nameObject);
    const ObjectViewPayload& view = payloadOf(self);
    const swine_ptr<Fixture> fixture = rootFixture(view.root);
    const std::string key(name);
    // Stored fields are looked up before the type's attributes, so a stored value hides a class
    // attribute of the same name. A field that is declared but holds no value falls through to the
    // generic lookup, which can find a class default or a method and otherwise raises
    // AttributeError.
    const auto field = view.cls->findField(key);
    if (!field.m_id.empty()) {
      const ViewBytes bytes = viewBytes(view.root, view.offset, view.length);
      if (PyObject* member = readField(fixture, view, bytes, field.m_id)) {
        return maskedMemberRead(*view.cls, *fixture, key, member);
      }
    }
    return PyObject_GenericGetAttr(self, nameObject);
  });
}

// Python uses this slot for deletion too, with a null value, so `del view.x` fails in the same way
// as an assignment.
int viewSetattro(PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_AttributeError, "Cannot modify an embedded immutable memo object");
  return -1;
}

PyObject* viewRepr(PyObject* self) {
  return lockedEntry([&]() -> PyObject* {
    // The object's own type is the shadow type; its base is the memo type whose name the user
    // knows. kovrel.EmbeddedObject has no such base and uses objectViewRepr.
    const std::string text = "<" + PyTypeManager::getTypeName(Py_TYPE(self)->tp_base) +
                             " embedded instance type=" + payloadOf(self).cls->getName() + ">";
    return PyUnicode_FromString(text.c_str());
  });
}

PyObject* objectViewRepr(PyObject* self) {
  return lockedEntry([&]() -> PyObject* {
    const std::string text = "<kovrel.EmbeddedObject type=" + payloadOf(self).cls->getName() + ">";
    return PyUnicode_FromString(text.c_str());
  });
}

PyObject* viewDir(PyObject* self, PyObject*) {
  return lockedEntry([&]() -> PyObject* {
    // Taken from `object` itself: looking up __dir__ on the view would find this very method and
    // recurse.
    shared_py_object objectDir(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__dir__"));
    if (!objectDir) return nullptr;
    shared_py_object names(PyObject_CallOneArg(objectDir.get(), self));
    if (!names || !PyList_Check(names.get())) return names.steal();
    const swine_ptr<Fixture> fixture = rootFixture(payloadOf(self).root);
    bool failed = false;
    forEachStoredField(self, fixture, [&](const std::string& name, PyObject* member) {
      Py_DECREF(member);
      shared_py_object text(PyUnicode_FromString(name.c_str()));
      // A name may already be in the list, for example when the class has an attribute of the same
      // name, and must not appear twice. A failed string creation is mapped to -1, the same value
      // as a failed search, so one test covers both.
      const int present = text ? PySequence_Contains(names.get(), text.get()) : -1;
      failed = present < 0 || (present == 0 && PyList_Append(names.get(), text.get()) < 0);
      return !failed;
    });
    if (failed) return nullptr;
    return names.steal();
  });
}

PyObject* viewDict(PyObject* self, void*) {
  return lockedEntry([&]() -> PyObject* {
    const ObjectViewPayload& view = payloadOf(self);
    const swine_ptr<Fixture> fixture = rootFixture(view.root);
    // A fresh dict for each access: changing it does not alter the view, and `__dict__` has no
    // setter.
    shared_py_object dict(PyDict_New());
    if (!dict) return nullptr;
    bool failed = false;
    forEachStoredField(self, fixture, [&](const std::string& name, PyObject* member) {
      failed = addReadableMember(dict.get(), *view.cls, *fixture, name, member) < 0;
      return !failed;
    });
    if (failed) return nullptr;
    return dict.steal();
  });
}

int viewTraverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(payloadOf(self).root);
  return 0;
}

void viewDealloc(PyObject* self) {
  // Once the interpreter is finalizing, neither the payload nor its reference to the root is
  // released.
  if (!Py_IsInitialized() || Py_IsFinalizing()) return;
  PyTypeObject* type = Py_TYPE(self);
  // Untracked first, so that a collection cannot traverse a payload that is being destroyed.
  if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) PyObject_GC_UnTrack(self);
  PyObject* root = nullptr;
  {
    const ApiLockGuard lock = PyToolkit::lockApi();
    forgetImmutableObjectHash(self);
    ObjectViewPayload& view = payloadOf(self);
    // The root is copied out because the payload is destroyed under the lock, while the reference
    // is dropped after it. That drop may be the last one and run the root's own deallocation,
    // which should not happen inside this locked block.
    root = view.root;
    view.~ObjectViewPayload();
  }
  type->tp_free(self);
  // The type is still needed for tp_free, so its reference goes afterwards. The static
  // kovrel.EmbeddedObject type is not counted per instance.
  if (PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) Py_DECREF(type);
  Py_XDECREF(root);
}

// --- the loaders' hooks ------------------------------------------------------------

// PyToolkit::unloadEmbeddedObject: the child at `address` of the host (the
// root's record), checked against the host's offset index.
PyObject* loadEmbeddedObject(const swine_ptr<Fixture>& fixture, std::uint64_t address, object_model::ClassFactory&,
                             PyTypeObject*, std::uint16_t, AccessFlags, PyObject* host,
                             std::optional<ImmutableObjectLoaders::Allocation>) {
  // A view has no record of its own: addresses are relative to its root, so the root becomes the
  // host.
  if (isEmbeddedObjectView(host)) host = payloadOf(host).root;
  const RootImage image = rootImage(host);
  const std::uint64_t hostAddress = image.host->getAddress();
  // Tested before the unsigned subtraction, which would otherwise wrap to a huge offset. With the
  // host at 0x1000, address 0x1040 gives offset 0x40.
  if (address < hostAddress) THROWF(BadAddressException) << "Invalid embedded immutable object offset: " << address;
  const std::uint64_t offset = address - hostAddress;
  image.host->getEmbeddedObjectAtOffset(offset);  // refuses an offset the index does not list
  const std::byte* at = image.record + offset;
  const std::uint64_t length = object_model::o_embedded_object::sizeOf(at, image.end);
  return viewOfFieldMap(fixture, host, at, length);
}

PyObject* loadEmbeddedInstance(const swine_ptr<Fixture>& fixture, PyObject* root, std::span<const std::byte> member) {
  // Members of a view are resolved against the outermost object; a null root is passed on as it
  // is.
  if (root && isEmbeddedObjectView(root)) root = payloadOf(root).root;
  return object_model::unloadEmbeddedInstance(fixture, root, member);
}

std::uint64_t viewUniqueAddress(PyObject* view) {
  const ObjectViewPayload& payload = payloadOf(view);
  const RootImage image = rootImage(payload.root);
  const std::uint16_t instanceId = UniqueAddress::fromValue(image.host->getUniqueAddress()).getInstanceId();
  // The child's address combined with the root's instance id. For a root at 4096 with instance id
  // 3 and an offset of 64, the address is 4160 and the value is (4160 << 14) | 3 = 68157443.
  return UniqueAddress(Address(image.host->getAddress() + payload.offset), instanceId).getValue();
}

// --- equality and hash ------------------------------------------------------------

struct Standing {
  // The UUID of the fixture, since equal addresses in two different prefixes do not denote the
  // same object. A uniqueAddress of 0 means that the object stands for nothing stored.
  std::uint64_t prefix = 0;
  std::uint64_t uniqueAddress = 0;
};

// What a written immutable object or a view stands for; {0, 0} for an
// unwritten (or expired) one.
Standing standingOf(PyObject* object) {
  try {
    if (isEmbeddedObjectView(object)) {
      const ObjectViewPayload& view = payloadOf(object);
      return {rootImage(view.root).host->getFixture()->getUUID(), viewUniqueAddress(object)};
    }
    ImmutableObject* payload = liveImmutablePayload(object);
    if (!payload) {
      PyErr_Clear();
      return {};
    }
    if (!payload->isMaterialized()) return {};
    return {payload->getFixture()->getUUID(), payload->getUniqueAddress()};
  } catch (...) {
    // Comparison must not fail because a root has expired: such an object is treated as unwritten
    // and equals only itself.
    return {};
  }
}

// Combines two hashes in unsigned arithmetic, where overflow simply wraps. The arguments are not
// interchangeable: `a` is also shifted into the sum, so callers keep the class name first.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  std::uint64_t h = a ^ (b + 0x9E3779B97F4A7C15ULL + (a << 6) + (a >> 2));
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  return h;
}

// Each branch mixes the class name with the content key, so an object hashes alike whether it is a
// view, written or still staged. std::hash need only be consistent within one run of the program,
// so the result must not be stored.
std::uint64_t contentHash(PyObject* self) {
  if (isEmbeddedObjectView(self)) {
    const ObjectViewPayload& view = payloadOf(self);
    const std::uint64_t name = std::hash<std::string>{}(view.cls->getName());
    try {
      const swine_ptr<Fixture> fixture = rootFixture(view.root);
      const ViewBytes bytes = viewBytes(view.root, view.offset, view.length);
      return mix(name, object_model::getInternContentKey(fixture.get(), bytes.at, bytes.end));
    } catch (...) {
      // Falling back to the class name gives more collisions but keeps the object hashable.
      return name;
    }
  }
  ImmutableObject* object = liveImmutablePayload(self);
  if (!object) {
    PyErr_Clear();
    // Without a payload there is neither class nor content, so the identity of the Python object
    // is used.
    return std::hash<const void*>{}(self);
  }
  const std::uint64_t name = std::hash<std::string>{}(object->getClassPtr()->getName());
  try {
    const swine_ptr<Fixture> fixture = object->getFixture();
    if (object->isMaterialized()) {
      return mix(name, object_model::getInternContentKey(fixture.get(), object->fieldMap(), object->limit()));
    }
    return mix(name, object_model::getInternContentKey(fixture.get(), object->initializer()));
  } catch (...) {
    // A content the key cannot take: the class alone (equal objects still
    // hash alike).
    PyErr_Clear();
    return name;
  }
}

bool isImmutableOrView(PyObject* object) { return isImmutableMemoObject(object) || isEmbeddedObjectView(object); }

PyTypeObject* g_objectType = nullptr;

}  // namespace

// Valid only after completeEmbeddedObjectType has set the pointer.
PyTypeObject& embeddedObjectType() { return *g_objectType; }

bool isEmbeddedObjectView(PyObject* object) noexcept {
  return object && g_viewDealloc && Py_TYPE(object)->tp_dealloc == g_viewDealloc;
}
bool isEmbeddedMemoType(PyTypeObject* type) noexcept {
  // g_viewDealloc is tested before embeddedObjectType() is called: once it is set, g_objectType is
  // set too, so the dereference is valid even when this function is called early.
  return type && g_viewDealloc && type->tp_dealloc == g_viewDealloc && type != &embeddedObjectType();
}
bool isEmbeddedMemoObject(PyObject* object) noexcept { return object && isEmbeddedMemoType(Py_TYPE(object)); }

PyObject* embeddedViewRoot(PyObject* view) noexcept {
  return isEmbeddedObjectView(view) ? payloadOf(view).root : nullptr;
}
std::shared_ptr<Class> embeddedViewClass(PyObject* view) {
  return isEmbeddedObjectView(view) ? payloadOf(view).cls : nullptr;
}
std::uint64_t EmbeddedObject_getAddress(PyObject* view) {
  if (!isEmbeddedObjectView(view)) return 0;
  // The address follows from the root's address and the fixed offset, so it does not depend on
  // where the record is mapped.
  return rootImage(payloadOf(view).root).host->getAddress() + payloadOf(view).offset;
}
std::uint64_t EmbeddedObject_getUniqueAddress(PyObject* view) {
  return isEmbeddedObjectView(view) ? viewUniqueAddress(view) : 0;
}

Py_hash_t immutableObjectHash(PyObject* self) {
  const ApiLockGuard lock = PyToolkit::lockApi();
  auto& hashes = keptHashes();
  // A kept hash is returned without looking at the content, which is what lets an object stay
  // findable in a dict or set while it is written or becomes a view.
  if (const auto it = hashes.find(self); it != hashes.end()) return it->second;
  auto hash = static_cast<Py_hash_t>(contentHash(self));
  // Python reserves -1 from a hash slot for reporting an error.
  if (hash == -1) hash = -2;
  hashes.emplace(self, hash);
  return hash;
}

PyObject* immutableObjectCompare(PyObject* self, PyObject* other, int op) {
  // Ordering operators and foreign operands are left to Python, which then tries the other
  // operand.
  if ((op != Py_EQ && op != Py_NE) || !isImmutableOrView(other)) Py_RETURN_NOTIMPLEMENTED;
  bool equal = self == other;
  if (!equal) {
    const ApiLockGuard lock = PyToolkit::lockApi();
    const Standing a = standingOf(self);
    const Standing b = standingOf(other);
    // Two unwritten objects both stand for {0, 0}, so the nonzero test keeps them from comparing
    // equal. Testing one side is enough, because the addresses must also match.
    equal = a.uniqueAddress != 0 && a.prefix == b.prefix && a.uniqueAddress == b.uniqueAddress;
  }
  // One expression serves both operators: for equal objects == gives true == true, so True, and !=
  // gives true == false, so False.
  return PyBool_FromLong(equal == (op == Py_EQ));
}

void rebindAsViewOf(PyObject* value, PyObject* view) {
  if (!isImmutableMemoObject(value) || !isEmbeddedObjectView(view)) {
    THROWF(InternalException) << "Only an unwritten immutable memo object becomes a view";
  }
  const ObjectViewPayload& of = payloadOf(view);
  // The value takes its own reference to the view's root and shares its class, so it does not
  // depend on `view` staying alive.
  rebindInto(value, of.root, of.offset, of.length, of.cls);
}

void forgetImmutableObjectHash(PyObject* self) noexcept {
  // Takes no lock itself; viewDealloc calls it with the API lock held. An object that was never
  // hashed has no entry, and erasing it does nothing.
  auto& hashes = keptHashes();
  if (!hashes.empty()) hashes.erase(self);
}

void completeEmbeddedObjectType(PyTypeObject& type) {
  // Set before g_viewDealloc, which isEmbeddedMemoType relies on. This function must also run
  // before a shadow type is built, since buildShadowType copies g_viewDealloc into its slots.
  g_objectType = &type;
  g_viewDealloc = &viewDealloc;
  type.tp_basicsize = sizeof(ObjectView);
  type.tp_dealloc = &viewDealloc;
  type.tp_getattro = &viewGetattro;
  type.tp_setattro = &viewSetattro;
  type.tp_repr = &objectViewRepr;
  type.tp_str = &objectViewRepr;
  type.tp_traverse = &viewTraverse;
  type.tp_hash = &immutableObjectHash;
  type.tp_richcompare = &immutableObjectCompare;
  type.tp_methods = g_viewMethods;
  type.tp_getset = g_viewGetSet;
}

void installEmbeddedViews() {
  // Starts from the installed set and replaces three members, so the other loaders stay in force.
  ImmutableObjectLoaders loaders = getImmutableObjectLoaders();
  loaders.embeddedObject = &loadEmbeddedObject;
  loaders.embeddedInstance = &loadEmbeddedInstance;
  const auto previous = loaders.uniqueAddressOf;
  // A static holds the earlier hook because a lambda with captures cannot become a plain function
  // pointer. Install once: if the saved hook were this lambda itself, the call for an object that
  // is not a view would never end.
  static std::uint64_t (*s_previous)(PyObject*) = nullptr;
  s_previous = previous;
  loaders.uniqueAddressOf = [](PyObject* object) -> std::uint64_t {
    if (isEmbeddedObjectView(object)) {
      try {
        return viewUniqueAddress(object);
      } catch (...) {
        // Zero is the answer for an object with no unique address, so a view whose root is gone is
        // reported that way instead of throwing through the hook.
        return 0;
      }
    }
    return s_previous ? s_previous(object) : 0;
  };
  setImmutableObjectLoaders(loaders);
  MemoSlots slots = PyTypeManager::get().getMemoSlots();
  // Gives the type manager the same deallocator that marks a view in isEmbeddedObjectView, so both
  // go by one pointer.
  slots.embeddedViewDealloc = &viewDealloc;
  PyTypeManager::get().setMemoSlots(slots);
  installEmbeddedContainerMakers(&viewOfFieldMap);
  object_model::setEmbeddedRebinder(&rebindEmbeddedObject);
}

}  // namespace kvl::python
