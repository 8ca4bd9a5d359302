#include "object_model/prefix/MinimalTagIndex.hpp"

#include "object_model/class/ClassFactory.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

MinimalTagIndex::MinimalTagIndex(const swine_ptr<Fixture>& fixture, ClassFactory&, EnumFactory&)
    : m_record(fixture) {
  // Made zero-filled: version 0, no containers.
  m_record.modify();
}

MinimalTagIndex::MinimalTagIndex(const swine_ptr<Fixture>& fixture, std::uint64_t address, ClassFactory&,
                                 EnumFactory&)
    : m_record(fixture, address) {}

void MinimalTagIndex::addTypeTag(PyObject*, std::uint64_t, bool) { ++m_pending; }

void MinimalTagIndex::removeTypeTag(std::uint64_t, std::uint64_t) {
  if (m_pending > 0) --m_pending;
}

void MinimalTagIndex::flush() {
  m_dropped += m_pending;
  m_pending = 0;
}

void MinimalTagIndex::commit() {
  flush();
  m_record.detach();
}

void MinimalTagIndex::detach() { m_record.detach(); }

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
