// Class: the persisted description of one memo class inside one prefix
// (record o_class.hpp): names, base class, flags, singleton, fields
// (ClassMembers.hpp) and per-field value statistics (Schema.hpp).
//
// Identities (computed): the class reference, (record address - class realm
// begin) + 1 in 32 bits, where the class realm is allocator slot 2 of the
// fixture (an address outside it: BadAddressException "Invalid address
// accessed"); the class UID, the record's offset in the realm; the unique
// address, record address << 14 | 0x3fff; the object id {fixture UUID,
// unique address, KVL_CLASS}.
//
// A Class is only ever held by a std::shared_ptr. What it needs of the class
// factory of its prefix comes through a ClassRegistry (the factory): the
// base class of an opened class by its reference, and every open class (to
// invalidate the protected-fields caches of derived classes). Without a
// registry an opened class opens its base on its own.
//
// Flags: the record's bits are taken at creation; has-protected-fields also
// looks up the base chain (cached; the cache of every derived class open in
// the registry is dropped when a class changes its bit). Access control is
// also a runtime flag, set on the class and every class up its base chain,
// never persisted for the bases.
//
// Field access control (FieldSafe.hpp) and the content index: a version-0
// record refuses both ("Class version too low to support protected fields.
// Current is: 0, for minimum support you need 1" and the ContentIndex
// form). The class opens its FieldSafe when the record names one and
// creates it on first need; it is never removed. The data-masking checks
// that the attribute code calls (checkFieldAccess, assertFieldAccess,
// getMaskedValue) are in DataMasking.cpp: they read the account from the
// Python context variable of the fixture's DataMaskingState and report
// through the Python error indicator, never by exceptions.
//
// The garbage collector: a created class is registered as new, an opened one
// as existing, through the installed ClassCollectorHooks (none: no
// registration), once the constructor can no longer fail; the destructor
// removes it, letting the collector drop a class that holds no reference.
//
// Opening checks the stored record first: a version above 1 refuses with
// "critical internal error - object version invalid!!! Precondition mode,
// impl version: 1; obj version: <v>"; container addresses that are not live
// allocations of at least their root record's size, a base outside the
// realm ("Invalid address accessed"), or a base whose depth is not one less
// than this class's are refused with InputException "Damaged class record at
// <address>: ..." before anything else is read.
//
// Thread safety: none of its own; callers hold the API lock and the fixture
// lock of the prefix.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/memory/address/swine_ptr.hpp"
#include "core/vspace/has_fixture.hpp"
#include "core/vspace/v_object.hpp"
#include "object_model/class/ClassMembers.hpp"
#include "object_model/class/Schema.hpp"
#include "object_model/class/o_class.hpp"
#include "object_model/object/ObjectId.hpp"
#include "object_model/value/XValue.hpp"

typedef struct _object PyObject;

namespace kvl {
class Fixture;
}

namespace kvl::object_model {

class Class;

// What a class needs of the class factory of its prefix.
class ClassRegistry {
public:
  virtual ~ClassRegistry() = default;
  // The class whose record is at realm begin + classRef - 1, opened when
  // needed.
  virtual std::shared_ptr<Class> getTypeByClassRef(std::uint32_t classRef) = 0;
  // Every class open in the prefix.
  virtual void forAll(const std::function<void(Class&)>& visit) = 0;
};

// The garbage collector's registration of classes (its GC0 row).
struct ClassCollectorHooks {
  void (*registerClass)(Fixture& fixture, Class& instance, bool isNew) = nullptr;
  // Removes the instance; drops its record when nothing references it.
  void (*removeClass)(Fixture& fixture, Class& instance) = nullptr;
};
void setClassCollectorHooks(const ClassCollectorHooks& hooks) noexcept;

class FieldSafe;
class ContentIndex;

// What a read check tells the attribute code: go on reading, hand out
// `placeholder` (a new reference) instead of the value, or fail with the
// Python error that is set.
struct MaskedRead {
  enum Kind { ALLOWED, MASKED, FAILED } kind = FAILED;
  PyObject* placeholder = nullptr;
};

class Class : public std::enable_shared_from_this<Class> {
public:
  static constexpr std::uint32_t kRealmSlot = 2;
  static constexpr std::uint16_t kInstanceMask = 0x3fff;

  class Record : public has_fixture<v_object<o_class, kRealmSlot, 0>> {
  public:
    using has_fixture::has_fixture;
    using has_fixture::setGCRegistered;
  };

  // The record's flag bits of a memo type's decoration flags (0x01
  // no_default_tags, 0x04 immutable, 0x08 protect_fields, 0x10 intern, 0x20
  // access_control; 0x02 no_cache is not persisted) and its singleton-ness.
  static std::uint32_t flagsOfDecoration(std::uint32_t decorationFlags, bool singleton) noexcept;

  // Creates the class in a read/write fixture.
  Class(const swine_ptr<Fixture>& fixture, const std::string& name, const std::optional<std::string>& moduleName,
        const char* typeId, const char* prefixName, const std::vector<std::string>& initVars, std::uint32_t flags,
        std::shared_ptr<Class> base, ClassRegistry* registry = nullptr);
  // Opens the class whose record is at `address`.
  Class(const swine_ptr<Fixture>& fixture, std::uint64_t address, ClassRegistry* registry = nullptr);
  Class(const Class&) = delete;
  Class& operator=(const Class&) = delete;
  ~Class();

  // --- identities ---------------------------------------------------------
  // (address - begin) + 1 of an address in [begin, end); BadAddressException
  // "Invalid address accessed" otherwise.
  // Inline: every load of a stored object compares its class's ref with
  // the image's.
  static std::uint32_t classRef(std::uint64_t address, std::pair<std::uint64_t, std::uint64_t> realm) {
    if (address < realm.first || address >= realm.second) [[unlikely]] badRealmAddress();
    return static_cast<std::uint32_t>(address - realm.first + 1);
  }
  // The record address of a reference (same refusal outside the realm).
  static std::uint64_t addressOfRef(std::uint32_t classRef, std::pair<std::uint64_t, std::uint64_t> realm);

  std::uint64_t getAddress() const noexcept { return m_record.getAddress(); }
  std::uint32_t getClassRef() const { return classRef(getAddress(), m_realm); }
  std::uint32_t getUID() const noexcept { return m_uid; }
  std::uint64_t getUniqueAddress() const noexcept { return getAddress() << 14 | kInstanceMask; }
  ObjectId getClassId() const noexcept;
  std::uint64_t getFixtureUUID() const noexcept { return m_fixture_uuid; }
  // InternalException "Object instance inaccessible" once the fixture is gone.
  swine_ptr<Fixture> getFixture() const;
  std::pair<std::uint64_t, std::uint64_t> getRealm() const noexcept { return m_realm; }
  std::uint16_t getVersion() const { return m_record->version(); }
  std::uint32_t getDepth() const { return m_record->get32(o_class::kDepth); }
  const std::shared_ptr<Class>& getBaseClass() const noexcept { return m_base; }
  // This class or one up its base chain is `other`.
  bool isSubclassOf(const Class& other) const;
  bool operator==(const Class& other) const noexcept {
    return m_fixture_uuid == other.m_fixture_uuid && getAddress() == other.getAddress();
  }
  bool operator!=(const Class& other) const noexcept { return !(*this == other); }
  const Record& getRecord() const noexcept { return m_record; }

  // --- names ----------------------------------------------------------------
  std::string getName() const;
  std::optional<std::string> tryGetModuleName() const;
  // InternalException "Module name not found for class <name>".
  std::string getModuleName() const;
  std::optional<std::string> tryGetTypeId() const;
  // The name variants of the class factory: 0 the type id, 1 "cls:<name>"
  // (with ".pkg:<module>" when known), 2 and 3 none; another number:
  // InputException "Invalid type name variant id: <n>".
  static std::optional<std::string> getNameVariant(const std::optional<std::string>& typeId,
                                                   const std::optional<std::string>& name,
                                                   const std::optional<std::string>& module, int variant);
  std::optional<std::string> getNameVariant(int variant) const;

  // --- flags ----------------------------------------------------------------
  std::uint32_t getFlags() const { return m_record->get32(o_class::kFlags); }
  bool isSingleton() const { return (getFlags() & o_class::kSingletonFlag) != 0; }
  bool isNoDefaultTags() const { return (getFlags() & o_class::kNoDefaultTags) != 0; }
  bool hasDefaultTags() const { return !isNoDefaultTags(); }
  bool isImmutable() const { return (getFlags() & o_class::kImmutable) != 0; }
  bool isIntern() const { return (getFlags() & o_class::kIntern) != 0; }
  bool hasProtectedFields();
  bool isAccessControlled() const noexcept { return m_access_controlled; }
  bool isNoCache() const noexcept { return m_no_cache; }
  // Sets bit 3 (field safe supported first) and drops the cached answers.
  void setProtectFields();
  // Clears bit 3; InputException "Cannot disable protected fields on class
  // <name> because it inherits from a protect_fields base class" when a
  // base has protected fields.
  void resetProtectFields();
  void resetProtectFieldsCache();
  // Sets bit 5 and the runtime flag up the chain.
  void setAccessControl();
  // Runtime flags of a bound memo type's decoration flags: no_cache (0x02)
  // and, with 0x20, access control up the chain.
  void applyRuntimeFlags(std::uint32_t decorationFlags);

  // --- singleton --------------------------------------------------------------
  bool hasSingletonInstance() const;
  std::uint64_t getSingletonAddress() const { return m_record->get64(o_class::kSingleton) >> 14; }
  // InternalException "Singleton object not found for class <name>".
  ObjectId getSingletonObjectId() const;
  void setSingletonInstance(std::uint64_t uniqueAddress);
  void resetSingleton() { setSingletonInstance(0); }

  // --- field access control ---------------------------------------------------
  // The field-safe record's address after opening or creating it; version 0
  // refuses.
  std::uint64_t assertFieldSafeSupported();
  std::uint64_t getFieldSafeAddress() const { return m_record->get64(o_class::kFieldSafe); }
  bool isFieldSafeOpen() const noexcept { return m_field_safe != nullptr; }
  // The open FieldSafe, or null.
  FieldSafe* getFieldSafe() const noexcept { return m_field_safe.get(); }
  // Sets `mode` (FieldMaskOptions bits; 0 clears) for every named field and
  // account. InputException "Class <n> does not have protected fields
  // enabled", "At least one account ID is required", "At least one field
  // name is required".
  void setFieldAccess(const std::vector<std::uint64_t>& accounts, std::uint8_t mode,
                      const std::vector<std::string>& names);
  // (name, mode) of every named field or rule whose id lies within the
  // account's mask (modes 0 included); empty without a mask. InputException
  // as above, or "FieldSafe is not initialized for class <n>".
  std::vector<std::pair<std::string, std::uint8_t>> getFieldAccess(std::uint64_t account);
  // The highest field id handed out, 0 without an open FieldSafe.
  std::uint32_t getFieldOffsetRange() const;
  // The account's mode for a member, a MemberID or a name, with the base
  // class answering where this class has no rule (mode 0 is no rule). A
  // name that is a field of the class asked answers as that field, so a
  // base's rule on its own field x also answers for a derived class that
  // has no field x yet.
  std::optional<std::uint8_t> getAccess(std::uint64_t account, const ClassMember& member);
  std::optional<std::uint8_t> getAccess(std::uint64_t account, const MemberID& id);
  std::optional<std::uint8_t> getAccess(std::uint64_t account, const std::string& name);
  // Data masking (GIL held). checkFieldAccess: whether the current account
  // may access the field with the permission bits `mode`; false with a Python
  // error set, or (a plain refusal) without one.
  bool checkFieldAccess(Fixture& fixture, std::uint8_t mode, const MemberID& id, const char* name);
  // Write and delete path: true, or false with a Python error set
  // (PermissionError "data masking denies <mode> access to protected field"
  // when the check set none).
  bool assertFieldAccess(Fixture& fixture, std::uint8_t mode, const std::string& name);
  // Read path: ALLOWED; MASKED with the state's missing_value_placeholder;
  // FAILED with a Python error set (PermissionError for a plain refusal
  // without placeholder).
  MaskedRead getMaskedValue(Fixture& fixture, const MemberID& id, const char* name);
  // Version 0: InputException "Class version too low to support
  // ContentIndex. Current is: 0, for minimum support you need 1".
  void assertContentIndexSupported() const;
  bool hasContentIndex() const;
  // The content index of an intern class: created on first use (its root's
  // address at offset 86), else opened; kept until the class goes. Its
  // queue is flushed at commit and dropped at rollback.
  ContentIndex& getContentIndex();

  // --- fields -------------------------------------------------------------------
  // ClassMembers.hpp; addField registers the field with the open field-safe
  // record.
  MemberID addField(const std::string& name, std::uint32_t fidelity);
  ClassMembers::FieldInfo findField(const std::string& name) { return m_members->findField(name); }
  ClassMember getMember(std::uint32_t memberIndex) { return m_members->getMember(memberIndex); }
  std::uint32_t getMemberFidelity(std::uint32_t memberIndex) { return m_members->getFidelity(memberIndex); }
  ClassMember getMemberAt(std::uint32_t row, std::uint32_t cell) { return m_members->getMemberAt(row, cell); }
  std::optional<ClassMember> getMember(const std::string& name) { return m_members->getMember(name); }
  std::unordered_map<std::string, MemberID> getMembersInfo() { return m_members->getMembersInfo(); }
  std::size_t getFieldCount() { return getMembersInfo().size(); }
  void renameField(const std::string& oldName, const std::string& newName);
  std::uint32_t getPrimaryIndexOfRow(std::uint32_t row) { return m_members->getPrimaryIndexOfRow(row); }
  void addInitVars(const std::vector<std::string>& names) { m_members->addInitVars(names); }
  ClassMembers& getMembers() noexcept { return *m_members; }
  // Per field: its primary type and all types seen (SchemaTypeIds, for the
  // report); a field without statistics, or whose statistics refuse with
  // InputException, reports (0, none).
  void getSchema(const std::function<void(const std::string& name, SchemaTypeId primary,
                                          const std::vector<SchemaTypeId>& all)>& visit);

  // --- instances and schema statistics --------------------------------------
  // The object-reference count - 1: instances and stored members referring
  // to the class.
  std::uint32_t getInstanceCount() const;
  // The header counters: tag references in the low 32 bits, object
  // references in the high ones.
  std::uint64_t getRefCounts() const;
  Schema::TotalFunc getTotalFunc();
  Schema& getSchemaStats() noexcept { return *m_schema; }
  // Raises / lowers the object-reference count (the factory's reference, an
  // instance, a member referring to the class).
  void incRef();
  bool decRef();
  // One member value under row key k (PACK_2: each present cell not coded 3
  // under k * 64 + cell + 1; UNDEFINED and DELETED: nothing; others under
  // the primary member index of row k).
  void addMemberStats(std::uint32_t rowKey, std::uint8_t storageClass, std::uint64_t value);
  void removeMemberStats(std::uint32_t rowKey, std::uint8_t storageClass, std::uint64_t value);
  // A positional run: n storage-class bytes and n little-endian u64 words
  // (unaligned), row keys from firstRowKey up.
  void updatePositionalStats(std::uint32_t firstRowKey, const std::byte* classes, const std::byte* values,
                             std::size_t n, bool add);
  void updateIndexStats(const XValue* items, std::size_t n, bool add);
  // One field's kind: a full member (fidelity not 2) counts under the
  // primary member index of its row.
  void updateFieldTypeStats(std::uint32_t memberIndex, std::uint32_t fidelity, SchemaTypeId type, bool add);
  void changeFieldTypeStats(std::uint32_t memberIndex, std::uint32_t fidelity, SchemaTypeId oldType,
                            SchemaTypeId newType);

  // --- transactions -------------------------------------------------------------
  void flush();
  void rollback();
  void commit();
  void detach();

  // --- the collector's operations (its KVL_CLASS row), with commit and
  // detach above ---------------------------------------------------------------
  bool hasRefs() const;
  void invalidate() noexcept { m_record.invalidate(); }
  void drop();
  std::pair<std::uint64_t, std::uint8_t> getTypedAddress() const noexcept;
  static void dropByAddress(const swine_ptr<Fixture>& fixture, std::uint64_t address, ClassRegistry* registry);

private:
  // classRef's refusal, out of line.
  [[noreturn]] static void badRealmAddress();
  void openContainers(Fixture& fixture);
  void validateStored(Fixture& fixture) const;
  void markAccessControlled() noexcept;
  void updateMemberStats(std::uint32_t rowKey, std::uint8_t storageClass, std::uint64_t value, bool add);
  void registerWithCollector(Fixture& fixture, bool isNew);
  std::string fetchText(std::uint32_t key) const;
  void openFieldSafe(Fixture& fixture);
  void openStoredFieldSafe();
  std::optional<std::uint8_t> ownMode(std::uint64_t account, std::optional<std::uint32_t> fieldId);
  std::optional<std::string> fetchOptional(std::size_t offset) const;
  [[noreturn]] void throwDamaged(const std::string& what) const;

  Record m_record;
  ClassRegistry* m_registry = nullptr;
  std::uint64_t m_fixture_uuid = 0;
  pools::RC_LimitedStringPool* m_pool = nullptr;
  std::pair<std::uint64_t, std::uint64_t> m_realm;
  std::unique_ptr<ClassMembers> m_members;
  std::unique_ptr<Schema> m_schema;
  std::shared_ptr<Class> m_base;
  std::optional<bool> m_protected_fields;
  std::shared_ptr<FieldSafe> m_field_safe;
  std::unique_ptr<ContentIndex> m_content_index;
  std::uint32_t m_uid = 0;
  bool m_no_cache = false;
  bool m_access_controlled = false;
};

}  // namespace kvl::object_model
