// v_map: the persistent dictionary from text keys to small fixed-size values
// (class and enum names to records, account ids to numbers, the string
// pool's index). A scapegoat tree (v_sgtree) whose head record is the map;
// the owner knows the map by the head's address.
//
// Persisted layout (integers little-endian, records packed):
//
//   head, 33 bytes:
//   0   u64  root node address, 0 when empty
//   8   u64  leftmost node address (the head's own when empty)
//   16  u64  rightmost node address (the head's own when empty)
//   24  u32  node count
//   28  u32  max node count (scapegoat bound)
//   32  u8   0, not used
//
//   node, 24 + L + n + sizeof(V) bytes:
//   0       u64      parent (the head for the root)
//   8       u64      left child, 0 when none
//   16      u64      right child, 0 when none
//   24      L bytes  key length n, packed (o_base_string: 1 byte below 128,
//                    2 below 16384, ...)
//   24 + L  n bytes  key bytes, no terminator
//   ..      V        value
//
// A node's size is not stored: nodes are mapped with the size the allocator
// recorded. Keys are ordered by o_base_string::comp_t (unsigned bytes, a
// prefix first). Keys are not unique: insert never looks for an equal key
// and places a new node after the equal ones, so find returns the earliest.
//
// A node whose key runs past its record (damaged data) is reported as the
// guarded reads report it, BadAddressException "Invalid address access".
//
// Searches (find, locate) read the nodes through read mappings kept from one
// search to the next, with each node's allocation size
// (sg_node_mappings.hpp): a repeated search maps only the nodes it has not
// met since the prefix's page versions last changed, and asks the allocator
// for no size until the next free. A node is forgotten as it is erased;
// writes to nodes go through the handles (sg_node_ptr), whose page versions
// the kept mappings follow. detach lets them all go. locate finds a key and,
// when it is absent, the place where insertAt attaches its node: a new key
// costs one descent.
//
// Thread safety: none; a map is used under its owner's locks, its const
// searches included (they update the kept mappings). After a commit,
// refresh or cancelled atomic section the owner calls detach().
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "core/collections/map/o_base_string.hpp"
#include "core/collections/sgtree/sg_node_mappings.hpp"
#include "core/collections/sgtree/v_sgtree.hpp"
#include "core/memory/alloc/mptr.hpp"

namespace kvl {

// The value-size-independent part of every v_map.
class v_map_base {
public:
  using node_ptr = sg_node_ptr;
  static constexpr std::uint32_t kHeadSize = 33;

  // Orders a search key against a node's key.
  struct node_comp {
    std::uint32_t valueSize = 0;
    bool operator()(std::string_view key, const node_ptr& node) const;
    bool operator()(const node_ptr& node, std::string_view key) const;
  };

  v_map_base() = default;
  // Creates an empty map.
  v_map_base(Memspace& memspace, std::uint32_t valueSize, AccessFlags access = {});
  // Opens the map at ptr's address; address 0 throws InternalException
  // "Use of the uninitialized v_object".
  v_map_base(mptr ptr, std::uint32_t valueSize, AccessFlags access = {});

  std::uint64_t getAddress() const noexcept { return m_tree.getAddress(); }
  std::uint64_t size() const { return m_tree.nodeCount(); }
  bool empty() const { return m_tree.empty(); }
  const v_sgtree<node_comp>& tree() const noexcept { return m_tree; }

  // In-order walk over the nodes; end() is the head.
  node_ptr begin() const { return m_tree.begin(); }
  const node_ptr& end() const noexcept { return m_tree.end(); }
  static node_ptr increment(const node_ptr& node) { return sgtree_base::increment(node); }

  // The first node whose key is not less than key, or end().
  node_ptr lower_bound(std::string_view key) const;
  // The first node with an equal key, or end().
  node_ptr find(std::string_view key) const;

  // What one descent towards a key found: the first node with an equal key
  // (end() when none), else where a node with the key is attached.
  struct position {
    node_ptr node;
    sgtree_insert_pos insertPos;
    bool found() const noexcept { return insertPos.parent.isNull(); }
  };
  // Frees the node after taking it out of the tree.
  void erase(const node_ptr& node);

  // The node's key; the view lasts as long as the node's mapping.
  std::string_view key(const node_ptr& node) const;
  // The value's bytes inside the node (behind the key), for reading, and
  // writable.
  const std::byte* valueData(const node_ptr& node) const;
  std::byte* modifyValue(const node_ptr& node) const;

  // Drops the cached mapping of the head and the kept node mappings.
  void detach() {
    m_tree.detach();
    m_nodes.clear();
  }

protected:
  node_ptr insertBytes(std::string_view key, const void* value);
  // locate; the found node's value is copied to `value` when not null.
  position locateBytes(std::string_view key, void* value) const;
  // Adds a node for key at pos.insertPos (a locate of that key with no
  // change to the map since, which found none).
  node_ptr insertBytesAt(const position& pos, std::string_view key, const void* value);
  node_ptr createNode(std::string_view key, const void* value) const;
  // The node at `address`, mapped whole through the kept mappings; valid
  // until the next nodeBytes. Its size goes to `size`.
  const std::byte* nodeBytes(std::uint64_t address, std::uint32_t& size) const;

  std::uint32_t m_value_size = 0;
  v_sgtree<node_comp> m_tree;
  mutable sg_node_mappings m_nodes;
};

// v_map<o_base_string, V>: the map with values of type V (trivially
// copyable, read and written with memcpy since they lie unaligned).
template <typename KeyT, typename V, typename CompT = typename KeyT::comp_t>
class v_map : public v_map_base {
  static_assert(std::is_same_v<KeyT, o_base_string> && std::is_same_v<CompT, o_base_string::comp_t>,
                "maps are keyed by length-prefixed strings in byte order");
  static_assert(std::is_trivially_copyable_v<V>, "values are stored as plain bytes");

public:
  using value_type = V;

  v_map() = default;
  explicit v_map(Memspace& memspace, AccessFlags access = {}) : v_map_base(memspace, sizeof(V), access) {}
  explicit v_map(mptr ptr, AccessFlags access = {}) : v_map_base(ptr, sizeof(V), access) {}

  // Adds a node, also when the key is present; returns it.
  node_ptr insert(std::string_view key, const V& value) { return insertBytes(key, &value); }

  // One descent: the first node with an equal key (its value copied to
  // `value` when not null), else where insertAt puts the key.
  position locate(std::string_view key, V* value = nullptr) const { return locateBytes(key, value); }
  // Adds a node where `pos` (from locate(key), nothing changed since, not
  // found) says; returns it.
  node_ptr insertAt(const position& pos, std::string_view key, const V& value) {
    return insertBytesAt(pos, key, &value);
  }

  V value(const node_ptr& node) const {
    V result;
    std::memcpy(&result, valueData(node), sizeof(V));
    return result;
  }
  void setValue(const node_ptr& node, const V& value) const { std::memcpy(modifyValue(node), &value, sizeof(V)); }
};

}  // namespace kvl
