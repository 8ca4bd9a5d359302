// Test helpers of the b-index tests: the shape of an index (its blocks in
// node order) and a walk that checks every invariant of the records.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/collections/b_index/v_bindex.hpp"

namespace kvl::test {

struct BlockShape {
  std::uint32_t capacity;
  std::uint32_t size;
  friend bool operator==(const BlockShape&, const BlockShape&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const BlockShape& shape) {
  return out << shape.size << "/" << shape.capacity;
}

template <typename Index>
std::vector<sg_node_ptr> nodesOf(const Index& index) {
  std::vector<sg_node_ptr> nodes;
  const auto& tree = index.getTree();
  for (sg_node_ptr n = tree.begin(); !(n == tree.end()); n = sgtree_base::increment(n)) nodes.push_back(n);
  return nodes;
}

template <typename Index>
typename Index::block_type blockOf(const Index& index, const sg_node_ptr& node) {
  return typename Index::block_type(mptr(index.getMemspace(), Index::format::block(node)));
}

template <typename Index>
std::vector<BlockShape> shapesOf(const Index& index) {
  std::vector<BlockShape> shapes;
  for (const sg_node_ptr& node : nodesOf(index)) {
    const auto block = blockOf(index, node);
    shapes.push_back({block.capacity(), block.size()});
  }
  return shapes;
}

// Node keys ascend, each equal to its block's first item; blocks are sorted,
// not empty, within capacity, and below the next node's key (at most equal
// to it when `strict` is off, for indexes built from ranges with equal
// items); counts add up.
template <typename Index>
void checkIndex(const Index& index, bool strict = true) {
  using T = typename Index::item_type;
  const typename Index::comp_type cmp;
  const std::vector<sg_node_ptr> nodes = nodesOf(index);
  ASSERT_EQ(nodes.size(), index.nodeCount());
  ASSERT_EQ(nodes.empty(), index.empty());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto block = blockOf(index, nodes[i]);
    const T key = Index::format::key(nodes[i]);
    ASSERT_GT(block.size(), 0u) << "node " << i;
    ASSERT_LE(block.size(), block.capacity()) << "node " << i;
    ASSERT_FALSE(cmp(key, block.at(0)) || cmp(block.at(0), key)) << "node " << i << " key is its first item";
    for (std::uint32_t j = 1; j < block.size(); ++j) ASSERT_FALSE(cmp(block.at(j), block.at(j - 1))) << i << "/" << j;
    if (i + 1 < nodes.size()) {
      const T next = Index::format::key(nodes[i + 1]);
      const T last = block.at(block.size() - 1);
      if (strict) {
        ASSERT_TRUE(cmp(last, next)) << "node " << i << " ends below the next key";
      } else {
        ASSERT_FALSE(cmp(next, last)) << "node " << i;
      }
    }
    total += block.size();
  }
  ASSERT_EQ(total, index.size());
  ASSERT_TRUE(index.nodeDirectoryMatchesTree());
}

// The index holds exactly the model's values (a sorted container of the
// items' values, equal ones repeated), in order.
template <typename Index, typename Model>
void checkValues(const Index& index, const Model& model) {
  ASSERT_EQ(model.size(), index.size());
  // The iterator's own steps, then the index's (advance: nodes through the
  // kept mappings, blocks with their kept sizes), each against the model.
  for (const bool byIndex : {false, true}) {
    auto expected = model.begin();
    for (auto it = index.begin(); !it.isEnd(); byIndex ? index.advance(it) : void(++it), ++expected) {
      ASSERT_NE(model.end(), expected) << byIndex;
      ASSERT_EQ(*expected, (*it).getValue()) << byIndex;
    }
    ASSERT_EQ(model.end(), expected) << byIndex;
  }
}

}  // namespace kvl::test
