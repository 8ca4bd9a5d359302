#include "core/collections/range_tree/RT_FTIterator.hpp"

#include "core/collections/range_tree/RT_RangeIterator.hpp"
#include "core/collections/range_tree/RT_Serialization.hpp"
#include "core/memory/alloc/Memspace.hpp"

namespace kvl {

namespace {

// Whether every pair of the cursor's block lies in the range: the block's
// pairs lie at or above its lower bound and below its upper bound, so the
// bounds' keys decide. The last block has no upper bound and is never whole.
template <typename K>
bool isWholeBlock(const typename RangeTree<K>::RangeIterator& cursor, const KeyRange<K>& range) {
  if (!cursor.upper()) return false;
  const K lower = cursor.lower().key;
  const K upper = cursor.upper()->key;
  const bool aboveMin = !range.min || *range.min < lower || (lower == *range.min && range.minInclusive);
  const bool belowMax = !range.max || upper < *range.max || (upper == *range.max && range.maxInclusive);
  return aboveMin && belowMax;
}

}  // namespace

template <typename K>
FT_IteratorList RT_FTIterator<K>::makeChildren(const RangeTree<K>* tree, const KeyRange<K>& range, bool nullsFirst,
                                               int direction) {
  FT_IteratorList children;
  if (!tree) return children;
  auto cursor = range.min ? tree->lowerBound(*range.min) : tree->beginBlocks(1);
  // Blocks follow in bound order: from the first whose lower bound passes
  // the upper end on, none holds a pair of the range.
  for (; !cursor.isEnd() && !range.endsBefore(cursor.lower().key); cursor.next()) {
    if (isWholeBlock(cursor, range)) {
      children.push_back(FT_IndexIterator<RangeTreeBlock<K>, std::uint64_t>::constructor(cursor.getBlock(), direction));
    } else {
      children.push_back(std::make_unique<FT_BoundIterator<K>>(cursor.getBlock(), direction, range));
    }
  }
  const bool nullSideOpen = nullsFirst ? !range.min : !range.max;
  if (nullSideOpen && tree->getNullIndexAddress() != 0) {
    if (auto nulls = tree->nullIndex()) {
      children.push_back(FT_IndexIterator<NullKeyIndex, std::uint64_t>::constructor(std::move(*nulls), direction));
    }
  }
  return children;
}

template <typename K>
RT_FTIterator<K>::RT_FTIterator(const IndexHandle& index, const std::shared_ptr<const RangeTree<K>>& tree,
                                KeyRange<K> range, bool nullsFirst, int direction)
    : FT_JoinORXIterator(makeChildren(tree.get(), range, nullsFirst, direction), direction, false),
      m_prefix_uuid(index.getMemspace().getUUID()),
      m_index_address(index.getAddress()),
      m_range(range),
      m_nulls_first(nullsFirst) {}

template <typename K>
RT_FTIterator<K>::RT_FTIterator(std::uint64_t uniqueId, FT_IteratorList children, int direction,
                                const RT_FTIterator& from)
    : FT_JoinORXIterator(uniqueId, std::move(children), direction, false),
      m_prefix_uuid(from.m_prefix_uuid),
      m_index_address(from.m_index_address),
      m_range(from.m_range),
      m_nulls_first(from.m_nulls_first) {}

template <typename K>
RT_FTIterator<K>::~RT_FTIterator() = default;

template <typename K>
std::unique_ptr<FT_Iterator> RT_FTIterator<K>::makeCopy(FT_IteratorList children, int direction) const {
  return std::unique_ptr<FT_Iterator>(new RT_FTIterator(getUID(), std::move(children), direction, *this));
}

template <typename K>
void RT_FTIterator<K>::getSignature(std::vector<std::uint8_t>& out) const {
  RT_RangeIterator<K>::appendSignature(m_prefix_uuid, m_index_address, m_range, out);
}

template <typename K>
void RT_FTIterator<K>::serializeFTIterator(std::vector<std::byte>& buf) const {
  writeRangeQuery(buf, m_prefix_uuid, m_index_address, m_range, m_nulls_first);
}

template class RT_FTIterator<std::int64_t>;
template class RT_FTIterator<std::uint64_t>;

}  // namespace kvl
