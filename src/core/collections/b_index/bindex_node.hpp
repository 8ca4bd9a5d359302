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
// Stateless; the node handles follow sg_node_ptr's rules.
#pragma once

#include <cstdint>

#include "core/collections/sgtree/v_sgtree.hpp"
#include "core/collections/vector/packed_items.hpp"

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

}  // namespace kvl::bindex
