// The collision buckets of sets and dicts: the morphing index and b-index
// templates at o_typed_item and o_pair_item items (item_indexes.hpp).
#include "core/collections/b_index/mb_index_impl.hpp"
#include "core/collections/b_index/v_bindex_impl.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator_impl.hpp"
#include "object_model/value/item_indexes.hpp"

KVL_OBJECT_MODEL_MB_INDEX(, kvl::object_model::o_typed_item,
                          kvl::object_model::ValueT_Address<kvl::object_model::o_typed_item>)
KVL_OBJECT_MODEL_MB_INDEX(, kvl::object_model::o_pair_item,
                          kvl::object_model::ValueT_Address<kvl::object_model::o_pair_item>)
