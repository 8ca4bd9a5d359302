#include "core/collections/map/v_map.hpp"

#include "core/utils/Exception.hpp"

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
  while (x) {
    if (comp(x, key)) {
      x = x.right();
    } else {
      result = x;
      x = x.left();
    }
  }
  return result;
}

sg_node_ptr v_map_base::find(std::string_view key) const {
  node_ptr found = lower_bound(key);
  if (found == m_tree.end() || m_tree.comp()(key, found)) return m_tree.end();
  return found;
}

sg_node_ptr v_map_base::insertBytes(std::string_view key, const void* value) {
  const std::uint64_t size = sg_node_ptr::kLinksSize + o_base_string::sizeOf(key) + m_value_size;
  return m_tree.insert(key, [&] {
    node_ptr node = node_ptr::create(m_tree.head().getMemspace(), static_cast<std::uint32_t>(size), 0,
                                     m_tree.head().getAccessMode());
    std::byte* at = o_base_string::write(node.modify() + sg_node_ptr::kLinksSize, key);
    std::memcpy(at, value, m_value_size);
    return node;
  });
}

void v_map_base::erase(const node_ptr& node) {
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
