// The sorted vector of a schema's o_type_item entries (o_type_item.hpp).
#include "core/collections/b_index/v_sorted_vector_impl.hpp"
#include "object_model/class/o_type_item.hpp"

template class kvl::v_sorted_vector<kvl::object_model::o_type_item, std::uint64_t,
                                    std::less<kvl::object_model::o_type_item>>;
