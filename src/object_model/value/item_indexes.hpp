// The indexes of the object model's items: three morphing indexes
// (mb_index.hpp) and two hash-keyed b-indexes (v_bindex.hpp).
//
//   MemberValueIndex  XValue items in a KV_Address word: the members of a
//                     memo object that have no slot in its value tables
//   TypedItemIndex    o_typed_item items in a 9-byte word: the members of a
//                     set or weak set that share one hash
//   PairItemIndex     o_pair_item items in an 18-byte word: the key/value
//                     pairs of a dict whose keys share one hash
//   SetBucketIndex    set_bucket_entry by hash: one entry per hash of a set
//   DictBucketIndex   dict_bucket_entry by hash: one entry per hash of a dict
//
// Every owner asks the morphing indexes for a maximum sorted-vector size of
// kMaxSortedVectorSize (48). The templates are compiled once, in
// member_value_index.cpp, typed_item_index.cpp and bucket_indexes.cpp;
// including this header compiles none of them.
//
// Thread safety: none; one thread at a time under the owner's locks.
#pragma once

#include <cstdint>
#include <functional>

#include "core/collections/b_index/mb_index.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "object_model/value/XValue.hpp"
#include "object_model/value/bucket_entries.hpp"
#include "object_model/value/o_typed_item.hpp"

namespace kvl::object_model {

inline constexpr std::uint32_t kMaxSortedVectorSize = 48;

using MemberValueIndex = MorphingBIndex<XValue, KV_Address, std::less<XValue>>;
using TypedItemIndex = MorphingBIndex<o_typed_item, ValueT_Address<o_typed_item>, std::less<o_typed_item>>;
using PairItemIndex = MorphingBIndex<o_pair_item, ValueT_Address<o_pair_item>, std::less<o_pair_item>>;
using SetBucketIndex = v_bindex<set_bucket_entry, std::uint64_t, std::less<set_bucket_entry>>;
using DictBucketIndex = v_bindex<dict_bucket_entry, std::uint64_t, std::less<dict_bucket_entry>>;

}  // namespace kvl::object_model

// The b-index templates of every item type above (kind 6 of the morphing
// indexes, and the bucket indexes), and the morphing indexes themselves.
#define KVL_OBJECT_MODEL_BINDEX(EXTERN, T, A)                    \
  EXTERN template class kvl::v_sorted_vector<T, A, std::less<T>>; \
  EXTERN template class kvl::v_bindex<T, A, std::less<T>>;        \
  EXTERN template class kvl::v_bindex_const_iterator<T, A, std::less<T>>; \
  EXTERN template class kvl::v_bindex_joinable_const_iterator<T, A, std::less<T>>;

#define KVL_OBJECT_MODEL_MB_INDEX(EXTERN, T, A)                                                 \
  KVL_OBJECT_MODEL_BINDEX(EXTERN, T, A)                                                         \
  EXTERN template class kvl::MorphingBIndex<T, A, std::less<T>>;                                \
  EXTERN template void kvl::MorphingBIndex<T, A, std::less<T>>::morphToSequence<2>(const T*);   \
  EXTERN template void kvl::MorphingBIndex<T, A, std::less<T>>::morphToSequence<3>(const T*);   \
  EXTERN template void kvl::MorphingBIndex<T, A, std::less<T>>::morphToSequence<4>(const T*);

KVL_OBJECT_MODEL_MB_INDEX(extern, kvl::object_model::XValue, kvl::object_model::KV_Address)
KVL_OBJECT_MODEL_MB_INDEX(extern, kvl::object_model::o_typed_item,
                          kvl::object_model::ValueT_Address<kvl::object_model::o_typed_item>)
KVL_OBJECT_MODEL_MB_INDEX(extern, kvl::object_model::o_pair_item,
                          kvl::object_model::ValueT_Address<kvl::object_model::o_pair_item>)
KVL_OBJECT_MODEL_BINDEX(extern, kvl::object_model::set_bucket_entry, std::uint64_t)
KVL_OBJECT_MODEL_BINDEX(extern, kvl::object_model::dict_bucket_entry, std::uint64_t)
