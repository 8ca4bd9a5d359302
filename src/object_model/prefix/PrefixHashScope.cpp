/*
 * Resolves classes and enum values within one fixture for hashing, and installs the hook that
 * builds hash collections from Python values using such a scope.
 */
#include "object_model/prefix/PrefixHashScope.hpp"

#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/collection/CollectionKinds.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/value/Member.hpp"

namespace kvl::object_model {

PrefixName PrefixHashScope::getPrefixName() const { return m_fixture->getPrefixName(); }

std::uint64_t PrefixHashScope::tryGetExistingClassAddress(PyTypeObject* type) {
  const std::shared_ptr<Class> cls = getClassFactory(*m_fixture).tryGetExistingType(type);
  // 0 stands for "no class yet"; nothing is created on this path.
  return cls ? cls->getAddress() : 0;
}

std::uint64_t PrefixHashScope::getOrCreateClassAddress(PyTypeObject* type) {
  // Held until the function returns, so it covers both the creation and the address read.
  const FixtureLock lock(m_fixture);
  return getClassFactory(*m_fixture).getOrCreateType(type)->getAddress();
}

PyObject* PrefixHashScope::tryGetEnumValue(PyObject* repr) {
  const EnumLangServices& services = getEnumLangServices();
  if (!services.getEnumValueRepr) THROWF(InternalException) << "Enum language services not installed";
  return getEnumFactory(*m_fixture).getEnumLangValue(services.getEnumValueRepr(repr));
}

void installMemberCollectionHook() {
  MemberServices services = getMemberServices();
  // An installed hook is kept, which makes repeated calls harmless. Otherwise the fetched services
  // are extended and set back whole, preserving their other entries.
  if (services.makeCollection) return;
  services.makeCollection = [](const swine_ptr<Fixture>& fixture, TypeId id, PyObject* value,
                               AccessFlags access) -> std::uint64_t {
    PrefixHashScope scope(fixture);
    return makeHashCollectionFromBuiltin(fixture, id, value, access, scope);
  };
  setMemberServices(services);
}

}  // namespace kvl::object_model
