/*
 * Keeps the arguments of a range query and passes the same index, tree, range and null placement
 * to either kind of iterator, so that both stand for one query. The serialized form is written
 * from the same fields, except that it takes the index's identity in place of the tree.
 */
#include "core/collections/range_tree/RangeIteratorFactory.hpp"

#include "core/collections/range_tree/RT_FTIterator.hpp"
#include "core/collections/range_tree/RT_RangeIterator.hpp"
#include "core/collections/range_tree/RT_Serialization.hpp"
#include "core/memory/alloc/Memspace.hpp"

namespace kvl {

template <typename K>
RangeIteratorFactory<K>::RangeIteratorFactory(IndexHandle index, std::shared_ptr<const RangeTree<K>> tree,
                                              KeyRange<K> range, bool nullsFirst)
    : m_index(std::move(index)), m_tree(std::move(tree)), m_range(range), m_nulls_first(nullsFirst) {}

template <typename K>
RangeIteratorFactory<K>::~RangeIteratorFactory() = default;

// Draws a new unique id on each call, so that several iterators built by one factory can be told
// apart.
template <typename K>
std::unique_ptr<FT_IteratorBase> RangeIteratorFactory<K>::createRangeIterator() const {
  return std::make_unique<RT_RangeIterator<K>>(FT_IteratorBase::nextUniqueId(), m_index, m_tree, m_range,
                                               m_nulls_first);
}

template <typename K>
std::unique_ptr<FT_Iterator> RangeIteratorFactory<K>::createFTIterator() const {
  return std::make_unique<RT_FTIterator<K>>(m_index, m_tree, m_range, m_nulls_first);
}

template <typename K>
void RangeIteratorFactory<K>::serializeIteratorFactory(std::vector<std::byte>& buf) const {
  writeRangeQuery(buf, m_index.getMemspace().getUUID(), m_index.getAddress(), m_range, m_nulls_first);
}

template class RangeIteratorFactory<std::int64_t>;
template class RangeIteratorFactory<std::uint64_t>;

}  // namespace kvl
