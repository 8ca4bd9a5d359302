#include "core/collections/range_tree/RT_RangeIterator.hpp"

#include <ostream>

#include "core/memory/alloc/Memspace.hpp"
#include "core/serialization/Types.hpp"
#include "core/serialization/serial.hpp"
#include "core/utils/sha256.hpp"

namespace kvl {

template <typename K>
std::unique_ptr<FT_Iterator> makeNullKeyIterator(const RangeTree<K>* tree) {
  if (!tree) return nullptr;
  auto nulls = tree->nullIndex();
  if (!nulls) return nullptr;
  std::unique_ptr<FT_Iterator> result = FT_IndexIterator<NullKeyIndex, std::uint64_t>::constructor(std::move(*nulls), -1);
  if (result->isEnd()) return nullptr;
  return result;
}

template <typename K>
RT_RangeIterator<K>::RT_RangeIterator(std::uint64_t uniqueId, IndexHandle index, std::shared_ptr<const Tree> tree,
                                      KeyRange<K> range, bool nullsFirst)
    : FT_IteratorBase(uniqueId),
      m_index(std::move(index)),
      m_tree(std::move(tree)),
      m_range(range),
      m_nulls_first(nullsFirst) {
  if (m_tree) m_cursor.emplace(m_range.min ? m_tree->lowerBound(*m_range.min) : m_tree->beginBlocks(1));
  const bool nullSideOpen = m_nulls_first ? !m_range.min : !m_range.max;
  if (nullSideOpen) m_pending_null = makeNullKeyIterator(m_tree.get());
  if (m_nulls_first) {
    if (!activateNullIterator()) openBlockIterator();
  } else if (!openBlockIterator()) {
    activateNullIterator();
  }
  if (m_block_iterator || m_null_iterator) m_valid = fetchNext(m_current);
}

template <typename K>
RT_RangeIterator<K>::~RT_RangeIterator() = default;

template <typename K>
bool RT_RangeIterator<K>::activateNullIterator() {
  if (m_pending_null) m_null_iterator = std::move(m_pending_null);
  if (m_null_iterator && m_null_iterator->isEnd()) m_null_iterator.reset();
  return m_null_iterator != nullptr;
}

template <typename K>
bool RT_RangeIterator<K>::openBlockIterator() {
  m_block_iterator.reset();
  // A block holds at least one pair; an empty one (a damaged tree) is passed
  // over rather than read.
  // The blocks from the first whose lower bound passes the range's upper
  // end on hold no pair of it: the block part ends there.
  for (; m_cursor && !m_cursor->isEnd() && !m_range.endsBefore(m_cursor->lower().key); m_cursor->next()) {
    m_block_iterator = BlockIterator::constructor(m_cursor->getBlock(), -1);
    if (!m_block_iterator->isEnd()) return true;
  }
  m_block_iterator.reset();
  return false;
}

template <typename K>
bool RT_RangeIterator<K>::fetchNext(BlockItemT<K>& out) {
  while (m_block_iterator) {
    out = m_block_iterator->currentItem();
    m_block_iterator->next();
    if (m_block_iterator->isEnd()) {
      m_cursor->next();
      if (!openBlockIterator() && !m_nulls_first && !m_range.max) activateNullIterator();
    }
    // The pair is tested after its stream moved on, so the last pair of a
    // block is tested with the cursor already on the next block.
    if (m_range.contains(out.key)) return true;
  }
  if (m_null_iterator) {
    m_null_iterator->next(&out.value);
    if (m_null_iterator->isEnd()) {
      m_null_iterator.reset();
      if (m_nulls_first) openBlockIterator();
    }
    return true;
  }
  return false;
}

template <typename K>
void RT_RangeIterator<K>::next(UniqueAddress* outKey) {
  if (!m_valid) return;
  if (outKey) *outKey = m_current.value;
  m_valid = fetchNext(m_current);
}

template <typename K>
const std::type_info& RT_RangeIterator<K>::typeInfo() const {
  return typeid(RT_RangeIterator<K>);
}

template <typename K>
std::ostream& RT_RangeIterator<K>::dump(std::ostream& os) const {
  return os << "RT_RangeIterator";
}

template <typename K>
std::unique_ptr<FT_IteratorBase> RT_RangeIterator<K>::begin() {
  return std::make_unique<RT_RangeIterator>(getUID(), m_index, m_tree, m_range, m_nulls_first);
}

template <typename K>
void RT_RangeIterator<K>::appendSignature(std::uint64_t prefixUUID, std::uint64_t indexAddress,
                                          const KeyRange<K>& range, std::vector<std::uint8_t>& out) {
  std::vector<std::byte> bytes;
  serial::write<std::uint64_t>(bytes, serial::typeId<K>());
  serial::write<std::uint64_t>(bytes, serial::typeId<UniqueAddress>());
  serial::write<std::uint64_t>(bytes, prefixUUID);
  serial::write<std::uint64_t>(bytes, indexAddress);
  // An absent bound reads back from the serialized form with its flag
  // clear: it signs so here too, or a query read back would sign apart from
  // the one written.
  serial::write<std::uint8_t>(bytes, range.min && range.minInclusive ? 1 : 0);
  serial::write<std::uint8_t>(bytes, range.max && range.maxInclusive ? 1 : 0);
  appendSha256({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, out);
}

template <typename K>
void RT_RangeIterator<K>::getSignature(std::vector<std::uint8_t>& out) const {
  appendSignature(m_index.getMemspace().getUUID(), m_index.getAddress(), m_range, out);
}

template <typename K>
void RT_RangeIterator<K>::detach() {
  m_block_iterator.reset();
  m_null_iterator.reset();
  m_pending_null.reset();
  m_valid = false;
}

template <typename K>
double RT_RangeIterator<K>::compareToImpl(const FT_IteratorBase& other) const {
  if (other.typeInfo() != typeInfo()) return 1.0;
  const auto& that = static_cast<const RT_RangeIterator&>(other);
  return that.m_index.getAddress() == m_index.getAddress() ? 0.0 : 1.0;
}

template std::unique_ptr<FT_Iterator> makeNullKeyIterator(const RangeTree<std::int64_t>*);
template std::unique_ptr<FT_Iterator> makeNullKeyIterator(const RangeTree<std::uint64_t>*);
template class RT_RangeIterator<std::int64_t>;
template class RT_RangeIterator<std::uint64_t>;

}  // namespace kvl
