// FT_MissingIndexIterator: stands for tags that have no inverted list yet.
// Always at its end, it carries the tag keys, the prefix UUID and the
// direction into the serialized form (an index body, serial type id 1) and
// the signature, so that the query can be rebuilt later when the tags exist.
//
// getKey (and so keyChanged) raises InputException "Missing index iterator
// has no key"; stepping, detach, stop and joinBound do nothing; join, limitBy
// and nextKeyEquals answer false and peek nothing. Two missing-index
// iterators are at distance 0.0 whatever their keys.
#pragma once

#include <optional>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace kvl {

class FT_MissingIndexIterator final : public FT_Iterator {
public:
  FT_MissingIndexIterator(std::uint64_t prefixUUID, int direction, std::vector<std::uint64_t> keys);
  ~FT_MissingIndexIterator() override;

  bool isEnd() override { return true; }
  void next(UniqueAddress* = nullptr) override {}
  const std::type_info& typeInfo() const override;
  std::ostream& dump(std::ostream& os) const override;
  double compareToImpl(const FT_IteratorBase& other) const override;

  UniqueAddress getKey() override;
  void operator++() override {}
  void operator--() override {}
  bool join(UniqueAddress, int) override { return false; }
  void joinBound(UniqueAddress) override {}
  std::optional<UniqueAddress> peek(UniqueAddress) override { return std::nullopt; }
  bool nextKeyEquals() override { return false; }
  std::unique_ptr<FT_Iterator> beginTyped(int direction) override;
  bool limitBy(UniqueAddress) override { return false; }
  void stop() override {}
  std::uint16_t getSerialTypeId() const override { return 1; }
  void serializeFTIterator(std::vector<std::byte>& buf) const override;

  std::uint64_t getPrefixUUID() const noexcept { return m_prefixUUID; }
  const std::vector<std::uint64_t>& keys() const noexcept { return m_keys; }

private:
  std::uint64_t m_prefixUUID;
  int m_direction;
  std::vector<std::uint64_t> m_keys;
};

}  // namespace kvl
