// The member value index: the morphing index and b-index templates at
// XValue items (item_indexes.hpp).
#include "core/collections/b_index/mb_index_impl.hpp"
#include "core/collections/b_index/v_bindex_impl.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator_impl.hpp"
#include "object_model/value/item_indexes.hpp"

KVL_OBJECT_MODEL_MB_INDEX(, kvl::object_model::XValue, kvl::object_model::KV_Address)
