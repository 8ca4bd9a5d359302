// The index nodes of a b-index (v_bindex.hpp) and the scapegoat tree that
// orders them.
//
// Index node (packed, little-endian), a v_sgtree node (sgtree_base.hpp):
//
//   offset  width  field
//   0       u64    parent node address (the head's address for the root)
//   8       u64    left child address, 0 when none
//   16      u64    right child address, 0 when none
//   24      S      node key: a copy of an item, never greater than the
//                  first item of the node's data block (in practice equal to
//                  it under the item order)
//   24 + S  u64    address of the node's data block (v_sorted_vector.hpp)
//
// The tree head is a record of the same size (root, leftmost, rightmost,
// u32 node count, u32 max node count, zero to the end).
//
// The block address and the block's header are stored bytes: every descent
// from a node to its block goes through openNodeBlock, which refuses a
// missing block and a header that does not fit its record (and, for
// readers, an empty block) with InternalException "Corrupted v_bindex ...",
// before an item is read.
//
// Stateless; the node handles follow sg_node_ptr's rules.
#pragma once

#include <cstdint>

#include "core/collections/sgtree/v_sgtree.hpp"
#include "core/collections/vector/packed_items.hpp"
#include "core/memory/alloc/mptr.hpp"
#include "core/utils/Exception.hpp"

namespace kvl::bindex {

template <typename T>
struct node_format {
  static constexpr std::uint32_t kKeyOffset = sg_node_ptr::kLinksSize;
  static constexpr std::uint32_t kBlockOffset = kKeyOffset + sizeof(T);
  static constexpr std::uint32_t kNodeSize = kBlockOffset + 8;

  static T key(const sg_node_ptr& node) { return loadLE<T>(node.data() + kKeyOffset); }
  static std::uint64_t block(const sg_node_ptr& node) { return loadLE<std::uint64_t>(node.data() + kBlockOffset); }
  static void setKey(const sg_node_ptr& node, const T& key) { storeLE(node.modify() + kKeyOffset, key); }
  static void setBlock(const sg_node_ptr& node, std::uint64_t address) {
    storeLE(node.modify() + kBlockOffset, address);
  }
};

// Orders search keys (items, or the comparator's key type) against node keys.
template <typename T, typename Cmp>
struct node_comp {
  template <typename K>
  bool operator()(const K& key, const sg_node_ptr& node) const {
    return Cmp()(key, node_format<T>::key(node));
  }
  template <typename K>
  bool operator()(const sg_node_ptr& node, const K& key) const {
    return Cmp()(node_format<T>::key(node), key);
  }
};

template <typename T, typename Cmp>
using node_tree = v_sgtree<node_comp<T, Cmp>>;

// The data block of `node` (a v_sorted_vector of items T), mapped and
// checked. `nonEmpty`: the caller reads items (iterators, lookups), so a
// block without items is damage too; the b-index's own updates open the
// block of a node they have just created, which is still empty.
// The same for a node at `nodeAddress` whose block address the caller read,
// and the block's allocation size when the caller knows it (0: asked here).
template <typename Block>
Block openBlockAt(Memspace& memspace, std::uint64_t nodeAddress, std::uint64_t address,
                  typename Block::ItemCallback callback, AccessFlags access, bool nonEmpty,
                  std::uint32_t allocated = 0) {
  if (address == 0) {
    THROWF(InternalException) << "Corrupted v_bindex node found at " << nodeAddress << ": no data block";
  }
  Block block = allocated ? Block(mptr(memspace, address), allocated, std::move(callback), access)
                          : Block(mptr(memspace, address), std::move(callback), access);
  block.validate("v_bindex data block");
  if (nonEmpty && block.empty()) {
    THROWF(InternalException) << "Corrupted v_bindex data block found at " << address << ": no item";
  }
  return block;
}

template <typename Block>
Block openNodeBlock(const sg_node_ptr& node, typename Block::ItemCallback callback, AccessFlags access,
                    bool nonEmpty) {
  return openBlockAt<Block>(node.getMemspace(), node.getAddress(), node_format<typename Block::item_type>::block(node),
                            std::move(callback), access, nonEmpty);
}

}  // namespace kvl::bindex
