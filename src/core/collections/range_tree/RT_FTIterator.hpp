// RT_FTIterator<K>: a range query as an address-ordered query stream, so
// that a range result can be counted, joined with tag queries and sorted by
// another index. An OR join (not exclusive, direction -1) of one stream per
// block from the block of the range's lower end up to, not including, the
// first block whose lower bound lies past the range's upper end (the last
// block of the tree when there is none; a block wholly inside the range read
// whole, the others through a bound stream that drops pairs outside it) and,
// when the range is open on
// the side where null keys sort, the stream of the null-key index. An object
// comes out once per pair of it in range, plus once when it also has a null
// key and the null-key stream takes part. The children are fixed when it is
// built; blocks created later are not visited.
//
// Serialized form (serial type id 2, framed like every query stream: u16
// type id, then the body):
//   u64 type id of K (4 int64, 8 uint64), u64 type id of UniqueAddress (10),
//   u64 prefix UUID, u64 index record address, the key range
//   (RT_Serialization.hpp), u8 nullsFirst.
// The reader (deserializeFT_Iterator) opens the index record again and
// builds the join over the tree it names then.
//
// Signature: the signature of the range iterator over the same range
// (RT_RangeIterator.hpp), which is what a range result signs with.
//
// Copies (begin, beginTyped) are range joins too, over copies of the
// children, with the same unique id: a sort filtered by a range, and a
// sort nested over it, hold copies, which must still sign and serialize as
// the range query.
// Thread safety: as every query stream.
#pragma once

#include "core/collections/full_text/FT_JoinORXIterator.hpp"
#include "core/collections/range_tree/IndexBase.hpp"
#include "core/collections/range_tree/KeyRange.hpp"

namespace kvl {

template <typename K>
class RT_FTIterator final : public FT_JoinORXIterator {
public:
  // Descending unless told otherwise (a range join read back inside an
  // ascending query).
  RT_FTIterator(const IndexHandle& index, const std::shared_ptr<const RangeTree<K>>& tree, KeyRange<K> range,
                bool nullsFirst, int direction = -1);
  ~RT_FTIterator() override;

  void getSignature(std::vector<std::uint8_t>& out) const override;
  std::uint16_t getSerialTypeId() const override { return 2; }
  void serializeFTIterator(std::vector<std::byte>& buf) const override;

  std::uint64_t getPrefixUUID() const noexcept { return m_prefix_uuid; }
  std::uint64_t getIndexAddress() const noexcept { return m_index_address; }
  const KeyRange<K>& getRange() const noexcept { return m_range; }
  bool isNullsFirst() const noexcept { return m_nulls_first; }

  // The streams of the range's blocks and null keys, as the join holds them.
  static FT_IteratorList makeChildren(const RangeTree<K>* tree, const KeyRange<K>& range, bool nullsFirst,
                                     int direction = -1);

private:
  RT_FTIterator(std::uint64_t uniqueId, FT_IteratorList children, int direction, const RT_FTIterator& from);
  std::unique_ptr<FT_Iterator> makeCopy(FT_IteratorList children, int direction) const override;

  std::uint64_t m_prefix_uuid;
  std::uint64_t m_index_address;
  KeyRange<K> m_range;
  bool m_nulls_first;
};

extern template class RT_FTIterator<std::int64_t>;
extern template class RT_FTIterator<std::uint64_t>;

}  // namespace kvl
