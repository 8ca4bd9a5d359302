/*
 * Creates, opens and queries a persisted enum, and hands out cached Python objects for its values.
 * Creation puts the texts into the fixture's string pool and stores the resulting keys in the
 * value index, the value vector and the record; opening reads those keys back and rebuilds the
 * in-memory definition. Lookups by text go through the pool to a key and then test that key
 * against the index, while ordinals go through the vector. Python objects come from an installed
 * language service, and collector registration goes through installed hooks, so both must be set
 * before the enums that need them are made.
 */
#include "object_model/enum/Enum.hpp"

#include "core/collections/b_index/v_bindex_impl.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator_impl.hpp"
#include "core/pools/RC_LimitedStringPool.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/PyGIL.hpp"
#include "core/vspace/kvl_ptr.hpp"
#include "object_model/object/ObjectHeader.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/Fixture.hpp"

namespace kvl {
// The value index of enums: u32 string-pool keys.
template class v_sorted_vector<std::uint32_t, Address, std::less<std::uint32_t>>;
// The impl headers included above supply the member definitions, and these explicit instantiations
// emit them in this translation unit.
template class v_bindex<std::uint32_t, Address, std::less<std::uint32_t>>;
template class v_bindex_const_iterator<std::uint32_t, Address, std::less<std::uint32_t>>;
template class v_bindex_joinable_const_iterator<std::uint32_t, Address, std::less<std::uint32_t>>;
}  // namespace kvl

namespace kvl::object_model {

namespace {

EnumLangServices g_lang_services;
EnumCollectorHooks g_collector;
InterpreterAliveCheck g_alive_check = &kvl::isPythonAlive;

const EnumLangServices& langServices() {
  // Only makeEnumValue is tested, as it is the one service called from this code.
  if (!g_lang_services.makeEnumValue) THROWF(InternalException) << "Enum language services not installed";
  return g_lang_services;
}

[[noreturn]] void throwValueNotFound(const std::string& text) {
  THROWF(InputException) << "Enum value not found: " << text;
  __builtin_unreachable();
}

}  // namespace

void setEnumLangServices(const EnumLangServices& services) noexcept { g_lang_services = services; }
const EnumLangServices& getEnumLangServices() noexcept { return g_lang_services; }
void setEnumCollectorHooks(const EnumCollectorHooks& hooks) noexcept { g_collector = hooks; }
void setEnumInterpreterAliveCheck(InterpreterAliveCheck check) noexcept {
  // Null restores the default, so the destructor can call g_alive_check without testing it.
  g_alive_check = check ? check : &kvl::isPythonAlive;
}

std::uint64_t EnumValue::getHash() const noexcept { return murmurHash64A(m_value.data(), m_value.size(), 0); }

Enum::Enum(const swine_ptr<Fixture>& fixture, const std::string& name, const std::string& moduleName,
           const std::vector<std::string>& values, const char* typeId)
    : m_record(fixture) {
  Memspace& memspace = *fixture;
  m_index = ValueIndex(memspace);
  m_vector = ValueVector(memspace);
  {
    o_enum* record = m_record.modify();
    record->set64(o_enum::kValueIndex, m_index.getAddress());
    record->set64(o_enum::kValueVector, m_vector.getAddress());
  }
  m_fixture_uuid = fixture->getUUID();
  // The 2 has to match the allocator slot in the Record type, since the UID is the record's offset
  // within that slot.
  m_uid = fixture->getSlotOffset(m_record.getAddress(), 2);
  m_string_pool = &fixture->getStringPool();
  m_def = std::make_unique<EnumDef>(name, moduleName, values, typeId);
  for (const std::string& value : values) {
    const PtrT key = m_string_pool->add(value);
    // Repeats are kept: {"RED", "BLUE", "RED"} gives three vector items, with ordinals 0 and 2
    // holding the same key, and size() counts 3.
    m_index.insert(key);
    m_vector.push_back(key);
  }
  const PtrT nameKey = m_string_pool->add(name);
  const PtrT moduleKey = m_string_pool->add(moduleName);
  // Key 0 marks a missing type id; getTypeId() turns it back into an empty optional.
  const PtrT typeIdKey = typeId ? m_string_pool->add(typeId) : 0;
  o_enum* record = m_record.modify();
  record->set32(o_enum::kName, nameKey);
  record->set32(o_enum::kModuleName, moduleKey);
  record->set32(o_enum::kTypeId, typeIdKey);
  // Last: a constructor that raises must leave no registered instance
  // behind (no destructor would unregister it).
  registerWithCollector(fixture, true);
}

Enum::Enum(const swine_ptr<Fixture>& fixture, std::uint64_t address) : m_record(fixture, address) {
  m_fixture_uuid = fixture->getUUID();
  m_uid = fixture->getSlotOffset(address, 2);
  // Must be set before the texts are read below, because fetchText() and the name getters all go
  // through this pointer.
  m_string_pool = &fixture->getStringPool();
  Memspace& memspace = *fixture;
  m_index = kvl_ptr<ValueIndex>(m_record->get64(o_enum::kValueIndex))(memspace);
  m_vector = kvl_ptr<ValueVector>(m_record->get64(o_enum::kValueVector))(memspace);
  std::vector<std::string> values;
  values.reserve(m_vector.size());
  for (PtrT key : m_vector) values.push_back(fetchText(key));
  // Held in a local so that the c_str() pointer stays valid throughout the EnumDef construction.
  std::optional<std::string> typeId = getTypeId();
  m_def = std::make_unique<EnumDef>(getTypeName(), getModuleName(), std::move(values),
                                    typeId ? typeId->c_str() : nullptr);
  registerWithCollector(fixture, false);
}

Enum::~Enum() {
  // The flag is set only if a register hook was installed at construction, and the record is null
  // after drop(); in either case there is nothing to unregister here.
  if (m_record.isGCRegistered() && !m_record.isNull()) {
    swine_ptr<Fixture> fixture = swine_ptr<Fixture>::lockObject(m_record.getMemspacePtr());
    if (fixture && g_collector.removeEnum) g_collector.removeEnum(*fixture, *this);
  }
  m_record.setGCRegistered(false);
  // Python references go back only to a living interpreter; after
  // finalisation there is nothing to give them back to.
  if (!m_name_cache.empty() || !m_ordinal_cache.empty()) {
    if (g_alive_check()) {
      GILGuard gil;
      // Each map owns its own reference, so an object cached both as "RED" and as ordinal 0 is
      // released twice, once in each loop.
      for (auto& [text, object] : m_name_cache) Py_DECREF(object);
      for (auto& [ordinal, object] : m_ordinal_cache) Py_DECREF(object);
    }
    m_name_cache.clear();
    m_ordinal_cache.clear();
  }
}

void Enum::registerWithCollector(const swine_ptr<Fixture>& fixture, bool isNew) {
  if (!g_collector.registerEnum) return;
  g_collector.registerEnum(*fixture, *this, isNew);
  m_record.setGCRegistered(true);
}

std::string Enum::fetchText(PtrT key) const { return m_string_pool->fetch(key); }

std::string Enum::getTypeName() const { return fetchText(m_record->get32(o_enum::kName)); }
std::string Enum::getModuleName() const { return fetchText(m_record->get32(o_enum::kModuleName)); }
std::optional<std::string> Enum::getTypeId() const {
  const PtrT key = m_record->get32(o_enum::kTypeId);
  if (key == 0) return std::nullopt;
  return fetchText(key);
}

std::uint64_t Enum::size() const { return m_index.size(); }

// Uses the pool's find, not add, so asking for an unknown text does not add it to the pool. 0
// serves as "absent" both for the pool and for the callers.
Enum::PtrT Enum::tryFind(const std::string& text) const {
  swine_ptr<Fixture> fixture = m_record.getFixture();
  const PtrT key = m_string_pool->find(text);
  // A key held only by another user of the pool is not one of ours.
  if (key == 0 || !m_index.contains(key)) return 0;
  return key;
}

Enum::PtrT Enum::find(const std::string& text) const {
  const PtrT key = tryFind(text);
  if (key == 0) throwValueNotFound(text);
  return key;
}

EnumValue Enum::makeValue(const std::string& text) const {
  const PtrT key = find(text);
  return EnumValue{m_record.getFixture(), m_uid, key, text};
}

EnumValue Enum::get(EnumValueUID uid) const {
  swine_ptr<Fixture> fixture = m_record.getFixture();
  // The pool is shared, so a key may belong to some other user's text; membership is tested before
  // the text is fetched.
  if (!m_index.contains(uid.valueUID)) {
    THROWF(InputException) << "Enum value not found by UID: " << uid.asULong();
  }
  return EnumValue{fixture, uid.enumUID, uid.valueUID, fetchText(uid.valueUID)};
}

// Walks the vector, not the index, so the values come in declaration order, repeats included.
std::vector<EnumValue> Enum::getValues() const {
  swine_ptr<Fixture> fixture = m_record.getFixture();
  std::vector<EnumValue> values;
  values.reserve(m_vector.size());
  for (PtrT key : m_vector) values.push_back(EnumValue{fixture, m_uid, key, fetchText(key)});
  return values;
}

// Callers look in m_name_cache first, so the text is not cached yet. The reference returned by the
// service stays with the cache and the caller gets a second one; on failure nothing is cached.
PyObject* Enum::makeLangValue(const std::string& text, PtrT key) {
  const EnumValue value{m_record.getFixture(), m_uid, key, text};
  PyObject* object = langServices().makeEnumValue(value);
  if (!object) THROWF(InternalException) << "Unable to make the Python value of " << value.toString();
  m_name_cache.emplace(text, object);
  return Py_NewRef(object);
}

PyObject* Enum::getLangValueByName(const std::string& text) {
  if (auto it = m_name_cache.find(text); it != m_name_cache.end()) return Py_NewRef(it->second);
  return makeLangValue(text, find(text));
}

// Goes by way of the text, so lookups by UID and by name share one cached object.
PyObject* Enum::getLangValueByUID(EnumValueUID uid) { return getLangValueByName(get(uid).m_value); }

PyObject* Enum::getLangValueAt(std::uint32_t ordinal) {
  if (auto it = m_ordinal_cache.find(ordinal); it != m_ordinal_cache.end()) return Py_NewRef(it->second);
  PyObject* object = getLangValueByName(fetchText(m_vector.getItem(ordinal)));
  // The ordinal cache takes a reference of its own, while the one from getLangValueByName() passes
  // to the caller. Repeated texts share an object: ordinals 0 and 2 of {"RED", "BLUE", "RED"}
  // return the same one.
  m_ordinal_cache.emplace(ordinal, Py_NewRef(object));
  return object;
}

PyObject* Enum::getAttr(const std::string& name) {
  if (auto it = m_name_cache.find(name); it != m_name_cache.end()) return Py_NewRef(it->second);
  const PtrT key = tryFind(name);
  // Unlike getLangValueByName(), an unknown name is an ordinary result here and does not throw.
  if (key == 0) return nullptr;
  return makeLangValue(name, key);
}

// Differs from detach() only in the vector, which is committed instead of detached.
void Enum::commit() {
  m_record.detach();
  m_index.detach();
  m_vector.commit();
}

void Enum::detach() {
  m_record.detach();
  m_index.detach();
  m_vector.detach();
}

bool Enum::hasRefs() const {
  return o_object_header::at(m_record->m_bytes + o_enum::kHeader).hasRefs();
}

void Enum::drop() {
  // Address and fixture are taken first because invalidate() clears the handle. The view is
  // detached before its storage is freed, and the null handle then keeps the destructor from
  // calling the remove hook.
  const std::uint64_t address = m_record.getAddress();
  swine_ptr<Fixture> fixture = m_record.getFixture();
  m_record.detach();
  fixture->free(address);
  m_record.invalidate();
}

std::pair<std::uint64_t, std::uint8_t> Enum::getTypedAddress() const noexcept {
  // For example, address 0x10 gives 0x43fff. The shift discards the top 14 bits, so only addresses
  // below 2^50 survive intact.
  return {(m_record.getAddress() << 14) | 0x3fff, toInt(StorageClass::KVL_ENUM_TYPE_REF)};
}

void Enum::dropByAddress(const swine_ptr<Fixture>& fixture, std::uint64_t address) {
  Enum opened(fixture, address);
}

}  // namespace kvl::object_model
