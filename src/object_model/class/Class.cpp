/*
 * Manages the persistent record of one class and the containers whose addresses that record holds:
 * members, schema, and an optional field safe and content index. A new class creates the
 * containers, writes their addresses into the record and registers with the collector last;
 * opening an existing one validates the record before following those addresses. Type statistics
 * reach the schema through updateMemberStats for stored values and updateFieldTypeStats for single
 * fields, both keyed by member index. Protection is answered along the chain of bases and cached,
 * so changes to it must reset the caches of subclasses too.
 */
#include "object_model/class/Class.hpp"

#include "core/collections/vector/o_bvector.hpp"
#include "core/pools/RC_LimitedStringPool.hpp"
#include "core/serialization/SafeSize.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/random.hpp"
#include "object_model/class/ContentIndex.hpp"
#include "object_model/class/FieldSafe.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

namespace {

// Shared by all classes in the process. Until hooks are set, registerWithCollector does nothing
// and the destructor has nothing to remove.
ClassCollectorHooks g_collector;

constexpr std::uint8_t kPack2 = toInt(StorageClass::PACK_2);
// Each cell takes 3 bits, so 21 cells use 63 bits of the 64-bit value.
constexpr std::uint32_t kPackedCells = 21;
constexpr std::uint32_t kPackedFidelity = ClassMembers::kPackedFidelity;

}  // namespace

// Set the hooks before creating or opening classes: a class built earlier stays unregistered.
void setClassCollectorHooks(const ClassCollectorHooks& hooks) noexcept { g_collector = hooks; }

// Translates decoration bits to the flags stored in the record. Bit 0x02 is left out because it is
// not persisted; applyRuntimeFlags handles it. For example, 0x09 gives kNoDefaultTags and
// kProtectFields.
std::uint32_t Class::flagsOfDecoration(std::uint32_t decorationFlags, bool singleton) noexcept {
  std::uint32_t flags = singleton ? o_class::kSingletonFlag : 0;
  if (decorationFlags & 0x01) flags |= o_class::kNoDefaultTags;
  if (decorationFlags & 0x04) flags |= o_class::kImmutable;
  if (decorationFlags & 0x08) flags |= o_class::kProtectFields;
  if (decorationFlags & 0x10) flags |= o_class::kIntern;
  if (decorationFlags & 0x20) flags |= o_class::kAccessControl;
  return flags;
}

void Class::badRealmAddress() {
  THROWF(BadAddressException) << "Invalid address accessed";
  __builtin_unreachable();
}

std::uint64_t Class::addressOfRef(std::uint32_t ref, std::pair<std::uint64_t, std::uint64_t> realm) {
  // References count from 1 so that 0 can mean none. In a realm [1000, 2000), ref 1 is address
  // 1000, ref 1000 is 1999, and ref 1001 is refused. Zero is tested first because ref - 1 would
  // wrap to a huge offset that a large realm could accept.
  if (ref == 0 || ref - 1 >= realm.second - realm.first) THROWF(BadAddressException) << "Invalid address accessed";
  return realm.first + ref - 1;
}

Class::Class(const swine_ptr<Fixture>& fixture, const std::string& name, const std::optional<std::string>& moduleName,
             const char* typeId, const char* prefixName, const std::vector<std::string>& initVars,
             std::uint32_t flags, std::shared_ptr<Class> base, ClassRegistry* registry)
    : m_record(fixture), m_registry(registry), m_base(std::move(base)) {
  Fixture& f = *fixture;
  m_fixture_uuid = f.getUUID();
  m_pool = &f.getStringPool();
  const Allocator::Range range = f.getAllocator().getRange(kRealmSlot);
  // A realm without an upper end gets the largest 64-bit value as its end, so the range check in
  // addressOfRef still works.
  m_realm = {range.first, range.second.value_or(~std::uint64_t{0})};
  // A class without a base has depth 0 and each derived class one more than its base.
  // validateStored relies on this when the record is opened again.
  const std::uint32_t depth = m_base ? m_base->getDepth() + 1 : 0;
  const std::uint32_t baseRef = m_base ? classRef(m_base->getAddress(), m_realm) : 0;
  // The containers are created before the record is filled, because their addresses are stored in
  // it.
  m_schema = std::make_unique<Schema>(f);
  m_members = std::make_unique<ClassMembers>(f, *m_pool);
  // The record was zero-filled: both counters read 0 (bytes 4 and 5).
  o_class* record = m_record.modify();
  // The version has to be written before assertFieldSafeSupported runs below, which refuses
  // version 0.
  record->set16(o_class::kVersionOffset, o_class::kVersion);
  record->set64(o_class::kRandomId, randomU64());
  record->set32(o_class::kName, m_pool->add(name));
  // Key 0 marks an absent string; fetchOptional turns it back into nullopt.
  record->set32(o_class::kTypeId, typeId ? m_pool->add(typeId) : 0);
  record->set32(o_class::kPrefixName, prefixName ? m_pool->add(prefixName) : 0);
  record->set64(o_class::kFields, m_members->getFieldsAddress());
  record->set64(o_class::kRowFidelities, m_members->getRowFidelitiesAddress());
  record->set64(o_class::kSchema, m_schema->getAddress());
  record->set32(o_class::kFlags, flags);
  record->set32(o_class::kBaseClass, baseRef);
  record->set32(o_class::kDepth, depth);
  if (moduleName) m_record.modify()->set32(o_class::kModule, m_pool->add(*moduleName));
  m_uid = f.getSlotOffset(getAddress(), kRealmSlot);
  // The base's init vars are copied into this class's own members at creation, ahead of the
  // class's own ones.
  if (m_base) {
    const auto& inherited = m_base->getMembers().getInitVars();
    m_members->addInitVars(std::vector<std::string>(inherited.begin(), inherited.end()));
  }
  m_members->addInitVars(initVars);
  // Needs the flags in the record and m_base in place, since hasProtectedFields reads both and
  // caches the answer.
  if (hasProtectedFields()) assertFieldSafeSupported();
  if (flags & o_class::kAccessControl) markAccessControlled();
  m_schema->setTotalFunc(getTotalFunc());
  // Last: a constructor that raises leaves no registered instance behind.
  registerWithCollector(f, true);
}

Class::Class(const swine_ptr<Fixture>& fixture, std::uint64_t address, ClassRegistry* registry)
    : m_record(fixture, address), m_registry(registry) {
  Fixture& f = *fixture;
  m_fixture_uuid = f.getUUID();
  m_pool = &f.getStringPool();
  const Allocator::Range range = f.getAllocator().getRange(kRealmSlot);
  m_realm = {range.first, range.second.value_or(~std::uint64_t{0})};
  // Must come before the containers are opened, as they are opened from addresses read out of the
  // record.
  validateStored(f);
  const o_class& record = *m_record;
  m_members = std::make_unique<ClassMembers>(f, *m_pool, record.get64(o_class::kFields),
                                             record.get64(o_class::kRowFidelities));
  m_schema = std::make_unique<Schema>(mptr(f, record.get64(o_class::kSchema)));
  m_uid = f.getSlotOffset(address, kRealmSlot);
  // The version is tested first, so the field safe entry of a version 0 record is not consulted.
  if (record.version() != 0 && record.get64(o_class::kFieldSafe) != 0) openFieldSafe(f);
  m_schema->setTotalFunc(getTotalFunc());
  if (const std::uint32_t baseRef = record.get32(o_class::kBaseClass)) {
    // With a registry the base is the instance the registry hands out. Without one, a separate
    // chain of bases is opened by recursion, which ends because validateStored requires the depth
    // to fall by one at each step.
    if (m_registry) {
      m_base = m_registry->getTypeByClassRef(baseRef);
    } else {
      m_base = std::make_shared<Class>(fixture, addressOfRef(baseRef, m_realm), nullptr);
    }
    if (!m_base) throwDamaged("its base class is not found");
  }
  if (getFlags() & o_class::kAccessControl) markAccessControlled();
  registerWithCollector(f, false);
}

Class::~Class() {
  // Only a class that was registered and still has its record is reported. The lock may yield an
  // empty pointer when the fixture can no longer be held, and the hook is then skipped.
  if (m_record.isGCRegistered() && !m_record.isNull()) {
    swine_ptr<Fixture> fixture = swine_ptr<Fixture>::lockObject(m_record.getMemspacePtr());
    if (fixture && g_collector.removeClass) g_collector.removeClass(*fixture, *this);
  }
  m_record.setGCRegistered(false);
}

void Class::throwDamaged(const std::string& what) const {
  THROWF(InputException) << "Damaged class record at " << getAddress() << ": " << what;
  __builtin_unreachable();
}

// What the record names must be there before anything follows it: the
// containers are live allocations, the base lies in the realm one level up.
void Class::validateStored(Fixture& fixture) const {
  const o_class& record = *m_record;
  Foundation::SafeSizeBase(o_class::kSize, 0, record.version(), o_class::kVersion);
  struct Container {
    std::size_t offset;
    std::uint64_t rootSize;
    const char* what;
  };
  const Container containers[] = {{o_class::kFields, sizeof(o_limited_matrix), "fields matrix"},
                                  {o_class::kRowFidelities, o_bvector::kSize, "row fidelity table"},
                                  {o_class::kSchema, sizeof(o_limited_matrix), "schema"}};
  for (const Container& container : containers) {
    const std::uint64_t address = record.get64(container.offset);
    std::uint64_t size = 0;
    // A live allocation is not enough: one smaller than the container's root could not hold it,
    // and opening it would read past the end.
    if (address == 0 || !fixture.isAllocated(address, 0, &size) || size < container.rootSize) {
      throwDamaged(std::string("no ") + container.what + " at its address");
    }
  }
  const std::uint32_t baseRef = record.get32(o_class::kBaseClass);
  const std::uint32_t depth = record.get32(o_class::kDepth);
  // Either both are zero or neither is: base reference 7 with depth 0, or no base with depth 2, is
  // damage.
  if ((baseRef == 0) != (depth == 0)) throwDamaged("its depth and base class disagree");
  if (baseRef == 0) return;
  const std::uint64_t baseAddress = addressOfRef(baseRef, m_realm);
  std::uint64_t size = 0;
  // The size is checked before the base is mapped, because the depth is then read from it. A
  // reference outside the realm has already raised in addressOfRef.
  if (!fixture.isAllocated(baseAddress, 0, &size) || size < o_class::kSize) throwDamaged("no base class record");
  // Depths fall by one up the chain, so opening the bases ends.
  const v_ptr<o_class, kRealmSlot> base(fixture, baseAddress);
  // A class at depth 3 needs a base at depth 2. A stored base depth of 4294967295 wraps to 0 here
  // and is refused too, since depth is non-zero at this point.
  if (base->get32(o_class::kDepth) + 1 != depth) throwDamaged("its base class is not one level up");
}

void Class::registerWithCollector(Fixture& fixture, bool isNew) {
  if (!g_collector.registerClass) return;
  g_collector.registerClass(fixture, *this, isNew);
  // Set only after the hook has returned, because the destructor uses this mark to decide whether
  // to call removeClass.
  m_record.setGCRegistered(true);
}

ObjectId Class::getClassId() const noexcept {
  return ObjectId{m_fixture_uuid, getUniqueAddress(), toInt(StorageClass::KVL_CLASS)};
}

bool Class::isSubclassOf(const Class& other) const {
  // The walk starts at this class, so a class counts as a subclass of itself.
  for (const Class* c = this; c; c = c->m_base.get()) {
    if (*c == other) return true;
  }
  return false;
}

std::string Class::fetchText(std::uint32_t key) const { return m_pool->fetch(key); }

std::optional<std::string> Class::fetchOptional(std::size_t offset) const {
  const std::uint32_t key = m_record->get32(offset);
  if (key == 0) return std::nullopt;
  return fetchText(key);
}

std::string Class::getName() const { return fetchText(m_record->get32(o_class::kName)); }
std::optional<std::string> Class::tryGetModuleName() const { return fetchOptional(o_class::kModule); }
std::optional<std::string> Class::tryGetTypeId() const { return fetchOptional(o_class::kTypeId); }

std::string Class::getModuleName() const {
  std::optional<std::string> module = tryGetModuleName();
  if (!module) THROWF(InternalException) << "Module name not found for class " << getName();
  return *module;
}

// Builds one of the keys a class can be looked up by. Variant 0 is the type id; variant 1 joins
// name and module, so "Foo" in "bar" gives "cls:Foo.pkg:bar", or "cls:Foo" without a module.
// Variants 2 and 3 are accepted but yield nothing; other numbers raise.
std::optional<std::string> Class::getNameVariant(const std::optional<std::string>& typeId,
                                                 const std::optional<std::string>& name,
                                                 const std::optional<std::string>& module, int variant) {
  switch (variant) {
    case 0:
      return typeId;
    case 1: {
      if (!name) return std::nullopt;
      std::string key = "cls:" + *name;
      if (module) key += ".pkg:" + *module;
      return key;
    }
    case 2:
    case 3:
      return std::nullopt;
  }
  THROWF(InputException) << "Invalid type name variant id: " << variant;
  __builtin_unreachable();
}

std::optional<std::string> Class::getNameVariant(int variant) const {
  return getNameVariant(tryGetTypeId(), getName(), tryGetModuleName(), variant);
}

// A class is protected by its own flag or through a base at any level. The answer is cached here
// and in the bases asked on the way, so whoever changes the flag must go through
// resetProtectFieldsCache.
bool Class::hasProtectedFields() {
  if (!m_protected_fields) {
    m_protected_fields = (getFlags() & o_class::kProtectFields) != 0 || (m_base && m_base->hasProtectedFields());
  }
  return *m_protected_fields;
}

void Class::resetProtectFieldsCache() {
  m_protected_fields.reset();
  if (!m_registry) return;
  // Subclasses may have cached an answer derived from this class. They are reachable only through
  // the registry; without one, just this object's cache is cleared.
  m_registry->forAll([this](Class& other) {
    if (other.isSubclassOf(*this)) other.m_protected_fields.reset();
  });
}

void Class::setProtectFields() {
  // Comes before the flag is written: on a version 0 record it raises, and the flag stays clear.
  assertFieldSafeSupported();
  m_record.modify()->set32(o_class::kFlags, getFlags() | o_class::kProtectFields);
  resetProtectFieldsCache();
}

void Class::resetProtectFields() {
  // Clearing the flag here would have no effect while a base protects its fields, because
  // hasProtectedFields would still answer true.
  if (m_base && m_base->hasProtectedFields()) {
    THROWF(InputException) << "Cannot disable protected fields on class " << getName()
                           << " because it inherits from a protect_fields base class";
  }
  m_record.modify()->set32(o_class::kFlags, getFlags() & ~o_class::kProtectFields);
  resetProtectFieldsCache();
}

// Marks this class and its bases in memory only; the stored flags of the bases do not change. The
// constructors repeat the marking from the flag of the class they build.
void Class::markAccessControlled() noexcept {
  for (Class* c = this; c; c = c->m_base.get()) c->m_access_controlled = true;
}

void Class::setAccessControl() {
  m_record.modify()->set32(o_class::kFlags, getFlags() | o_class::kAccessControl);
  markAccessControlled();
}

// Applies the decoration bits that hold for this object only. Neither is written to the record:
// no_cache has no stored flag, and access control set here leaves the stored flag as it was.
void Class::applyRuntimeFlags(std::uint32_t decorationFlags) {
  m_no_cache = (decorationFlags & 0x02) != 0;
  if (decorationFlags & 0x20) markAccessControlled();
}

// A stored singleton address of 0 means that no instance exists yet. For a class without the
// singleton flag the entry is not read.
bool Class::hasSingletonInstance() const { return isSingleton() && m_record->get64(o_class::kSingleton) != 0; }

ObjectId Class::getSingletonObjectId() const {
  if (!hasSingletonInstance()) THROWF(InternalException) << "Singleton object not found for class " << getName();
  return ObjectId{m_fixture_uuid, m_record->get64(o_class::kSingleton), toInt(StorageClass::OBJECT_REF)};
}

void Class::setSingletonInstance(std::uint64_t uniqueAddress) {
  m_record.modify()->set64(o_class::kSingleton, uniqueAddress);
}

swine_ptr<Fixture> Class::getFixture() const { return m_record.getFixture(); }

void Class::openFieldSafe(Fixture& fixture) {
  m_field_safe = std::make_shared<FieldSafe>(fixture, getFieldSafeAddress());
}

// Ensures that the class has an open field safe and returns its address. Repeated calls return
// early; a record that already names a safe only has it opened, and a new one is created only when
// the stored address is 0.
std::uint64_t Class::assertFieldSafeSupported() {
  if (m_field_safe) return getFieldSafeAddress();
  if (getVersion() == 0) {
    THROWF(InputException) << "Class version too low to support protected fields. Current is: " << getVersion()
                           << ", for minimum support you need " << 1;
  }
  swine_ptr<Fixture> fixture = m_record.getFixture();
  if (getFieldSafeAddress() == 0) m_record.modify()->set64(o_class::kFieldSafe, FieldSafe::create(*fixture));
  openFieldSafe(*fixture);
  return getFieldSafeAddress();
}

void Class::assertContentIndexSupported() const {
  if (getVersion() == 0) {
    THROWF(InputException) << "Class version too low to support ContentIndex. Current is: " << getVersion()
                           << ", for minimum support you need " << 1;
  }
}

bool Class::hasContentIndex() const { return getVersion() != 0 && m_record->get64(o_class::kContentIndex) != 0; }

// Opens the index on first use and creates it when the record has none, so a call can write to the
// record. To ask without creating, use hasContentIndex. The index stays open in m_content_index,
// which flush, commit and detach then include.
ContentIndex& Class::getContentIndex() {
  if (m_content_index) return *m_content_index;
  assertContentIndexSupported();
  swine_ptr<Fixture> fixture = m_record.getFixture();
  std::uint64_t address = m_record->get64(o_class::kContentIndex);
  if (address == 0) {
    address = ContentIndex::create(*fixture);
    m_record.modify()->set64(o_class::kContentIndex, address);
  }
  m_content_index = std::make_unique<ContentIndex>(*fixture, address);
  return *m_content_index;
}

void Class::flush() {
  m_schema->flush();
  // An index that was not opened through this object has no changes buffered here, so it is not
  // opened just to be flushed.
  if (m_content_index) m_content_index->flush();
}

void Class::rollback() {
  m_schema->rollback();
  if (m_content_index) m_content_index->rollback();
}

MemberID Class::addField(const std::string& name, std::uint32_t fidelity) {
  const MemberID id = m_members->addField(name, fidelity);
  openStoredFieldSafe();
  // Tested after the call above, which may have set it. A class with a field safe also records the
  // new name there under its primary index.
  if (m_field_safe) m_field_safe->getIdMapper().registerField(name, id.primary().m_index);
  return id;
}

void Class::renameField(const std::string& oldName, const std::string& newName) {
  m_members->renameField(oldName, newName, getName());
}

void Class::getSchema(
    const std::function<void(const std::string&, SchemaTypeId, const std::vector<SchemaTypeId>&)>& visit) {
  m_members->forEachField([&](const std::string& name, const ClassMembers::FieldInfo& field) {
    const std::uint32_t index = field.m_id.primary().m_index;
    SchemaTypeId primary = 0;
    std::vector<SchemaTypeId> all;
    try {
      // Flushed inside the try so that pending changes count, and so that a refused flush affects
      // only how a field is reported.
      m_schema->flush();
      // A field whose first value failed to convert has no statistics: it
      // reports like one the schema refuses, not failing the whole report.
      if (m_schema->tryGetItem(index)) {
        primary = m_schema->getPrimaryType(index);
        all = m_schema->getAllTypes(index);
      }
    } catch (const InputException&) {
      // Both results are cleared, because getPrimaryType may have succeeded before getAllTypes
      // raised.
      primary = 0;
      all.clear();
    }
    visit(name, primary, all);
  });
}

std::uint32_t Class::getInstanceCount() const {
  const unsigned refs = m_record->header().getObjectRefs();
  // One object reference does not stand for an instance: 4 references mean 3 instances. Zero is
  // handled apart so that the subtraction cannot wrap.
  return refs == 0 ? 0 : refs - 1;
}

std::uint64_t Class::getRefCounts() const {
  const auto& header = m_record->header();
  // Object references fill the high 32 bits and tag references the low ones: 3 and 2 give
  // 0x300000002. The widening comes before the shift, which would otherwise lose the high half.
  return std::uint64_t{header.getObjectRefs()} << 32 | header.getTagRefs();
}

Schema::TotalFunc Class::getTotalFunc() {
  // The schema belongs to this class and dies with it.
  return [this] { return getInstanceCount(); };
}

void Class::incRef() { m_record.modify()->header().incRef(false); }
bool Class::decRef() { return m_record.modify()->header().decRef(false); }

// Adds or removes the type of one stored value in the schema. Undefined and deleted values carry
// no type and are skipped. A packed value counts once per occupied cell, any other value once for
// its row. Removal must be given the same class and value as the addition, or the counts drift
// apart.
void Class::updateMemberStats(std::uint32_t rowKey, std::uint8_t storageClass, std::uint64_t value, bool add) {
  const auto apply = [&](std::uint32_t memberIndex, SchemaTypeId type) {
    if (add) {
      m_schema->addType(memberIndex, type);
    } else {
      m_schema->removeType(memberIndex, type);
    }
  };
  const auto cls = static_cast<StorageClass>(storageClass);
  if (cls == StorageClass::UNDEFINED || cls == StorageClass::DELETED) return;
  if (storageClass == kPack2) {
    for (std::uint32_t cell = 0; cell < kPackedCells; ++cell) {
      // Bit 2 of a cell says it is occupied, bits 0 and 1 hold its code. Value 44 is binary 101
      // 100: cell 0 has code 0 and cell 1 has code 1.
      if (((value >> (3 * cell + 2)) & 1) == 0) continue;
      const unsigned code = static_cast<unsigned>((value >> (3 * cell)) & 3);
      if (code == 3) continue;  // a deleted value
      // Member indexes start at 1 and each row spans 64 of them, so cells 0 and 1 of row 2 are
      // members 129 and 130.
      apply((rowKey << 6) + cell + 1, getSchemaTypeId(cls, code));
    }
    return;
  }
  apply(m_members->getPrimaryIndexOfRow(rowKey), getSchemaTypeId(cls));
}

void Class::addMemberStats(std::uint32_t rowKey, std::uint8_t storageClass, std::uint64_t value) {
  updateMemberStats(rowKey, storageClass, value, true);
}

void Class::removeMemberStats(std::uint32_t rowKey, std::uint8_t storageClass, std::uint64_t value) {
  updateMemberStats(rowKey, storageClass, value, false);
}

// Takes rows with consecutive keys from two parallel arrays, one class byte and eight
// little-endian value bytes per row. With firstRowKey 10, entry 2 is row 12 and its value lies at
// bytes 16 to 23.
void Class::updatePositionalStats(std::uint32_t firstRowKey, const std::byte* classes, const std::byte* values,
                                  std::size_t n, bool add) {
  for (std::size_t i = 0; i < n; ++i) {
    updateMemberStats(firstRowKey + static_cast<std::uint32_t>(i), std::to_integer<std::uint8_t>(classes[i]),
                      loadLE<std::uint64_t>(values + 8 * i), add);
  }
}

// Items carry their own row keys, so the rows need not be consecutive.
void Class::updateIndexStats(const XValue* items, std::size_t n, bool add) {
  for (std::size_t i = 0; i < n; ++i) updateMemberStats(items[i].key(), items[i].storageClass(), items[i].value(), add);
}

void Class::updateFieldTypeStats(std::uint32_t memberIndex, std::uint32_t fidelity, SchemaTypeId type, bool add) {
  // Only packed members have statistics of their own; otherwise the index is replaced by the
  // primary index of its row, as updateMemberStats does. Index 130 becomes (130 - 1) >> 6 = row 2.
  // The subtraction undoes the 1-based numbering, so index 0 must not be passed.
  if (fidelity != kPackedFidelity) memberIndex = m_members->getPrimaryIndexOfRow((memberIndex - 1) >> 6);
  if (add) {
    m_schema->addType(memberIndex, type);
  } else {
    m_schema->removeType(memberIndex, type);
  }
}

void Class::changeFieldTypeStats(std::uint32_t memberIndex, std::uint32_t fidelity, SchemaTypeId oldType,
                                 SchemaTypeId newType) {
  // An unchanged type needs no update; otherwise the old type is removed before the new one is
  // added.
  if (oldType == newType) return;
  updateFieldTypeStats(memberIndex, fidelity, oldType, false);
  updateFieldTypeStats(memberIndex, fidelity, newType, true);
}

void Class::commit() {
  if (m_content_index) m_content_index->commit();
  m_schema->commit();
  m_members->commit();
  if (m_field_safe) m_field_safe->commit();
  // The record is detached, not just left mapped, because a commit does not clear the writable
  // state: only after a detach does the next modify list the handle again.
  m_record.detach();
}

void Class::detach() {
  if (m_content_index) m_content_index->detach();
  m_schema->detach();
  m_members->detach();
  if (m_field_safe) m_field_safe->detach();
  m_record.detach();
  // Another process may have turned protection on or off.
  m_protected_fields.reset();
}

bool Class::hasRefs() const { return m_record->header().hasRefs(); }

void Class::drop() {
  // Address and fixture are taken while the handle is still valid. The mapping is dropped before
  // the allocation is freed, and the handle is invalidated last so that it no longer names the
  // freed record.
  const std::uint64_t address = m_record.getAddress();
  swine_ptr<Fixture> fixture = m_record.getFixture();
  m_record.detach();
  fixture->free(address);
  m_record.invalidate();
}

std::pair<std::uint64_t, std::uint8_t> Class::getTypedAddress() const noexcept {
  return {getUniqueAddress(), toInt(StorageClass::KVL_CLASS)};
}

void Class::dropByAddress(const swine_ptr<Fixture>& fixture, std::uint64_t address, ClassRegistry* registry) {
  // The work is done by the object's lifetime: the constructor validates the record and registers
  // the class, and leaving the scope runs the destructor, which calls the removeClass hook.
  // Without hooks this only opens and closes the class; a damaged record raises here.
  auto opened = std::make_shared<Class>(fixture, address, registry);
}

}  // namespace kvl::object_model
