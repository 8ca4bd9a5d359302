// The morphing index over object identities (UniqueAddress items, Address
// reference words): the content index, the object cache and the tag index's
// inverted lists.
#include "core/collections/b_index/mb_index_impl.hpp"

namespace kvl {

template class MorphingBIndex<UniqueAddress, Address, std::less<UniqueAddress>>;
template void MorphingBIndex<UniqueAddress, Address, std::less<UniqueAddress>>::morphToSequence<2>(
    const UniqueAddress*);
template void MorphingBIndex<UniqueAddress, Address, std::less<UniqueAddress>>::morphToSequence<3>(
    const UniqueAddress*);
template void MorphingBIndex<UniqueAddress, Address, std::less<UniqueAddress>>::morphToSequence<4>(
    const UniqueAddress*);

}  // namespace kvl
