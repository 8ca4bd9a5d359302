// The compressed lookup tree instances of the page indexes, instanced once
// in SGB_IndexTrees.cpp:
//   SparseIndexTree  (page, state) -> storage page (SparseIndexBase<SI_Item, ...>)
//   DiffIndexTree    (page, state) -> chains of diffs (SparseIndexBase<DI_Item, ...>)
//   REL_IndexTree    relative page runs -> absolute pages (REL_Index); also
//                    looked up by absolute page (lower_equal_bound_by<REL_AbsolutePage>)
// Their owners create them with their DRAM space's page size as node size and
// set the sort threshold (3) and the access type of their memspace.
#pragma once

#include "core/collections/SGB_Tree/SGB_CompressedLookupTree.hpp"
#include "core/storage/REL_IndexItems.hpp"
#include "core/storage/SparseIndexItems.hpp"

namespace kvl {

using SparseIndexTree =
    SGB_CompressedLookupTree<SI_Item, SI_CompressedItem, SI_BlockHeader, SI_ItemCompT, SI_CompressedItemCompT,
                             SI_ItemEqualT, SI_CompressedItemEqualT, o_sparse_index_header>;
using DiffIndexTree =
    SGB_CompressedLookupTree<DI_Item, DI_CompressedItem, SI_BlockHeader, SI_ItemCompT, SI_CompressedItemCompT,
                             SI_ItemEqualT, SI_CompressedItemEqualT, o_sparse_index_header>;
using REL_IndexTree =
    SGB_CompressedLookupTree<REL_Item, REL_CompressedItem, REL_IndexTypes::BlockHeader, REL_ItemCompT,
                             REL_CompressedItemCompT, REL_ItemEqualT, REL_CompressedItemEqualT,
                             REL_IndexTypes::o_rel_index_header>;

extern template class SGB_CompressedLookupTree<SI_Item, SI_CompressedItem, SI_BlockHeader, SI_ItemCompT,
                                               SI_CompressedItemCompT, SI_ItemEqualT, SI_CompressedItemEqualT,
                                               o_sparse_index_header>;
extern template class SGB_CompressedLookupTree<DI_Item, DI_CompressedItem, SI_BlockHeader, SI_ItemCompT,
                                               SI_CompressedItemCompT, SI_ItemEqualT, SI_CompressedItemEqualT,
                                               o_sparse_index_header>;
extern template class SGB_CompressedLookupTree<REL_Item, REL_CompressedItem, REL_IndexTypes::BlockHeader,
                                               REL_ItemCompT, REL_CompressedItemCompT, REL_ItemEqualT,
                                               REL_CompressedItemEqualT, REL_IndexTypes::o_rel_index_header>;
extern template std::optional<REL_Item> REL_IndexTree::lower_equal_bound_by<REL_AbsolutePage>(std::uint64_t);

}  // namespace kvl
