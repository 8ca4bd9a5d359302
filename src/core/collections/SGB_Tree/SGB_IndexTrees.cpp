// The one instancing of the page indexes' compressed lookup trees.
#include "core/collections/SGB_Tree/SGB_IndexTrees.hpp"

#include "core/collections/SGB_Tree/SGB_CompressedLookupTreeImpl.hpp"

namespace kvl {

// Emits the non-inline members that the header's matching extern template keeps other units from
// instancing; both argument lists must agree, or users fail to link.
template class SGB_CompressedLookupTree<SI_Item, SI_CompressedItem, SI_BlockHeader, SI_ItemCompT,
                                        SI_CompressedItemCompT, SI_ItemEqualT, SI_CompressedItemEqualT,
                                        o_sparse_index_header>;
// Only the two item types differ from the instance above, so the SI orderings and equalities must
// accept DI items too.
template class SGB_CompressedLookupTree<DI_Item, DI_CompressedItem, SI_BlockHeader, SI_ItemCompT,
                                        SI_CompressedItemCompT, SI_ItemEqualT, SI_CompressedItemEqualT,
                                        o_sparse_index_header>;
template class SGB_CompressedLookupTree<REL_Item, REL_CompressedItem, REL_IndexTypes::BlockHeader, REL_ItemCompT,
                                        REL_CompressedItemCompT, REL_ItemEqualT, REL_CompressedItemEqualT,
                                        REL_IndexTypes::o_rel_index_header>;
// Instancing a class leaves out its member templates, so this key type needs its own line.
template std::optional<REL_Item> REL_IndexTree::lower_equal_bound_by<REL_AbsolutePage>(std::uint64_t);

}  // namespace kvl
