/*
 * Keeps a pair of maps, name to UUID and UUID to name, that are filled and emptied together. Names
 * from earlier walks and from new ones both pass through tryRegister, which opens a prefix file
 * only for a name not yet in the maps. The find methods answer from the maps alone, while
 * getPrefixFileName asks the underlying catalog and ignores them.
 */
#include "workspace/FixtureCatalog.hpp"

#include <atomic>
#include <exception>
#include <memory>

#include "core/memory/alloc/MetaAllocator.hpp"
#include "core/memory/cache/PrefixImpl.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/utils/Exception.hpp"
#include "workspace/Fixture.hpp"

namespace kvl {

namespace {

// The UUID of the prefix file, or none while it holds no committed state.
std::optional<std::uint64_t> readPrefixUUID(const std::string& path, const std::string& name) {
  auto storage = std::make_shared<BDevStorage>(path, AccessType::READ_ONLY);
  std::atomic<std::uint64_t> dirty{0};
  std::optional<std::uint64_t> uuid;
  {
    // The prefix holds a pointer to dirty, so the counter is declared outside this block; the
    // block ends the prefix and its allocator before the storage is closed.
    auto prefix = std::make_shared<PrefixImpl>(name, &dirty, nullptr, storage);
    // At state 0 there is no root record to read, so uuid stays empty and tryRegister reports the
    // name as unsettled.
    if (prefix->getStateNum(false) > 0) {
      MetaAllocator meta(prefix, nullptr, true);
      uuid = Fixture::readUUID(prefix, meta);
    }
  }
  storage->close();
  return uuid;
}

}  // namespace

FixtureCatalog::FixtureCatalog(PrefixCatalog& catalog) : m_catalog(catalog) {
  for (const std::string& name : catalog.getSeenNames()) tryRegister(name);
}

void FixtureCatalog::refresh() const {
  m_catalog.forAll([this](const std::string& name) { return tryRegister(name); });
}

bool FixtureCatalog::tryRegister(const std::string& text) const {
  if (m_uuids.count(text)) return true;
  std::optional<PrefixName> name;
  try {
    name.emplace(text);
  } catch (const InternalException&) {
    return true;  // a file no prefix name can reach
  }
  if (!m_catalog.exists(*name)) return true;
  try {
    const auto uuid = readPrefixUUID(m_catalog.getFileName(*name), text);
    if (!uuid) return false;
    add(*name, *uuid);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void FixtureCatalog::add(const PrefixName& name, const Fixture& fixture) { add(name, fixture.getUUID()); }

// Const because the const walk registers through it; the maps are mutable for that reason.
void FixtureCatalog::add(const PrefixName& name, std::uint64_t uuid) const {
  m_uuids[name.get()] = uuid;
  m_names[uuid] = name.get();
}

bool FixtureCatalog::drop(const PrefixName& name, bool ifExists) {
  const auto found = m_uuids.find(name.get());
  if (found != m_uuids.end()) {
    // The reverse entry goes first, since erasing found invalidates the iterator that supplies its
    // UUID. An unregistered name skips this and still reaches the catalog's drop.
    m_names.erase(found->second);
    m_uuids.erase(found);
  }
  return m_catalog.drop(name, ifExists);
}

std::optional<std::uint64_t> FixtureCatalog::findUUID(const PrefixName& name) const {
  const auto found = m_uuids.find(name.get());
  if (found == m_uuids.end()) return std::nullopt;
  return found->second;
}

std::optional<std::string> FixtureCatalog::findName(std::uint64_t uuid) const {
  const auto found = m_names.find(uuid);
  if (found == m_names.end()) return std::nullopt;
  return found->second;
}

std::string FixtureCatalog::getPrefixFileName(const PrefixName& name) const {
  if (!m_catalog.exists(name)) THROWF(PrefixNotFoundException) << "Prefix does not exist: " << name;
  return m_catalog.getFileName(name);
}

}  // namespace kvl
