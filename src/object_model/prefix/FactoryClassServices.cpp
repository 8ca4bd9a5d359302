/*
 * Answers questions about classes through the class factories: the class's own fixture supplies
 * its Python type, and that type is what finds or creates the matching class in a target fixture.
 */
#include "object_model/prefix/FactoryClassServices.hpp"

#include "bindings/python/shared_py_object.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

swine_ptr<Fixture> FactoryClassServices::fixtureOf(const Class& cls) const { return cls.getRecord().getFixture(); }

InitializerClassServices::Rebound FactoryClassServices::classIn(const std::shared_ptr<Class>& cls,
                                                                const swine_ptr<Fixture>& target) const {
  const python::shared_py_object type(getClassFactory(*fixtureOf(*cls)).getLangType(*cls));
  if (!type) THROWF(InputException) << "Class has no memo type: " << cls->getName();
  std::shared_ptr<Class> rebound =
      getClassFactory(*target).getOrCreateType(reinterpret_cast<PyTypeObject*>(type.get()));
  // Read before the return, because braced initializers run left to right: after
  // std::move(rebound) the pointer would be null when hasSingletonInstance is called on it.
  const bool hasSingleton = rebound->hasSingletonInstance();
  return Rebound{std::move(rebound), hasSingleton};
}

std::uint32_t FactoryClassServices::classRefOf(const Class& cls) const { return cls.getClassRef(); }

const FactoryClassServices& FactoryClassServices::get() {
  static const FactoryClassServices services;
  return services;
}

}  // namespace kvl::object_model
