// The SGB tree instances of the allocators, instanced once in
// SGB_AllocatorTrees.cpp:
//   SlabDefTree        slab definitions by slab id (SlabManager)
//   CapacityTree       capacity items, most room first (SlabManager)
//   CRDT_AllocTree     Alloc items by address (CRDT_Allocator)
//   CRDT_BlankTree     free ranges by size (CRDT_Allocator)
//   CRDT_AlignedBlankTree  free ranges by aligned size; created and opened
//                      with Blank::AlignedCompT(page size)
//   CRDT_StripeTree    stripes with a free unit, by unit size (CRDT_Allocator)
// Every instance uses the page size of its memspace as node size.
#pragma once

#include "core/collections/SGB_Tree/SGB_Tree.hpp"
#include "core/crdt/CRDT_AllocatorItems.hpp"
#include "core/memory/alloc/SlabManagerItems.hpp"

namespace kvl {

using SlabDefTree = SGB_TreeBase<sgb_types<SlabDef, SlabDef::CompT, SlabDef::EqualT>>;
using CapacityTree = SGB_TreeBase<sgb_types<CapacityItem, CapacityItem::CompT, CapacityItem::EqualT>>;
using CRDT_AllocTree = SGB_TreeBase<
    sgb_types<CRDT_AllocatorTypes::Alloc, CRDT_AllocatorTypes::Alloc::CompT, CRDT_AllocatorTypes::Alloc::EqualT>>;
using CRDT_BlankTree = SGB_TreeBase<
    sgb_types<CRDT_AllocatorTypes::Blank, CRDT_AllocatorTypes::Blank::CompT, CRDT_AllocatorTypes::Blank::EqualT>>;
using CRDT_AlignedBlankTree = SGB_TreeBase<sgb_types<CRDT_AllocatorTypes::Blank, CRDT_AllocatorTypes::Blank::AlignedCompT,
                                                     CRDT_AllocatorTypes::Blank::EqualT>>;
using CRDT_StripeTree = SGB_TreeBase<
    sgb_types<CRDT_AllocatorTypes::Stripe, CRDT_AllocatorTypes::Stripe::CompT, CRDT_AllocatorTypes::Stripe::EqualT>>;

extern template class SGB_TreeBase<sgb_types<SlabDef, SlabDef::CompT, SlabDef::EqualT>>;
extern template class SGB_TreeBase<sgb_types<CapacityItem, CapacityItem::CompT, CapacityItem::EqualT>>;
extern template class SGB_TreeBase<
    sgb_types<CRDT_AllocatorTypes::Alloc, CRDT_AllocatorTypes::Alloc::CompT, CRDT_AllocatorTypes::Alloc::EqualT>>;
extern template class SGB_TreeBase<
    sgb_types<CRDT_AllocatorTypes::Blank, CRDT_AllocatorTypes::Blank::CompT, CRDT_AllocatorTypes::Blank::EqualT>>;
extern template class SGB_TreeBase<sgb_types<CRDT_AllocatorTypes::Blank, CRDT_AllocatorTypes::Blank::AlignedCompT,
                                             CRDT_AllocatorTypes::Blank::EqualT>>;
extern template class SGB_TreeBase<
    sgb_types<CRDT_AllocatorTypes::Stripe, CRDT_AllocatorTypes::Stripe::CompT, CRDT_AllocatorTypes::Stripe::EqualT>>;

}  // namespace kvl
