// The b-index instances over object addresses: the morphing index's largest
// kind (Address references) and the null-key index of range trees (plain
// u64 references). Other item types are instantiated beside their owners.
#include "core/collections/b_index/v_bindex_impl.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator_impl.hpp"

namespace kvl {

template class v_sorted_vector<UniqueAddress, Address, std::less<UniqueAddress>>;
template class v_bindex<UniqueAddress, Address, std::less<UniqueAddress>>;
template class v_bindex_const_iterator<UniqueAddress, Address, std::less<UniqueAddress>>;
template class v_bindex_joinable_const_iterator<UniqueAddress, Address, std::less<UniqueAddress>>;

template class v_sorted_vector<UniqueAddress, std::uint64_t, std::less<UniqueAddress>>;
template class v_bindex<UniqueAddress, std::uint64_t, std::less<UniqueAddress>>;
template class v_bindex_const_iterator<UniqueAddress, std::uint64_t, std::less<UniqueAddress>>;
template class v_bindex_joinable_const_iterator<UniqueAddress, std::uint64_t, std::less<UniqueAddress>>;

}  // namespace kvl
