// FactoryClassServices: what object initializers need of classes, answered
// through the class factories of the prefixes (installed by the object-model
// initializer's first run): a class's fixture, its class ref, and the class
// of the same memo type in another prefix, got or created there.
//
// Errors: InternalException "Object instance inaccessible" for a class whose
// prefix is gone; InternalException "Class not found: <name>" for a class
// its prefix's factory does not hold; InputException "Class has no memo
// type: <name>" when no Python type is bound to it.
#pragma once

#include "object_model/object/init/ObjectInitializer.hpp"

namespace kvl::object_model {

class FactoryClassServices final : public InitializerClassServices {
public:
  swine_ptr<Fixture> fixtureOf(const Class& cls) const override;
  Rebound classIn(const std::shared_ptr<Class>& cls, const swine_ptr<Fixture>& target) const override;
  std::uint32_t classRefOf(const Class& cls) const override;

  // The process's instance.
  static const FactoryClassServices& get();
};

}  // namespace kvl::object_model
