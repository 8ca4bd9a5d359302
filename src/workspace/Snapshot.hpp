// Snapshot: how the rest of the system finds fixtures - by prefix name, by
// prefix UUID (0: the current one) or the current one - each with an
// optional access requirement. The workspace is the head implementation; a
// workspace view is a read-only one at fixed state numbers. Code that reads
// persisted data works against this interface and runs unchanged on both.
//
// A null swine_ptr means "no such fixture". The non-virtual look-ups raise
// InputException instead:
//   findFixture(name)        "Prefix with name <name> not found"
//   getFixture(name, access) "Prefix: <name> not found"
//   getFixture(uuid, access) "Prefix: <uuid in decimal> not found"
//
// It is also the source the readers of serialized queries find their
// prefixes and tag indexes in (QuerySource): a prefix by getFixture(uuid),
// its tag index by the fixture's resource manager.
//
// Thread safety: as each implementation says; the workspace serves it under
// the API lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/collections/full_text/QuerySource.hpp"
#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "workspace/PrefixName.hpp"

namespace kvl {

class DataFilterState;
class DataMaskingState;
class Fixture;
class LangCache;
class ProcessTimer;

class Snapshot : public std::enable_shared_from_this<Snapshot>, public QuerySource {
public:
  Snapshot() = default;
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  virtual ~Snapshot();

  virtual bool prefixExists(const PrefixName& name) const = 0;
  virtual swine_ptr<Fixture> tryGetFixture(std::uint64_t uuid, std::optional<AccessType> access = std::nullopt) = 0;
  virtual swine_ptr<Fixture> tryGetFixture(const PrefixName& name,
                                           std::optional<AccessType> access = std::nullopt) = 0;
  virtual swine_ptr<Fixture> getCurrentFixture() = 0;
  // An already-open fixture, or null.
  virtual swine_ptr<Fixture> tryFindFixture(const PrefixName& name) const = 0;
  virtual void close(bool interpreterGone, ProcessTimer* parent) = 0;
  virtual bool close(const PrefixName& name) = 0;
  virtual std::shared_ptr<LangCache> getLangCache() const = 0;
  virtual bool isMutable() const = 0;
  virtual std::shared_ptr<DataMaskingState> getDataMaskingState(const PrefixName& name) const = 0;
  virtual std::shared_ptr<DataFilterState> getDataFilterState(const PrefixName& name) const = 0;
  virtual Snapshot& getHead() = 0;
  virtual std::optional<AccessType> getAccessType() const = 0;
  virtual std::size_t getFixtureCount() const = 0;

  swine_ptr<Fixture> findFixture(const PrefixName& name) const;
  swine_ptr<Fixture> getFixture(const PrefixName& name, std::optional<AccessType> access = std::nullopt);
  swine_ptr<Fixture> getFixture(std::uint64_t uuid, std::optional<AccessType> access = std::nullopt);

  Memspace& getQueryMemspace(std::uint64_t uuid) override;
  TagIndexBase& getQueryTagIndex(Memspace& memspace) override;
};

}  // namespace kvl
