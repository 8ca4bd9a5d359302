// RT_SortIterator<K>: the objects of a query ordered by the keys an index
// holds for them in its range tree, ascending or descending, null keys
// first or last (nullsFirst: before every key; so first in an ascending
// sort and last in a descending one, and the other way round when clear).
// Three forms: over the whole index (no query), filtered by a query stream
// (only the pairs of objects the query yields), and over an inner sorted
// iterator (this index's key first, ties in the inner one's order; the
// query is the inner one's).
//
// How: blocks partition the pairs by key, so the blocks are read in key
// order, one at a time: a fresh copy of the query is joined (AND, flavour 0,
// so an object under two keys of the block comes out twice) with the
// block's stream, the matching pairs go into a binary heap in pair order and
// come out one per step. Ties: without an inner sort by address, ascending
// in an ascending sort and descending in a descending one; with an inner
// sort a group of two or more objects under one key is emitted through a
// copy of the inner sort restricted to the group (an object alone under its
// key costs nothing more). The null-key objects (those the query yields)
// come out by descending address, or through the inner sort.
//
// A sort filtered by a query that is empty when it is built yields nothing,
// not even null-key objects. begin drops the inner sort; beginSorted keeps
// it. detach does nothing.
//
// Signature: with a query, the query's; without, SHA-256 of 32 bytes: u64
// type id of K, u64 type id of UniqueAddress (10), u64 prefix UUID, u64
// index record address. Serialized body: RT_Serialization.hpp.
//
// Memory: the matching pairs of one block (at most max_block_size).
// Thread safety: one thread at a time; the tree is not changed meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/collections/full_text/SortedIterator.hpp"
#include "core/collections/range_tree/IndexBase.hpp"
#include "core/collections/range_tree/RangeTree.hpp"

namespace kvl {

template <typename K>
class RT_SortIterator final : public SortedIterator {
public:
  using Tree = RangeTree<K>;
  using Item = BlockItemT<K>;

  RT_SortIterator(const IndexHandle& index, std::uint64_t uniqueId, std::shared_ptr<const Tree> tree, bool hasQuery,
                  std::unique_ptr<FT_Iterator> query, bool ascending, bool nullsFirst,
                  std::unique_ptr<SortedIterator>&& inner);
  // Over the whole index.
  RT_SortIterator(const IndexHandle& index, std::shared_ptr<const Tree> tree, bool ascending, bool nullsFirst);
  // Filtered by a query (null: an empty result).
  RT_SortIterator(const IndexHandle& index, std::shared_ptr<const Tree> tree, std::unique_ptr<FT_Iterator> query,
                  bool ascending, bool nullsFirst);
  // Over an inner sorted iterator.
  RT_SortIterator(const IndexHandle& index, std::shared_ptr<const Tree> tree, std::unique_ptr<SortedIterator> inner,
                  bool ascending, bool nullsFirst);
  ~RT_SortIterator() override;

  bool isEnd() override { return !m_output.has_value(); }
  void next(UniqueAddress* outKey = nullptr) override;
  const std::type_info& typeInfo() const override;
  std::ostream& dump(std::ostream& os) const override;
  std::unique_ptr<FT_IteratorBase> begin() override;
  FT_IteratorBase* find(std::uint64_t uniqueId) override;
  void getSignature(std::vector<std::uint8_t>& out) const override;
  double compareToImpl(const FT_IteratorBase& other) const override;

  bool hasFTQuery() const override { return m_has_query; }
  std::unique_ptr<FT_Iterator> beginFTQuery() const override;
  std::unique_ptr<SortedIterator> beginSorted(std::unique_ptr<FT_Iterator> stream = nullptr) const override;
  std::uint16_t getSerialTypeId() const override { return 1; }
  void serializeSortedIterator(std::vector<std::byte>& buf) const override;

  const IndexHandle& getIndex() const noexcept { return m_index; }
  bool isAscending() const noexcept { return m_ascending; }
  bool isNullsFirst() const noexcept { return m_nulls_first; }
  const SortedIterator* getInner() const noexcept { return m_inner.get(); }

private:
  struct Entry {
    Item item;
    bool isNull = false;
  };

  // Null keys come before the first key in the walking direction.
  bool nullsLead() const noexcept { return m_nulls_first == m_ascending; }
  // The query as it is written, signed and compared: an empty fixed-key
  // stream (made in `holder`) stands in for the missing query of an empty
  // result.
  const FT_Iterator& queryForm(std::unique_ptr<FT_Iterator>& holder) const;
  std::unique_ptr<FT_Iterator> makeNullIterator() const;
  void readBlock();
  bool fetchItem(Entry& out);
  // Starts the next group of the inner sort; false at the end.
  bool startGroup();
  void advance();

  IndexHandle m_index;
  std::shared_ptr<const Tree> m_tree;
  std::optional<typename Tree::RangeIterator> m_cursor;
  std::unique_ptr<FT_Iterator> m_query;
  bool m_ascending;
  bool m_nulls_first;
  bool m_has_query;
  std::unique_ptr<FT_Iterator> m_pending_null;
  std::unique_ptr<SortedIterator> m_inner;
  std::unique_ptr<SortedIterator> m_group_iterator;
  bool m_null_group = false;
  std::vector<Item> m_heap;
  std::unique_ptr<FT_Iterator> m_null_iterator;
  std::vector<UniqueAddress> m_group_addresses;
  K m_group_key{};
  std::optional<Entry> m_output;
  std::optional<Entry> m_lookahead;
  bool m_exhausted = false;
};

extern template class RT_SortIterator<std::int64_t>;
extern template class RT_SortIterator<std::uint64_t>;

}  // namespace kvl
