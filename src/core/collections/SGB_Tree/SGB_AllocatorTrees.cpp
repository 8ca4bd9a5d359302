// The one instancing of the allocators' SGB trees.
#include "core/collections/SGB_Tree/SGB_AllocatorTrees.hpp"

#include "core/collections/SGB_Tree/SGB_TreeImpl.hpp"

namespace kvl {

// Generates the member code of SGB_TreeBase for six sets of item, order and equality types. The
// extern declarations in the header stop including units from instancing these implicitly, so each
// one needs its definition here or the link fails. Blank appears under two orders, giving two
// distinct tree types.
template class SGB_TreeBase<sgb_types<SlabDef, SlabDef::CompT, SlabDef::EqualT>>;
template class SGB_TreeBase<sgb_types<CapacityItem, CapacityItem::CompT, CapacityItem::EqualT>>;
template class SGB_TreeBase<
    sgb_types<CRDT_AllocatorTypes::Alloc, CRDT_AllocatorTypes::Alloc::CompT, CRDT_AllocatorTypes::Alloc::EqualT>>;
template class SGB_TreeBase<
    sgb_types<CRDT_AllocatorTypes::Blank, CRDT_AllocatorTypes::Blank::CompT, CRDT_AllocatorTypes::Blank::EqualT>>;
template class SGB_TreeBase<sgb_types<CRDT_AllocatorTypes::Blank, CRDT_AllocatorTypes::Blank::AlignedCompT,
                                      CRDT_AllocatorTypes::Blank::EqualT>>;
template class SGB_TreeBase<
    sgb_types<CRDT_AllocatorTypes::Stripe, CRDT_AllocatorTypes::Stripe::CompT, CRDT_AllocatorTypes::Stripe::EqualT>>;

}  // namespace kvl
