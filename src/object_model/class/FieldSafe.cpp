/*
 * Stores and answers per-account access modes for the protected fields of a class. A field name or
 * member index is turned into a lasting id, and the id selects a 4-bit mode in the account's mask.
 * Class::setFieldAccess resolves names to ids, creating them as needed, and then writes each
 * account's mask; Class::getAccess looks for the class's own rule and falls back to a protected
 * base class. The mapper, the masks and the account lookup keep in-memory copies of persisted
 * data, so code that changes a map or a mask must also drop the copies it makes stale.
 */
#include "object_model/class/FieldSafe.hpp"

#include <algorithm>
#include <map>

#include "core/collections/b_index/v_bindex_impl.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator_impl.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "workspace/Fixture.hpp"

namespace kvl {
// The header declares v_bindex of both item types as extern template, so other files link against
// the code that these explicit instantiations emit here.
#define KVL_FIELD_SAFE_INDEX(T)                                       \
  template class v_sorted_vector<T, std::uint64_t, std::less<T>>;    \
  template class v_bindex<T, std::uint64_t, std::less<T>>;           \
  template class v_bindex_const_iterator<T, std::uint64_t, std::less<T>>; \
  template class v_bindex_joinable_const_iterator<T, std::uint64_t, std::less<T>>;
KVL_FIELD_SAFE_INDEX(object_model::FieldIdPair)
KVL_FIELD_SAFE_INDEX(object_model::AccountMaskItem)
#undef KVL_FIELD_SAFE_INDEX
}  // namespace kvl

namespace kvl::object_model {

namespace {
constexpr std::uint32_t kBlock = 64;
// Member indexes count from 1: index 1 is row 0 column 0, 64 is row 0 column 63, and 65 is row 1
// column 0. Index 0 would wrap around to a huge row, which is why lookup and getOrCreate handle it
// before calling this.
constexpr std::uint32_t rowOf(std::uint32_t memberIndex) noexcept { return (memberIndex - 1) >> 6; }
constexpr std::uint32_t columnOf(std::uint32_t memberIndex) noexcept { return (memberIndex - 1) & 63; }
}  // namespace

const char* fieldMaskName(std::uint8_t mode) {
  static constexpr const char* kNames[] = {"create", "read", "update", "delete"};
  // Bits are tried from the lowest up, so mode 6 (READ and UPDATE) gives "read". A mode with none
  // of the four low bits set, such as 0 or 16, falls through to the throw.
  for (unsigned bit = 0; bit < 4; ++bit) {
    if (mode & (1u << bit)) return kNames[bit];
  }
  THROWF(InternalException) << "Invalid value for " << "kvl::object_model::FieldMaskOptions" << ": "
                            << static_cast<unsigned>(mode);
  return nullptr;  // not reached: the thrower raises when the statement ends
}

// --- FieldMask -----------------------------------------------------------------

const std::vector<std::uint8_t>& FieldMask::modes() const {
  // Copies the whole vector on the first read after a change or detach, so that later checks index
  // plain memory instead of going through storage.
  if (!m_copy) {
    std::vector<std::uint8_t> bytes(m_modes.size());
    for (std::uint64_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(m_modes.getItem(i));
    m_copy = std::move(bytes);
  }
  return *m_copy;
}

std::optional<std::uint8_t> FieldMask::tryGet(std::uint32_t fieldId) const {
  // Two ids share a byte: id 5 is in byte 2, and being odd it takes the high four bits.
  const std::uint64_t at = fieldId >> 1;
  const auto& bytes = modes();
  if (at >= bytes.size()) return std::nullopt;
  return static_cast<std::uint8_t>((fieldId & 1) ? bytes[at] >> 4 : bytes[at] & 0x0f);
}

void FieldMask::set(std::uint32_t fieldId, std::uint8_t mode) {
  const std::uint64_t at = fieldId >> 1;
  // The copy has to go before the write, or tryGet would go on answering with the old mode.
  m_copy.reset();
  while (m_modes.size() <= at) m_modes.push_back(std::byte{0});
  auto byte = static_cast<std::uint8_t>(m_modes.getItem(at));
  // Setting id 5 to mode 3 when its byte holds 0x42 gives 0x32: the low four bits, which belong to
  // id 4, stay as they were.
  byte = (fieldId & 1) ? static_cast<std::uint8_t>((byte & 0x0f) | (mode & 0x0f) << 4)
                       : static_cast<std::uint8_t>((byte & 0xf0) | (mode & 0x0f));
  m_modes.setItem(at, static_cast<std::byte>(byte));
}

// --- FieldIDMapper ---------------------------------------------------------------

std::uint64_t FieldIDMapper::create(Memspace& memspace) {
  v_object<Record> record(memspace);
  Record* r = record.modify();
  // Both counters start at 64 because ids 0 to 63 belong to row 0, which needs no map entry.
  r->set32(kNextNameId, kBlock);
  r->set32(kNextRowBase, kBlock);
  return record.getAddress();
}

FieldIDMapper::FieldIDMapper(Memspace& memspace, std::uint64_t address)
    : m_memspace(&memspace), m_record(mptr(memspace, address)) {
  if (address == 0) THROWF(InternalException) << "Use of the uninitialized v_object";
}

FieldIdIndex& FieldIDMapper::openIndex(FieldIdIndex& index, std::size_t offset, bool create) {
  if (!index.isNull()) return index;
  // The record holds the index's address, with 0 meaning that none has been made. A new index is
  // linked into the record at once; without create, a missing one leaves the handle null, and
  // callers must test for that.
  if (const std::uint64_t address = m_record->get64(offset)) {
    index = FieldIdIndex(mptr(*m_memspace, address));
  } else if (create) {
    index = FieldIdIndex(*m_memspace);
    m_record.modify()->set64(offset, index.getAddress());
  }
  return index;
}

std::optional<std::uint32_t> FieldIDMapper::lookupIn(FieldIdIndex& index, std::size_t offset, std::uint32_t key) {
  if (openIndex(index, offset, false).isNull()) return std::nullopt;
  // Items compare by key alone, so the probe's value does not matter; findOne fills in the stored
  // one.
  FieldIdPair item{key, 0};
  if (!index.findOne(item)) return std::nullopt;
  return item.value;
}

void FieldIDMapper::insertInto(FieldIdIndex& index, std::size_t offset, std::uint32_t key, std::uint32_t value) {
  openIndex(index, offset, true).insert(FieldIdPair{key, value});
  // A cached "none", or an id derived from the row rule, may be wrong once an entry is added, so
  // the member answers are dropped as a whole.
  m_member_cache.clear();
}

std::optional<std::uint32_t> FieldIDMapper::rowBase(std::uint32_t row) {
  // Row 0 has base 0 by definition and is never looked up in the map, so its members resolve
  // without any stored entry.
  if (row == 0) return 0;
  if (auto it = m_row_cache.find(row); it != m_row_cache.end()) return it->second;
  auto base = lookupIn(m_rows, kRowMap, row);
  // Only a found base is kept; a row without one is looked up again next time.
  if (base) m_row_cache.emplace(row, *base);
  return base;
}

// Answers, found ones and none alike, are cached until the maps change or
// the mapper detaches (another process may add entries only between
// transactions).
std::optional<std::uint32_t> FieldIDMapper::lookup(std::uint32_t memberIndex) {
  if (memberIndex == 0) return std::nullopt;
  if (auto it = m_member_cache.find(memberIndex); it != m_member_cache.end()) return it->second;
  // The member map is asked first because an id owned by the member outranks the row rule. Failing
  // that, index 70 in a row with base 128 gets 128 + 5 = 133.
  std::optional<std::uint32_t> id = lookupIn(m_members, kMemberMap, memberIndex);
  if (!id) {
    if (auto base = rowBase(rowOf(memberIndex))) id = *base + columnOf(memberIndex);
  }
  m_member_cache.emplace(memberIndex, id);
  return id;
}

// Raises the stored high-water mark when needed, and writes the record only then. The getOrCreate
// paths and registerField pass their ids through here, so getHighestFieldId covers them.
std::uint32_t FieldIDMapper::handOut(std::uint32_t id) {
  if (id > getHighestFieldId()) m_record.modify()->set32(kHighest, id);
  return id;
}

std::uint32_t FieldIDMapper::getOrCreate(std::uint32_t memberIndex) {
  if (memberIndex == 0) THROWF(InternalException) << "FieldIDMapper: member index 0";
  if (auto id = lookup(memberIndex)) return handOut(*id);
  const std::uint32_t row = rowOf(memberIndex);
  const std::uint32_t nextName = m_record->get32(kNextNameId);
  // Row blocks and name ids share one number space. Rounding the next name id up to a multiple of
  // 64 steps over a block that names have partly used: with next name 129 and next row base 128
  // the new base is 192, while an unused next name of 192 can be taken as the base itself.
  const std::uint32_t base = std::max(std::max(m_record->get32(kNextRowBase), kBlock),
                                      (nextName + kBlock - 1) / kBlock * kBlock);
  m_record.modify()->set32(kNextRowBase, base + kBlock);
  std::uint32_t stored = base;
  if (auto existing = lookupIn(m_rows, kRowMap, row)) {
    stored = *existing;  // an entry already there wins
  } else {
    insertInto(m_rows, kRowMap, row, base);
  }
  m_row_cache[row] = stored;
  // Needed even when the row entry already existed, since that path skips insertInto and the
  // lookup above has just cached "none" for this member.
  m_member_cache.clear();
  return handOut(stored + columnOf(memberIndex));
}

v_map<o_base_string, std::uint32_t>* FieldIDMapper::openNames(bool create) {
  // Opened on demand like the indexes: without create, a class that never named a missing field
  // gets null back and nothing is allocated.
  if (!m_names) {
    if (const std::uint64_t address = m_record->get64(kNameMap)) {
      m_names.emplace(mptr(*m_memspace, address));
    } else if (create) {
      m_names.emplace(*m_memspace);
      m_record.modify()->set64(kNameMap, m_names->getAddress());
    }
  }
  return m_names ? &*m_names : nullptr;
}

std::optional<std::uint32_t> FieldIDMapper::lookup(const std::string& name) {
  if (auto it = m_name_cache.find(name); it != m_name_cache.end()) return it->second;
  auto* names = openNames(false);
  if (!names) return std::nullopt;
  const auto node = names->find(name);
  if (node == names->end()) return std::nullopt;
  const std::uint32_t id = names->value(node);
  // Unlike member answers, a missing name is not cached, so adding a name needs no wider
  // invalidation.
  m_name_cache.emplace(name, id);
  return id;
}

std::uint32_t FieldIDMapper::newNameId() {
  std::uint32_t n = std::max(m_record->get32(kNextNameId), kBlock);
  // At a block boundary the next block may already belong to a row, so the id jumps to the next
  // row base if that is higher: with next name 64 and next row base 128, the id is 128. Inside a
  // block ids simply run on, because row bases are rounded past it.
  if (n % kBlock == 0) n = std::max(n, m_record->get32(kNextRowBase));
  m_record.modify()->set32(kNextNameId, n + 1);
  return n;
}

std::uint32_t FieldIDMapper::getOrCreate(const std::string& name) {
  if (auto id = lookup(name)) return handOut(*id);
  const std::uint32_t id = newNameId();
  openNames(true)->insert(name, id);
  m_name_cache[name] = id;
  return handOut(id);
}

void FieldIDMapper::registerField(const std::string& name, std::uint32_t memberIndex) {
  if (auto nameId = lookup(name)) {
    auto* names = openNames(false);
    // The name is searched for again after each erase instead of stepping on from the erased node,
    // until no entry with that name is left.
    for (auto node = names->find(name); node != names->end() && names->key(node) == name; node = names->find(name)) {
      names->erase(node);
    }
    m_name_cache.erase(name);
    // Moving the id to the member keeps the rules already written under it valid, as masks know
    // only ids. A member that already has an id of its own keeps it.
    if (!lookupIn(m_members, kMemberMap, memberIndex)) insertInto(m_members, kMemberMap, memberIndex, *nameId);
    handOut(*nameId);
    return;
  }
  // A member in row 0, or in a row with a base, already resolves to an id. Only a member that
  // would resolve to none gets a single id of its own, taken from the name counter.
  if (lookupIn(m_members, kMemberMap, memberIndex) || rowBase(rowOf(memberIndex))) return;
  const std::uint32_t id = newNameId();
  insertInto(m_members, kMemberMap, memberIndex, id);
  handOut(id);
}

std::vector<std::pair<std::string, std::uint32_t>> FieldIDMapper::nameEntries() {
  std::vector<std::pair<std::string, std::uint32_t>> entries;
  auto* names = openNames(false);
  if (!names) return entries;
  for (auto node = names->begin(); node != names->end(); node = names->increment(node)) {
    entries.emplace_back(std::string(names->key(node)), names->value(node));
  }
  return entries;
}

void FieldIDMapper::detach() {
  m_record.detach();
  // The handles become null again, so the next use takes the addresses from the record and notices
  // a map that was made in the meantime.
  m_rows = FieldIdIndex();
  m_members = FieldIdIndex();
  m_names.reset();
  m_row_cache.clear();
  m_member_cache.clear();
  m_name_cache.clear();
}

// --- FieldSafe -----------------------------------------------------------------------

std::uint64_t FieldSafe::create(Fixture& fixture) {
  v_object<Record> record(fixture);
  const std::uint64_t ids = FieldIDMapper::create(fixture);
  AccountMaskIndex accounts(fixture);
  Record* r = record.modify();
  r->set64(kIdMapper, ids);
  r->set64(kAccounts, accounts.getAddress());
  return record.getAddress();
}

FieldSafe::FieldSafe(Fixture& fixture, std::uint64_t address)
    : m_fixture(fixture), m_record(mptr(fixture, address)) {
  if (address == 0) THROWF(InternalException) << "Use of the uninitialized v_object";
  m_ids = std::make_unique<FieldIDMapper>(fixture, m_record->get64(kIdMapper));
  const std::uint64_t accounts = m_record->get64(kAccounts);
  if (accounts == 0) THROWF(InternalException) << "Use of the uninitialized v_object";
  m_accounts = AccountMaskIndex(mptr(fixture, accounts));
}

std::shared_ptr<FieldMask> FieldSafe::openMask(std::uint64_t address) {
  // The mask's address serves as the cache key, so lookups of the same mask can share one object
  // instead of holding separate copies of its modes.
  return m_fixture.getObjectCache().findOrPull<FieldMask>(address, true, m_fixture, address);
}

std::shared_ptr<FieldMask> FieldSafe::findMask(std::uint64_t account) {
  if (auto it = m_masks.find(account); it != m_masks.end()) return it->second;
  AccountMaskItem item{account, 0};
  // An account without a mask is not remembered, so a mask added later is found without clearing
  // anything.
  if (!m_accounts.findOne(item)) return nullptr;
  return m_masks[account] = openMask(item.address);
}

std::shared_ptr<FieldMask> FieldSafe::getOrCreateMask(std::uint64_t account) {
  if (auto found = findMask(account)) return found;
  auto mask = m_fixture.getObjectCache().pull<FieldMask>(true, static_cast<Memspace&>(m_fixture));
  // The index entry makes the mask reachable from the record; without it the account's rules could
  // not be found after a detach.
  m_accounts.insert(AccountMaskItem{account, mask->getAddress()});
  return m_masks[account] = mask;
}

void FieldSafe::detach() {
  m_masks.clear();
  m_ids->detach();
  m_accounts.detach();
  m_record.detach();
}

// --- a class's rules ----------------------------------------------------------------

namespace {
void requireProtected(Class& c) {
  if (!c.hasProtectedFields()) {
    THROWF(InputException) << "Class " << c.getName() << " does not have protected fields enabled";
  }
}
}  // namespace

void Class::setFieldAccess(const std::vector<std::uint64_t>& accounts, std::uint8_t mode,
                           const std::vector<std::string>& names) {
  requireProtected(*this);
  if (accounts.empty()) THROWF(InputException) << "At least one account ID is required";
  if (names.empty()) THROWF(InputException) << "At least one field name is required";
  assertFieldSafeSupported();
  FieldIDMapper& ids = m_field_safe->getIdMapper();
  std::vector<std::uint32_t> fieldIds;
  fieldIds.reserve(names.size());
  // Names are resolved once, before any mask is touched. A name that is not a field yet gets a
  // name id, which registerField later hands to the field created under that name.
  for (const std::string& name : names) {
    if (auto member = getMember(name)) {
      fieldIds.push_back(ids.getOrCreate(member->m_index));
    } else {
      fieldIds.push_back(ids.getOrCreate(name));
    }
  }
  for (const std::uint64_t account : accounts) {
    auto mask = m_field_safe->getOrCreateMask(account);
    for (const std::uint32_t id : fieldIds) mask->set(id, mode);
  }
}

std::vector<std::pair<std::string, std::uint8_t>> Class::getFieldAccess(std::uint64_t account) {
  requireProtected(*this);
  openStoredFieldSafe();
  if (!m_field_safe) THROWF(InputException) << "FieldSafe is not initialized for class " << getName();
  std::vector<std::pair<std::string, std::uint8_t>> result;
  auto mask = m_field_safe->findMask(account);
  if (!mask) return result;
  FieldIDMapper& ids = m_field_safe->getIdMapper();
  // Name-map entries go in first and real members overwrite them, so a field's current id wins
  // when both exist. The map also returns the result sorted by name.
  std::map<std::string, std::uint32_t> byName;
  for (auto& [name, id] : ids.nameEntries()) byName[name] = id;
  for (const auto& [name, member] : getMembersInfo()) {
    if (member.primary().m_index == 0) continue;
    if (auto id = ids.lookup(member.primary().m_index)) {
      byName[name] = *id;
    }
  }
  for (const auto& [name, id] : byName) {
    // Ids past the end of the mask are left out, whereas a mode of 0 inside it is listed.
    if (auto mode = mask->tryGet(id)) result.emplace_back(name, *mode);
  }
  return result;
}

// Another process may have made the class's FieldSafe since this one opened
// the class.
void Class::openStoredFieldSafe() {
  if (!m_field_safe && getVersion() != 0 && getFieldSafeAddress() != 0) openFieldSafe(*m_record.getFixture());
}

std::uint32_t Class::getFieldOffsetRange() const {
  return m_field_safe ? m_field_safe->getIdMapper().getHighestFieldId() : 0;
}

std::optional<std::uint8_t> Class::ownMode(std::uint64_t account, std::optional<std::uint32_t> fieldId) {
  if (!fieldId || !m_field_safe) return std::nullopt;
  auto mask = m_field_safe->findMask(account);
  if (!mask) return std::nullopt;
  auto mode = mask->tryGet(*fieldId);
  // Mode 0 counts as no rule here, which lets getAccess go on to the base class.
  if (!mode || *mode == 0) return std::nullopt;
  return mode;
}

std::optional<std::uint8_t> Class::getAccess(std::uint64_t account, const ClassMember& member) {
  if (!hasProtectedFields()) return std::nullopt;
  openStoredFieldSafe();
  if (m_field_safe) {
    if (auto mode = ownMode(account, m_field_safe->getIdMapper().lookup(member.m_index))) return mode;
  }
  if (m_base && m_base->hasProtectedFields()) {
    // The base class has its own ids, so the field is matched by name and the search starts over
    // there. It climbs only while each base has protected fields enabled, and the nearest class
    // with a rule decides.
    if (auto inBase = m_base->getMember(member.m_name)) return m_base->getAccess(account, *inBase);
    return m_base->getAccess(account, member.m_name);
  }
  return std::nullopt;
}

std::optional<std::uint8_t> Class::getAccess(std::uint64_t account, const MemberID& id) {
  const std::uint32_t index = id.primary().m_index;
  if (index == 0) return std::nullopt;
  std::optional<ClassMember> member;
  try {
    member = getMember(index);
  } catch (const InputException&) {
    return std::nullopt;
  }
  return getAccess(account, *member);
}

// A name that is a field of this class answers as that field (its name id
// passed to the member when the field was made); so does a base class's
// field for a derived class that has no field of the name.
std::optional<std::uint8_t> Class::getAccess(std::uint64_t account, const std::string& name) {
  if (!hasProtectedFields()) return std::nullopt;
  if (auto member = getMember(name)) return getAccess(account, *member);
  openStoredFieldSafe();
  if (m_field_safe) {
    if (auto mode = ownMode(account, m_field_safe->getIdMapper().lookup(name))) return mode;
  }
  if (m_base && m_base->hasProtectedFields()) return m_base->getAccess(account, name);
  return std::nullopt;
}

}  // namespace kvl::object_model
