// Object: the in-memory side of one mutable memo instance. New, it stages
// its members in an ObjectInitializer (keyed by the object's address in
// memory) until materialize() writes them into an image (ObjectRecord.hpp)
// at a unique address of realm 1; opened, it maps an existing image. Member
// writes after materialization go where ObjectRecord routes their key
// (pos_vt, index_vt or the member value index).
//
// States: new (address 0, initializer open) -> materialized (address set,
// initializer closed) -> destroyed (destroy: address 0) or defunct (drop:
// address 0, the former unique address kept for identity).
//
// Fields: an attribute is a class field (Class::findField / addField) with
// up to two members, a full one (fidelity 0) and a packed one (fidelity 2:
// None and bools). A write of the other fidelity adds the new member first,
// then removes the old one, so that a failed write loses nothing.
//
// Members hold one reference on what they refer to (Member.hpp); the
// object's release hook gives it back through unrefMember. The class's
// schema statistics follow every member change.
//
// Errors: InternalException "Object instance does not exist yet (did you
// forget to use kvl.materialized(self) in constructor ?)" for the address
// of a new object, "Object is no longer accessible" for the fixture of a
// closed prefix or a defunct object; InputException "Object does not exist"
// for a field of a defunct object, "Attribute not found: <name>" for a
// deletion of what is absent, "Too many base classes" for a class deeper
// than 254, "Object not initialized" / "Object does not exist" when
// comparing objects not materialized or whose __init__ failed.
//
// The collector (GC0) of the prefix knows every materialized or opened
// object: when the last in-memory object of one goes while nothing refers
// to it, the persisted object is deleted (at once, or at the next open when
// a commit runs). Several objects may stand for one stored object
// (getattr_as): they read what any of them wrote, and only the last of them
// to go may delete it (LiveObjects.hpp).
//
// Thread safety: none. Every call holds the API lock and the GIL, and the
// fixture lock (shared for member reads and writes, exclusive for commit
// and detach), except findCachedMember, which needs the GIL alone (the
// member value cache is only filled under the API lock and serves nothing
// once the change epoch moved, see MemberValueCache.hpp). The initializer manager is process-wide and unlocked: the
// destructor of an unmaterialized object (the memo type's dealloc) must run
// under the API lock too.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "object_model/object/LiveLink.hpp"
#include "object_model/object/MemberValueCache.hpp"
#include "object_model/object/ObjectRecord.hpp"
#include "object_model/object/StringReadCache.hpp"
#include "object_model/value/MemberID.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

class Class;
class ObjectInitializer;

class Object;

// What the memo types give the loaders and the member rows: the object a
// Python instance carries (null for anything else), and a new instance of a
// memo type whose payload is the object opened at an address with a class
// (PyToolkit's loaders choose the type and cache the instance). Installed
// by the module, or by a test.
struct MemoObjectServices {
  Object* (*objectOf)(PyObject* instance) = nullptr;
  PyObject* (*open)(PyTypeObject* type, const swine_ptr<Fixture>& fixture, std::uint64_t address,
                    const std::shared_ptr<Class>& cls, AccessFlags access) = nullptr;
  // open, for an image whose allocation size the loader found with its
  // address (the object maps it with that size instead of asking the
  // allocator again); null: the loaders use open.
  PyObject* (*openSized)(PyTypeObject* type, const swine_ptr<Fixture>& fixture, std::uint64_t address,
                         std::uint32_t allocSize, const std::shared_ptr<Class>& cls) = nullptr;
  // open, for an image the loader mapped whole with default access to read
  // its class: the object takes the mapping (and the layout, when walked)
  // over, and the class pointer with them (no count taken per load); `made`
  // is set to the new instance's object (what objectOf would give). Null:
  // the loaders use openSized.
  PyObject* (*openMapped)(PyTypeObject* type, const swine_ptr<Fixture>& fixture, ObjectRecord::Mapped&& mapped,
                          std::shared_ptr<Class>&& cls, Object*& made) = nullptr;
};
void setMemoObjectServices(const MemoObjectServices& services) noexcept;
const MemoObjectServices& getMemoObjectServices() noexcept;

// The final storage class of a reference about to be stored into `target`
// (pre OBJECT_REF or OBJECT_WEAK_REF): OBJECT_LONG_WEAK_REF when the memo
// object (or a weak proxy's target) lives in another prefix,
// EMBEDDED_OBJECT_REF for a view of an embedded immutable object, else pre.
// An unwritten intern immutable instance is written first for an OBJECT_REF
// (MemberServices::writeUnwrittenIntern): it may become such a view. A
// closed prefix of the object: InternalException "Object is no longer
// accessible".
StorageClass getStorageClass(StorageClass pre, const swine_ptr<Fixture>& target, PyObject* value);

// The member rows of OBJECT_REF: the referenced object (materialized first
// when it is new, and then cached as its Python object) gains an object
// reference and its address is the word (an object of another prefix: the
// word of a long weak reference, createWeakMember). The release lowers the count
// again; an object left without references that no Python code holds but
// the language cache is deleted at once, one that is not in memory when
// its handle goes. An object whose __init__ failed is refused (both here
// and in createWeakMember): InputException "Cannot store a memo instance
// whose __init__ failed".
std::uint64_t createObjectRefMember(const swine_ptr<Fixture>& fixture, PyObject* value);
void releaseObjectRefMember(const swine_ptr<Fixture>& fixture, std::uint64_t address);
// The release of an EMBEDDED_OBJECT_REF member: the host record (the
// realm-1 allocation holding word >> 14) is released as an OBJECT_REF
// member to its address.
void releaseEmbeddedObjectRefMember(const swine_ptr<Fixture>& fixture, std::uint64_t word);

// What the memo objects' rows hand over to the immutable objects for a
// stored immutable record (bit 15 of its instance word): the collector's
// drop by address, and the release of an OBJECT_REF member. Installed by
// the immutable objects.
struct ImmutableMemoHooks {
  void (*dropByAddress)(swine_ptr<Fixture>& fixture, std::uint64_t address) = nullptr;
  void (*release)(const swine_ptr<Fixture>& fixture, std::uint64_t address) = nullptr;
};
void setImmutableMemoHooks(const ImmutableMemoHooks& hooks) noexcept;
// Whether the memo record at the address is an immutable one.
bool isImmutableRecord(Fixture& fixture, std::uint64_t address);

// The weak members: the word referring to a weak proxy's target or to a
// memo instance (else InputException "Expected a memo object"); no count
// changes. OBJECT_WEAK_REF: the object's unique address. OBJECT_LONG_WEAK_REF:
// a new o_long_weak_ref in `fixture` naming the object's prefix and unique
// address. A new object is materialized first, in its own prefix.
std::uint64_t createWeakMember(const swine_ptr<Fixture>& fixture, PyObject* value, StorageClass storageClass);

// What holders of objects by unique address (the range index) need: the
// object a memo instance carries (InputException "Expected a memo object"
// for anything else), its unique address (materialized objects only), and
// one object reference more on it. releaseObjectRefMember gives one back.
Object& extractMemoObject(PyObject* value);
std::uint64_t extractUniqueAddress(PyObject* value);
void incRefAnyObject(PyObject* value);

// What every memo object is known by (initializers are keyed on it).
class ObjectAnyBase {
public:
  virtual ~ObjectAnyBase() = default;
};

class Object final : public ObjectAnyBase, private ObjectMemberHooks {
public:
  static constexpr std::uint8_t kDefunct = 0x1;
  static constexpr std::uint8_t kInitFailed = 0x2;

  // A new object of the class, its initializer registered.
  explicit Object(std::shared_ptr<Class> cls);
  // A new object whose class is made by `maker` in the fixture it ends up
  // in (set_prefix gives it one).
  explicit Object(std::function<std::shared_ptr<Class>(const swine_ptr<Fixture>&)> maker);
  // The materialized object at `address` in the fixture; the class is the
  // hint when the image names it, else the one its class ref names.
  Object(const swine_ptr<Fixture>& fixture, std::uint64_t address, std::shared_ptr<Class> hint = nullptr);
  // The same for an image whose allocation size is known (found with the
  // address).
  Object(const swine_ptr<Fixture>& fixture, std::uint64_t address, std::uint32_t allocSize,
         std::shared_ptr<Class> hint);
  // The same for an image the loader mapped (and walked) already: its
  // mapping and layout are taken over.
  Object(const swine_ptr<Fixture>& fixture, ObjectRecord::Mapped&& mapped, std::shared_ptr<Class> hint);
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  ~Object() override;

  bool isMaterialized() const noexcept { return m_record.has_value(); }
  bool isDefunct() const noexcept { return (m_flags & kDefunct) != 0; }
  void setInitFailed() noexcept { m_flags |= kInitFailed; }
  bool isInitFailed() const noexcept { return (m_flags & kInitFailed) != 0; }

  std::uint64_t getAddress() const;
  std::uint64_t getUniqueAddress() const;
  swine_ptr<Fixture> getFixture() const;
  const std::shared_ptr<Class>& getClassPtr();

  // set_prefix during __init__: the object will be written into `fixture`.
  // False (nothing changed) when the class's twin there holds a singleton,
  // with the Python error BadPrefixError set, its value the UUID of
  // `fixture` (not of the object's current prefix): the caller loads the
  // singleton from there. Materialized: InputException "set_prefix failed:
  // object already initialized".
  bool setFixture(const swine_ptr<Fixture>& fixture);
  // Writes the image into the initializer's fixture; nothing when
  // materialized already. On failure the image's allocation is given back
  // and the object stays new (its staged members with it).
  void materialize();
  // A failure injected right after the image's allocation (tests).
  static void failAfterAllocationForTest(bool fail) noexcept;

  // Assigns an attribute (a null value deletes it).
  void set(const std::string& name, PyObject* value);
  void remove(const std::string& name);
  // New reference, or null when the attribute has no value (absent or
  // deleted; an init var never assigned reads None).
  PyObject* tryGetByName(const std::string& name);
  // As tryGetByName, except that a field the class knows but the object
  // never held reads None with `absentDefault` set (a deleted one: null).
  // `keepAs`, when given, tells how the member value cache may keep the
  // value read: kNot unless it is a stored member (MemberValueCache::keepAsOf).
  PyObject* tryGetMember(const std::string& name, bool& absentDefault, MemberValueCache::KeepAs* keepAs = nullptr);

  // The member value cache (MemberValueCache.hpp): the value kept for the
  // attribute name at the change epoch (a new reference), or null. Only a
  // materialized object serves one. GIL held; the API lock need not be.
  PyObject* findCachedMember(PyObject* name, std::uint64_t epoch) const noexcept {
    if (!m_record || m_flags != 0) return nullptr;
    return m_memberValues.find(name, epoch);
  }
  // Keeps a value read at the epoch (see tryGetMember's `keepAs`), borrowed
  // when `borrowed` (MemberValueCache.hpp says when that is sound).
  void keepCachedMember(PyObject* name, PyObject* value, std::uint64_t epoch, bool borrowed = false) {
    if (m_record && m_flags == 0) m_memberValues.keep(name, value, epoch, borrowed);
  }

  // Offers every stored member to the member value cache at the epoch, in
  // one pass over the image, instead of one search per attribute read: what
  // it keeps (MemberValueCache::keepAsOf), references only when their object
  // is in memory already (borrowed), but str and bytes records longer than
  // kMaxFilledRecord (left to their own read, which may never come) and
  // names with more than one live member (a write of the other fidelity cut
  // short). A member that fails to load is passed over,
  // its error cleared: its own read meets it again. Callers hold the API
  // lock at that epoch, outside atomic sections, for a class that keeps
  // values (no protected fields, cached); whether the fill ran at the epoch
  // is cachedMembersFilled. An object with more stored words than the cache
  // has entries is not gone through (it would keep a few of many, and such
  // an object, an index of names, is read for one member at a time).
  void fillCachedMembers(std::uint64_t epoch);
  bool cachedMembersFilled(std::uint64_t epoch) const noexcept { return m_memberValues.filledAt(epoch); }
  // Counts a miss of the member value cache at the epoch; true when the
  // fill should run for it (MemberValueCache::fillOnMiss).
  bool fillCachedMembersOnMiss(std::uint64_t epoch) noexcept { return m_memberValues.fillOnMiss(epoch); }
  // The object was loaded to be read at the epoch (MemberValueCache::markMade):
  // its first miss there fills the cache.
  void noteLoadedAt(std::uint64_t epoch) noexcept { m_memberValues.markMade(epoch); }
  static constexpr std::uint64_t kMaxFilledRecord = 256;

  // References held on the object: tags (isTag) or members of others.
  void incRef(bool isTag);
  // True when both counters are now zero. Materialized objects only.
  bool decRef(bool isTag);
  bool isReferenced() const;
  // Tag references in the low 32 bits, object references in the high ones.
  std::uint64_t getRefCounts() const;

  // Deletes the persisted object (its type tags removed when it holds tag
  // references, its members released, the class's instance count lowered,
  // the allocation freed).
  void destroy();
  // destroy, then what is left keeps only the former unique address.
  void drop();

  // Equal when both hold the same members with the same values, compared
  // both ways (a field that one lacks counts as None when it is an init var
  // of the other's class).
  bool equalTo(Object& other);
  // The names of the members that hold a value.
  std::set<std::string> getMembers();

  // After the fixture's commit (or refresh): mappings dropped, mapped again
  // on the next use.
  void detach();
  // The Python touch: the image counts as modified in this transaction
  // (nothing before materialization or after a failed __init__).
  void touch();
  // Whether the object's class is a singleton class.
  bool isSingleton();
  // The singleton's drop: the class forgets its instance and gives back
  // the object reference it held; true when nothing refers to the object
  // any more (its own type tags aside, as in hasRefs). False, and nothing
  // changed, for an object its class does not hold as its singleton
  // (another class's, or one released already).
  bool releaseSingleton();
  // Where the members lie: pos_vt, index_vt and the member value index
  // (empty before materialization).
  FieldLayout getFieldLayout();

  // The collector's view: an object with no reference but its own type
  // tags is garbage once no in-memory object holds it.
  bool hasRefs() const;
  // The collector's row of memo objects (registered on first use).
  static std::uint32_t getGC0OpIndex();

  ObjectRecord* record() noexcept { return m_record ? &*m_record : nullptr; }

  // For prefetching the lines a destruction will touch (the language
  // cache's eviction look-ahead): read-only, nothing mapped or counted.
  const MemberValueCache& cachedMembers() const noexcept { return m_memberValues; }
  const std::byte* mappedImageHint() const noexcept { return m_record ? m_record->mappedImageHint() : nullptr; }
  const void* liveGroupHint() const noexcept { return m_link.groupHint(); }

  // The materialized or opened object of that address alive in the
  // process, or null.
  static Object* findLive(const Fixture& fixture, std::uint64_t address);

private:
  struct Found {
    bool found = false;
    bool deleted = false;
    std::uint8_t storageClass = 0;
    std::uint64_t value = 0;
    unsigned slot = 0;
  };
  ObjectInitializer& initializer() const;
  void registerWithCollector(Fixture& fixture, bool isNew);
  // Leaves the collector's registry; without noDrop the collector drops an
  // object that has no references left.
  void unregister(bool noDrop);
  // A cancelled atomic section took the image back: forget it.
  void invalidate() noexcept;
  // The collector let the object go and finds the stored object garbage.
  void dropLetGo() { drop(); }
  Class& requireClass();
  swine_ptr<Fixture> requireFixture() const;
  // A value made into a member of the field `name` at the fidelity its
  // storage class asks for (the field added to the class when new).
  struct NewMember {
    StorageClass m_storageClass;
    std::uint32_t m_fidelity;
    std::uint32_t m_index;     // member index at that fidelity
    MemberID m_before;         // the field's slots before this write
    std::uint64_t m_word;      // the created member's value word
  };
  NewMember makeMember(Class& cls, const swine_ptr<Fixture>& fixture, const std::string& name, PyObject* value);
  void setPreInit(const std::string& name, PyObject* value);
  void removePreInit(const std::string& name);
  void setMaterialized(const std::string& name, PyObject* value);
  Found readPair(std::uint32_t index, std::uint32_t fidelity);
  // The (storage class, value) read for a field, the way equality compares
  // them; found = false when the field holds no value.
  Found readField(const std::string& name, bool& initVar, bool* known = nullptr);
  // The Python value of a read (an init var without value: None).
  PyObject* unloadRead(Found read, bool initVar);
  bool membersWithin(Object& other);
  void visitMembers(const std::function<void(std::uint32_t memberIndex, std::uint8_t storageClass,
                                             std::uint64_t value)>& visit);

  // ObjectMemberHooks
  void releaseValue(std::uint8_t storageClass, std::uint64_t value) override;
  void schemaUpdate(std::uint32_t memberIndex, int oldCode, int newCode) override;

  // In place rather than on the heap: an object is opened and freed at every
  // load and eviction, and the record's handle is the collector's key for
  // it (the object never moves: it lives inside its Python instance).
  std::optional<ObjectRecord> m_record;
  // The str and bytes members read last (checked against the record on
  // every read).
  StringReadCache m_strings;
  // The members' Python values of one change epoch, by attribute name.
  MemberValueCache m_memberValues;
  weak_swine_ptr<Fixture> m_fixture;
  std::shared_ptr<Class> m_class;
  std::uint8_t m_flags = 0;
  std::uint64_t m_reservedUniqueAddress = 0;
  // Its entry among the live objects (LiveObjects.hpp).
  mutable LiveLink m_link;
  friend class LiveObjects<Object>;
};

}  // namespace kvl::object_model
