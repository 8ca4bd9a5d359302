// FT_IndexIterator<Index, IndexKey>: the leaf stream over one index, the
// UniqueAddress keys it holds in either direction, with the seeks the joins
// need. Instances (FT_IndexIterator.cpp), one per kind of index:
//
//   Index                                        IndexKey     serialized index type id
//   MorphingUniqueIndex (inverted list of a tag) TagAddress   (10 << 32) | (9 << 16) | 1
//   the same, a long tag                         LongTagKey   the same (not serializable:
//                                                             "Type ID not found for ...")
//   RangeTreeBlock<int64> / <uint64>             u64          (id(pair) << 32) | (9 << 16) | 2
//   NullKeyIndex (null keys of a range tree)     u64          (10 << 32) | (8 << 16) | 2
//   FT_MemoryIndex<> (a sorted run in memory)    u64          (10 << 16) | 3
//
// A range-tree block holds (key, object) pairs in block order (object, then
// key): the stream's key is the pair's object, so an object indexed under
// several keys of the block comes out once per pair; currentItem gives the
// whole pair. FT_BoundIterator<K> walks one block and yields only the pairs
// whose key lies in a KeyRange.
//
// Index references: the iterator keeps a shared reference to the index (an
// inverted list stays alive as long as an iterator or a copy of it reads
// it, whatever the object cache does meanwhile). borrowData makes a
// reference that does not own, for callers that keep the index alive
// themselves. The owning form (`constructor`) moves the index into a shared
// object that its loader hands back after a detach.
//
// Detach and re-join: detach remembers the current item (or that the stream
// was at its end), drops the join iterator and, when a loader exists, the
// index reference. The next reading operation re-joins: it asks the loader
// for the index again (null: the stream ends, no error), builds a fresh join
// iterator and joins it to the remembered item in the stream's direction (the
// item itself, or the next one in the direction; nothing: the end). On a
// block the remembered item is the whole pair, not only its object: an
// object under several keys of the block comes back on the pair it was on,
// so no pair of it is yielded twice. A limit set before the detach does not
// survive it.
//
// Limits (limitBy) are exclusive and apply to objects: an ascending stream
// ends before the first object >= the limit, a descending one before the
// first object <= it. On a block the test looks at the object only, never
// at the pair's key.
//
// End: a forced end (stop, a re-join that found nothing) is cleared by join,
// joinBound and limitBy; join and joinBound after stop seek from a fresh
// join iterator, so a stopped stream can be re-positioned.
//
// Serialized body (serial type id 1): index type id u64, key type id u64
// (10), index key type id u64 (14 TagAddress, 8 u64), prefix UUID u64,
// direction i8, key count u32, keys u64 each (the key vector, or the index
// key alone when the vector is empty). Without an index key it throws
// InternalException "Index key is required for serialization"; a sorted run
// has no prefix: "Memspace.UUID is not set".
//
// Thread safety: one thread at a time, under the API lock; the iterator
// takes no lock of its own (a loader may).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/collections/b_index/mb_index.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/collections/full_text/FT_MemoryIndex.hpp"
#include "core/collections/range_tree/KeyRange.hpp"
#include "core/collections/range_tree/RangeTree.hpp"
#include "core/memory/address/TagAddress.hpp"
#include "core/utils/num_pack.hpp"

namespace kvl {

using MorphingUniqueIndex = MorphingBIndex<UniqueAddress, Address, std::less<UniqueAddress>>;
using LongTagKey = num_pack<std::uint64_t, 2>;
using NullKeyIndex = v_bindex<UniqueAddress, std::uint64_t, std::less<UniqueAddress>>;

// The join iterator and the item of each kind of index.
template <typename Index>
struct FT_IndexJoin;

template <typename T, typename A, typename Cmp>
struct FT_IndexJoin<v_bindex<T, A, Cmp>> {
  using type = typename v_bindex<T, A, Cmp>::joinable_iterator;
  using item_type = T;
};

template <>
struct FT_IndexJoin<MorphingUniqueIndex> {
  using type = MorphingUniqueIndex::Iterator;
  using item_type = UniqueAddress;
};

template <typename K, typename Cmp>
struct FT_IndexJoin<FT_MemoryIndex<K, Cmp>> {
  using type = typename FT_MemoryIndex<K, Cmp>::join_iterator;
  using item_type = K;
};

template <typename Index, typename IndexKey>
class FT_IndexIterator : public FT_Iterator {
public:
  using IndexPtr = std::shared_ptr<const Index>;
  // Returns the index again after a detach; null when it no longer exists.
  using Loader = std::function<IndexPtr()>;
  using JoinIterator = typename FT_IndexJoin<Index>::type;
  using Item = typename FT_IndexJoin<Index>::item_type;

  // Over `index` (null: at its end), positioned at the first key in the
  // direction; a fresh unique id, or the given one.
  FT_IndexIterator(IndexPtr index, int direction, std::optional<IndexKey> indexKey = std::nullopt,
                   std::vector<IndexKey> indexKeys = {}, Loader loader = {});
  FT_IndexIterator(std::uint64_t uniqueId, IndexPtr index, int direction, std::optional<IndexKey> indexKey,
                   std::vector<IndexKey> indexKeys, Loader loader);
  ~FT_IndexIterator() override;

  // The owning form: the index is moved into a shared object that the
  // loader returns.
  static std::unique_ptr<FT_IndexIterator> constructor(Index index, int direction,
                                                       std::optional<IndexKey> indexKey = std::nullopt,
                                                       std::vector<IndexKey> indexKeys = {});
  // A reference that does not own: the caller keeps the index alive.
  static IndexPtr borrowData(const Index& index);

  bool isEnd() override;
  void next(UniqueAddress* outKey = nullptr) override;
  const std::type_info& typeInfo() const override;
  std::ostream& dump(std::ostream& os) const override;
  void detach() override;
  double compareToImpl(const FT_IteratorBase& other) const override;

  UniqueAddress getKey() override;
  // getKey without a second virtual call: a join tests it after every seek.
  bool keyChanged(UniqueAddress& last) override;
  void operator++() override;
  void operator--() override;
  bool join(UniqueAddress key, int direction) override;
  bool joinKey(UniqueAddress& key, int direction) override;
  bool stepKey(int direction, UniqueAddress& key) override;
  void joinBound(UniqueAddress key) override;
  std::optional<UniqueAddress> peek(UniqueAddress key) override;
  bool nextKeyEquals() override;
  std::unique_ptr<FT_Iterator> beginTyped(int direction) override;
  bool limitBy(UniqueAddress key) override;
  void stop() override;
  std::uint16_t getSerialTypeId() const override { return 1; }
  void serializeFTIterator(std::vector<std::byte>& buf) const override;

  // The item under the iterator (a range-tree block: the whole pair);
  // requires !isEnd().
  Item currentItem();
  int getDirection() const noexcept { return m_direction; }
  const std::optional<IndexKey>& getIndexKey() const noexcept { return m_index_key; }
  bool isDetached() const noexcept { return m_detached; }
  // The index referred to now (null while detached with a loader).
  const IndexPtr& getIndexPtr() const noexcept { return m_index; }
  // The join iterator the stream seeks with; the same object for the
  // stream's whole life (re-joins and restarts assign to it). A join over
  // inverted lists keeps it to seek and step the handle's array cursor in
  // place (bindex_iterator.hpp, arrayCursor), which is what this stream's
  // own join, step and key reading do first: a detached or stopped stream's
  // handle is null or at its end, so it offers no such move.
  JoinIterator& joinHandle() noexcept { return m_iterator; }

protected:
  // A loader that always returns `index`.
  static Loader holdingLoader(IndexPtr index);
  void rejoin();
  // After a re-join's join by object: on a block, steps over the object's
  // pairs before the saved one. False at the end.
  bool onToSavedPair();
  // After a re-join has positioned the join iterator (bound iterators skip
  // to their range).
  virtual void afterRejoin() {}
  bool atEnd() const;
  // A fresh join iterator when a forced end left the current one spent.
  void restartIfEnded();

  IndexPtr m_index;
  Loader m_loader;
  int m_direction;
  JoinIterator m_iterator;
  bool m_detached = false;
  bool m_ended = false;
  // The item under the iterator at the detach: on a block the whole pair.
  Item m_rejoin_item{};
  bool m_has_rejoin_key = false;
  std::optional<UniqueAddress> m_limit;
  std::optional<IndexKey> m_index_key;
  std::vector<IndexKey> m_index_keys;
};

// FT_BoundIterator<K>: the index stream over one range-tree block that
// yields only the pairs whose key lies in `range`. Steps and seeks skip, in
// their direction, over pairs outside the range (never leaving the block);
// a re-join after detach skips as well, and nextKeyEquals looks at pairs in
// the range only. peek throws "Not implemented". For
// distances and serialization it is the block's index iterator.
template <typename K>
class FT_BoundIterator final : public FT_IndexIterator<RangeTreeBlock<K>, std::uint64_t> {
  using Base = FT_IndexIterator<RangeTreeBlock<K>, std::uint64_t>;

public:
  FT_BoundIterator(RangeTreeBlock<K> block, int direction, KeyRange<K> range);
  ~FT_BoundIterator() override;

  void next(UniqueAddress* outKey = nullptr) override;
  void operator++() override;
  void operator--() override;
  bool join(UniqueAddress key, int direction) override;
  // Through join above, which skips to the range.
  bool joinKey(UniqueAddress& key, int direction) override { return FT_Iterator::joinKey(key, direction); }
  // Through ++ and -- above, which skip to the range.
  bool stepKey(int direction, UniqueAddress& key) override { return FT_Iterator::stepKey(direction, key); }
  void joinBound(UniqueAddress key) override;
  std::optional<UniqueAddress> peek(UniqueAddress key) override;
  // Whether the next pair in range has the current object: a pair of the
  // same object whose key lies outside the range does not count.
  bool nextKeyEquals() override;
  std::unique_ptr<FT_Iterator> beginTyped(int direction) override;

  const KeyRange<K>& getRange() const noexcept { return m_range; }

private:
  void afterRejoin() override { skipToRange(this->m_direction); }
  void skipToRange(int direction);

  KeyRange<K> m_range;
};

extern template class FT_IndexIterator<MorphingUniqueIndex, TagAddress>;
extern template class FT_IndexIterator<MorphingUniqueIndex, LongTagKey>;
extern template class FT_IndexIterator<RangeTreeBlock<std::int64_t>, std::uint64_t>;
extern template class FT_IndexIterator<RangeTreeBlock<std::uint64_t>, std::uint64_t>;
extern template class FT_IndexIterator<NullKeyIndex, std::uint64_t>;
extern template class FT_IndexIterator<FT_MemoryIndex<>, std::uint64_t>;
extern template class FT_BoundIterator<std::int64_t>;
extern template class FT_BoundIterator<std::uint64_t>;

}  // namespace kvl
