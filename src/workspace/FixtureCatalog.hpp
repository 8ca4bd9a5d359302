// FixtureCatalog: prefix names and prefix UUIDs, both ways, for a
// workspace. It learns a pair when the workspace opens a prefix (add), and
// the pairs of prefixes nobody opened here by walking the root folder
// (refresh) and reading each prefix file's UUID from its root record.
//
// Registration of a name reported by the walk (tryRegister) opens the file
// read-only (no lock file), and registers it when a state was committed;
// any std::exception on the way leaves it unregistered. Its answer tells the
// walk whether the name is settled: a name whose prefix file exists but
// holds no committed state yet, or cannot be read as a prefix now, is not,
// so a later walk looks at it again; every other name is.
//
// Pairs leave the maps only through drop. Errors: getPrefixFileName of a
// missing file raises PrefixNotFoundException "Prefix does not exist:
// <name>"; folder listing failures pass on (PrefixCatalog); the maps keep
// what was registered before.
//
// Thread safety: none; the workspace calls it under the API lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "workspace/PrefixCatalog.hpp"

namespace kvl {

class Fixture;

class FixtureCatalog {
public:
  // Registers the names the catalog's walks have already reported.
  explicit FixtureCatalog(PrefixCatalog& catalog);

  // Walks the root folder, registering what it finds.
  void refresh() const;
  void add(const PrefixName& name, const Fixture& fixture);
  void add(const PrefixName& name, std::uint64_t uuid) const;
  bool drop(const PrefixName& name, bool ifExists);
  std::optional<std::uint64_t> findUUID(const PrefixName& name) const;
  std::optional<std::string> findName(std::uint64_t uuid) const;
  std::string getPrefixFileName(const PrefixName& name) const;
  std::unordered_map<std::string, std::uint64_t> getPrefixMap() const { return m_uuids; }

  // Registers one reported name; true when it is settled (see above).
  bool tryRegister(const std::string& name) const;

private:
  PrefixCatalog& m_catalog;
  mutable std::unordered_map<std::string, std::uint64_t> m_uuids;
  mutable std::unordered_map<std::uint64_t, std::string> m_names;
};

}  // namespace kvl
