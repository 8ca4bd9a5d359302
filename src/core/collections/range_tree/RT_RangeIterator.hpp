// RT_RangeIterator<K>: the objects of a range tree whose key lies in a key
// range, and the objects indexed with a null key when the range is open on
// the side where null keys sort. The base iterator of a range result: its
// signature and distance stand for the range query.
//
// Order (neither by key nor by address, so it takes part in no join and has
// no serialized form): the blocks of the range by their bounds, ascending,
// from the block that holds the range's lower end up to, not including, the
// first block whose lower bound lies past the range's upper end (every pair
// of those blocks read and tested); within a block the pairs by
// descending object; the null-key objects, descending, before all blocks
// when nullsFirst is set and after them otherwise. An object comes out once
// per key in range under which it is indexed, and once more from the
// null-key part.
//
// Signature: SHA-256 of 34 bytes: u64 type id of K (4 int64, 8 uint64), u64
// type id of UniqueAddress (10), u64 prefix UUID, u64 index record address,
// u8 minInclusive, u8 maxInclusive (0 for an absent bound, as it reads back
// from the serialized form). Bound values are not part of it: two range
// iterators over the same index are at distance 0.0.
//
// detach ends the iteration for good; begin starts a new one.
// Thread safety: one thread at a time, under the API lock; the tree is not
// changed while an iterator over it is in use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/collections/full_text/FT_IndexIterator.hpp"
#include "core/collections/range_tree/IndexBase.hpp"
#include "core/collections/range_tree/KeyRange.hpp"
#include "core/collections/range_tree/RangeTree.hpp"

namespace kvl {

template <typename K>
class RT_RangeIterator final : public FT_IteratorBase {
public:
  using Tree = RangeTree<K>;
  using BlockIterator = FT_IndexIterator<RangeTreeBlock<K>, std::uint64_t>;

  RT_RangeIterator(std::uint64_t uniqueId, IndexHandle index, std::shared_ptr<const Tree> tree, KeyRange<K> range,
                   bool nullsFirst);
  ~RT_RangeIterator() override;

  bool isEnd() override { return !m_valid; }
  void next(UniqueAddress* outKey = nullptr) override;
  const std::type_info& typeInfo() const override;
  std::ostream& dump(std::ostream& os) const override;
  std::unique_ptr<FT_IteratorBase> begin() override;
  void getSignature(std::vector<std::uint8_t>& out) const override;
  void detach() override;
  double compareToImpl(const FT_IteratorBase& other) const override;

  const IndexHandle& getIndex() const noexcept { return m_index; }
  const KeyRange<K>& getRange() const noexcept { return m_range; }
  bool isNullsFirst() const noexcept { return m_nulls_first; }

  // The signature of a range query over the index (see above).
  static void appendSignature(std::uint64_t prefixUUID, std::uint64_t indexAddress, const KeyRange<K>& range,
                              std::vector<std::uint8_t>& out);

private:
  std::unique_ptr<FT_Iterator> makeNullIterator() const;
  bool activateNullIterator();
  bool openBlockIterator();
  bool fetchNext(BlockItemT<K>& out);

  IndexHandle m_index;
  std::shared_ptr<const Tree> m_tree;
  std::optional<typename Tree::RangeIterator> m_cursor;
  std::unique_ptr<FT_Iterator> m_pending_null;
  KeyRange<K> m_range;
  bool m_nulls_first;
  std::unique_ptr<BlockIterator> m_block_iterator;
  bool m_valid = false;
  BlockItemT<K> m_current{};
  std::unique_ptr<FT_Iterator> m_null_iterator;
};

// The null-key stream of a tree, descending; null when the tree (or its
// null-key index) has none or it is empty.
template <typename K>
std::unique_ptr<FT_Iterator> makeNullKeyIterator(const RangeTree<K>* tree);

extern template class RT_RangeIterator<std::int64_t>;
extern template class RT_RangeIterator<std::uint64_t>;

}  // namespace kvl
