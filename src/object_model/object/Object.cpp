#include "object_model/object/Object.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include "bindings/python/ApiLock.hpp"
#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/WeakRefObjects.hpp"
#include "core/memory/cache/InlineVector.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/class/SchemaTypeId.hpp"
#include "object_model/object/LiveObjects.hpp"
#include "object_model/object/TypeTags.hpp"
#include "object_model/object/init/ObjectInitializer.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/value/MemberRecords.hpp"
#include "object_model/value/UnloadMember.hpp"
#include "object_model/value/packed_columns.hpp"
#include "workspace/GC0.hpp"

namespace kvl::object_model {

namespace {

using python::PyTypeManager;

bool s_failAfterAllocation = false;

using Live = LiveObjects<Object>;
MemoObjectServices g_memoServices;
ImmutableMemoHooks g_immutableHooks;

constexpr std::uint32_t kFull = 0;
constexpr std::uint32_t kPacked = 2;

std::uint32_t keyOfIndex(std::uint32_t memberIndex) noexcept { return (memberIndex - 1) >> 6; }
unsigned slotOfIndex(std::uint32_t memberIndex) noexcept { return (memberIndex - 1) & 63; }
std::uint64_t stageKeyOf(std::uint32_t memberIndex) noexcept {
  return std::uint64_t{slotOfIndex(memberIndex)} << 32 | keyOfIndex(memberIndex);
}
std::uint64_t groupMask(unsigned slot) noexcept { return std::uint64_t{7} << (3 * slot); }

void attributeNotFound(const std::string& name) {
  THROWF(InputException) << "Attribute not found: " << name;
}

// Python equality of two values (a failed comparison counts as different).
bool pyEqual(PyObject* a, PyObject* b) {
  if (!a || !b) return a == b;
  const int result = PyObject_RichCompareBool(a, b, Py_EQ);
  if (result < 0) PyErr_Clear();
  return result == 1;
}

}  // namespace

void Object::failAfterAllocationForTest(bool fail) noexcept { s_failAfterAllocation = fail; }

Object::Object(std::shared_ptr<Class> cls) : m_class(cls) {
  ObjectInitializerManager::get().addInitializer(this, std::move(cls));
}

Object::Object(std::function<std::shared_ptr<Class>(const swine_ptr<Fixture>&)> maker) {
  ObjectInitializerManager::get().addInitializer(this, ClassMaker(std::move(maker)));
}

Object::Object(const swine_ptr<Fixture>& fixture, std::uint64_t address, std::shared_ptr<Class> hint)
    : m_fixture(fixture) {
  ObjectMemberHooks& hooks = *this;
  m_record.emplace(*fixture, hooks, address);
  m_class = getClassFactory(*fixture).getTypeOfRecord(m_record->getClassRef(), std::move(hint));
  registerWithCollector(*fixture, false);
}

Object::Object(const swine_ptr<Fixture>& fixture, std::uint64_t address, std::uint32_t allocSize,
               std::shared_ptr<Class> hint)
    : m_fixture(fixture) {
  ObjectMemberHooks& hooks = *this;
  m_record.emplace(*fixture, hooks, address, allocSize, AccessFlags{});
  m_class = getClassFactory(*fixture).getTypeOfRecord(m_record->getClassRef(), std::move(hint));
  registerWithCollector(*fixture, false);
}

Object::Object(const swine_ptr<Fixture>& fixture, ObjectRecord::Mapped&& mapped, std::shared_ptr<Class> hint)
    : m_fixture(fixture) {
  // Checked once: every load comes here.
  Fixture& held = *fixture;
  ObjectMemberHooks& hooks = *this;
  m_record.emplace(held, hooks, std::move(mapped));
  // The loader found the class by the image's class ref a moment ago: no
  // second look-up through the fixture's class factory.
  if (hint && hint->getClassRef() == m_record->getClassRef()) {
    m_class = std::move(hint);
  } else {
    m_class = getClassFactory(held).getTypeOfRecord(m_record->getClassRef(), std::move(hint));
  }
  registerWithCollector(held, false);
}

Object::~Object() {
  if (m_record) {
    // The collector may drop the object here: nothing may raise.
    try {
      unregister(false);
    } catch (...) {
    }
    return;
  }
  // Closing the initializer releases what its staged members hold (the
  // caller holds the API lock: the manager is process-wide and unlocked).
  // The initializer is closed even when that fails: its prefix may be
  // closed already, and then there is nothing left to release.
  if (ObjectInitializer* init = ObjectInitializerManager::get().tryGetInitializer(this)) {
    try {
      init->close();
    } catch (...) {
    }
  }
}

ObjectInitializer& Object::initializer() const {
  return ObjectInitializerManager::get().getInitializer(const_cast<Object*>(this));
}

std::uint64_t Object::getAddress() const {
  if (!m_record) {
    THROWF(InternalException)
        << "Object instance does not exist yet (did you forget to use kvl.materialized(self) in constructor ?)";
  }
  return m_record->getAddress();
}

std::uint64_t Object::getUniqueAddress() const {
  return m_record ? m_record->getUniqueAddress() : m_reservedUniqueAddress;
}

swine_ptr<Fixture> Object::getFixture() const {
  swine_ptr<Fixture> fixture;
  if (m_record) {
    fixture = m_fixture.lock();
  } else if (!isDefunct()) {
    fixture = initializer().getFixture();
  }
  if (!fixture) THROWF(InternalException) << "Object is no longer accessible";
  return fixture;
}

swine_ptr<Fixture> Object::requireFixture() const { return getFixture(); }

const std::shared_ptr<Class>& Object::getClassPtr() {
  if (isDefunct()) THROWF(InputException) << "Object does not exist";
  if (!m_record) return initializer().getClassPtr();
  return m_class;
}

Class& Object::requireClass() { return *getClassPtr(); }

bool Object::setFixture(const swine_ptr<Fixture>& fixture) {
  if (m_record) THROWF(InputException) << "set_prefix failed: object already initialized";
  if (initializer().trySetFixture(fixture)) return true;
  // The singleton is in the target: the error names the prefix to load it
  // from.
  python::PyToolkit::setErrorWithValue(PyTypeManager::get().getBadPrefixError(), fixture->getUUID());
  return false;
}

// --- materialization ---

void Object::materialize() {
  if (m_record) return;
  ObjectInitializer& init = initializer();
  const swine_ptr<Fixture> fixture = init.getFixture();
  init.collect();
  const std::shared_ptr<Class> cls = init.getClassPtr();
  const std::uint32_t depth = cls->getDepth() + 1;
  if (depth > 255) THROWF(InputException) << "Too many base classes";
  AccessFlags access;
  if (cls->isNoCache()) access = AccessFlags(AccessOptions::no_cache);
  fixture->onUpdated();
  const std::span<const XValue> staged = init.stagedValues();
  ObjectMemberHooks& hooks = *this;
  m_record.emplace(*fixture, hooks, cls->getClassRef(), init.getRefCounts(), static_cast<std::uint8_t>(depth), staged,
                   access);
  // Nothing rolls back outside an atomic section: a failure from here on
  // gives the allocation back itself (the staged members stay with the
  // initializer, which releases them when it closes).
  try {
    if (s_failAfterAllocation) THROWF(InternalException) << "Injected failure after allocation";
    cls->updateIndexStats(staged.data(), staged.size(), true);
    cls->incRef();
  } catch (...) {
    m_record->discard();
    m_record.reset();
    throw;
  }
  init.markMaterialized();
  m_fixture = fixture;
  m_class = cls;
  registerWithCollector(*fixture, true);
  if (cls->isSingleton()) {
    incRef(false);
    cls->setSingletonInstance(m_record->getUniqueAddress());
  }
  init.close();
}

// --- members ---

void Object::set(const std::string& name, PyObject* value) {
  if (!value) return remove(name);
  if (!m_record) return setPreInit(name, value);
  setMaterialized(name, value);
}

Object::NewMember Object::makeMember(Class& cls, const swine_ptr<Fixture>& fixture, const std::string& name,
                                     PyObject* value) {
  const TypeId id = PyTypeManager::get().getTypeId(value);
  NewMember made{};
  made.m_storageClass = getMemberStorageClass(id, true, fixture, value);
  made.m_fidelity = getStorageFidelity(made.m_storageClass);
  AccessFlags access;
  if (cls.isNoCache()) access = AccessFlags(AccessOptions::no_cache);
  // The value first: a value refused on its way in (an item of a container,
  // a size past the slab) leaves no new field that every object of the
  // class would then read as None.
  made.m_word = createMember<std::uint64_t>(fixture, id, value, made.m_storageClass, access);
  made.m_before = cls.findField(name).m_id;
  made.m_index = made.m_before.tryGetIndex(made.m_fidelity);
  if (made.m_index == 0) {
    try {
      made.m_index = cls.addField(name, made.m_fidelity).get(made.m_fidelity).m_index;
    } catch (...) {
      unrefMember(fixture, made.m_storageClass, made.m_word);
      throw;
    }
  }
  return made;
}

void Object::setPreInit(const std::string& name, PyObject* value) {
  ObjectInitializer& init = initializer();
  const swine_ptr<Fixture> fixture = init.getFixture();
  const auto [storageClass, fidelity, index, before, word] = makeMember(*init.getClassPtr(), fixture, name, value);
  const unsigned slot = slotOfIndex(index);
  if (fidelity == kPacked) {
    const std::uint64_t group = ((word & 3) | 4) << (3 * slot);
    init.set(stageKeyOf(index), toInt(StorageClass::PACK_2), group, groupMask(slot));
  } else {
    init.set(stageKeyOf(index), toInt(storageClass), word, 0);
  }
  // The member of the other fidelity goes once the new one is staged.
  if (const std::uint32_t other = before.tryGetIndex(fidelity == kPacked ? kFull : kPacked)) {
    init.remove(stageKeyOf(other), fidelity == kPacked ? 0 : groupMask(slotOfIndex(other)));
  }
}

void Object::setMaterialized(const std::string& name, PyObject* value) {
  const swine_ptr<Fixture> fixture = requireFixture();
  Class& cls = requireClass();
  fixture->onUpdated();
  // Member writes move the change epoch themselves, whatever entry they run
  // in: values kept before them serve no more (MemberValueCache.hpp).
  python::noteApiChange();
  const auto [storageClass, fidelity, index, before, word] = makeMember(cls, fixture, name, value);
  if (fidelity == kPacked) {
    m_record->set(index, toInt(StorageClass::PACK_2), word & 3);
  } else {
    try {
      m_record->set(index, toInt(storageClass), word);
    } catch (...) {
      releaseValue(toInt(storageClass), word);
      throw;
    }
  }
  // Added first, then the member of the other fidelity is given up: a
  // failed write above lost nothing.
  const std::uint32_t other = before.tryGetIndex(fidelity == kPacked ? kFull : kPacked);
  if (other != 0 && m_record->get(other, fidelity != kPacked)) m_record->unref(other, 0, fidelity != kPacked);
  // A write that reached only the member value index still marks the image
  // modified: the commit then finds the object and detaches its index.
  m_record->touch();
}

void Object::remove(const std::string& name) {
  Class& cls = requireClass();
  const auto info = cls.findField(name);
  if (info.m_id.empty()) attributeNotFound(name);
  if (!m_record) return removePreInit(name);
  requireFixture()->onUpdated();
  python::noteApiChange();
  bool removed = false;
  info.m_id.forEach([&](const MemberID::Pair& pair) {
    const bool packed = pair.m_fidelity == kPacked;
    const auto read = m_record->get(pair.m_index, packed);
    if (!read || read->deleted) return;
    m_record->unref(pair.m_index, toInt(StorageClass::DELETED), packed);
    removed = true;
  });
  if (!removed) attributeNotFound(name);
  m_record->touch();
}

void Object::removePreInit(const std::string& name) {
  ObjectInitializer& init = initializer();
  const MemberID id = init.getClassPtr()->findField(name).m_id;
  const std::uint32_t full = id.tryGetIndex(kFull);
  const std::uint32_t packed = id.tryGetIndex(kPacked);
  if (packed != 0) {
    const std::uint64_t mask = groupMask(slotOfIndex(packed));
    init.set(stageKeyOf(packed), toInt(StorageClass::PACK_2), mask, mask);
  }
  if (full != 0) init.set(stageKeyOf(full), toInt(StorageClass::DELETED), 0, 0);
}

Object::Found Object::readPair(std::uint32_t index, std::uint32_t fidelity) {
  Found result;
  const bool packed = fidelity == kPacked;
  result.slot = slotOfIndex(index);
  if (!m_record) {
    ObjectInitializer* init = ObjectInitializerManager::get().tryGetInitializer(this);
    std::uint8_t storageClass = 0;
    std::uint64_t value = 0;
    if (!init || !init->tryGetMember(stageKeyOf(index), storageClass, value)) return result;
    if (packed) {
      const std::uint64_t group = (value >> (3 * result.slot)) & 7;
      if ((group & 4) == 0) return result;
      result.deleted = (group & 3) == 3;
      result.found = !result.deleted;
      result.storageClass = toInt(StorageClass::PACK_2);
      result.value = group & 3;
      return result;
    }
    result.deleted = storageClass == toInt(StorageClass::DELETED);
    result.found = !result.deleted && storageClass != toInt(StorageClass::UNDEFINED);
    result.storageClass = storageClass;
    result.value = value;
    return result;
  }
  const auto read = m_record->get(index, packed);
  if (!read) return result;
  result.deleted = read->deleted;
  result.found = !read->deleted;
  result.storageClass = read->storageClass;
  result.value = read->value;
  return result;
}

Object::Found Object::readField(const std::string& name, bool& initVar, bool* known) {
  const auto info = requireClass().findField(name);
  initVar = info.m_init_var;
  if (known) *known = !info.m_id.empty();
  // The field's members in its order (primary first): the first found
  // answers, else the last deleted one.
  Found deleted;
  Found result;
  const auto take = [&](const Found& read) {
    if (read.found) {
      result = read;
    } else if (read.deleted) {
      deleted = read;
    }
  };
  if (!m_record) {
    info.m_id.forEach([&](const MemberID::Pair& pair) {
      if (!result.found) take(readPair(pair.m_index, pair.m_fidelity));
    });
    return result.found ? result : deleted;
  }
  // Both members read at once (one look-up of the member value index),
  // then taken in the same order as one by one.
  ObjectRecord::Wanted wanted[2];
  std::size_t count = 0;
  info.m_id.forEach([&](const MemberID::Pair& pair) { wanted[count++] = {pair.m_index, pair.m_fidelity == kPacked}; });
  std::optional<MemberRead> reads[2];
  m_record->getEach(std::span(wanted, count), std::span(reads, count));
  for (std::size_t i = 0; i < count && !result.found; ++i) {
    Found read;
    read.slot = slotOfIndex(wanted[i].memberIndex);
    if (const std::optional<MemberRead>& member = reads[i]) {
      read.deleted = member->deleted;
      read.found = !member->deleted;
      read.storageClass = member->storageClass;
      read.value = member->value;
    }
    take(read);
  }
  return result.found ? result : deleted;
}

PyObject* Object::tryGetByName(const std::string& name) {
  bool initVar = false;
  const Found read = readField(name, initVar);
  return unloadRead(read, initVar);
}

PyObject* Object::tryGetMember(const std::string& name, bool& absentDefault, MemberValueCache::KeepAs* keepAs) {
  bool initVar = false;
  bool known = false;
  const Found read = readField(name, initVar, &known);
  absentDefault = !read.found && !read.deleted && !initVar && known;
  if (keepAs) {
    *keepAs = m_record && read.found ? MemberValueCache::keepAsOf(static_cast<StorageClass>(read.storageClass))
                                     : MemberValueCache::KeepAs::kNot;
  }
  if (absentDefault) return Py_NewRef(Py_None);
  return unloadRead(read, initVar);
}

PyObject* Object::unloadRead(Found read, bool initVar) {
  if (!read.found) {
    if (!initVar || read.deleted) return nullptr;
    read.storageClass = toInt(StorageClass::NONE);
    read.value = 0;
  }
  AccessFlags access;
  if (requireClass().isNoCache()) access = AccessFlags(AccessOptions::no_cache);
  const swine_ptr<Fixture> fixture = requireFixture();
  if (read.storageClass == toInt(StorageClass::STRING_REF)) return m_strings.read(*fixture, read.value);
  if (read.storageClass == toInt(StorageClass::BYTES)) return m_strings.readBytes(*fixture, read.value);
  const bool packed = read.storageClass == toInt(StorageClass::PACK_2);
  return unloadMember(fixture, static_cast<StorageClass>(read.storageClass), read.value, packed ? 0 : read.slot, access);
}

// --- the member value cache's fill ---

namespace {

// The attribute names of one class's members as interned str (so that they
// are the very objects attribute names in code are), by member index, made
// once per class rather than once per object filled. A name is what the
// class's getMember gave while its slot names version
// (ClassMembers::slotNamesVersion) is the one it was checked at: a rename,
// or what was resolved dropped (another process's fields after a refresh, a
// cancelled section's or a rollback's), makes it anew. Not the change
// epoch: that moves at every memo object's dealloc, which a walk over more
// objects than the language cache holds meets at every object. A few
// classes at a time: reads go through one class after another; the weak
// pointer tells a class from another one that took its place. GIL held.
// A name's facts lie together, one slot per member index: a fill reads a
// few slots of one cache line each. Whether a name is shared is set for
// both indexes whenever a name is made that another index holds too, and
// kept while the table is (a name made again later may no longer be
// shared: the flag then only costs a check), so an index not marked has a
// name no other index of the class holds and its member needs no
// comparison with the object's others.
struct MemberNames {
  struct Slot {
    PyObject* name = nullptr;   // null: not made yet
    Py_hash_t hash = -1;        // the name's, taken when it is made
    std::uint64_t checked = 0;  // the names version it was checked at
    std::uint64_t listedAt = 0; // the fill that last listed the index
    bool shared = false;        // another index's name was this one
  };
  std::weak_ptr<Class> cls;
  std::vector<Slot> slots;
  // Fills through the table: an index listed twice by one fill (a damaged
  // record) has its name met twice without the flag.
  std::uint64_t fills = 0;

  void reset() noexcept {
    for (Slot& slot : slots) Py_CLEAR(slot.name);
    slots.clear();
  }
};
constexpr std::uint32_t kMaxNamedIndex = 4096;
std::array<MemberNames, 4> g_memberNames;
std::size_t g_nextMemberNames = 0;

bool sameClass(const std::weak_ptr<Class>& a, const std::shared_ptr<Class>& b) noexcept {
  return !a.owner_before(b) && !b.owner_before(a);
}

MemberNames& memberNamesOf(const std::shared_ptr<Class>& cls) {
  for (MemberNames& kept : g_memberNames) {
    if (sameClass(kept.cls, cls)) return kept;
  }
  MemberNames& taken = g_memberNames[g_nextMemberNames];
  g_nextMemberNames = (g_nextMemberNames + 1) % g_memberNames.size();
  taken.reset();
  taken.cls = cls;
  return taken;
}

bool sameText(PyObject* name, const std::string& text) {
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  return utf8 && static_cast<std::size_t>(size) == text.size() && std::memcmp(utf8, text.data(), text.size()) == 0;
}

// memberName's way for a slot not checked at the version (or an index past
// the table): the name made or checked again, and the slot's name given
// (null when it has none). Out of line and cold: a class's names are made
// once, and the fill's loop stays small.
[[gnu::noinline, gnu::cold]] PyObject* checkMemberName(MemberNames& table, Class& cls, std::uint32_t memberIndex,
                                                       std::uint64_t version, bool& made) {
  if (table.slots.size() <= memberIndex) table.slots.resize(memberIndex + 1);
  MemberNames::Slot& slot = table.slots[memberIndex];
  const std::string text = cls.getMember(memberIndex).m_name;
  if (!slot.name || !sameText(slot.name, text)) {
    Py_CLEAR(slot.name);
    slot.name = PyUnicode_InternFromString(text.c_str());
    made = true;
    // An exact str's hash fails only for want of memory.
    if (!slot.name || (slot.hash = PyObject_Hash(slot.name)) == -1) {
      Py_CLEAR(slot.name);
      PyErr_Clear();
      return nullptr;
    }
    // Interned: one text, one object.
    for (MemberNames::Slot& other : table.slots) {
      if (&other != &slot && other.name == slot.name) other.shared = slot.shared = true;
    }
  }
  slot.checked = version;
  return slot.name;
}

// The member's slot in the table, its name checked at the version (made or
// checked again here when it was not: `made` is set when the name was made,
// which may mark other indexes shared); null when the member has no name to
// be kept under. The slot serves until the table next grows.
MemberNames::Slot* memberSlot(MemberNames& table, Class& cls, std::uint32_t memberIndex, std::uint64_t version,
                              bool& made) {
  if (memberIndex >= kMaxNamedIndex) [[unlikely]] {
    return nullptr;
  }
  if (memberIndex < table.slots.size()) [[likely]] {
    MemberNames::Slot* slot = &table.slots[memberIndex];
    if (slot->name && slot->checked == version) [[likely]] {
      return slot;
    }
  }
  if (!checkMemberName(table, cls, memberIndex, version, made)) return nullptr;
  return &table.slots[memberIndex];
}

}  // namespace

void Object::fillCachedMembers(std::uint64_t epoch) {
  if (!m_record || m_flags != 0) return;
  m_memberValues.markFilled(epoch);
  // A listed member's name, borrowed from the names table (null: none to be
  // kept under), and its hash, by the member's position in the list: the
  // first kMasked in place, more (packed words list many) on the heap.
  struct Named {
    PyObject* name;
    Py_hash_t hash;
  };
  constexpr std::size_t kMasked = 64;
  std::array<Named, kMasked> namedInPlace;
  std::vector<Named> namedMore;
  Named* named = namedInPlace.data();
  MemberNames& names = memberNamesOf(m_class);
  Class& cls = *m_class;
  ClassMembers& members = cls.getMembers();
  // The members whose names may be another's too (MemberNames::shared), by
  // position while they fit the mask; anyShared when any is.
  std::uint64_t sharedMask = 0;
  bool anyShared = false;
  bool indexRepeated = false;
  bool namesMade = false;
  const std::uint64_t fill = ++names.fills;
  ObjectRecord::MemberWords listed;
  try {
    // An object of more words than the cache holds is left to its reads.
    if (!m_record->listMembers(listed, MemberValueCache::kEntries)) return;
    if (listed.size() > kMasked) [[unlikely]] {
      namedMore.resize(listed.size());
      named = namedMore.data();
    }
    for (std::size_t i = 0; i < listed.size(); ++i) {
      // Read for each member: a getMember that resolves a slot may change it.
      const std::uint64_t version = members.slotNamesVersion();
      bool made = false;
      MemberNames::Slot* slot = memberSlot(names, cls, listed[i].memberIndex, version, made);
      namesMade |= made;
      if (!slot) {
        named[i] = Named{nullptr, -1};
        continue;
      }
      anyShared |= slot->shared;
      indexRepeated |= slot->listedAt == fill;
      slot->listedAt = fill;
      if (slot->shared && i < kMasked) sharedMask |= std::uint64_t{1} << i;
      named[i] = Named{slot->name, slot->hash};
    }
    // Read again once all names are made when this fill made one: a name
    // made after an earlier member's marks that one shared too (else the
    // flags did not change since they were read). An index listed twice
    // compares every pair.
    anyShared |= indexRepeated;
    if (anyShared && listed.size() <= kMasked && (namesMade || indexRepeated)) [[unlikely]] {
      sharedMask = 0;
      for (std::size_t i = 0; i < listed.size(); ++i) {
        if (named[i].name && (indexRepeated || names.slots[listed[i].memberIndex].shared)) {
          sharedMask |= std::uint64_t{1} << i;
        }
      }
    }
  } catch (...) {
    // A member the class cannot name, or an image that does not read: left
    // to the attribute reads, which report it.
    if (PyErr_Occurred()) PyErr_Clear();
    return;
  }
  const std::size_t count = listed.size();
  // A name met twice is left to its own read, which knows which of its
  // members counts (names are borrowed from the table: one name, one
  // object). Two members of one name both have a shared name: the few
  // members of an object are marked once, pair by pair among those; more
  // than a mask holds are checked each.
  std::uint64_t namedTwice = 0;
  if (anyShared && count <= kMasked) [[unlikely]] {
    for (std::uint64_t left = sharedMask; left != 0; left &= left - 1) {
      const auto i = static_cast<std::size_t>(std::countr_zero(left));
      for (std::uint64_t right = left & (left - 1); right != 0; right &= right - 1) {
        const auto j = static_cast<std::size_t>(std::countr_zero(right));
        if (named[i].name == named[j].name) namedTwice |= (std::uint64_t{1} << i) | (std::uint64_t{1} << j);
      }
    }
  }
  const auto isNamedTwice = [&](std::size_t i) {
    if (count <= kMasked) return (namedTwice >> i & 1) != 0;
    for (std::size_t j = 0; j < count; ++j) {
      if (j != i && named[j].name == named[i].name) return true;
    }
    return false;
  };
  const swine_ptr<Fixture> fixture = requireFixture();
  Memspace& memspace = *fixture;
  m_memberValues.reserve(count);
  // Names here are interned and distinct (namedTwice): into a cache that
  // holds nothing at the epoch they are appended without a search.
  const bool fresh = m_memberValues.holdsNoneAt(epoch);
  const auto keep = [&](const Named& member, PyObject* value, bool borrowed) {
    if (fresh) [[likely]] {
      m_memberValues.keepNew(member.name, member.hash, value, epoch, borrowed);
    } else {
      m_memberValues.keep(member.name, value, epoch, borrowed);
    }
  };
  std::size_t kept = 0;
  // The fixture's kept pages of str and bytes records, asked for at the
  // first such member.
  StringRecordPages* recordPages = nullptr;
  for (std::size_t i = 0; i < count && kept < MemberValueCache::kEntries; ++i) {
    // Values are kept only at the epoch they were read at (nothing here is
    // expected to move it: the check keeps it so).
    if (python::apiEpoch() != epoch) [[unlikely]] {
      return;
    }
    const Named& member = named[i];
    if (!member.name) continue;
    const auto storageClass = static_cast<StorageClass>(listed[i].storageClass);
    const std::uint64_t word = listed[i].value;
    const MemberValueCache::KeepAs keepAs = MemberValueCache::keepAsOf(storageClass);
    if (keepAs == MemberValueCache::KeepAs::kNot) continue;
    // A deleted packed member reads as absent.
    if (storageClass == StorageClass::PACK_2 && word == 3) continue;
    if (anyShared && isNamedTwice(i)) [[unlikely]] {
      continue;
    }
    try {
      if (keepAs == MemberValueCache::KeepAs::kBorrowed) {
        // A reference only when its object is in memory already (a load is
        // left to the read that wants it), and kept borrowed on the terms
        // of the getattr slot's own keep: a materialized memo object of a
        // cached class, which the language cache holds for the address.
        const python::shared_py_object cached(fixture->getLangCacheView().get(word));
        Object* target = cached && g_memoServices.objectOf ? g_memoServices.objectOf(cached.get()) : nullptr;
        if (target && target->isMaterialized() && !target->isDefunct() && !target->m_class->isNoCache()) {
          keep(member, cached.get(), true);
          ++kept;
        }
        continue;
      }
      // As unloadRead, with the fixture taken once for all members (the
      // class keeps values: it is no no_cache class).
      PyObject* value = nullptr;
      if (storageClass == StorageClass::STRING_REF || storageClass == StorageClass::BYTES) {
        if (!recordPages) recordPages = MemberRecordPages::of(*fixture);
        value = m_strings.readUpTo(memspace, word, storageClass == StorageClass::BYTES, kMaxFilledRecord, recordPages);
        // A long record is left to its own read.
        if (!value && !PyErr_Occurred()) continue;
      } else {
        // Most members are numbers and flags: decoded here, no table call.
        bool plain = false;
        value = unloadPlainWord(storageClass, word, plain);
        if (!plain) {
          const bool packed = storageClass == StorageClass::PACK_2;
          value = unloadMember(fixture, storageClass, word, packed ? 0 : slotOfIndex(listed[i].memberIndex),
                               AccessFlags{});
        }
      }
      if (!value) [[unlikely]] {
        PyErr_Clear();
        continue;
      }
      keep(member, value, false);
      Py_DECREF(value);
      ++kept;
    } catch (...) {
      if (PyErr_Occurred()) PyErr_Clear();
    }
  }
}

// --- references ---

void Object::incRef(bool isTag) {
  if (!m_record) return initializer().incRef(isTag);
  m_record->modifyHeader().incRef(isTag);
}

bool Object::decRef(bool isTag) {
  if (!m_record) THROWF(InternalException) << "decRef of an object not materialized";
  return m_record->modifyHeader().decRef(isTag);
}

bool Object::isReferenced() const { return !m_record || m_record->header().hasRefs(); }

std::uint64_t Object::getRefCounts() const {
  if (!m_record) return initializer().getRefCounts();
  const o_object_header& header = m_record->header();
  return std::uint64_t{header.getObjectRefs()} << 32 | header.getTagRefs();
}

// --- deletion ---

void Object::destroy() {
  python::noteApiChange();
  unregister(true);
  if (!m_record) return;
  Class& cls = requireClass();
  if (m_record->header().hasTagRefs()) removeTypeTags(*requireFixture(), m_record->getUniqueAddress(), cls);
  m_record->forEachMember([&](std::uint32_t memberIndex, std::uint8_t storageClass, std::uint64_t value) {
    const bool packed = storageClass == toInt(StorageClass::PACK_2);
    schemaUpdate(memberIndex, packed ? static_cast<int>(value) : storageClass, MemberValueOwner::kNoCode);
  });
  m_strings.clear();
  m_record->drop();
  cls.decRef();
  m_record.reset();
}

void Object::drop() {
  const std::uint64_t uniqueAddress = getUniqueAddress();
  destroy();
  m_flags = kDefunct;
  m_reservedUniqueAddress = uniqueAddress;
  m_class.reset();
  m_fixture.reset();
}

void Object::detach() {
  // A commit, refresh or section step: the state read may be another one.
  python::noteApiChange();
  if (!m_record) return;
  m_record->detach();
}

void Object::touch() {
  if (!m_record || (m_flags & kInitFailed) != 0) return;
  m_record->touch();
}

bool Object::isSingleton() { return requireClass().isSingleton(); }

bool Object::releaseSingleton() {
  if (!m_record) return false;
  Class& cls = requireClass();
  // Only the reference the class holds is given back, and only once.
  if (!cls.hasSingletonInstance() || cls.getSingletonObjectId().m_unique_address != getUniqueAddress()) return false;
  cls.resetSingleton();
  m_record->modifyHeader().decRef(false);
  // Its own type tags are no reference to it.
  return !hasRefs();
}

FieldLayout Object::getFieldLayout() {
  if (!m_record) return {};
  return m_record->getFieldLayout();
}

// --- the collector ---

bool Object::hasRefs() const {
  if (!m_record) return false;
  return m_record->isReferenced();
}

void setMemoObjectServices(const MemoObjectServices& services) noexcept { g_memoServices = services; }
void setImmutableMemoHooks(const ImmutableMemoHooks& hooks) noexcept { g_immutableHooks = hooks; }

bool isImmutableRecord(Fixture& fixture, std::uint64_t address) {
  ObjectRecord::Record probe(fixture, address);
  return o_object_base::at(reinterpret_cast<const std::byte*>(probe.fetch())).isImmutableImage();
}
const MemoObjectServices& getMemoObjectServices() noexcept { return g_memoServices; }

Object* Object::findLive(const Fixture& fixture, std::uint64_t address) { return Live::find(fixture, address); }

namespace {

// The memo instance of a value (a memo instance, or a weak proxy's target)
// and its object (null when it is not a mutable memo object).
std::pair<PyObject*, Object*> tryReferencedObject(PyObject* value) {
  PyObject* target = python::WeakProxy_Check(value) ? python::WeakProxy_target(value) : value;
  return {target, target && g_memoServices.objectOf ? g_memoServices.objectOf(target) : nullptr};
}

std::pair<PyObject*, Object*> referencedObject(PyObject* value) {
  const auto found = tryReferencedObject(value);
  if (!found.second) THROWF(InputException) << "Expected a memo object";
  return found;
}

// An object whose __init__ raised is half made: a reference to it would
// write (or keep) what the failed __init__ left, which no later read can
// tell from a whole object.
void refuseFailedInit(const Object& object) {
  if (object.isInitFailed()) THROWF(InputException) << "Cannot store a memo instance whose __init__ failed";
}

// Materializes a new object in its own prefix (under that prefix's lock
// when it is not the one being written, whose lock the caller holds) and
// caches its Python object there: loads of the address give it.
void materializeTarget(PyObject* instance, Object& object, const swine_ptr<Fixture>& writing) {
  if (object.isMaterialized()) return;
  const swine_ptr<Fixture> own = object.getFixture();
  {
    std::optional<FixtureLock> lock;
    if (own.get() != writing.get()) lock.emplace(own);
    object.materialize();
  }
  if (!object.getClassPtr()->isNoCache()) own->getLangCacheView().add(object.getAddress(), instance);
}

}  // namespace

StorageClass getStorageClass(StorageClass pre, const swine_ptr<Fixture>& target, PyObject* value) {
  if (pre != StorageClass::OBJECT_REF && pre != StorageClass::OBJECT_WEAK_REF) return pre;
  if (pre == StorageClass::OBJECT_REF && value) {
    if (const auto write = getMemberServices().writeUnwrittenIntern) write(target, value);
  }
  // A view of an immutable object embedded in a host record: a reference
  // to its place in that record (the member's converter refuses a host of
  // another prefix).
  if (pre == StorageClass::OBJECT_REF && value && PyTypeManager::get().isEmbeddedViewType(Py_TYPE(value))) {
    return StorageClass::EMBEDDED_OBJECT_REF;
  }
  Object* object = tryReferencedObject(value).second;
  // Immutable objects and embedded views keep their class here.
  if (!object) return pre;
  return object->getFixture()->getUUID() != target->getUUID() ? StorageClass::OBJECT_LONG_WEAK_REF : pre;
}

std::uint64_t createObjectRefMember(const swine_ptr<Fixture>& fixture, PyObject* value) {
  Object* target = g_memoServices.objectOf ? g_memoServices.objectOf(value) : nullptr;
  if (!target) THROWF(InternalException) << "Value of TypeID: MEMO_OBJECT cannot be converted to a member";
  refuseFailedInit(*target);
  if (target->getFixture()->getUUID() != fixture->getUUID()) {
    return createWeakMember(fixture, value, StorageClass::OBJECT_LONG_WEAK_REF);
  }
  materializeTarget(value, *target, fixture);
  target->incRef(false);
  return target->getAddress();
}

std::uint64_t createWeakMember(const swine_ptr<Fixture>& fixture, PyObject* value, StorageClass storageClass) {
  const auto [instance, target] = referencedObject(value);
  refuseFailedInit(*target);
  materializeTarget(instance, *target, fixture);
  if (storageClass != StorageClass::OBJECT_LONG_WEAK_REF) return target->getUniqueAddress();
  const swine_ptr<Fixture> own = target->getFixture();
  return createLongWeakRef(*fixture, {own->getUUID(), target->getUniqueAddress()});
}

void releaseObjectRefMember(const swine_ptr<Fixture>& fixture, std::uint64_t address) {
  if (Object* live = Object::findLive(*fixture, address)) {
    live->decRef(false);
    if (live->hasRefs()) return;
    // Unreferenced: deleted now when no Python code holds its object but
    // the language cache, else when the last holder lets go.
    LangCacheView& cache = fixture->getLangCacheView();
    // Another in-memory object of it (getattr_as) keeps it: the last to go
    // decides.
    if (Live::isShared(*live)) return;
    const python::shared_py_object cached(cache.get(address));
    if (cached && g_memoServices.objectOf && g_memoServices.objectOf(cached.get()) == live &&
        !python::PyToolkit::isReferencedMoreThan(cached.get(), 2)) {
      live->drop();
      cache.erase(address);
    }
    return;
  }
  if (g_immutableHooks.release != nullptr && isImmutableRecord(*fixture, address)) {
    return g_immutableHooks.release(fixture, address);
  }
  Object object(fixture, address);
  object.decRef(false);
  // Leaving scope deletes the object when nothing refers to it any more.
}

Object& extractMemoObject(PyObject* value) {
  Object* object = g_memoServices.objectOf && value ? g_memoServices.objectOf(value) : nullptr;
  if (!object) THROWF(InputException) << "Expected a memo object";
  return *object;
}

std::uint64_t extractUniqueAddress(PyObject* value) {
  const Object& object = extractMemoObject(value);
  // A new object has no address yet: getAddress says so.
  object.getAddress();
  return object.getUniqueAddress();
}

void incRefAnyObject(PyObject* value) { extractMemoObject(value).incRef(false); }

void releaseEmbeddedObjectRefMember(const swine_ptr<Fixture>& fixture, std::uint64_t word) {
  const auto [host, size] = fixture->findAllocation(word >> 14, ObjectRecord::kRealm);
  (void)size;
  releaseObjectRefMember(fixture, host);
}

void Object::registerWithCollector(Fixture& fixture, bool isNew) {
  Live::enter(*this, fixture, m_record->getAddress(), m_record->handle(), getGC0OpIndex(), isNew);
}

void Object::unregister(bool noDrop) { Live::leave(*this, m_fixture, noDrop); }

void Object::invalidate() noexcept {
  python::noteApiChange();
  Live::forget(*this);
  m_strings.clear();
  m_record.reset();
}

std::uint32_t Object::getGC0OpIndex() {
  static const std::uint32_t index = [] {
    const GC0_Ops ops = Live::collectorOps([](swine_ptr<Fixture>& fixture, std::uint64_t address) {
      // Both kinds of memo record share the collector's OBJECT_REF row.
      if (g_immutableHooks.dropByAddress != nullptr && isImmutableRecord(*fixture, address)) {
        return g_immutableHooks.dropByAddress(fixture, address);
      }
      Object(fixture, address).destroy();
    });
    return GC0::getSharedState()->addOps(toInt(StorageClass::OBJECT_REF), ops);
  }();
  return index;
}

// --- inspection ---

void Object::visitMembers(
    const std::function<void(std::uint32_t memberIndex, std::uint8_t storageClass, std::uint64_t value)>& visit) {
  m_record->forEachMember(visit);
}

std::set<std::string> Object::getMembers() {
  std::set<std::string> names;
  if (!m_record) return names;
  Class& cls = requireClass();
  visitMembers([&](std::uint32_t memberIndex, std::uint8_t, std::uint64_t) {
    names.insert(cls.getMember(memberIndex).m_name);
  });
  return names;
}

bool Object::membersWithin(Object& other) {
  Class& cls = requireClass();
  const swine_ptr<Fixture> fixture = requireFixture();
  const swine_ptr<Fixture> otherFixture = other.requireFixture();
  bool equal = true;
  visitMembers([&](std::uint32_t memberIndex, std::uint8_t storageClass, std::uint64_t value) {
    if (!equal) return;
    bool initVar = false;
    Found theirs = other.readField(cls.getMember(memberIndex).m_name, initVar);
    if (!theirs.found) {
      if (theirs.deleted || !initVar) {
        equal = false;
        return;
      }
      theirs.storageClass = toInt(StorageClass::NONE);
      theirs.value = 0;
    }
    const std::uint8_t none = toInt(StorageClass::NONE);
    const std::uint8_t pack = toInt(StorageClass::PACK_2);
    // A packed None and a full None are the same value.
    if ((storageClass == pack && value == 0 && theirs.storageClass == none) ||
        (storageClass == none && theirs.storageClass == pack && theirs.value == 0)) {
      return;
    }
    if (storageClass != theirs.storageClass) {
      equal = false;
      return;
    }
    if (storageClass == pack || value == theirs.value) {
      equal = storageClass != pack || value == theirs.value;
      return;
    }
    // Records (strings, bytes, ...) are owned per member: compare what they hold.
    PyObject* mine = unloadMember(fixture, static_cast<StorageClass>(storageClass), value);
    PyObject* yours = unloadMember(otherFixture, static_cast<StorageClass>(storageClass), theirs.value);
    equal = pyEqual(mine, yours);
    Py_XDECREF(mine);
    Py_XDECREF(yours);
  });
  return equal;
}

bool Object::equalTo(Object& other) {
  for (Object* object : {this, &other}) {
    if (object->isDefunct() || (object->m_flags & kInitFailed) != 0) THROWF(InputException) << "Object does not exist";
    if (!object->m_record) THROWF(InputException) << "Object not initialized";
  }
  if (this == &other) return true;
  if (m_record->getClassRef() != other.m_record->getClassRef()) return false;
  return membersWithin(other) && other.membersWithin(*this);
}

// --- hooks ---

void Object::releaseValue(std::uint8_t storageClass, std::uint64_t value) {
  unrefMember(requireFixture(), static_cast<StorageClass>(storageClass), value);
}

void Object::schemaUpdate(std::uint32_t memberIndex, int oldCode, int newCode) {
  Class& cls = requireClass();
  const std::uint32_t fidelity = cls.getMemberFidelity(memberIndex);
  const auto type = [&](int code) {
    return fidelity == kPacked ? getSchemaTypeId(StorageClass::PACK_2, static_cast<unsigned>(code))
                               : getSchemaTypeId(static_cast<StorageClass>(code));
  };
  if (oldCode != MemberValueOwner::kNoCode && newCode != MemberValueOwner::kNoCode) {
    cls.changeFieldTypeStats(memberIndex, fidelity, type(oldCode), type(newCode));
  } else if (oldCode != MemberValueOwner::kNoCode) {
    cls.updateFieldTypeStats(memberIndex, fidelity, type(oldCode), false);
  } else if (newCode != MemberValueOwner::kNoCode) {
    cls.updateFieldTypeStats(memberIndex, fidelity, type(newCode), true);
  }
}

}  // namespace kvl::object_model
