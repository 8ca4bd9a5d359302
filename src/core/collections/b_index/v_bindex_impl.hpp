// Member definitions of v_bindex and its const_iterator (v_bindex.hpp).
// Included only by the translation units that instantiate them explicitly.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator.hpp"
#include "core/collections/b_index/v_sorted_vector_impl.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/cache/Prefix.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/Prefetch.hpp"

namespace kvl {

namespace bindex {

constexpr std::size_t kHeadOffset = 10;
constexpr std::size_t kCountOffset = 18;
// New blocks start with this many slots.
constexpr std::uint32_t kFirstBlockCapacity = 8;
// Fewer items per block than this cannot be split as the inserts do.
constexpr std::uint32_t kMinNodeCapacity = 4;

}  // namespace bindex

// --- const_iterator ----------------------------------------------------------

template <typename T, typename A, typename Cmp>
v_bindex_const_iterator<T, A, Cmp>::v_bindex_const_iterator(sg_node_ptr node, sg_node_ptr firstNode,
                                                            sg_node_ptr endNode)
    : m_node(std::move(node)), m_first(std::move(firstNode)), m_end(std::move(endNode)) {
  if (!isEnd()) open(m_node);
}

template <typename T, typename A, typename Cmp>
v_bindex_const_iterator<T, A, Cmp>::v_bindex_const_iterator(sg_node_ptr node, sg_node_ptr firstNode,
                                                            sg_node_ptr endNode, block_type block,
                                                            std::uint32_t index)
    : m_node(std::move(node)),
      m_first(std::move(firstNode)),
      m_end(std::move(endNode)),
      m_block(std::move(block)),
      m_index(index) {}

template <typename T, typename A, typename Cmp>
v_bindex_const_iterator<T, A, Cmp>::v_bindex_const_iterator(const v_bindex_joinable_const_iterator<T, A, Cmp>& position)
    : m_node(position.isEnd() ? position.getTree().end() : position.getNode()),
      m_first(position.getTree().begin()),
      m_end(position.getTree().end()) {
  if (isEnd()) return;
  m_block = position.getBlock();
  m_index = position.getItemIndex();
}

template <typename T, typename A, typename Cmp>
void v_bindex_const_iterator<T, A, Cmp>::open(const sg_node_ptr& node) {
  m_node = node;
  m_block = bindex::openNodeBlock<block_type>(node, {}, node.getAccessMode(), true);
  m_index = 0;
}

template <typename T, typename A, typename Cmp>
std::uint32_t v_bindex_const_iterator<T, A, Cmp>::copyRun(T* out, std::uint32_t max) {
  assert(max > 0);
  if (isEnd()) return 0;
  const std::byte* data = m_block.items() - block_type::kHeaderSize;
  const std::uint32_t size = loadLE<std::uint32_t>(data + 4);
  if (m_index >= size) return 0;
  const std::uint32_t n = std::min(max, size - m_index);
  const std::byte* at = data + block_type::kHeaderSize + std::size_t{m_index} * block_type::kItemSize;
  // The next run's lines are asked for while this one is read: a block
  // lies anywhere, and a walk reads it from its start faster than the
  // processor's own read-ahead learns the stream.
  const std::uint32_t ahead = std::min(max, size - m_index - n);
  const std::size_t aheadEnd = std::size_t{n + ahead} * block_type::kItemSize;
  for (std::size_t line = std::size_t{n} * block_type::kItemSize; line < aheadEnd; line += kCacheLineSize) {
    prefetchLine(at + line);
  }
  // One copy of the whole run: items lie packed in the block as in an
  // array of T. Copying them one by one went through a stack temporary
  // whose overlapping halves the load after could not take from the
  // stores (a stall per item of odd size).
  static_assert(std::is_trivially_copyable_v<T> && sizeof(T) == block_type::kItemSize);
  std::memcpy(out, at, std::size_t{n} * block_type::kItemSize);
  m_index += n - 1;
  return n;
}

template <typename T, typename A, typename Cmp>
v_bindex_const_iterator<T, A, Cmp>& v_bindex_const_iterator<T, A, Cmp>::operator++() {
  if (isEnd()) return *this;
  if (++m_index < m_block.size()) return *this;
  sg_node_ptr next = sgtree_base::increment(m_node);
  if (next == m_end) {
    m_node = m_end;
    m_block = block_type();
    m_index = 0;
  } else {
    open(next);
  }
  return *this;
}

template <typename T, typename A, typename Cmp>
v_bindex_const_iterator<T, A, Cmp>& v_bindex_const_iterator<T, A, Cmp>::operator--() {
  if (isEnd()) {
    sg_node_ptr last = sgtree_base::decrement(m_end);
    if (last == m_end) return *this;
    open(last);
    m_index = m_block.size() - 1;
  } else if (m_index > 0) {
    --m_index;
  } else if (m_node == m_first) {
    m_node = m_end;
    m_block = block_type();
  } else {
    open(sgtree_base::decrement(m_node));
    m_index = m_block.size() - 1;
  }
  return *this;
}

template <typename T, typename A, typename Cmp>
void v_bindex_const_iterator<T, A, Cmp>::modifyItem(const T& item) {
  m_block.setItem(m_index, item);
}

// --- construction and lifetime --------------------------------------------------

template <typename T, typename A, typename Cmp>
v_bindex<T, A, Cmp>::v_bindex(Memspace& memspace, std::optional<std::uint32_t> blockSize, ItemCallback callback,
                              AccessFlags access)
    : m_callback(std::move(callback)) {
  init(memspace, blockSize, access);
}

template <typename T, typename A, typename Cmp>
v_bindex<T, A, Cmp>::v_bindex(Memspace& memspace, std::span<const T> sorted, std::optional<std::uint32_t> blockSize,
                              ItemCallback callback, AccessFlags access)
    : m_callback(std::move(callback)) {
  init(memspace, blockSize, access);
  append(sorted);
}

template <typename T, typename A, typename Cmp>
v_bindex<T, A, Cmp>::v_bindex(mptr ptr, AccessFlags access, ItemCallback callback,
                              std::optional<std::uint32_t> blockSize)
    : m_root(ptr, access), m_access(access), m_callback(std::move(callback)) {
  setNodeCapacity(ptr.m_memspace, blockSize);
  const auto headAddress =
      loadLE<std::uint64_t>(reinterpret_cast<const std::byte*>(m_root.fetch()) + bindex::kHeadOffset);
  if (headAddress == 0) {
    THROWF(InternalException) << "Corrupted v_bindex found at " << ptr.m_address << ": no tree head";
  }
  m_tree = tree_type(sgtree_base::open(ptr.m_memspace, headAddress, kNodeSize, kHeadCountsU32, access));
}

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::setNodeCapacity(Memspace& memspace, std::optional<std::uint32_t> blockSize) {
  const std::uint64_t bytes = blockSize ? *blockSize : memspace.getPageSize();
  m_node_capacity = nodeCapacityFor(bytes);
  if (m_node_capacity < bindex::kMinNodeCapacity) {
    THROWF(InternalException) << "v_bindex: a block of " << bytes << " bytes holds fewer than "
                              << bindex::kMinNodeCapacity << " items of " << kItemSize << " bytes";
  }
  m_block_size = blockSize;
}

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::init(Memspace& memspace, std::optional<std::uint32_t> blockSize, AccessFlags access) {
  setNodeCapacity(memspace, blockSize);
  m_access = access;
  m_tree = tree_type(sgtree_base::create(memspace, kNodeSize, kNodeSize, kHeadCountsU32, access));
  m_root = v_object<o_bindex_container>(memspace, access);
  std::byte* root = reinterpret_cast<std::byte*>(m_root.modify());
  const std::uint64_t headAddress = m_tree.getAddress();
  storeLE(root + bindex::kHeadOffset, headAddress);
}

template <typename T, typename A, typename Cmp>
std::uint64_t v_bindex<T, A, Cmp>::size() const {
  return loadLE<std::uint64_t>(reinterpret_cast<const std::byte*>(m_root.fetch()) + bindex::kCountOffset);
}

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::setCount(std::uint64_t count) {
  storeLE(reinterpret_cast<std::byte*>(m_root.modify()) + bindex::kCountOffset, count);
}

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::addCount(std::int64_t delta) {
  if (delta != 0) setCount(size() + static_cast<std::uint64_t>(delta));
}

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::detach() {
  if (m_checked_blocks) m_checked_blocks->clear();
  m_recent[0] = m_recent[1] = RecentBlock{};
  m_nodes.clear();
  m_blocks.clear();
  m_directory.drop();
  m_root.detach();
  m_tree.detach();
}

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::destroy() {
  if (isNull()) return;
  m_nodes.clear();
  m_blocks.clear();
  m_directory.drop();
  Memspace& memspace = getMemspace();
  m_tree.destroyAll([&](const sg_node_ptr& node) {
    memspace.free(format::block(node));
    sg_node_ptr(node).destroy();
  });
  sg_node_ptr(m_tree.head()).destroy();
  m_root.destroy();
  *this = v_bindex();
}

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::clear() {
  for (sg_node_ptr node = m_tree.begin(); !isHead(node); node = sgtree_base::increment(node)) {
    openBlock(node, true).destroy();
  }
  m_nodes.clear();
  m_blocks.clear();
  m_directory.drop();
  m_tree.destroyAll([](const sg_node_ptr& node) { sg_node_ptr(node).destroy(); });
  m_tree.reset();
  setCount(0);
}

// --- nodes and blocks ----------------------------------------------------------

template <typename T, typename A, typename Cmp>
typename v_bindex<T, A, Cmp>::block_type v_bindex<T, A, Cmp>::openBlock(const sg_node_ptr& node,
                                                                         bool withCallback) const {
  const std::uint64_t address = node.getAddress();
  std::uint64_t blockAddress = 0;
  {
    const sg_node_mappings::Descent descent(m_nodes);
    blockAddress = loadLE<std::uint64_t>(nodeBytes(address) + format::kBlockOffset);
  }
  return openBlock(address, blockAddress, withCallback);
}

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::checkBlocksWhenRead() {
  if (!m_checked_blocks) m_checked_blocks.emplace();
}

template <typename T, typename A, typename Cmp>
std::uint32_t v_bindex<T, A, Cmp>::blockAllocation(std::uint64_t node, std::uint64_t blockAddress) const {
  // The block's allocation size is kept with the node's mapping: asking the
  // allocator was most of a lookup.
  std::uint32_t allocated = m_nodes.namedSize(node, blockAddress);
  if (allocated == 0 && blockAddress != 0) {
    // The node's entry went (two ways per set): the block's kept mapping,
    // made at its allocation size under the same size generation, has it.
    allocated = m_blocks.keptSize(getMemspace().getPrefixPtr().get(), blockAddress);
    if (allocated != 0) m_nodes.noteNamedSize(node, blockAddress, allocated);
  }
  assert(allocated == 0 || allocated == getMemspace().getAllocator().getAllocSize(blockAddress, 0));
  if (allocated != 0 || blockAddress == 0) return allocated;
  if (m_checked_blocks) {
    // Not checked at open: a node naming anything but a live record is
    // damage, refused like the open's check would have.
    std::uint64_t size = 0;
    if (!getMemspace().getAllocator().isAllocated(blockAddress, 0, &size)) {
      THROWF(InternalException) << "Corrupted v_bindex data block found at " << blockAddress
                                << ": not a live allocation (named by node " << node << ")";
    }
    allocated = static_cast<std::uint32_t>(size);
  } else {
    allocated = static_cast<std::uint32_t>(getMemspace().getAllocator().getAllocSize(blockAddress, 0));
  }
  m_nodes.noteNamedSize(node, blockAddress, allocated);
  return allocated;
}

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::checkReadBlock(std::uint64_t blockAddress, std::uint32_t size) const {
  if (!m_checked_blocks || m_checked_blocks->contains(blockAddress)) return;
  // No block of a stored index is empty: an empty one lost its items.
  if (size == 0) THROWF(InternalException) << "Corrupted v_bindex data block found at " << blockAddress << ": no item";
  m_checked_blocks->insert(blockAddress);
}

template <typename T, typename A, typename Cmp>
typename v_bindex<T, A, Cmp>::block_type v_bindex<T, A, Cmp>::openBlock(std::uint64_t node, std::uint64_t blockAddress,
                                                                         bool withCallback) const {
  const std::uint32_t allocated = blockAllocation(node, blockAddress);
  block_type block = bindex::openBlockAt<block_type>(
      getMemspace(), node, blockAddress, withCallback ? m_callback : ItemCallback(), m_access, false, allocated);
  checkReadBlock(blockAddress, block.size());
  return block;
}

template <typename T, typename A, typename Cmp>
typename v_bindex<T, A, Cmp>::block_type v_bindex<T, A, Cmp>::openKeptBlock(std::uint64_t node,
                                                                             std::uint64_t blockAddress) const {
  const std::uint32_t allocated = blockAllocation(node, blockAddress);
  block_type block(mptr(getMemspace(), blockAddress), allocated, ItemCallback(), m_access);
  {
    const sg_node_mappings::Descent descent(m_blocks);
    block.adoptReadMapping(m_blocks.readLock(getMemspace(), blockAddress, allocated, m_access));
  }
  block.validate("v_bindex data block");
  checkReadBlock(blockAddress, block.size());
  return block;
}

template <typename T, typename A, typename Cmp>
const std::byte* v_bindex<T, A, Cmp>::nodeBytes(std::uint64_t address) const {
  Memspace& memspace = getMemspace();
  // A node met again since nothing changed: its kept mapping, inline.
  if (const std::byte* data = m_nodes.kept(memspace.getPrefixPtr().get(), address, kNodeSize)) return data;
  return m_nodes.read(memspace, address, kNodeSize, m_access);
}

namespace bindex {

inline std::uint64_t linkAt(const std::byte* node, std::uint32_t offset) noexcept {
  std::uint64_t address;
  std::memcpy(&address, node + offset, sizeof(address));
  return address;
}

}  // namespace bindex

template <typename T, typename A, typename Cmp>
std::pair<std::uint64_t, std::uint64_t> v_bindex<T, A, Cmp>::lowerEqualNode(const T& key) const {
  // As v_sgtree::lower_equal_bound: among equal keys met on the way down,
  // the chain of equal left children is followed.
  const Cmp cmp;
  const sg_node_mappings::Descent descent(m_nodes);
  std::uint64_t result = 0;
  std::uint64_t resultBlock = 0;
  sgtree_path_guard guard;
  for (std::uint64_t x = head().parentAddress(); x != 0;) {
    guard.step(x);
    const std::byte* node = nodeBytes(x);
    const T nodeKey = loadLE<T>(node + format::kKeyOffset);
    if (cmp(nodeKey, key)) {
      result = x;
      resultBlock = loadLE<std::uint64_t>(node + format::kBlockOffset);
      x = bindex::linkAt(node, sg_node_ptr::kRightOffset);
    } else if (cmp(key, nodeKey)) {
      x = bindex::linkAt(node, sg_node_ptr::kLeftOffset);
    } else {
      const std::uint64_t block = loadLE<std::uint64_t>(node + format::kBlockOffset);
      const std::uint64_t left = bindex::linkAt(node, sg_node_ptr::kLeftOffset);
      if (left == 0) return {x, block};
      const std::byte* leftNode = nodeBytes(left);
      const T leftKey = loadLE<T>(leftNode + format::kKeyOffset);
      if (cmp(leftKey, key) || cmp(key, leftKey)) return {x, block};
      result = left;
      resultBlock = loadLE<std::uint64_t>(leftNode + format::kBlockOffset);
      x = left;
    }
  }
  return {result, resultBlock};
}

template <typename T, typename A, typename Cmp>
sg_node_ptr v_bindex<T, A, Cmp>::createNode(const T& key, std::uint64_t blockAddress) {
  Memspace& memspace = getMemspace();
  // Placed by the tree's own search among equal keys: the directory goes.
  m_directory.drop();
  return m_tree.insert(key, [&] {
    sg_node_ptr node = sg_node_ptr::create(memspace, kNodeSize, kNodeSize, m_access);
    format::setKey(node, key);
    format::setBlock(node, blockAddress);
    return node;
  });
}

template <typename T, typename A, typename Cmp>
sg_node_ptr v_bindex<T, A, Cmp>::createNodeAfter(const sg_node_ptr& after, const T& key, std::uint64_t blockAddress) {
  // Attached where an in-order walk reaches it right after `after`: its right
  // child when it has none, else left of the smallest node of its right
  // subtree. A search by key could not tell the place among nodes with the
  // same key.
  sg_node_ptr parent = after;
  bool linkLeft = false;
  if (sg_node_ptr right = after.right()) {
    parent = sgtree_base::minimum(std::move(right));
    linkLeft = true;
  }
  // The scapegoat check of the insertion needs the new node's level.
  const std::uint64_t root = m_tree.root().getAddress();
  std::uint64_t depth = 1;
  for (sg_node_ptr x = parent; x.getAddress() != root; x = x.parent()) ++depth;
  sg_node_ptr node = sg_node_ptr::create(getMemspace(), kNodeSize, kNodeSize, m_access);
  format::setKey(node, key);
  format::setBlock(node, blockAddress);
  changeNode(
      after.getAddress(), format::key(after),
      [&] { m_tree.insertNode(node, sgtree_insert_pos{std::move(parent), linkLeft, depth}); },
      [&](std::size_t at) {
        m_directory.entries.insert(m_directory.entries.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                   DirectoryEntry{key, node.getAddress()});
      });
  return node;
}

template <typename T, typename A, typename Cmp>
sg_node_ptr v_bindex<T, A, Cmp>::createFirstNode(const T& key) {
  block_type block(getMemspace(), bindex::kFirstBlockCapacity, 0, {}, m_access);
  // Empty until the insert that made it fills it: not damage.
  if (m_checked_blocks) m_checked_blocks->insert(block.getAddress());
  try {
    return createNode(key, block.getAddress());
  } catch (...) {
    // No node names the block: a failed first insert leaves nothing behind.
    block.freeRecord();
    throw;
  }
}

template <typename T, typename A, typename Cmp>
sg_node_ptr v_bindex<T, A, Cmp>::locateForInsert(const T& item) {
  sg_node_ptr node = lastNodeBefore(item, true);
  if (!isHead(node)) return node;
  if (m_tree.empty()) return createFirstNode(item);
  node = m_tree.begin();
  // The first node's key lowered: first in the directory still.
  changeNode(
      node.getAddress(), format::key(node), [&] { format::setKey(node, item); },
      [&](std::size_t at) { m_directory.entries[at].key = item; });
  return node;
}

template <typename T, typename A, typename Cmp>
sg_node_ptr v_bindex<T, A, Cmp>::lastNodeBefore(const T& key, bool orEqual) const {
  return nodeAt(lastNodeKeyBefore(key, orEqual).first);
}

template <typename T, typename A, typename Cmp>
std::pair<std::uint64_t, T> v_bindex<T, A, Cmp>::lastNodeKeyBefore(const T& key, bool orEqual) const {
  const Cmp cmp;
  const sg_node_mappings::Descent descent(m_nodes);
  std::pair<std::uint64_t, T> result{0, T{}};
  const std::uint64_t root = head().parentAddress();
  if (root != 0) {
    // A key past the last node's (ascending inserts: an object's new
    // members) is answered by the last node, which the head's right link
    // names, without a descent; a last node with a right child (a damaged
    // link) leaves it to the descent.
    const std::uint64_t last = head().rightAddress();
    if (last != 0 && last != head().getAddress()) {
      const std::byte* node = nodeBytes(last);
      const T nodeKey = loadLE<T>(node + format::kKeyOffset);
      const bool past = cmp(nodeKey, key) || (orEqual && !cmp(key, nodeKey));
      if (past && bindex::linkAt(node, sg_node_ptr::kRightOffset) == 0) return {last, nodeKey};
    }
  }
  sgtree_path_guard guard;
  for (std::uint64_t x = root; x != 0;) {
    guard.step(x);
    const std::byte* node = nodeBytes(x);
    const T nodeKey = loadLE<T>(node + format::kKeyOffset);
    if (cmp(nodeKey, key) || (orEqual && !cmp(key, nodeKey))) {
      result = {x, nodeKey};
      x = bindex::linkAt(node, sg_node_ptr::kRightOffset);
    } else {
      x = bindex::linkAt(node, sg_node_ptr::kLeftOffset);
    }
  }
  return result;
}

template <typename T, typename A, typename Cmp>
std::optional<T> v_bindex<T, A, Cmp>::upperBoundOf(const sg_node_ptr& node) const {
  sg_node_ptr next = sgtree_base::increment(node);
  if (isHead(next)) return std::nullopt;
  return format::key(next);
}

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::raiseKey(const sg_node_ptr& node, const block_type& block) {
  const T first = block.at(0);
  const T key = format::key(node);
  if (!Cmp()(key, first)) return;
  // Raised to its block's first item, still below the next node's key: the
  // directory's order holds.
  changeNode(
      node.getAddress(), key, [&] { format::setKey(node, first); },
      [&](std::size_t at) { m_directory.entries[at].key = first; });
}

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::removeNode(sg_node_ptr node, block_type& block) {
  m_nodes.forget(node.getAddress());
  changeNode(
      node.getAddress(), format::key(node), [&] { m_tree.erase(node); },
      [&](std::size_t at) {
        m_directory.entries.erase(m_directory.entries.begin() + static_cast<std::ptrdiff_t>(at));
      });
  block.freeRecord();
  node.destroy();
}

template <typename T, typename A, typename Cmp>
bool v_bindex<T, A, Cmp>::tryMergeNext(const sg_node_ptr& node, block_type& block) {
  sg_node_ptr next = sgtree_base::increment(node);
  if (isHead(next)) return false;
  block_type nextBlock = openBlock(next, false);
  const std::uint32_t moving = nextBlock.size();
  if (moving > block.capacity() - block.size()) return false;
  block.append(nextBlock.items(), moving);
  removeNode(next, nextBlock);
  return true;
}

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::shrinkLoneBlock() {
  const sg_node_ptr node = m_tree.begin();
  block_type block = openBlock(node, false);
  if (block.tryShrink()) format::setBlock(node, block.getAddress());
}

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::afterErase(const sg_node_ptr& node, block_type& block) {
  if (block.empty()) {
    removeNode(node, block);
    return;
  }
  raiseKey(node, block);
  if (m_tree.nodeCount() > 1) {
    tryMergeNext(node, block);
  } else if (block.tryShrink()) {
    format::setBlock(node, block.getAddress());
  }
}

template <typename T, typename A, typename Cmp>
std::pair<sg_node_ptr, typename v_bindex<T, A, Cmp>::block_type> v_bindex<T, A, Cmp>::splitBlock(
    const sg_node_ptr& node, block_type& block, std::uint32_t at) {
  // The new block and the node naming it exist before the old block lets go
  // of its upper items: a failed allocation leaves the index as it was.
  block_type upper(getMemspace(), block.capacity(), block.reserved(), {}, m_access);
  sg_node_ptr upperNode;
  try {
    upper.append(block.items() + std::size_t{at} * kItemSize, block.size() - at);
    upperNode = createNodeAfter(node, upper.at(0), upper.getAddress());
  } catch (...) {
    upper.freeRecord();
    throw;
  }
  block.truncate(at);
  return {std::move(upperNode), std::move(upper)};
}

template <typename T, typename A, typename Cmp>
std::optional<std::pair<sg_node_ptr, typename v_bindex<T, A, Cmp>::block_type>> v_bindex<T, A, Cmp>::splitFull(
    const sg_node_ptr& node, block_type& block) {
  const Cmp cmp;
  const std::uint32_t size = block.size();
  const bool last = isHead(sgtree_base::increment(node));
  const std::uint32_t start = last && size > 4 ? size - 3 : size / 2 + 1;
  std::uint32_t s = start;
  while (s < size && !cmp(block.at(s - 1), block.at(s))) ++s;
  // Equal items up to the end: the cut goes before them instead, so that
  // the block does not stay full; a block of equal items only is not cut.
  if (s >= size) {
    for (s = start - 1; s > 0 && !cmp(block.at(s - 1), block.at(s)); --s) {
    }
    if (s == 0) return std::nullopt;
  }
  return splitBlock(node, block, s);
}

// --- single items ----------------------------------------------------------------

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::insert(const T& item) {
  sg_node_ptr node = locateForInsert(item);
  block_type block = openBlock(node, false);
  insertInto(std::move(node), std::move(block), item);
}

// The last node whose key is not above the item, when its key is below it:
// every block before it holds items below its key (equal items straddling
// blocks equal the later node's key), every block after it items above the
// item, so its block alone may hold the item's equals, and it is the block
// an insert takes. Otherwise (no such node, or its key equal to the item)
// the lookup and the insert descend each on their own.
template <typename T, typename A, typename Cmp>
bool v_bindex<T, A, Cmp>::insertIfAbsent(T& item) {
  const auto [address, nodeKey] = lastNodeKeyBefore(item, true);
  if (address == 0 || !Cmp()(nodeKey, item)) {
    if (findOne(item)) return false;
    insert(item);
    return true;
  }
  sg_node_ptr node = nodeAt(address);
  block_type block = openBlock(node, false);
  if (const std::optional<std::uint32_t> index = block.find(item)) {
    item = block.at(*index);
    return false;
  }
  insertInto(std::move(node), std::move(block), item);
  return true;
}

template <typename T, typename A, typename Cmp>
std::pair<std::uint64_t, T> v_bindex<T, A, Cmp>::nodeForInsert(const T& key) {
  const std::uint64_t nodes = m_tree.nodeCount();
  if (m_directory.valid && m_directory.entries.size() != nodes) m_directory.drop();
  if (!m_directory.valid) {
    // Walked once the descents since the last walk cost about what the walk
    // does (a node read each).
    if (nodes < kMinDirectoryNodes || ++m_directory.descents < nodes / 4) return lastNodeKeyBefore(key, true);
    buildDirectory();
    if (!m_directory.valid) return lastNodeKeyBefore(key, true);
  }
  const Cmp cmp;
  const auto& entries = m_directory.entries;
  // The last node whose key is not above the key.
  const auto after = std::upper_bound(entries.begin(), entries.end(), key,
                                      [&](const T& k, const DirectoryEntry& entry) { return cmp(k, entry.key); });
  if (after == entries.begin()) return {0, T{}};
  const DirectoryEntry& entry = *std::prev(after);
  // The node read (the insert reads it next anyway) must hold the key noted.
  const T stored = loadLE<T>(nodeBytes(entry.node) + format::kKeyOffset);
  if (cmp(stored, entry.key) || cmp(entry.key, stored)) {
    m_directory.drop();
    return lastNodeKeyBefore(key, true);
  }
  assert(lastNodeKeyBefore(key, true).first == entry.node);
  return {entry.node, stored};
}

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::buildDirectory() const {
  m_directory.drop();
  // A failed walk is tried again after as many descents.
  m_directory.descents = 0;
  const std::uint64_t nodes = m_tree.nodeCount();
  std::vector<DirectoryEntry> entries;
  try {
    entries.reserve(nodes);
  } catch (const std::bad_alloc&) {
    return;
  }
  const Cmp cmp;
  for (sg_node_ptr node = m_tree.begin(); !isHead(node); node = sgtree_base::increment(node)) {
    const T key = format::key(node);
    // More nodes than counted, or keys out of order: damage, which the
    // descents meet and report.
    if (entries.size() == nodes || (!entries.empty() && cmp(key, entries.back().key))) return;
    entries.push_back(DirectoryEntry{key, node.getAddress()});
  }
  if (entries.size() != nodes) return;
  m_directory.entries = std::move(entries);
  m_directory.valid = true;
}

template <typename T, typename A, typename Cmp>
std::uint64_t v_bindex<T, A, Cmp>::directoryNext(std::uint64_t current, std::size_t& at) const {
  const std::uint64_t nodes = m_tree.nodeCount();
  if (m_directory.valid && m_directory.entries.size() != nodes) m_directory.drop();
  if (!m_directory.valid) {
    // A step across blocks reads about what a descent does.
    if (nodes < kMinDirectoryNodes || ++m_directory.descents < nodes / 4) {
      at = SIZE_MAX;
      return 0;
    }
    buildDirectory();
    if (!m_directory.valid) {
      at = SIZE_MAX;
      return 0;
    }
  }
  const auto& entries = m_directory.entries;
  const Cmp cmp;
  const sg_node_mappings::Descent descent(m_nodes);
  if (at >= entries.size() || entries[at].node != current) {
    // Once per walk (or after the directory changed): found by its key. A
    // node it does not list under its key (re-keyed behind this handle)
    // drops it, and the tree tells the next node.
    const T key = loadLE<T>(nodeBytes(current) + format::kKeyOffset);
    if (!directoryEntryOf(current, key, at)) {
      m_directory.drop();
      at = SIZE_MAX;
      return 0;
    }
  }
  // The last node is the tree's to tell.
  if (at + 1 >= entries.size()) {
    at = SIZE_MAX;
    return 0;
  }
  ++at;
  const DirectoryEntry& entry = entries[at];
  const T stored = loadLE<T>(nodeBytes(entry.node) + format::kKeyOffset);
  if (cmp(stored, entry.key) || cmp(entry.key, stored)) {
    m_directory.drop();
    at = SIZE_MAX;
    return 0;
  }
  prefetchAfter(at);
  return entry.node;
}

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::prefetchAfter(std::size_t at) const noexcept {
  const auto& entries = m_directory.entries;
  const Prefix* prefix = getMemspace().getPrefixPtr().get();
  const auto keptNode = [&](std::size_t i) { return m_nodes.kept(prefix, entries[i].node, kNodeSize); };
  // How many bytes of a block its step reads first: its header and the
  // first items, after which the processor's own read-ahead has the stream.
  constexpr std::uint32_t kBlockStart = 4 * kCacheLineSize;
  const std::size_t size = entries.size();
  if (at + 4 < size) m_nodes.prefetchSet(entries[at + 4].node);
  if (at + 3 < size) m_nodes.prefetchKept(prefix, entries[at + 3].node, kNodeSize);
  if (at + 2 < size) {
    if (const std::byte* node = keptNode(at + 2)) m_blocks.prefetchSet(loadLE<std::uint64_t>(node + format::kBlockOffset));
  }
  if (at + 1 < size) {
    if (const std::byte* node = keptNode(at + 1)) {
      m_blocks.prefetchKept(prefix, loadLE<std::uint64_t>(node + format::kBlockOffset), kBlockStart);
    }
  }
}

template <typename T, typename A, typename Cmp>
template <typename Change, typename Note>
void v_bindex<T, A, Cmp>::changeNode(std::uint64_t address, const T& key, Change&& change, Note&& note) {
  std::size_t at = 0;
  const bool listed = m_directory.valid && directoryEntryOf(address, key, at);
  m_directory.valid = false;
  change();
  if (!listed) {
    m_directory.drop();
    return;
  }
  try {
    note(at);
    m_directory.valid = true;
  } catch (const std::bad_alloc&) {
    m_directory.drop();
  }
}

template <typename T, typename A, typename Cmp>
bool v_bindex<T, A, Cmp>::directoryEntryOf(std::uint64_t address, const T& key, std::size_t& at) const noexcept {
  const Cmp cmp;
  const auto& entries = m_directory.entries;
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [&](const DirectoryEntry& entry, const T& k) { return cmp(entry.key, k); });
  // Among nodes of equal keys, the one at the address.
  for (; it != entries.end() && !cmp(key, it->key); ++it) {
    if (it->node == address) {
      at = static_cast<std::size_t>(it - entries.begin());
      return true;
    }
  }
  return false;
}

template <typename T, typename A, typename Cmp>
bool v_bindex<T, A, Cmp>::nodeDirectoryMatchesTree() const {
  if (!m_directory.valid) return true;
  std::size_t at = 0;
  for (sg_node_ptr node = m_tree.begin(); !isHead(node); node = sgtree_base::increment(node), ++at) {
    if (at >= m_directory.entries.size()) return false;
    const DirectoryEntry& entry = m_directory.entries[at];
    const T key = format::key(node);
    if (entry.node != node.getAddress() || Cmp()(key, entry.key) || Cmp()(entry.key, key)) return false;
  }
  return at == m_directory.entries.size();
}

template <typename T, typename A, typename Cmp>
bool v_bindex<T, A, Cmp>::findOrInsert(T& key, const std::function<T()>& make) {
  const auto [address, nodeKey] = nodeForInsert(key);
  if (address == 0 || !Cmp()(nodeKey, key)) {
    if (findOne(key)) return false;
    insert(make());
    return true;
  }
  sg_node_ptr node = nodeAt(address);
  block_type block = openBlock(node, false);
  if (const std::optional<std::uint32_t> index = block.find(key)) {
    key = block.at(*index);
    return false;
  }
  const T item = make();
  // An item that left the key's place would land in a block whose bounds
  // it breaks.
  assert(!Cmp()(item, key) && !Cmp()(key, item));
  insertInto(std::move(node), std::move(block), item);
  return true;
}

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::insertInto(sg_node_ptr node, block_type block, const T& item) {
  // A block left full (by bulkInsert, a sorted range or a merge) is split
  // before the insert rather than grown past the node capacity, which is all
  // one page holds (a DRAM space refuses larger records). Only a full block
  // of equal items, which offers no split point, still grows.
  if (block.size() >= m_node_capacity) {
    if (auto upper = splitFull(node, block); upper && !Cmp()(item, format::key(upper->first))) {
      node = std::move(upper->first);
      block = std::move(upper->second);
    }
  }
  if (block.insert(item, m_node_capacity)) format::setBlock(node, block.getAddress());
  addCount(1);
  if (block.size() >= m_node_capacity) {
    // The item is in. A split that finds no room leaves the block full and
    // within its capacity, and the next insert into it splits it first.
    try {
      splitFull(node, block);
    } catch (const InternalException&) {
    }
  }
}

template <typename T, typename A, typename Cmp>
typename v_bindex<T, A, Cmp>::const_iterator v_bindex<T, A, Cmp>::positionAt(const sg_node_ptr& node,
                                                                              block_type block,
                                                                              std::uint32_t index) const {
  return const_iterator(node, m_tree.begin(), head(), std::move(block), index);
}

template <typename T, typename A, typename Cmp>
typename v_bindex<T, A, Cmp>::const_iterator v_bindex<T, A, Cmp>::find(const T& key) const {
  const auto [node, blockAddress] = lowerEqualNode(key);
  if (node == 0) return end();
  block_type block = openBlock(node, blockAddress, false);
  const std::optional<std::uint32_t> index = block.find(key);
  if (!index) return end();
  return positionAt(nodeAt(node), std::move(block), *index);
}

template <typename T, typename A, typename Cmp>
std::optional<T> v_bindex<T, A, Cmp>::readEqual(const T& key) const {
  const sg_node_mappings::Descent descent(m_blocks);
  BlockView searched;
  return readEqualIn(key, searched);
}

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::readEqualEach(std::span<const T> keys, std::span<std::optional<T>> out) const {
  assert(keys.size() == out.size());
  const sg_node_mappings::Descent descent(m_blocks);
  BlockView searched;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Nothing was freed or written between the keys: the block that
    // answered the key before is as it was, and its mapping still held.
    if (searched.data) {
      if (auto inBlock = searchBlock(searched.data, searched.recent, keys[i], placeOf(i))) {
        out[i] = *inBlock;
        continue;
      }
    }
    out[i] = readEqualIn(keys[i], searched, placeOf(i));
  }
}

template <typename T, typename A, typename Cmp>
bool v_bindex<T, A, Cmp>::readEqualEachKept(std::span<const T> keys, std::span<std::optional<T>> out) const {
  assert(keys.size() == out.size());
  RecentBlock& recent = m_recent[0];
  if (recent.address == 0) return false;
  // The kept mapping serves while the prefix's generations are the ones the
  // mappings follow; the remembered block while the size generation is the
  // one it was noted at (no free since: the address is still that block).
  const std::byte* data = m_blocks.kept(getMemspace().getPrefixPtr().get(), recent.address, recent.allocated);
  if (data == nullptr || m_blocks.keptSizeGeneration() != m_recent_generation) return false;
  // The header as checkRecord takes it; a block it refuses is left to the
  // full path, which refuses it.
  const std::uint32_t capacity = loadLE<std::uint32_t>(data);
  const std::uint32_t count = loadLE<std::uint32_t>(data + 4);
  if (count > capacity || block_type::recordSize(capacity) > recent.allocated) return false;
  const Cmp cmp;
  const std::byte* items = data + block_type::kHeaderSize;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // As searchBlock's first try: the item before the position is less
    // than the key and the one there is not, so every item equal to the
    // key lies in this block, at that position if anywhere.
    const std::size_t place = placeOf(i);
    const std::uint32_t position = recent.found[place] + recent.step[place];
    if (position == 0 || position >= count) return false;
    const std::byte* at = items + std::size_t{position} * block_type::kItemSize;
    if (!cmp(loadLE<T>(at - block_type::kItemSize), keys[i])) return false;
    const T item = loadLE<T>(at);
    if (cmp(item, keys[i])) return false;
    recent.found[place] = position;
    out[i] = cmp(keys[i], item) ? std::optional<T>() : std::optional<T>(item);
  }
  return true;
}

template <typename T, typename A, typename Cmp>
std::optional<T> v_bindex<T, A, Cmp>::readEqualIn(const T& key, BlockView& searched, std::size_t place) const {
  searched = BlockView{};
  if (auto near = readEqualNear(key, searched, place)) return *near;
  searched = BlockView{};
  const auto [node, blockAddress] = lowerEqualNode(key);
  if (node == 0) return std::nullopt;
  if (blockAddress == 0) {
    THROWF(InternalException) << "Corrupted v_bindex node found at " << node << ": no data block";
  }
  const std::uint32_t allocated = blockAllocation(node, blockAddress);
  const std::byte* data = m_blocks.read(getMemspace(), blockAddress, allocated, m_access);
  block_type::checkRecord(data, blockAddress, allocated, "v_bindex data block");
  checkReadBlock(blockAddress, loadLE<std::uint32_t>(data + 4));
  if (rememberBlock(blockAddress, allocated)) searched = BlockView{data, &m_recent[0]};
  return block_type::findIn(data, key);
}

template <typename T, typename A, typename Cmp>
bool v_bindex<T, A, Cmp>::rememberBlock(std::uint64_t blockAddress, std::uint32_t allocated) const {
  const std::atomic<std::uint64_t>* sizes = getMemspace().getPrefix().getSizeGeneration();
  if (!sizes) return false;
  const std::uint64_t generation = sizes->load(std::memory_order_acquire);
  if (generation != m_recent_generation) {
    m_recent[0] = m_recent[1] = RecentBlock{};
    m_recent_generation = generation;
  }
  if (m_recent[0].address == blockAddress) return true;
  m_recent[1] = m_recent[0];
  m_recent[0] = RecentBlock{blockAddress, allocated};
  return true;
}

template <typename T, typename A, typename Cmp>
std::optional<std::optional<T>> v_bindex<T, A, Cmp>::readEqualNear(const T& key, BlockView& searched,
                                                                    std::size_t place) const {
  if (m_recent[0].address == 0) return std::nullopt;
  const std::atomic<std::uint64_t>* sizes = getMemspace().getPrefix().getSizeGeneration();
  if (!sizes || sizes->load(std::memory_order_acquire) != m_recent_generation) {
    // A free came since: an address may now be another record.
    m_recent[0] = m_recent[1] = RecentBlock{};
    return std::nullopt;
  }
  for (std::size_t i = 0; i < 2 && m_recent[i].address != 0; ++i) {
    const RecentBlock recent = m_recent[i];
    const std::byte* data = m_blocks.read(getMemspace(), recent.address, recent.allocated, m_access);
    block_type::checkRecord(data, recent.address, recent.allocated, "v_bindex data block");
    if (auto found = searchBlock(data, &m_recent[i], key, place)) {
      // The block that serves becomes the latest.
      if (i == 1) std::swap(m_recent[0], m_recent[1]);
      searched = BlockView{data, &m_recent[0]};
      return found;
    }
  }
  return std::nullopt;
}

template <typename T, typename A, typename Cmp>
bool v_bindex<T, A, Cmp>::inBlock(const std::byte* data, const T& key) {
  const Cmp cmp;
  const std::uint32_t count = loadLE<std::uint32_t>(data + 4);
  if (count < 3) return false;
  const std::byte* items = data + block_type::kHeaderSize;
  return cmp(loadLE<T>(items), key) && cmp(key, loadLE<T>(items + std::size_t{count - 1} * block_type::kItemSize));
}

template <typename T, typename A, typename Cmp>
std::optional<std::optional<T>> v_bindex<T, A, Cmp>::searchBlock(const std::byte* data, RecentBlock* kept,
                                                                 const T& key, std::size_t place) const {
  assert(place < kPlaces);
  if (!inBlock(data, key)) return std::nullopt;
  const Cmp cmp;
  const std::uint32_t count = loadLE<std::uint32_t>(data + 4);
  const std::byte* items = data + block_type::kHeaderSize;
  // The key's place in the block (the first item not less than it: the one
  // the halving search gives) is most often where the key at the same place
  // of the caller's batch was placed last, or right after it: keys read in
  // ascending order take the next item, and a wide memo object's field
  // reads its packed row's key, the same absent one for many fields, in
  // turn with its own member's, the next one's each time. The step that
  // served last at the place is tried first. A position answers when the
  // item before it is less than the key and the one there is not: equal,
  // the item; greater, none. The bytes are read anew, so a position only
  // saves the search when its items answer.
  if (kept) {
    const std::uint32_t last = kept->found[place];
    const std::uint8_t step = kept->step[place];
    for (const std::uint8_t tried : {step, static_cast<std::uint8_t>(step ^ 1)}) {
      const std::uint32_t position = last + tried;
      if (position == 0 || position >= count) continue;
      const std::byte* at = items + std::size_t{position} * block_type::kItemSize;
      if (!cmp(loadLE<T>(at - block_type::kItemSize), key)) continue;
      const T item = loadLE<T>(at);
      if (cmp(item, key)) continue;
      kept->found[place] = position;
      kept->step[place] = tried;
      if (cmp(key, item)) return std::optional<T>();
      return item;
    }
  }
  // Not null: the last item is greater than the key (inBlock).
  const std::byte* at =
      packed_search<T, Cmp>::firstNotLess(items, items + std::size_t{count} * block_type::kItemSize, key);
  assert(at != nullptr);
  if (kept) kept->found[place] = static_cast<std::uint32_t>((at - items) / block_type::kItemSize);
  const T item = loadLE<T>(at);
  if (cmp(key, item)) return std::optional<T>();
  return item;
}

template <typename T, typename A, typename Cmp>
bool v_bindex<T, A, Cmp>::contains(const T& key) const {
  return readEqual(key).has_value();
}

template <typename T, typename A, typename Cmp>
bool v_bindex<T, A, Cmp>::findOne(T& key) const {
  const std::optional<T> found = readEqual(key);
  if (!found) return false;
  key = *found;
  return true;
}

template <typename T, typename A, typename Cmp>
bool v_bindex<T, A, Cmp>::updateExisting(const T& item, T* old) {
  const auto [node, blockAddress] = lowerEqualNode(item);
  if (node == 0) return false;
  block_type block = openBlock(node, blockAddress, false);
  const std::optional<std::uint32_t> index = block.find(item);
  if (!index) return false;
  if (old) *old = block.at(*index);
  block.setItem(*index, item);
  return true;
}

template <typename T, typename A, typename Cmp>
bool v_bindex<T, A, Cmp>::erase(const T& key) {
  const auto [node, blockAddress] = lowerEqualNode(key);
  if (node == 0) return false;
  block_type block = openBlock(node, blockAddress, true);
  const std::optional<std::uint32_t> index = block.find(key);
  if (!index) return false;
  block.eraseAt(*index);
  afterErase(nodeAt(node), block);
  addCount(-1);
  return true;
}

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::erase(const const_iterator& position) {
  block_type block = openBlock(position.m_node, true);
  block.eraseAt(position.m_index);
  afterErase(position.m_node, block);
  addCount(-1);
}

// --- bulk operations ---------------------------------------------------------------

template <typename T, typename A, typename Cmp>
std::pair<std::uint32_t, std::uint32_t> v_bindex<T, A, Cmp>::bulkInsert(std::span<T> items, bool unique, bool update,
                                                                        const ItemCallback& onInsert) {
  const Cmp cmp;
  const auto greater = [&cmp](const T& a, const T& b) { return cmp(b, a); };
  T* first = items.data();
  T* last = first + items.size();
  std::make_heap(first, last, greater);
  const auto pop = [&] {
    std::pop_heap(first, last, greater);
    return *--last;
  };

  std::uint64_t inserted = 0;
  std::vector<T> run;
  while (first != last) {
    sg_node_ptr node = locateForInsert(*first);
    std::optional<T> upper = upperBoundOf(node);
    block_type block = openBlock(node, false);
    // Set after a full block offered no split point: the collection then
    // takes what belongs here with no limit and the block grows past the
    // node capacity.
    bool unlimited = false;
    for (;;) {
      const std::uint32_t size = block.size();
      const std::uint64_t room = m_node_capacity > size ? m_node_capacity - size : 0;
      const std::uint64_t limit =
          unlimited ? std::numeric_limits<std::uint64_t>::max() : std::min<std::uint64_t>(last - first, room);
      run.clear();
      while (first != last && (!upper || cmp(*first, *upper)) && run.size() < limit) {
        const T item = pop();
        if (unique) {
          // The heap yields equal items side by side: a repeat of the item
          // just taken is not inserted again.
          if (!run.empty() && !cmp(run.back(), item)) continue;
          if (const std::optional<std::uint32_t> at = block.find(item)) {
            if (update) {
              const T stored = block.at(*at);
              if (std::memcmp(&stored, &item, sizeof(T)) != 0) block.setItem(*at, item);
            }
            continue;
          }
        }
        run.push_back(item);
      }
      if (!run.empty()) {
        const std::uint32_t n = static_cast<std::uint32_t>(run.size());
        const std::optional<std::uint32_t> cap =
            unlimited ? std::nullopt : std::optional<std::uint32_t>(m_node_capacity);
        if (block.growCapacity(size + n, cap)) format::setBlock(node, block.getAddress());
        std::reverse(run.begin(), run.end());
        block.bulkMerge(run.data(), n);
        // Counted and reported pass by pass: a later pass that fails (an
        // allocation) leaves the count equal to the items held and has
        // reported exactly the items inserted.
        addCount(n);
        inserted += n;
        if (onInsert) {
          for (auto it = run.rbegin(); it != run.rend(); ++it) onInsert(*it);
        }
        break;
      }
      // Nothing taken: the pass ends unless the block is full, and also
      // when it is full but offered no split point already (the items left
      // here were all present, or belong to other blocks).
      if (size < m_node_capacity || unlimited) break;
      const bool isLast = isHead(sgtree_base::increment(node));
      std::uint32_t s = isLast && size > 4 ? size - 4 : size / 2;
      while (s > 0 && !cmp(block.at(s - 1), block.at(s))) --s;
      if (s == 0) {
        unlimited = true;
        continue;
      }
      auto [upperNode, upperBlock] = splitBlock(node, block, s);
      const T upperKey = upperBlock.at(0);
      if (first != last && cmp(*first, upperKey)) {
        upper = upperKey;
      } else {
        node = std::move(upperNode);
        block = std::move(upperBlock);
      }
    }
  }
  return {static_cast<std::uint32_t>(items.size()), static_cast<std::uint32_t>(inserted)};
}

template <typename T, typename A, typename Cmp>
std::uint64_t v_bindex<T, A, Cmp>::bulkErase(std::span<T> keys, const ItemCallback& onErase) {
  const Cmp cmp;
  const auto greater = [&cmp](const T& a, const T& b) { return cmp(b, a); };
  T* first = keys.data();
  T* last = first + keys.size();
  std::make_heap(first, last, greater);

  std::uint64_t erased = 0;
  std::vector<T> run;
  while (first != last) {
    const_iterator at = lowerBound(*first);
    // Every key left is at least this one, which is above every item.
    if (at.isEnd()) break;
    const sg_node_ptr node = at.m_node;
    const std::optional<T> upper = upperBoundOf(node);
    block_type block = openBlock(node, true);
    const std::uint32_t size = block.size();
    // Items equal to the next node's key may end this block too (an index
    // built from a sorted range): that many keys equal to it are taken here,
    // the others are left for the next block. So every pass takes at least
    // the smallest key, the item lowerBound found being in this block.
    std::uint32_t straddling = 0;
    if (upper) {
      while (straddling < size && !cmp(block.at(size - 1 - straddling), *upper)) ++straddling;
    }
    const std::uint64_t limit = std::min<std::uint64_t>(size, last - first);
    run.clear();
    while (first != last && run.size() < limit) {
      if (upper && !cmp(*first, *upper)) {
        if (straddling == 0 || cmp(*upper, *first)) break;
        --straddling;
      }
      std::pop_heap(first, last, greater);
      run.push_back(*--last);
    }
    const std::uint64_t removed = block.eraseSorted(run.data(), run.size(), onErase);
    // Counted before the block is dropped, merged or shrunk (which may
    // allocate and fail): the count stays equal to the items held.
    addCount(-static_cast<std::int64_t>(removed));
    erased += removed;
    if (block.empty()) {
      removeNode(node, block);
    } else {
      raiseKey(node, block);
      if (m_tree.nodeCount() > 1) tryMergeNext(node, block);
    }
    if (m_tree.nodeCount() == 1) shrinkLoneBlock();
  }
  return erased;
}

template <typename T, typename A, typename Cmp>
std::uint64_t v_bindex<T, A, Cmp>::eraseIf(const ItemPredicate& predicate, const ItemCallback& onErase) {
  std::uint64_t erased = 0;
  for (sg_node_ptr node = m_tree.begin(); !isHead(node);) {
    sg_node_ptr next = sgtree_base::increment(node);
    block_type block = openBlock(node, true);
    if (const std::uint32_t removed = block.eraseIf(predicate, onErase)) {
      erased += removed;
      if (block.empty()) {
        removeNode(node, block);
      } else {
        raiseKey(node, block);
      }
    }
    node = std::move(next);
  }
  if (erased == 0) return 0;
  for (sg_node_ptr node = m_tree.begin(); !isHead(node);) {
    block_type block = openBlock(node, false);
    if (!tryMergeNext(node, block)) node = sgtree_base::increment(node);
  }
  addCount(-static_cast<std::int64_t>(erased));
  return erased;
}

template <typename T, typename A, typename Cmp>
std::uint64_t v_bindex<T, A, Cmp>::countNew(std::span<const T> items, std::uint64_t limit) const {
  std::uint64_t count = 0;
  for (const T& item : items) {
    if (count >= limit) break;
    if (!contains(item)) ++count;
  }
  return count;
}

template <typename T, typename A, typename Cmp>
std::uint64_t v_bindex<T, A, Cmp>::countExisting(std::span<const T> items, std::uint64_t limit) const {
  std::uint64_t count = 0;
  for (const T& item : items) {
    if (count >= limit) break;
    if (contains(item)) ++count;
  }
  return count;
}

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::append(std::span<const T> sorted) {
  if (sorted.empty()) return;
  const Cmp cmp;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    if (cmp(sorted[i], sorted[i - 1])) {
      THROWF(InternalException) << "v_bindex: items to append are not sorted (at " << i << ")";
    }
  }
  // Only a new index is appended to.
  sg_node_ptr node = createFirstNode(sorted.front());
  std::size_t done = 0;
  for (;;) {
    block_type block = openBlock(node, false);
    const std::uint32_t size = block.size();
    const std::uint32_t room = m_node_capacity > size ? m_node_capacity - size : 0;
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::size_t>(sorted.size() - done, room));
    if (n > 0) {
      if (block.growCapacity(size + n, m_node_capacity)) format::setBlock(node, block.getAddress());
      block.append(reinterpret_cast<const std::byte*>(sorted.data() + done), n);
      done += n;
    }
    if (done == sorted.size()) break;
    node = createFirstNode(sorted[done]);
  }
  addCount(static_cast<std::int64_t>(sorted.size()));
}

template <typename T, typename A, typename Cmp>
std::uint64_t v_bindex<T, A, Cmp>::copyTo(T* out) const {
  std::uint64_t count = 0;
  for (sg_node_ptr node = m_tree.begin(); !isHead(node); node = sgtree_base::increment(node)) {
    const block_type block = openBlock(node, false);
    const std::uint32_t n = block.size();
    if (n == 0) continue;  // out may be null when nothing is held
    std::memcpy(static_cast<void*>(out + count), block.items(), std::size_t{n} * kItemSize);
    count += n;
  }
  return count;
}

template <typename T, typename A, typename Cmp>
v_bindex<T, A, Cmp> v_bindex<T, A, Cmp>::copyInto(Memspace& target) const {
  v_bindex copy(target, m_block_size, m_callback, m_access);
  for (sg_node_ptr node = m_tree.begin(); !isHead(node); node = sgtree_base::increment(node)) {
    const block_type block = openBlock(node, false);
    block_type twin(target, block.capacity(), block.reserved(), {}, m_access);
    twin.append(block.items(), block.size());
    copy.createNode(format::key(node), twin.getAddress());
  }
  copy.setCount(size());
  return copy;
}

template <typename T, typename A, typename Cmp>
bindex_storage_stats v_bindex<T, A, Cmp>::getStorageStats() const {
  bindex_storage_stats stats;
  stats.headBytes = kNodeSize;
  for (sg_node_ptr node = m_tree.begin(); !isHead(node); node = sgtree_base::increment(node)) {
    ++stats.nodeCount;
    stats.blockBytes += openBlock(node, false).storageSize();
  }
  stats.nodeBytes = stats.nodeCount * kNodeSize;
  return stats;
}

// --- positions ------------------------------------------------------------------------

template <typename T, typename A, typename Cmp>
typename v_bindex<T, A, Cmp>::const_iterator v_bindex<T, A, Cmp>::begin() const {
  return const_iterator(m_tree.begin(), m_tree.begin(), head());
}

template <typename T, typename A, typename Cmp>
typename v_bindex<T, A, Cmp>::const_iterator v_bindex<T, A, Cmp>::end() const {
  return const_iterator(head(), m_tree.begin(), head());
}

template <typename T, typename A, typename Cmp>
std::uint64_t v_bindex<T, A, Cmp>::nextNodeAddress(std::uint64_t address) const {
  // sgtree_base::increment over raw addresses. Only the last node's step
  // climbs to the tree head, so the last node is told apart first (the
  // head's right link names it) and every node read is an ordinary one.
  if (address == head().rightAddress()) return 0;
  // A longer path is a cycle of damaged links (sgtree_path_guard).
  constexpr int kMaxDepth = sgtree_path_guard::kMaxDepth;
  const sg_node_mappings::Descent descent(m_nodes);
  std::uint64_t right = bindex::linkAt(nodeBytes(address), sg_node_ptr::kRightOffset);
  if (right != 0) {
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      const std::uint64_t left = bindex::linkAt(nodeBytes(right), sg_node_ptr::kLeftOffset);
      if (left == 0) return right;
      right = left;
    }
  } else {
    std::uint64_t child = address;
    std::uint64_t parent = bindex::linkAt(nodeBytes(address), sg_node_ptr::kParentOffset);
    for (int depth = 0; depth < kMaxDepth && parent != 0; ++depth) {
      const std::byte* node = nodeBytes(parent);
      if (bindex::linkAt(node, sg_node_ptr::kRightOffset) != child) return parent;
      child = parent;
      parent = bindex::linkAt(node, sg_node_ptr::kParentOffset);
    }
  }
  THROWF(InternalException) << "Corrupted v_bindex node found at " << address << ": no successor";
  return 0;
}

template <typename T, typename A, typename Cmp>
void v_bindex<T, A, Cmp>::advance(const_iterator& it) const {
  if (it.isEnd()) return;
  if (it.m_index + 1 < it.m_block.size()) {
    ++it.m_index;
    return;
  }
  const std::uint64_t current = it.m_node.getAddress();
  std::uint64_t next = directoryNext(current, it.m_directoryAt);
  assert(it.m_directoryAt == SIZE_MAX || next == nextNodeAddress(current));
  if (it.m_directoryAt == SIZE_MAX) next = nextNodeAddress(current);
  if (next == 0) {
    it.m_node = head();
    it.m_block = block_type();
    it.m_index = 0;
    return;
  }
  std::uint64_t blockAddress = 0;
  {
    const sg_node_mappings::Descent descent(m_nodes);
    const T currentKey = loadLE<T>(nodeBytes(current) + format::kKeyOffset);
    const std::byte* node = nodeBytes(next);
    // Node keys ascend in tree order: a step back (or onto itself) is a
    // link that damage turned round, which would walk for ever.
    if (next == current || Cmp()(loadLE<T>(node + format::kKeyOffset), currentKey)) {
      THROWF(InternalException) << "Corrupted v_bindex node found at " << current << ": no successor";
    }
    blockAddress = loadLE<std::uint64_t>(node + format::kBlockOffset);
  }
  if (blockAddress == 0) THROWF(InternalException) << "Corrupted v_bindex node found at " << next << ": no data block";
  block_type block = openKeptBlock(next, blockAddress);
  // As the iterator's own step opens it: a stored index has no empty block.
  if (block.empty()) THROWF(InternalException) << "Corrupted v_bindex data block found at " << blockAddress << ": no item";
  it.m_node = nodeAt(next);
  it.m_block = std::move(block);
  it.m_index = 0;
}

template <typename T, typename A, typename Cmp>
typename v_bindex<T, A, Cmp>::const_iterator v_bindex<T, A, Cmp>::lowerBound(const T& key) const {
  // Searched from the last node below the key (not the last node at or
  // below it), so that items equal to key at the end of an earlier block
  // are found too.
  const sg_node_ptr node = lastNodeBefore(key, false);
  if (isHead(node)) return begin();
  block_type block = openBlock(node, false);
  const std::byte* begin = block.items();
  if (const std::byte* found = packed_search<T, Cmp>::firstNotLess(begin, block.itemsEnd(), key)) {
    const auto index = static_cast<std::uint32_t>(packed_search<T, Cmp>::count(begin, found));
    return positionAt(node, std::move(block), index);
  }
  return const_iterator(sgtree_base::increment(node), m_tree.begin(), head());
}

template <typename T, typename A, typename Cmp>
typename v_bindex<T, A, Cmp>::const_iterator v_bindex<T, A, Cmp>::findLowerEqual(const T& key) const {
  // The last node at or below the key: items equal to it in later blocks
  // are found too.
  const sg_node_ptr node = lastNodeBefore(key, true);
  if (isHead(node)) return end();
  block_type block = openBlock(node, false);
  const std::byte* begin = block.items();
  const std::byte* found = packed_search<T, Cmp>::lastNotGreater(begin, block.itemsEnd(), key);
  if (found) {
    const auto index = static_cast<std::uint32_t>(packed_search<T, Cmp>::count(begin, found));
    return positionAt(node, std::move(block), index);
  }
  // The node key lies below its first item: the answer ends the block before.
  if (node == m_tree.begin()) return end();
  const_iterator before = positionAt(node, std::move(block), 0);
  return --before;
}

template <typename T, typename A, typename Cmp>
typename v_bindex<T, A, Cmp>::joinable_iterator v_bindex<T, A, Cmp>::beginJoin(int direction) const {
  return joinable_iterator(m_tree, m_node_capacity, direction);
}

}  // namespace kvl
