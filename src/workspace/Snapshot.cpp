#include "workspace/Snapshot.hpp"

#include <cassert>

#include "core/collections/full_text/TagIndexBase.hpp"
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

// The snapshot keeps every fixture it hands out open until it closes, so the
// memspace outlives the query being read.
Memspace& Snapshot::getQueryMemspace(std::uint64_t uuid) { return *getFixture(uuid); }

TagIndexBase& Snapshot::getQueryTagIndex(Memspace& memspace) {
  // Only fixtures are handed out by getQueryMemspace.
  assert(dynamic_cast<Fixture*>(&memspace) != nullptr);
  return static_cast<Fixture&>(memspace).getResourceManager().select<TagIndexBase>();
}

}  // namespace kvl
