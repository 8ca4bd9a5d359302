#include "object_model/tags/TagDef.hpp"

#include "object_model/class/ClassFactory.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

std::pair<std::uint64_t, std::uint64_t> TagDef::resolveClassTag(ClassFactory& factory) {
  if (m_address) return {m_prefix_uuid, m_address};
  std::shared_ptr<Class> cls = factory.tryGetExistingType(m_type);
  if (!cls) {
    const FixtureLock lock(factory.getFixture());
    cls = factory.getOrCreateType(m_type);
  }
  // The record address: the one type tags of the class's instances use.
  m_address = cls->getAddress();
  m_prefix_uuid = cls->getFixtureUUID();
  return {m_prefix_uuid, m_address};
}

}  // namespace kvl::object_model
