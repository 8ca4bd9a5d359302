#include "object_model/class/ClassFactory.hpp"

#include <span>
#include <unordered_set>

#include "bindings/python/PyToolkit.hpp"
#include "core/collections/b_index/v_bindex_impl.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator_impl.hpp"
#include "core/utils/Exception.hpp"
#include "core/vspace/kvl_ptr.hpp"
#include "workspace/Fixture.hpp"

namespace kvl {
// The class index: o_class record addresses.
template class v_sorted_vector<std::uint64_t, Address, std::less<std::uint64_t>>;
template class v_bindex<std::uint64_t, Address, std::less<std::uint64_t>>;
template class v_bindex_const_iterator<std::uint64_t, Address, std::less<std::uint64_t>>;
template class v_bindex_joinable_const_iterator<std::uint64_t, Address, std::less<std::uint64_t>>;
}  // namespace kvl

namespace kvl::object_model {

using python::PyToolkit;
using python::PyTypeManager;
using python::shared_py_object;

namespace {

std::pair<std::uint64_t, std::uint64_t> realmOf(Fixture& fixture) {
  const Allocator::Range range = fixture.getAllocator().getRange(Class::kRealmSlot);
  return {range.first, range.second.value_or(~std::uint64_t{0})};
}

// Whether an address read from storage is a live allocation of at least
// `minSize` bytes; an address no realm of the prefix holds is none.
bool isLiveAllocation(Fixture& fixture, std::uint64_t address, std::uint64_t minSize) {
  std::uint64_t size = 0;
  try {
    return fixture.isAllocated(address, 0, &size) && size >= minSize;
  } catch (const BadAddressException&) {
    return false;
  }
}

// A container address read from the factory record: set, and a live
// allocation of this prefix.
std::uint64_t checkedContainer(Fixture& fixture, std::uint64_t record, std::uint64_t address, const char* what) {
  if (address == 0) THROWF(InternalException) << "Use of the uninitialized v_object";
  if (!isLiveAllocation(fixture, address, 1)) {
    THROWF(InternalException) << "Damaged class factory record at " << record << ": no " << what << " at its address";
  }
  return address;
}

// Releases the pending bindings' references, or forgets them once the
// interpreter is gone (a close at unload flushes after it ended).
void releaseTypes(std::vector<PyTypeObject*>& types) {
  if (PyToolkit::isPythonAlive()) {
    for (PyTypeObject* type : types) Py_DECREF(type);
  }
  types.clear();
}

// The stored objects of a class all have the class's kind (a mutable record
// or an immutable image, intern or not), and a Python type builds instances
// of one kind only: a type of the other kind would read every stored object
// with the wrong layout. So the kind is fixed when the class is made, in
// both directions.
void checkStoredKind(const Class& cls, PyTypeObject* type) {
  if (cls.isImmutable() != PyToolkit::isImmutableType(type)) {
    THROWF(InputException) << "Cannot change immutable flag after memo class materialization: " << cls.getName();
  }
  if (cls.isIntern() != PyToolkit::isInternType(type)) {
    THROWF(InputException) << "Cannot change intern flag after memo class materialization: " << cls.getName();
  }
}

shared_py_object borrowType(PyTypeObject* type) {
  return shared_py_object::borrow(reinterpret_cast<PyObject*>(type));
}

}  // namespace

ClassFactory::ClassFactory(const swine_ptr<Fixture>& fixture) : m_record(fixture), m_maps(*fixture) {
  m_index = ClassIndex(*fixture);
  o_class_factory* record = m_record.modify();
  const auto addresses = m_maps.getAddresses();
  for (int i = 0; i < NameVariantMaps::kVariants; ++i) record->setMap(i, addresses[i]);
  record->setClassIndex(m_index.getAddress());
  m_realm = realmOf(*fixture);
}

ClassFactory::ClassFactory(const swine_ptr<Fixture>& fixture, std::uint64_t address) : m_record(fixture, address) {
  Fixture& f = *fixture;
  std::array<std::uint64_t, NameVariantMaps::kVariants> addresses{};
  for (int i = 0; i < NameVariantMaps::kVariants; ++i) {
    addresses[i] = checkedContainer(f, address, m_record->getMap(i), "name-variant map");
  }
  m_maps = NameVariantMaps(f, addresses);
  const std::uint64_t index = checkedContainer(f, address, m_record->getClassIndex(), "class index");
  m_index = kvl_ptr<ClassIndex>(index)(f);
  m_realm = realmOf(f);
}

ClassFactory::~ClassFactory() {
  // Without an interpreter the references are forgotten, not released.
  if (!PyToolkit::isPythonAlive()) {
    for (auto& [address, entry] : m_classes) entry.m_type.steal();
  }
  releaseTypes(m_pending_bindings);
}

swine_ptr<Fixture> ClassFactory::getFixture() const { return m_record.getFixture(); }

std::optional<std::string> ClassFactory::getNameVariant(PyTypeObject* type, const char* typeId, int variant) {
  switch (variant) {
    case 0:
      return typeId ? std::optional<std::string>(typeId) : std::nullopt;
    case 1:
      return Class::getNameVariant(std::nullopt, PyTypeManager::getTypeName(type), PyToolkit::getModuleName(type), 1);
    case 2:
    case 3:
      return std::nullopt;
  }
  THROWF(InputException) << "Invalid type name variant id: " << variant;
  __builtin_unreachable();
}

NameVariantMaps::Keys ClassFactory::getKeys(PyTypeObject* type, const char* typeId) {
  NameVariantMaps::Keys keys;
  for (int i = 0; i < NameVariantMaps::kVariants; ++i) keys[i] = getNameVariant(type, typeId, i);
  return keys;
}

std::optional<std::uint64_t> ClassFactory::tryFindClassAddress(PyTypeObject* type, const char* typeId) const {
  return m_maps.tryFind(getKeys(type, typeId));
}

PyTypeObject* ClassFactory::tryFindLangType(const Class& cls) const {
  const PyTypeManager& manager = PyTypeManager::get();
  for (int i = 0; i < NameVariantMaps::kVariants; ++i) {
    const std::optional<std::string> key = cls.getNameVariant(i);
    if (!key) continue;
    if (PyTypeObject* type = manager.findMemoType(*key)) return type;
  }
  return nullptr;
}

bool ClassFactory::isClassRecord(std::uint64_t address) const {
  if (address < m_realm.first || address >= m_realm.second) return false;
  swine_ptr<Fixture> fixture = m_record.getFixture();
  if (!isLiveAllocation(*fixture, address, o_class::kSize)) return false;
  const v_ptr<o_class, Class::kRealmSlot> record(*fixture, address);
  return record->version() <= o_class::kVersion;
}

void ClassFactory::applyTypeFlags(Class& cls, PyTypeObject* type) {
  if (PyToolkit::hasProtectedFields(type) && !(cls.getFlags() & o_class::kProtectFields)) cls.setProtectFields();
  // setAccessControl marks the class and its bases; a class whose record has
  // the flag was marked when it was opened or made.
  if (PyToolkit::hasAccessControl(type) && !(cls.getFlags() & o_class::kAccessControl)) cls.setAccessControl();
}

void ClassFactory::bind(ClassTypeEntry& entry, PyTypeObject* type, bool takeType) {
  Class& cls = *entry.m_class;
  checkStoredKind(cls, type);
  if (takeType) entry.m_type = borrowType(type);
  if (const std::vector<std::string>* initVars = PyToolkit::getInitVars(type)) cls.addInitVars(*initVars);
  cls.applyRuntimeFlags(PyToolkit::getMemoTypeFlags(type));
  applyTypeFlags(cls, type);
}

ClassTypeEntry ClassFactory::tryGetTypeByPtr(std::uint64_t address, PyTypeObject* type) {
  auto found = m_classes.find(address);
  if (found == m_classes.end()) {
    if (!isClassRecord(address)) return {};
    swine_ptr<Fixture> fixture = m_record.getFixture();
    ClassTypeEntry entry{std::make_shared<Class>(fixture, address, this), {}};
    PyTypeObject* bound = type ? type : tryFindLangType(*entry.m_class);
    if (bound) bind(entry, bound, true);
    found = m_classes.emplace(address, std::move(entry)).first;
    m_pending_classes.push_back(address);
  } else if (!found->second.m_type && type) {
    bind(found->second, type, true);
  }
  return ClassTypeEntry{found->second.m_class, found->second.m_type};
}

ClassTypeEntry ClassFactory::getTypeByPtr(std::uint64_t address, PyTypeObject* type) {
  ClassTypeEntry entry = tryGetTypeByPtr(address, type);
  if (!entry) THROWF(InputException) << "Class not found: " << address;
  return entry;
}

ClassTypeEntry ClassFactory::getTypeByClassRef(std::uint32_t classRef, PyTypeObject* type) {
  return getTypeByPtr(m_realm.first + classRef - 1, type);
}

std::shared_ptr<Class> ClassFactory::getTypeByClassRef(std::uint32_t classRef) {
  return getTypeByClassRef(classRef, nullptr).m_class;
}

std::shared_ptr<Class> ClassFactory::getTypeOfRecord(std::uint32_t classRef, std::shared_ptr<Class> hint) {
  if (hint && hint->getClassRef() == classRef) return hint;
  std::shared_ptr<Class> cls = getTypeByClassRef(classRef);
  if (!cls) THROWF(InternalException) << "Class not found by class ref: " << classRef;
  return cls;
}

void ClassFactory::addLangType(PyTypeObject* type, const std::shared_ptr<Class>& cls) {
  m_lang_types.emplace(type, cls);
  Py_INCREF(type);
  m_pending_bindings.push_back(type);
}

std::shared_ptr<Class> ClassFactory::tryGetExistingType(PyTypeObject* type) {
  if (auto found = m_lang_types.find(type); found != m_lang_types.end()) return found->second;
  const std::optional<std::uint64_t> address = tryFindClassAddress(type, PyToolkit::getMemoTypeId(type));
  if (!address) return nullptr;
  std::shared_ptr<Class> cls = getTypeByPtr(*address, type).m_class;
  addLangType(type, cls);
  return cls;
}

std::shared_ptr<Class> ClassFactory::getExistingType(PyTypeObject* type) {
  std::shared_ptr<Class> cls = tryGetExistingType(type);
  if (!cls) THROWF(InputException) << "Class not found: " << PyTypeManager::getTypeName(type);
  return cls;
}

std::shared_ptr<Class> ClassFactory::createClass(PyTypeObject* type, const char* typeId) {
  swine_ptr<Fixture> fixture = m_record.getFixture();
  const std::uint32_t flags = Class::flagsOfDecoration(PyToolkit::getMemoTypeFlags(type), PyToolkit::isSingletonType(type));
  std::shared_ptr<Class> base;
  if (PyTypeObject* baseType = PyToolkit::getBaseMemoType(type)) base = getOrCreateType(baseType);
  const std::vector<std::string>* initVars = PyToolkit::getInitVars(type);
  auto cls = std::make_shared<Class>(fixture, PyTypeManager::getTypeName(type), PyToolkit::getModuleName(type), typeId,
                                     PyToolkit::getPrefixName(type), initVars ? *initVars : std::vector<std::string>{},
                                     flags, std::move(base), this);
  // The factory's own reference: the collector keeps a referenced class.
  cls->incRef();
  m_maps.insert(getKeys(type, typeId), cls->getAddress());
  m_index.insert(cls->getAddress());
  ClassTypeEntry& entry = m_classes.emplace(cls->getAddress(), ClassTypeEntry{cls, borrowType(type)}).first->second;
  m_pending_classes.push_back(cls->getAddress());
  applyTypeFlags(*entry.m_class, type);
  cls->applyRuntimeFlags(PyToolkit::getMemoTypeFlags(type));
  return cls;
}

std::shared_ptr<Class> ClassFactory::tryGetOrCreateType(PyTypeObject* type) {
  if (PyTypeManager::get().isMemoBaseType(type)) THROWF(InputException) << "Cannot create MemoBase type";
  if (auto found = m_lang_types.find(type); found != m_lang_types.end()) return found->second;
  const char* typeId = PyToolkit::getMemoTypeId(type);
  std::shared_ptr<Class> cls;
  if (const std::optional<std::uint64_t> address = tryFindClassAddress(type, typeId)) {
    cls = getTypeByPtr(*address, type).m_class;
    if (PyTypeObject* baseType = PyToolkit::getBaseMemoType(type)) getOrCreateType(baseType);
    // The flag checks and the record flags of the binding, whichever type
    // the class entry holds.
    checkStoredKind(*cls, type);
    applyTypeFlags(*cls, type);
  } else {
    if (m_record.getFixture()->getAccessType() != AccessType::READ_WRITE) return nullptr;
    cls = createClass(type, typeId);
  }
  addLangType(type, cls);
  return cls;
}

std::shared_ptr<Class> ClassFactory::getOrCreateType(PyTypeObject* type) {
  std::shared_ptr<Class> cls = tryGetOrCreateType(type);
  if (cls) return cls;
  swine_ptr<Fixture> fixture = m_record.getFixture();
  if (fixture->getAccessType() != AccessType::READ_WRITE) {
    THROWF(AccessTypeException) << "Unable to update the read-only prefix: " << fixture->getPrefixName();
  }
  THROWF(InternalException) << "Cannot create class: " << PyTypeManager::getTypeName(type);
  __builtin_unreachable();
}

PyObject* ClassFactory::getLangType(const Class& cls) const {
  const auto found = m_classes.find(cls.getAddress());
  if (found == m_classes.end()) THROWF(InternalException) << "Class not found: " << cls.getName();
  return Py_XNewRef(found->second.m_type.get());
}

PyObject* ClassFactory::getLangType(const ClassTypeEntry& entry) const {
  if (entry.m_type) return Py_NewRef(entry.m_type.get());
  if (!entry.m_class) THROWF(InputException) << "Class not found";
  return getLangType(*entry.m_class);
}

bool ClassFactory::isRegistered(const Class& cls) const {
  const auto found = m_classes.find(cls.getAddress());
  return found != m_classes.end() && found->second.m_type;
}

bool ClassFactory::hasClass(std::uint64_t address) const { return m_index.contains(address); }

void ClassFactory::copyTypeBindings(const ClassFactory& other) {
  for (const auto& [address, entry] : other.m_classes) {
    if (entry.m_type && hasClass(address)) getTypeByPtr(address, entry.getType());
  }
}

void ClassFactory::forAllStored(const std::function<void(const std::shared_ptr<Class>&)>& visit) {
  const NameVariantMaps::Map& map = m_maps.map(1);
  for (auto node = map.begin(); node != map.end(); node = NameVariantMaps::Map::increment(node)) {
    visit(getTypeByPtr(map.value(node)).m_class);
  }
}

void ClassFactory::forAll(const std::function<void(Class&)>& visit) {
  for (auto& [address, entry] : m_classes) visit(*entry.m_class);
}

void ClassFactory::commit() {
  for (auto& [address, entry] : m_classes) entry.m_class->commit();
  m_maps.detach();
  m_index.detach();
  m_record.detach();
}

void ClassFactory::detach() {
  m_maps.detach();
  m_index.detach();
  for (auto& [address, entry] : m_classes) entry.m_class->detach();
  m_record.detach();
}

void ClassFactory::flush() {
  releaseTypes(m_pending_bindings);
  m_pending_classes.clear();
  for (auto& [address, entry] : m_classes) entry.m_class->flush();
}

void ClassFactory::rollback() {
  for (auto& [address, entry] : m_classes) entry.m_class->rollback();
  // A cancelled atomic section takes back only the classes whose records it
  // allocated (its cancel frees them), and the bindings to them. A class
  // opened, or made before the section, keeps its entry: its objects hold
  // its instance, and a second instance opened anew for the same record
  // would not see what the first one adds or learns (a field slot added
  // through one, and taken back by a later cancel, would stay known to the
  // other, whose writes would then go to a slot no class names). Outside a
  // section everything since the last flush goes.
  const swine_ptr<Fixture> fixture = m_record.getFixture();
  std::unordered_set<std::uint64_t> made;
  const bool inSection = fixture->getAtomicDepth() > 0;
  if (inSection) {
    const std::span<const std::uint64_t> allocated = fixture->getAtomicAllocations();
    made.insert(allocated.begin(), allocated.end());
  }
  const bool alive = PyToolkit::isPythonAlive();
  std::vector<std::uint64_t> keptClasses;
  for (std::uint64_t address : m_pending_classes) {
    const auto found = m_classes.find(address);
    if (found == m_classes.end()) continue;
    if (inSection && made.count(address) == 0) {
      keptClasses.push_back(address);
      continue;
    }
    if (!alive) found->second.m_type.steal();
    m_classes.erase(found);
  }
  // A binding stays while its class does (the collector has invalidated
  // the instances the section made: their address reads 0 by now).
  std::vector<PyTypeObject*> released;
  std::vector<PyTypeObject*> keptBindings;
  for (PyTypeObject* type : m_pending_bindings) {
    const auto found = m_lang_types.find(type);
    if (found == m_lang_types.end()) {
      released.push_back(type);
      continue;
    }
    const auto entry = m_classes.find(found->second->getAddress());
    if (inSection && entry != m_classes.end() && entry->second.m_class == found->second) {
      keptBindings.push_back(type);
      continue;
    }
    m_lang_types.erase(found);
    released.push_back(type);
  }
  m_pending_bindings = std::move(keptBindings);
  m_pending_classes = std::move(keptClasses);
  releaseTypes(released);
}

ClassFactory& getClassFactory(Fixture& fixture) { return fixture.getResourceManager().select<ClassFactory>(); }

}  // namespace kvl::object_model
