// PrefixHashScope: what hashing a value for a prefix's persistent sets and
// dicts needs of that prefix (python::HashScope, PyHash.hpp), answered by
// the prefix's object model: its name, its class factory (memo types hash
// by the address of their class there, created under the fixture lock when
// missing, which refuses a read-only prefix) and its enum factory (an
// EnumValueRepr stands for the prefix's EnumValue).
//
// installMemberCollectionHook makes it the scope in which the member rows
// build a persistent Set or Dict from a Python set or dict stored as a
// member (Member.hpp's makeCollection, CollectionKinds.hpp); the
// object-model initializer installs it at its first run, keeping the other
// member services as they are.
//
// Requires the GIL and the API lock; the scope lives no longer than the
// fixture handle it holds.
#pragma once

#include "bindings/python/PyHash.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

class PrefixHashScope final : public python::HashScope {
public:
  explicit PrefixHashScope(swine_ptr<Fixture> fixture) : m_fixture(std::move(fixture)) {}

  PrefixName getPrefixName() const override;
  std::uint64_t tryGetExistingClassAddress(PyTypeObject* type) override;
  std::uint64_t getOrCreateClassAddress(PyTypeObject* type) override;
  PyObject* tryGetEnumValue(PyObject* repr) override;

private:
  swine_ptr<Fixture> m_fixture;
};

// Idempotent; an installed hook is kept.
void installMemberCollectionHook();

}  // namespace kvl::object_model
