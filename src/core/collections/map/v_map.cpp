#include "core/collections/map/v_map.hpp"

#include <cassert>

#include "core/utils/Exception.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/cache/Prefix.hpp"

namespace kvl {

namespace {

// The key of a node, read through a cursor that ends where the value begins.
std::string_view nodeKey(const sg_node_ptr& node, std::uint32_t valueSize) {
  const std::byte* data = node.data();
  const std::uint32_t size = node.size();
  const std::uint32_t keyEnd = size >= sg_node_ptr::kLinksSize + valueSize ? size - valueSize : sg_node_ptr::kLinksSize;
  safe_buf_t buf(data + sg_node_ptr::kLinksSize, data + keyEnd);
  return o_base_string::read(buf);
}

const o_base_string::comp_t kKeyOrder;

}  // namespace

bool v_map_base::node_comp::operator()(std::string_view key, const node_ptr& node) const {
  return kKeyOrder(key, nodeKey(node, valueSize));
}

bool v_map_base::node_comp::operator()(const node_ptr& node, std::string_view key) const {
  return kKeyOrder(nodeKey(node, valueSize), key);
}

v_map_base::v_map_base(Memspace& memspace, std::uint32_t valueSize, AccessFlags access)
    : m_value_size(valueSize),
      m_tree(sgtree_base::create(memspace, kHeadSize, 0, kHeadCountsU32, access), node_comp{valueSize}) {}

namespace {

mptr requireAddress(mptr ptr) {
  if (ptr.m_address == 0) THROWF(InternalException) << "Use of the uninitialized v_object";
  return ptr;
}

}  // namespace

v_map_base::v_map_base(mptr ptr, std::uint32_t valueSize, AccessFlags access)
    : m_value_size(valueSize),
      m_tree(sgtree_base::open(requireAddress(ptr).m_memspace, ptr.m_address, 0, kHeadCountsU32, access),
             node_comp{valueSize}) {}

sg_node_ptr v_map_base::lower_bound(std::string_view key) const {
  const node_comp& comp = m_tree.comp();
  node_ptr result = m_tree.head();
  node_ptr x = m_tree.root();
  sgtree_path_guard guard;
  while (x) {
    guard.step(x.getAddress());
    if (comp(x, key)) {
      x = x.right();
    } else {
      result = x;
      x = x.left();
    }
  }
  return result;
}

sg_node_ptr v_map_base::find(std::string_view key) const { return locateBytes(key, nullptr).node; }

namespace {

std::uint64_t linkAt(const std::byte* node, std::uint32_t offset) noexcept {
  std::uint64_t address;
  std::memcpy(&address, node + offset, sizeof(address));
  return address;
}

// The key of the node mapped at `data` with `size` bytes; as nodeKey.
[[gnu::always_inline]] inline std::string_view keyAt(const std::byte* data, std::uint32_t size,
                                                     std::uint32_t valueSize) {
  const std::uint32_t keyEnd = size >= sg_node_ptr::kLinksSize + valueSize ? size - valueSize : sg_node_ptr::kLinksSize;
  // A key shorter than 128 bytes has a one-byte length (bit 7 clear), read
  // here without the cursor: every descent reads a key per level. Any other
  // length, or one running past the key's end, takes the checked read.
  if (keyEnd > sg_node_ptr::kLinksSize) {
    const auto length = std::to_integer<std::uint32_t>(data[sg_node_ptr::kLinksSize]);
    if (length < 0x80 && sg_node_ptr::kLinksSize + 1 + length <= keyEnd) {
      return std::string_view(reinterpret_cast<const char*>(data + sg_node_ptr::kLinksSize + 1), length);
    }
  }
  safe_buf_t buf(data + sg_node_ptr::kLinksSize, data + keyEnd);
  return o_base_string::read(buf);
}

}  // namespace

const std::byte* v_map_base::nodeBytes(std::uint64_t address, std::uint32_t& size) const {
  Memspace& memspace = m_tree.head().getMemspace();
  if (const std::byte* data = m_nodes.readSized(memspace, address, size)) return data;
  // The node's own address names its allocation size in the kept entry.
  size = m_nodes.namedSize(address, address);
  if (size == 0) {
    size = static_cast<std::uint32_t>(memspace.getAllocator().getAllocSize(address, 0));
    m_nodes.noteNamedSize(address, address, size);
  }
  return m_nodes.read(memspace, address, size, m_tree.head().getAccessMode());
}

// As lower_bound, then find, then findInsertPos would walk, in one descent:
// while no equal key is met the path is the one an insertion takes (equal
// keys would go right, and there are none on it); at the first equal node
// the search goes on in its left subtree for the first of the equal keys.
//
// A node met since nothing changed is read from its kept mapping inline
// (keptSized): a descent of a map of 10^5 keys reads some 24 nodes, and the
// calls of the general path cost several times the key compare.
v_map_base::position v_map_base::locateBytes(std::string_view key, void* value) const {
  const sg_node_mappings::Descent descent(m_nodes);
  const Prefix* prefix = m_tree.head().getMemspace().getPrefixPtr().get();
  std::uint32_t size = 0;
  const auto nodeAt = [&](std::uint64_t address) {
    if (const std::byte* data = m_nodes.keptSized(prefix, address, size)) return data;
    return nodeBytes(address, size);
  };
  const std::uint64_t headAddress = m_tree.getAddress();
  std::uint64_t parent = headAddress;
  bool linkLeft = true;
  std::uint64_t depth = 0;
  sgtree_path_guard guard;
  for (std::uint64_t x = m_tree.head().parentAddress(); x != 0;) {
    guard.step(x);
    const std::byte* node = nodeAt(x);
    const std::string_view nodeKey = keyAt(node, size, m_value_size);
    const int order = o_base_string::comp_t::order(key, nodeKey);
    const bool below = order < 0;
    if (order == 0) {
      std::uint64_t found = x;
      for (x = linkAt(node, sg_node_ptr::kLeftOffset); x != 0;) {
        guard.step(x);
        node = nodeAt(x);
        if (kKeyOrder(keyAt(node, size, m_value_size), key)) {
          x = linkAt(node, sg_node_ptr::kRightOffset);
        } else {
          found = x;
          x = linkAt(node, sg_node_ptr::kLeftOffset);
        }
      }
      if (value) {
        node = nodeAt(found);
        const std::string_view foundKey = keyAt(node, size, m_value_size);
        std::memcpy(value, foundKey.data() + foundKey.size(), m_value_size);
      }
      return {m_tree.head().at(found), sgtree_insert_pos{node_ptr(), false, 0}};
    }
    parent = x;
    linkLeft = below;
    x = linkAt(node, below ? sg_node_ptr::kLeftOffset : sg_node_ptr::kRightOffset);
    ++depth;
  }
  return {m_tree.end(), sgtree_insert_pos{m_tree.head().at(parent), linkLeft, depth}};
}

sg_node_ptr v_map_base::createNode(std::string_view key, const void* value) const {
  const std::uint64_t size = sg_node_ptr::kLinksSize + o_base_string::sizeOf(key) + m_value_size;
  node_ptr node = node_ptr::create(m_tree.head().getMemspace(), static_cast<std::uint32_t>(size), 0,
                                   m_tree.head().getAccessMode());
  std::byte* at = o_base_string::write(node.modify() + sg_node_ptr::kLinksSize, key);
  std::memcpy(at, value, m_value_size);
  return node;
}

sg_node_ptr v_map_base::insertBytes(std::string_view key, const void* value) {
  return m_tree.insert(key, [&] { return createNode(key, value); });
}

sg_node_ptr v_map_base::insertBytesAt(const position& pos, std::string_view key, const void* value) {
  assert(!pos.found());
  assert(pos.insertPos.parent.getAddress() == m_tree.findInsertPos(key).parent.getAddress());
  node_ptr node = createNode(key, value);
  m_tree.insertNode(node, pos.insertPos);
  return node;
}

void v_map_base::erase(const node_ptr& node) {
  m_nodes.forget(node.getAddress());
  m_tree.erase(node);
  node_ptr(node).destroy();
}

std::string_view v_map_base::key(const node_ptr& node) const { return nodeKey(node, m_value_size); }

const std::byte* v_map_base::valueData(const node_ptr& node) const {
  const std::string_view k = key(node);
  return reinterpret_cast<const std::byte*>(k.data() + k.size());
}

std::byte* v_map_base::modifyValue(const node_ptr& node) const {
  // Mapped writable first: the key is then read from the very mapping the
  // value is written through (a read of a node across a page boundary is a
  // copy of its own, mapped anew on every read).
  node.modify();
  return const_cast<std::byte*>(valueData(node));
}

}  // namespace kvl
