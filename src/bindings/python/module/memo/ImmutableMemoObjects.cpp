// Immutable memo objects: the instances of memo types decorated with
// immutable=True (and intern=True), from creation to destruction.
//
// Life cycle: the creation slot is the mutable kind's (MemoObjects.cpp),
// building an ImmutableObject bound to its class. The initialisation slot
// runs the user's __init__, whose assignments are staged in the object's
// initializer; the object is written at once only when its class is a
// singleton or it was tagged or referenced during __init__, else it stays
// unwritten until it is first stored into another object's attribute,
// tagged, or passed to `materialized`. Once written it never changes: a set
// fails "Cannot modify an immutable memo object".
//
// Intern classes: writing an instance whose content equals a stored one's
// writes nothing; the Python object then stands for the stored instance
// (it reads the same, and a reference to it refers to the stored one), and
// `materialized` gives the Python object of the stored instance (the one
// the language cache holds).
//
// Staging: a str, bytes or a Python list, tuple, set or dict is kept as the
// Python value for the image to embed; None and bools as packed members;
// every other value is made a member word first (numbers, dates, decimals,
// references). A memo instance stored into an immutable instance is stored
// as a reference, except an immutable one not yet written, of the holder's
// prefix, that costs less inline (embedsChild): it is written inside the
// holder and read back as a view. A referenced immutable one is written
// first, in the holder's prefix; a view is referenced at its place in its
// host's record (EMBEDDED_OBJECT_REF, the host counting the reference).
//
// A reference to an immutable instance from any object (the OBJECT_REF
// member row of MEMO_IMMUTABLE_OBJECT): the instance is written first when
// new (moved to the holder's prefix while it has nothing staged), and gains
// one object reference. An instance of another prefix is refused
// ("Immutable memo objects cannot be referenced across prefixes").
//
// Every slot runs with the GIL; creation, reads, sets and `materialized`
// under the API lock, the initialisation slot under the mutation guard and
// the API lock, writes under the prefix's fixture lock.
#include <Python.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/embedded/EmbeddedViews.hpp"
#include "bindings/python/loaders/Loaders.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/memo/MemoObjects.hpp"
#include "bindings/python/module/memo/MemoSlots.hpp"
#include "core/memory/address/UniqueAddress.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/init/EmbeddingEstimate.hpp"
#include "object_model/object/init/ImmutableInitializerLookup.hpp"
#include "object_model/object/init/ObjectInitializer.hpp"
#include "object_model/object/o_immutable_object.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/value/StorageClass.hpp"
#include "object_model/value/UnloadMember.hpp"
#include "workspace/AtomicContext.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::python {

namespace {

using object_model::Class;
using object_model::ClassFactory;
using object_model::ImmutableObject;
using object_model::ImmutableObjectInitializer;
using object_model::MemberID;
using object_model::StorageClass;
using object_model::getClassFactory;

constexpr std::uint32_t kFull = 0;
constexpr std::uint32_t kPacked = 2;

ImmutableObject& payloadOf(PyObject* self) { return ImmutableMemoObject::cast(self)->ext(); }

// The instances whose __init__ raised: they read as expired until they go.
std::unordered_set<PyObject*>& failedInits() {
  static std::unordered_set<PyObject*> failed;
  return failed;
}

// Intern duplicates and the instance each stands for (held).
std::unordered_map<PyObject*, PyObject*>& aliases() {
  static std::unordered_map<PyObject*, PyObject*> map;
  return map;
}

// The instance a memo object stands for: itself, or for an intern duplicate
// the stored equal one.
PyObject* resolve(PyObject* self) {
  const auto& map = aliases();
  if (map.empty()) return self;
  const auto it = map.find(self);
  return it == map.end() ? self : it->second;
}

unsigned slotOfIndex(std::uint32_t index) noexcept { return (index - 1) & 63; }
std::uint64_t stageKeyOf(std::uint32_t index) noexcept {
  return std::uint64_t{slotOfIndex(index)} << 32 | ((index - 1) >> 6);
}
std::uint64_t groupMask(unsigned slot) noexcept { return std::uint64_t{7} << (3 * slot); }

// A new instance of the type whose payload `construct` builds in place, its
// Python object recorded in the payload.
template <typename Construct>
shared_py_object newImmutable(PyTypeObject* type, Construct&& construct) {
  shared_py_object self = newMemoInstance<ImmutableMemoObject>(type, std::forward<Construct>(construct));
  if (self) payloadOf(self.get()).setLangObject(self.get());
  return self;
}

// Values the image keeps as Python values (embedded when written).
bool embedsAsValue(bindings::TypeId id) {
  using bindings::TypeId;
  switch (id) {
    case TypeId::STRING: case TypeId::BYTES: case TypeId::LIST: case TypeId::TUPLE: case TypeId::SET:
    case TypeId::DICT:
      return true;
    default:
      return false;
  }
}

// An immutable instance not yet written, of the holder's prefix, assigned
// directly: written inside the holder's image (an EMBEDDED_OBJECT pair, and
// the instance becomes a view of it once the holder is written) when that
// costs less than a record of its own (shouldEmbed), else a reference. A
// value too deeply nested to measure is referenced.
bool embedsChild(bindings::TypeId id, StorageClass storageClass, const swine_ptr<Fixture>& fixture,
                 PyObject* value) {
  if (id != bindings::TypeId::MEMO_IMMUTABLE_OBJECT || storageClass != StorageClass::OBJECT_REF) return false;
  if (!isImmutableMemoObject(value) || resolve(value) != value || failedInits().count(value) != 0) return false;
  ImmutableObject& child = payloadOf(value);
  if (child.isMaterialized() || child.getFixture().get() != fixture.get()) return false;
  if (!object_model::tryGetImmutableInitializer(value)) return false;
  try {
    return object_model::shouldEmbed(id, storageClass, value);
  } catch (const InputException&) {
    PyErr_Clear();
    return false;
  }
}

// Stages the attribute (a null value deletes a staged one).
void stage(ImmutableObject& object, const std::string& name, PyObject* value) {
  ImmutableObjectInitializer& init = object.initializer();
  Class& cls = *init.getClassPtr();
  const MemberID before = cls.findField(name).m_id;
  if (!value) {
    const std::uint32_t full = before.tryGetIndex(kFull);
    const std::uint32_t packed = before.tryGetIndex(kPacked);
    bool removed = full != 0 && init.remove(stageKeyOf(full), 0);
    if (packed != 0) removed = init.remove(stageKeyOf(packed), groupMask(slotOfIndex(packed))) || removed;
    if (!removed) THROWF(InputException) << "Attribute not found: " << name;
    return;
  }
  const bindings::TypeId id = PyTypeManager::get().getTypeId(value);
  const swine_ptr<Fixture> fixture = init.getFixture();
  if (cls.isIntern()) object_model::validateInternMemoReference(fixture, value);
  if (id == bindings::TypeId::MEMO_IMMUTABLE_OBJECT && isImmutableMemoObject(value) &&
      &payloadOf(resolve(value)) == &object) {
    THROWF(InputException) << "An immutable memo object cannot refer to itself";
  }
  // Embedded by the class of its kind; else the class of the value (a
  // mutable object of another prefix is held by a long weak reference, an
  // intern instance written now may turn out a view).
  const StorageClass kindClass = object_model::getMemberStorageClass(id, true);
  const bool child =
      object_model::getStorageFidelity(kindClass) == kFull && embedsChild(id, kindClass, fixture, value);
  const StorageClass storageClass =
      child ? kindClass : object_model::getMemberStorageClass(id, true, fixture, value);
  const std::uint32_t fidelity = object_model::getStorageFidelity(storageClass);
  const bool asValue = child || (fidelity == kFull && embedsAsValue(id));
  // The value first: one refused on its way in leaves no new field on the
  // class (which every instance would then read as None).
  std::uint64_t word = 0;
  if (asValue) {
    // Embedded when the instance is written; what cannot be is refused now.
    object_model::requireEmbeddableValue(value);
  } else {
    AccessFlags access;
    if (cls.isNoCache()) access = AccessFlags(AccessOptions::no_cache);
    word = object_model::createMember<std::uint64_t>(fixture, id, value, storageClass, access);
  }
  std::uint32_t index = before.tryGetIndex(fidelity);
  if (index == 0) {
    try {
      index = cls.addField(name, fidelity).get(fidelity).m_index;
    } catch (...) {
      if (!asValue) object_model::unrefMember(fixture, storageClass, word);
      throw;
    }
  }
  const std::uint64_t key = stageKeyOf(index);
  if (asValue) {
    init.setPyValue(key, toInt(child ? StorageClass::EMBEDDED_OBJECT : storageClass), 0, value, 0);
  } else {
    if (fidelity == kPacked) {
      const unsigned slot = slotOfIndex(index);
      init.set(key, toInt(StorageClass::PACK_2), ((word & 3) | 4) << (3 * slot), groupMask(slot));
    } else {
      init.set(key, toInt(storageClass), word, 0);
    }
  }
  // The member of the other fidelity goes once the new one is staged.
  if (const std::uint32_t other = before.tryGetIndex(fidelity == kPacked ? kFull : kPacked)) {
    init.remove(stageKeyOf(other), fidelity == kPacked ? 0 : groupMask(slotOfIndex(other)));
  }
}

// An intern duplicate stands for the stored equal instance: its Python
// object (the one the language cache holds, else a new one) is the result,
// and the duplicate forwards to it for as long as it lives (it holds it).
// The duplicate keeps no engine object of its own: two in-memory objects of
// one stored instance would each let the collector drop it when they go.
// An equal instance stored embedded in another one has no record of its
// own: its view is the result, and the duplicate becomes a view of the same
// bytes in place (as an instance written by value inside a holder does).
shared_py_object takeStored(PyObject* self, const swine_ptr<Fixture>& fixture, const std::shared_ptr<Class>& cls,
                            std::uint64_t uniqueAddress) {
  const UniqueAddress stored = UniqueAddress::fromValue(uniqueAddress);
  const std::uint64_t address = stored.getAddress().getValue();
  if (!fixture->isAllocated(address, object_model::ObjectRecord::kRealm)) {
    try {
      shared_py_object view = PyToolkit::unloadAnyObject(fixture, address, getClassFactory(*fixture), Py_TYPE(self),
                                                         stored.getInstanceId(), AccessFlags{});
      rebindAsViewOf(self, view.get());
      return view;
    } catch (...) {
      // Its staged content is gone with the match: the instance reads as
      // expired from now on.
      failedInits().insert(self);
      throw;
    }
  }
  shared_py_object primary = PyToolkit::unloadObjectOfClass(fixture, address, cls, Py_TYPE(self), AccessFlags{},
                                                             &getClassFactory(*fixture));
  aliases()[self] = Py_NewRef(primary.get());
  return primary;
}

[[noreturn]] void throwAcrossPrefixes() {
  THROWF(InputException) << "Immutable memo objects cannot be referenced across prefixes";
  __builtin_unreachable();
}

// An immutable instance about to be referred to from `fixture`, written
// there when it is not yet (one with nothing staged moves there first): the
// object that stands for it (itself, a stored equal intern instance, or
// the instance itself turned into a view of an equal embedded copy).
shared_py_object writeForReference(const swine_ptr<Fixture>& fixture, PyObject* value) {
  ImmutableObject* object = liveImmutablePayload(value);
  // kovrel.ReferenceError stays pending for the entries that keep it.
  if (!object) THROWF(InputException) << "Memo instance expired";
  if (!object->isMaterialized() && object->getFixture().get() != fixture.get()) {
    // Written where it is first stored, when nothing staged ties it to its
    // own prefix.
    ImmutableObjectInitializer& init = object->initializer();
    if (!init.empty() || !init.trySetFixture(fixture)) throwAcrossPrefixes();
  }
  return materializeImmutable(value);
}

// MemberServices::writeUnwrittenIntern: an unwritten intern instance of
// the member's prefix (or with nothing staged) is written before the
// member's class is chosen, since an equal content stored only embedded in
// another object makes it a view, referred to by its place.
void writeUnwrittenIntern(const swine_ptr<Fixture>& fixture, PyObject* value) {
  if (!isImmutableMemoObject(value) || resolve(value) != value || failedInits().count(value) != 0) return;
  ImmutableObject& object = payloadOf(value);
  if (object.isMaterialized() || !object.getClassPtr()->isIntern()) return;
  writeForReference(fixture, value);
}

// The member word of a view: its place in the host record
// (EMBEDDED_OBJECT_REF, chosen by getStorageClass); the host gains the
// object reference.
std::uint64_t embeddedRefMember(const swine_ptr<Fixture>& fixture, PyObject* view) {
  PyObject* root = embeddedViewRoot(view);
  ImmutableObject& host = payloadOf(resolve(root));
  // A cancelled section maps the host's record again.
  if (host.getFixture().get() == fixture.get()) registerWithAtomicSection(root);
  return host.createEmbeddedObjectRef(fixture, EmbeddedObject_getAddress(view));
}

// The OBJECT_REF member word of an immutable instance (see the top).
std::uint64_t immutableRefMember(const swine_ptr<Fixture>& fixture, PyObject* value) {
  if (embeddedViewRoot(value)) return embeddedRefMember(fixture, value);
  if (!isImmutableMemoObject(value)) {
    THROWF(InputException) << "Embedded immutable objects cannot be stored as references";
  }
  const shared_py_object stored = writeForReference(fixture, value);
  // An intern instance turned into a view here was written before its
  // member's class was chosen (writeUnwrittenIntern): never seen here.
  if (embeddedViewRoot(stored.get())) {
    THROWF(InternalException) << "An intern instance turned into a view after its member's class was chosen";
  }
  ImmutableObject& target = payloadOf(stored.get());
  if (target.getFixture().get() != fixture.get()) throwAcrossPrefixes();
  registerWithAtomicSection(stored.get());
  target.incRef(false);
  return target.getAddress();
}

// Children staged to be written inside an instance (at any depth of
// instances staged so) that were written meanwhile, rebound into a view of
// another holder or written on their own: each is referred to instead, as
// if it had been assigned now. Walks a work list of the staged instances.
void referWrittenChildren(ImmutableObject& object, const swine_ptr<Fixture>& fixture) {
  std::vector<ImmutableObjectInitializer*> pending{&object.initializer()};
  while (!pending.empty()) {
    ImmutableObjectInitializer& init = *pending.back();
    pending.pop_back();
    std::vector<std::pair<std::uint64_t, shared_py_object>> written;
    for (const ImmutableObjectInitializer::PyEntry& entry : init.getPyValues()) {
      PyObject* child = entry.object;
      if (entry.kind != toInt(StorageClass::EMBEDDED_OBJECT) || child == nullptr) continue;
      if (embeddedViewRoot(child) != nullptr || payloadOf(resolve(child)).isMaterialized()) {
        written.emplace_back(entry.stageKey, shared_py_object(Py_NewRef(child)));
      } else if (ImmutableObjectInitializer* nested = object_model::tryGetImmutableInitializer(child)) {
        pending.push_back(nested);
      }
    }
    for (const auto& [key, child] : written) {
      const StorageClass storageClass =
          embeddedViewRoot(child.get()) != nullptr ? StorageClass::EMBEDDED_OBJECT_REF : StorageClass::OBJECT_REF;
      init.set(key, toInt(storageClass), immutableRefMember(fixture, child.get()), 0);
    }
  }
}

// The loaders of stored immutable instances.
PyObject* openStored(PyTypeObject* type, const swine_ptr<Fixture>& fixture, std::uint64_t address,
                     const std::shared_ptr<Class>& cls, AccessFlags) {
  return newImmutable(type, [&](ImmutableMemoObject& made) { made.construct(fixture, address, cls); }).steal();
}

std::uint64_t uniqueAddressOf(PyObject* object) {
  if (!isImmutableMemoObject(object)) return 0;
  const ImmutableObject& payload = payloadOf(resolve(object));
  return payload.isMaterialized() ? payload.getUniqueAddress() : 0;
}

// The initializer lookup's view of memo instances of both kinds.
object_model::ObjectAnyBase* objectOfInstance(PyObject* instance) {
  if (isImmutableMemoObject(instance)) return &payloadOf(resolve(instance));
  if (isMutableMemoObject(instance)) return &MemoObject::cast(instance)->ext();
  return nullptr;
}

bool isMaterializedObject(const object_model::ObjectAnyBase* object) {
  if (const auto* immutable = dynamic_cast<const ImmutableObject*>(object)) return immutable->isMaterialized();
  const auto* mutableObject = dynamic_cast<const object_model::Object*>(object);
  return mutableObject && mutableObject->isMaterialized();
}

constexpr object_model::MemoObjectAccess kAccess = {&objectOfInstance, &isMaterializedObject};

// The atomic-section entry: a written instance's record is mapped again
// after a cancel.
void detachImmutable(PyObject* object) { payloadOf(object).detach(); }

swine_ptr<Fixture> locateImmutable(PyObject* object, std::uint64_t& address) {
  return locateMemoPayload(payloadOf(object), address);
}

bool isKnownField(const object_model::ClassMembers::FieldInfo& field) {
  return field.m_init_var || field.m_id.tryGetIndex(kFull) != 0 || field.m_id.tryGetIndex(kPacked) != 0;
}

PyObject* tryGetImmutable(PyObject* self, PyObject* nameObject) {
  const char* name = attributeNameText(nameObject, AttributeUse::READ);
  if (!name) return nullptr;
  ImmutableObject* object = liveImmutablePayload(self);
  if (!object) return nullptr;
  if (std::string_view(name).starts_with("_X__")) return PyObject_GenericGetAttr(self, nameObject);
  const swine_ptr<Fixture> fixture = object->getFixture();
  fixture->refreshIfNeeded();
  object->requireStillStored();
  Class& cls = *object->getClassPtr();
  const std::string key(name);
  const auto field = cls.findField(key);
  bool deleted = false;
  if (PyObject* member = field.m_id.empty() ? nullptr : object->tryGetByMemberID(field.m_id, &deleted)) {
    return maskedMemberRead(cls, *fixture, key, member);
  }
  PyObject* found = PyObject_GenericGetAttr(self, nameObject);
  if (found || deleted || !isKnownField(field) || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  // A field the class knows: None when nothing else answers the name.
  PyErr_Clear();
  Py_RETURN_NONE;
}

}  // namespace

// --- creation and the engine's view -------------------------------------------

PyObject* createImmutableIn(PyTypeObject* type, const swine_ptr<Fixture>& fixture) {
  // Made where it is created: a prefix that cannot hold the class refuses
  // ("Cannot create class: <name>").
  ClassFactory& factory = getClassFactory(*fixture);
  std::shared_ptr<Class> cls = factory.tryGetOrCreateType(type);
  if (!cls) cls = factory.getOrCreateType(type);
  return newImmutable(type, [&](ImmutableMemoObject& made) { made.construct(std::move(cls)); }).steal();
}

ImmutableObject* liveImmutablePayload(PyObject* self) {
  if (failedInits().count(self) != 0) {
    PyErr_SetString(PyTypeManager::get().getReferenceError(), "Memo instance expired");
    return nullptr;
  }
  return &payloadOf(resolve(self));
}

shared_py_object materializeImmutable(PyObject* self) {
  self = resolve(self);
  ImmutableObject& object = payloadOf(self);
  if (object.isMaterialized()) return shared_py_object(Py_NewRef(self));
  const swine_ptr<Fixture> fixture = object.getFixture();
  const std::shared_ptr<Class> cls = object.getClassPtr();
  const FixtureLock fixtureLock(fixture);
  referWrittenChildren(object, fixture);
  object.setLangObject(self);
  const ImmutableObject::Materialized done = ImmutableMemoObject::cast(self)->modifyExt().materialize();
  if (done.existing) return takeStored(self, fixture, cls, done.uniqueAddress);
  if (!cls->isNoCache()) {
    fixture->onUpdated();
    fixture->getLangCacheView().add(object.getAddress(), self);
  }
  if (cls->hasDefaultTags()) {
    if (auto* tags = fixture->getResourceManager().trySelect<object_model::TagIndex>()) {
      fixture->onUpdated();
      for (const Class* c = cls.get(); c; c = c->getBaseClass().get()) {
        tags->addUncountedTypeTag(object.getUniqueAddress(), c->getAddress());
      }
    }
  }
  return shared_py_object(Py_NewRef(self));
}

bool setImmutablePrefix(PyObject* self, const swine_ptr<Fixture>& fixture) {
  ImmutableObject& object = payloadOf(resolve(self));
  if (object.isMaterialized()) THROWF(InputException) << "set_prefix failed: object already initialized";
  return object.initializer().trySetFixture(fixture);
}

int takeSingletonImmutable(PyObject* self, const swine_ptr<Fixture>& fixture, std::uint64_t address,
                           const std::shared_ptr<Class>& cls) {
  // A failed load leaves the object failed.
  return loadSingletonInto<ImmutableMemoObject>(self, fixture, address, cls,
                                                [&](ImmutableObject& object, bool loaded) {
                                                  object.setLangObject(self);
                                                  if (loaded) failedInits().erase(self);
                                                });
}

std::unordered_set<std::string> immutableMemberNames(PyObject* self) {
  ImmutableObject& object = payloadOf(resolve(self));
  std::unordered_set<std::string> names;
  object.getClassPtr()->getMembers().forEachField(
      [&](const std::string& name, const object_model::ClassMembers::FieldInfo& field) {
        if (field.m_id.empty()) return;
        if (shared_py_object member{object.tryGetByMemberID(field.m_id)}) names.insert(name);
      });
  return names;
}

PyObject* immutableMemoText(PyObject* self) {
  return lockedEntry([&] { return memoTextOf(self, payloadOf(resolve(self))); });
}

void installImmutableMemoObjects() {
  ImmutableObjectLoaders loaders = getImmutableObjectLoaders();
  loaders.open = &openStored;
  loaders.uniqueAddressOf = &uniqueAddressOf;
  setImmutableObjectLoaders(loaders);
  object_model::MemberServices members = object_model::getMemberServices();
  members.makeImmutableRef = &immutableRefMember;
  members.writeUnwrittenIntern = &writeUnwrittenIntern;
  object_model::setMemberServices(members);
  object_model::setMemoObjectAccess(&kAccess);
  registerAtomicType(TypeId::MEMO_IMMUTABLE_OBJECT, AtomicTypeOps{&detachImmutable, &locateImmutable});
  installEmbeddedViews();
}

// --- slots ----------------------------------------------------------------------

int MemoObject_initImmutable(PyObject* self, PyObject* args, PyObject* kwargs) {
  // __init__ may have written it (materialized(self)), or turned it into a
  // view of an equal embedded intern content, its payload then gone.
  return initMemoObject(
      self, args, kwargs, &liveImmutablePayload,
      [&](ImmutableObject&) {
        if (isImmutableMemoObject(self)) failedInits().insert(self);
      },
      [&](ImmutableObject& object) {
        if (!isImmutableMemoObject(self) || object.isMaterialized()) return 0;
        const bool now = object.getClassPtr()->isSingleton() || object.initializer().getRefCounts() != 0;
        if (now) materializeImmutable(self);
        return 0;
      });
}

void MemoObject_deallocImmutable(PyObject* self) {
  // An intern duplicate lets go of the instance it stood for once it is freed.
  deallocMemoObject<ImmutableMemoObject>(self, [&]() -> PyObject* {
    failedInits().erase(self);
    forgetImmutableObjectHash(self);
    PyObject* stoodFor = nullptr;
    if (const auto it = aliases().find(self); it != aliases().end()) {
      stoodFor = it->second;
      aliases().erase(it);
    }
    return stoodFor;
  });
}

PyObject* MemoObject_getattroImmutable(PyObject* self, PyObject* name) {
  return lockedEntry([&] { return tryGetImmutable(self, name); });
}

int MemoObject_setattroImmutable(PyObject* self, PyObject* nameObject, PyObject* value) {
  const ApiLockGuard lock = PyToolkit::lockApi();
  const char* name = attributeNameText(nameObject, AttributeUse::SET);
  if (!name) return -1;
  if (isOwnDataDescriptor(self, nameObject)) return PyObject_GenericSetAttr(self, nameObject, value);
  try {
    ImmutableObject* object = liveImmutablePayload(self);
    if (!object) return -1;
    if (object->isMaterialized()) {
      PyErr_SetString(PyExc_AttributeError, "Cannot modify an immutable memo object");
      return -1;
    }
    if (value && PyTypeManager::get().tryGetTypeId(value) == bindings::TypeId::FUNCTION &&
        refusedUnstorableByName(value)) {
      return -1;
    }
    stage(*object, name, value);
    return 0;
  } catch (...) {
    setAttributeErrorOfException();
  }
  return -1;
}

PyObject* MemoObject_getDictImmutable(PyObject* self, void*) {
  return memoDictOf(self, &liveImmutablePayload, [](ImmutableObject& object, auto&& add) {
    bool going = true;
    object.getClassPtr()->getMembers().forEachField(
        [&](const std::string& name, const object_model::ClassMembers::FieldInfo& field) {
          if (going && !field.m_id.empty()) going = add(name, object.tryGetByMemberID(field.m_id));
        });
  });
}

}  // namespace kvl::python
