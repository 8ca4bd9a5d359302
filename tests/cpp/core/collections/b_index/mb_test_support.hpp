// Helpers of the morphing index tests: the UniqueAddress instance, its items
// as plain numbers, the b-index of kind 6 opened beside the index, and input
// ranges over (tag, item) pairs as the tag index builds them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/collections/b_index/GenericInputRange.hpp"
#include "core/collections/b_index/mb_index.hpp"
#include "core/collections/b_index/test_items.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/memory/address/TagAddress.hpp"
#include "core/utils/num_pack.hpp"
#include "support/TestMemspace.hpp"
#include "support/throws.hpp"

namespace kvl::test {

using MBIndex = MorphingBIndex<UniqueAddress, Address, std::less<UniqueAddress>>;
using MBDefinition = MBIndex::Definition;
using Kind = bindex::type;
using MBBIndex = MBDefinition::bindex_type;

// The input range of one tag's pairs, over short (TagAddress) or long
// (num_pack<u64, 2>) tag keys.
template <typename K>
using TagPairOf = std::pair<K, UniqueAddress>;
template <typename K>
using PairIteratorOf =
    bindex::ConverterIteratorAdapter<typename std::vector<TagPairOf<K>>::const_iterator, bindex::GetPairSecond>;
template <typename K>
using PairRangeOf = bindex::GenericInputRange<PairIteratorOf<K>, MBDefinition>;
using TagPair = TagPairOf<TagAddress>;
using PairIterator = PairIteratorOf<TagAddress>;
using PairRange = PairRangeOf<TagAddress>;

inline std::vector<std::uint64_t> valuesOf(const MBIndex& index) {
  std::vector<UniqueAddress> items(index.size());
  EXPECT_EQ(items.size(), index.copyTo(items.data()));
  std::vector<std::uint64_t> values;
  for (const UniqueAddress& item : items) values.push_back(item.getValue());
  return values;
}

inline std::vector<std::uint64_t> iota(std::uint64_t first, std::uint64_t last, std::uint64_t step = 1) {
  std::vector<std::uint64_t> values;
  for (std::uint64_t v = first; v < last; v += step) values.push_back(v);
  return values;
}

// A new index holding the values, inserted one by one in the given order.
inline void fill(MBIndex& index, const std::vector<std::uint64_t>& values) {
  for (std::uint64_t v : values) index.morphToAndInsert(ua(v));
}

// The b-index of a kind-6 index, opened at its address.
inline MBBIndex bindexOf(Memspace& space, const MBIndex& index) {
  return MBBIndex(mptr(space, index.getAddress().getValue()));
}

// The pairs of one tag holding the values, and a range over them.
template <typename K>
K tagKeyOf(std::uint64_t tag);
template <>
inline TagAddress tagKeyOf<TagAddress>(std::uint64_t tag) {
  return TagAddress(tag);
}
template <>
inline num_pack<std::uint64_t, 2> tagKeyOf<num_pack<std::uint64_t, 2>>(std::uint64_t tag) {
  return num_pack<std::uint64_t, 2>(tag * 3, tag);
}

template <typename K>
struct PairsOf {
  explicit PairsOf(const std::vector<std::uint64_t>& values, std::uint64_t tag = 7) {
    for (std::uint64_t v : values) pairs.emplace_back(tagKeyOf<K>(tag), ua(v));
  }
  PairRangeOf<K> range() const { return PairRangeOf<K>(PairIteratorOf<K>(pairs.begin()), PairIteratorOf<K>(pairs.end())); }

  std::vector<TagPairOf<K>> pairs;
};
using Pairs = PairsOf<TagAddress>;

// Options of a test space with pages of the given size, where a mapping
// that runs past the end of its record throws.
inline TestSpaceOptions spaceOptions(std::uint64_t pageSize = 4096) {
  TestSpaceOptions options;
  options.prefix.page_size = pageSize;
  options.strict_mapping = true;
  return options;
}

// The message an InternalException thrown by f carries, without its line feed.
template <typename F>
std::string internalMessage(F&& f) {
  std::string message = messageOf<InternalException>(std::forward<F>(f));
  if (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

}  // namespace kvl::test
