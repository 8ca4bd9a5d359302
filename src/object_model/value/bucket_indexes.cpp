// The hash-keyed b-indexes of sets and dicts (item_indexes.hpp).
#include "core/collections/b_index/v_bindex_impl.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator_impl.hpp"
#include "object_model/value/item_indexes.hpp"

KVL_OBJECT_MODEL_BINDEX(, kvl::object_model::set_bucket_entry, std::uint64_t)
KVL_OBJECT_MODEL_BINDEX(, kvl::object_model::dict_bucket_entry, std::uint64_t)
