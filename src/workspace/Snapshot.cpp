#include "workspace/Snapshot.hpp"

#include "core/utils/Exception.hpp"
#include "workspace/Fixture.hpp"

namespace kvl {

Snapshot::~Snapshot() = default;

swine_ptr<Fixture> Snapshot::findFixture(const PrefixName& name) const {
  auto fixture = tryFindFixture(name);
  if (!fixture) THROWF(InputException) << "Prefix with name " << name << " not found";
  return fixture;
}

swine_ptr<Fixture> Snapshot::getFixture(const PrefixName& name, std::optional<AccessType> access) {
  auto fixture = tryGetFixture(name, access);
  if (!fixture) THROWF(InputException) << "Prefix: " << name << " not found";
  return fixture;
}

swine_ptr<Fixture> Snapshot::getFixture(std::uint64_t uuid, std::optional<AccessType> access) {
  auto fixture = tryGetFixture(uuid, access);
  if (!fixture) THROWF(InputException) << "Prefix: " << uuid << " not found";
  return fixture;
}

}  // namespace kvl
