// RangeIteratorFactory<K>: a range query over an index collection as the
// query layer holds it: which index, which key range, where null keys sort.
// Builds the range iterator (RT_RangeIterator, for signature and distance)
// and the range join iterator (RT_FTIterator, for iteration, counting and
// joins) on demand; each built iterator takes its own references, so it
// outlives the factory. Immutable once built.
//
// Serialized form: u16 factory type 1, then
//   u64 type id of K (4 int64, 8 uint64), u64 type id of UniqueAddress
//   (10), u64 prefix UUID, u64 index record address, the key range
//   (RT_Serialization.hpp), u8 nullsFirst.
// The form names the index record, not its tree (IndexBase.hpp).
//
// Thread safety: under the API lock, like every query iterator.
#pragma once

#include <memory>

#include "core/collections/full_text/IteratorFactory.hpp"
#include "core/collections/range_tree/IndexBase.hpp"
#include "core/collections/range_tree/KeyRange.hpp"

namespace kvl {

template <typename K>
class RangeIteratorFactory final : public IteratorFactory {
public:
  RangeIteratorFactory(IndexHandle index, std::shared_ptr<const RangeTree<K>> tree, KeyRange<K> range,
                       bool nullsFirst);
  ~RangeIteratorFactory() override;

  std::unique_ptr<FT_IteratorBase> createRangeIterator() const override;
  std::unique_ptr<FT_Iterator> createFTIterator() const override;
  std::uint16_t getSerialTypeId() const override { return 1; }
  void serializeIteratorFactory(std::vector<std::byte>& buf) const override;

  const IndexHandle& getIndex() const noexcept { return m_index; }
  const std::shared_ptr<const RangeTree<K>>& getTree() const noexcept { return m_tree; }
  const KeyRange<K>& getRange() const noexcept { return m_range; }
  bool isNullsFirst() const noexcept { return m_nulls_first; }

private:
  IndexHandle m_index;
  std::shared_ptr<const RangeTree<K>> m_tree;
  KeyRange<K> m_range;
  bool m_nulls_first;
};

extern template class RangeIteratorFactory<std::int64_t>;
extern template class RangeIteratorFactory<std::uint64_t>;

}  // namespace kvl
