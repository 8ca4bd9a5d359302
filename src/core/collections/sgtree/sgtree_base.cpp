#include "core/collections/sgtree/sgtree_base.hpp"

#include <cstring>

#include "core/collections/sgtree/h_alpha_sqrt2.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

constexpr h_alpha_sqrt2_t kHeight;

std::uint64_t readCount(const std::byte* data, std::uint8_t width) {
  if (width == 4) {
    std::uint32_t value;
    std::memcpy(&value, data, sizeof(value));
    return value;
  }
  std::uint64_t value;
  std::memcpy(&value, data, sizeof(value));
  return value;
}

void writeCount(std::byte* data, std::uint8_t width, std::uint64_t count) {
  if (width == 4) {
    const auto value = static_cast<std::uint32_t>(count);
    std::memcpy(data, &value, sizeof(value));
  } else {
    std::memcpy(data, &count, sizeof(count));
  }
}

}  // namespace

sgtree_base sgtree_base::create(Memspace& memspace, std::uint32_t headSize, std::uint32_t nodeSize,
                                sgtree_head_layout layout, AccessFlags access, std::uint32_t headRecordSize) {
  sgtree_base tree(sg_node_ptr::create(memspace, headSize, nodeSize, access, headRecordSize), layout);
  const std::uint64_t self = tree.getAddress();
  tree.m_head.setLeft(self);
  tree.m_head.setRight(self);
  return tree;
}

sgtree_base sgtree_base::open(Memspace& memspace, std::uint64_t headAddress, std::uint32_t nodeSize,
                              sgtree_head_layout layout, AccessFlags access, std::uint32_t headRecordSize) {
  if (headRecordSize != 0) {
    return sgtree_base(sg_node_ptr(memspace, headAddress, nodeSize, headRecordSize, access), layout);
  }
  return sgtree_base(sg_node_ptr(memspace, headAddress, nodeSize, access), layout);
}

std::uint64_t sgtree_base::nodeCount() const {
  return readCount(m_head.data() + m_layout.countOffset, m_layout.countWidth);
}

std::uint64_t sgtree_base::maxNodeCount() const {
  return readCount(m_head.data() + m_layout.maxCountOffset, m_layout.countWidth);
}

void sgtree_base::setNodeCount(std::uint64_t count) {
  writeCount(m_head.modify() + m_layout.countOffset, m_layout.countWidth, count);
}

void sgtree_base::setMaxNodeCount(std::uint64_t count) {
  writeCount(m_head.modify() + m_layout.maxCountOffset, m_layout.countWidth, count);
}

void sgtree_base::reset() {
  const std::uint64_t self = getAddress();
  m_head.setParent(0);
  m_head.setLeft(self);
  m_head.setRight(self);
  setNodeCount(0);
}

// --- navigation --------------------------------------------------------------

// The head's "parent" is the root, whose parent is the head again; a root
// passes that test too, and is told apart through the left link: the head's
// left is the leftmost node, whose parent is not the head, except in a
// one-node tree where leftmost, root and the head's parent coincide.
bool sgtree_base::isHead(const node_ptr& x) {
  const std::uint64_t p = x.parentAddress();
  if (p == 0 || p == x.getAddress()) return true;
  if (x.at(p).parentAddress() != x.getAddress()) return false;
  const std::uint64_t l = x.leftAddress();
  if (l == 0) return false;
  return x.at(l).parentAddress() != x.getAddress() || l == p;
}

void sgtree_path_guard::tooDeep(std::uint64_t address) {
  THROWF(InternalException) << "Corrupted tree node found at " << address << ": a path deeper than any tree";
  __builtin_unreachable();
}

sg_node_ptr sgtree_base::minimum(node_ptr x) {
  sgtree_path_guard guard;
  for (std::uint64_t l = x.leftAddress(); l != 0; l = x.leftAddress()) {
    guard.step(l);
    x = x.at(l);
  }
  return x;
}

sg_node_ptr sgtree_base::maximum(node_ptr x) {
  sgtree_path_guard guard;
  for (std::uint64_t r = x.rightAddress(); r != 0; r = x.rightAddress()) {
    guard.step(r);
    x = x.at(r);
  }
  return x;
}

sg_node_ptr sgtree_base::increment(const node_ptr& x) {
  // Only the head of an empty tree has no parent word; its right link is
  // itself, which the descent below would follow for ever.
  if (x.parentAddress() == 0) return x;
  if (x.rightAddress() != 0) return minimum(x.right());
  node_ptr p = x;
  node_ptr y = p.parent();
  sgtree_path_guard guard;
  while (p.getAddress() == y.rightAddress()) {
    guard.step(y.getAddress());
    p = y;
    y = y.parent();
  }
  // The rightmost node is the root: the climb passed the head and came back.
  if (p.rightAddress() == y.getAddress()) return p;
  return y;
}

sg_node_ptr sgtree_base::decrement(const node_ptr& x) {
  if (isHead(x)) return x.parentAddress() == 0 ? x : maximum(x.parent());
  if (x.leftAddress() != 0) return maximum(x.left());
  node_ptr p = x;
  node_ptr y = p.parent();
  sgtree_path_guard guard;
  while (p.getAddress() == y.leftAddress()) {
    guard.step(y.getAddress());
    p = y;
    y = y.parent();
  }
  return y;
}

// --- insertion -----------------------------------------------------------------

void sgtree_base::attachNode(const node_ptr& z, const node_ptr& parent, bool linkLeft) {
  const std::uint64_t za = z.getAddress();
  if (parent.getAddress() == getAddress()) {
    m_head.setParent(za);
    m_head.setLeft(za);
    m_head.setRight(za);
  } else if (linkLeft) {
    parent.setLeft(za);
    if (m_head.leftAddress() == parent.getAddress()) m_head.setLeft(za);
  } else {
    parent.setRight(za);
    if (m_head.rightAddress() == parent.getAddress()) m_head.setRight(za);
  }
  z.setParent(parent.getAddress());
  z.setLeft(0);
  z.setRight(0);
}

void sgtree_base::insertNode(const node_ptr& z, const sgtree_insert_pos& pos) {
  attachNode(z, pos.parent, pos.linkLeft);
  const std::uint64_t n = nodeCount();
  setNodeCount(n + 1);
  rebalanceAfterInsert(z, pos.depth, n);
  if (n + 1 > maxNodeCount()) setMaxNodeCount(n + 1);
}

// The scapegoat is the lowest ancestor s, k >= 1 levels above x, with
// k + 1 > h(size of s's subtree). It is found at the latest at the root's
// child on the path, so the root is never tested.
void sgtree_base::rebalanceAfterInsert(const node_ptr& x, std::uint64_t depth, std::uint64_t count) {
  if (count == 1 || depth <= kHeight(count)) return;
  node_ptr s = x;
  std::uint64_t size = 1;
  for (std::uint64_t i = 1; i <= depth; ++i) {
    if (i >= 2 && i > kHeight(size)) {
      rebuildSubtree(s);
      return;
    }
    node_ptr p = s.parent();
    const std::uint64_t sibling = p.leftAddress() == s.getAddress() ? p.rightAddress() : p.leftAddress();
    size += 1 + (sibling != 0 ? subtreeSize(p.at(sibling)) : 0);
    s = std::move(p);
  }
}

// In-order walk without recursion or a stack.
std::uint64_t sgtree_base::subtreeSize(const node_ptr& r) {
  if (!r) return 0;
  std::uint64_t count = 0;
  node_ptr c = minimum(r);
  for (;;) {
    ++count;
    if (c.rightAddress() != 0) {
      c = minimum(c.right());
      continue;
    }
    // Climb while coming up from a right child; done on leaving r.
    bool fromLeft = false;
    while (!fromLeft) {
      if (c.getAddress() == r.getAddress()) return count;
      node_ptr p = c.parent();
      fromLeft = p.leftAddress() == c.getAddress();
      c = std::move(p);
    }
  }
}

// --- rebuilds ------------------------------------------------------------------

// The rotations below write the right link of the subtree's parent P as if
// it were the pseudo-root of the vine; what P's links should hold is noted
// before and put back here.
void sgtree_base::repairParent(const node_ptr& p, bool parentIsHead, bool wasRightChild, std::uint64_t parentRight,
                               const node_ptr& top) {
  if (parentIsHead) {
    p.setRight(parentRight);
    p.setParent(top.getAddress());
  } else if (wasRightChild) {
    p.setRight(top.getAddress());
  } else {
    p.setRight(parentRight);
    p.setLeft(top.getAddress());
  }
}

std::pair<sg_node_ptr, std::uint64_t> sgtree_base::treeToVine(const node_ptr& s) {
  const node_ptr parent = s.parent();
  const std::uint64_t parentRight = parent.rightAddress();
  const bool parentIsHead = isHead(parent);
  const bool wasRightChild = parentRight == s.getAddress();

  node_ptr top = s;
  node_ptr c = s;
  std::uint64_t count = 0;
  bool descended = false;
  while (c) {
    const std::uint64_t la = c.leftAddress();
    if (la != 0) {
      // Rotate right at c.
      node_ptr l = c.at(la);
      const std::uint64_t g = l.rightAddress();
      const std::uint64_t cp = c.parentAddress();
      l.setParent(cp);
      c.at(cp).setRight(la);
      c.setParent(la);
      l.setRight(c.getAddress());
      c.setLeft(g);
      if (g != 0) c.at(g).setParent(c.getAddress());
      if (!descended) top = l;
      c = std::move(l);
    } else {
      c = c.right();
      ++count;
      descended = true;
    }
  }
  repairParent(parent, parentIsHead, wasRightChild, parentRight, top);
  return {top, count};
}

sg_node_ptr sgtree_base::compress(const node_ptr& v, std::uint64_t count) {
  const node_ptr parent = v.parent();
  const std::uint64_t parentRight = parent.rightAddress();
  const bool parentIsHead = isHead(parent);
  const bool wasRightChild = parentRight == v.getAddress();
  parent.setRight(v.getAddress());

  node_ptr scanner = parent;
  node_ptr top = v;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Rotate left at the scanner's right child.
    node_ptr child = scanner.right();
    node_ptr g = child.right();
    if (i == 0) top = g;
    const std::uint64_t gl = g.leftAddress();
    child.setRight(gl);
    if (gl != 0) g.at(gl).setParent(child.getAddress());
    scanner.setRight(g.getAddress());
    g.setParent(scanner.getAddress());
    g.setLeft(child.getAddress());
    child.setParent(g.getAddress());
    scanner = std::move(g);
  }
  repairParent(parent, parentIsHead, wasRightChild, parentRight, top);
  return top;
}

void sgtree_base::vineToTree(const node_ptr& v, std::uint64_t count) {
  // q = 2^floor(log2(count + 1)): the leaves beyond a perfect tree of q - 1
  // nodes go first.
  std::uint64_t q = 1;
  while (q <= (count + 1) / 2) q *= 2;
  node_ptr top = compress(v, count + 1 - q);
  for (std::uint64_t j = q - 1; j > 1;) {
    j /= 2;
    top = compress(top, j);
  }
}

void sgtree_base::rebuildSubtree(const node_ptr& s) {
  auto [vine, count] = treeToVine(s);
  vineToTree(vine, count);
}

void sgtree_base::rebuild() { rebuildSubtree(root()); }

// --- removal ---------------------------------------------------------------------

void sgtree_base::replaceChild(const node_ptr& z, std::uint64_t with) {
  if (m_head.parentAddress() == z.getAddress()) {
    m_head.setParent(with);
    return;
  }
  node_ptr zp = z.parent();
  if (zp.leftAddress() == z.getAddress()) {
    zp.setLeft(with);
  } else {
    zp.setRight(with);
  }
}

void sgtree_base::erase(const node_ptr& z) {
  // The whole-tree rule compares with h of the largest count, not with a
  // fraction of it: from 1000 nodes the rebuild comes at 18 (h(1000) = 19).
  const std::uint64_t max = maxNodeCount();
  const std::uint64_t count = nodeCount() - 1;
  setNodeCount(count);
  unlink(z);
  if (count != 0 && count < kHeight(max)) {
    rebuild();
    setMaxNodeCount(count);
  }
}

// Classic removal: a node with two children is replaced by its in-order
// successor y, which leaves its own place to its right child x.
void sgtree_base::unlink(const node_ptr& z) {
  const std::uint64_t za = z.getAddress();
  const std::uint64_t zl = z.leftAddress();
  const std::uint64_t zr = z.rightAddress();
  const std::uint64_t zp = z.parentAddress();
  if (zl != 0 && zr != 0) {
    node_ptr y = minimum(z.at(zr));
    const std::uint64_t ya = y.getAddress();
    const std::uint64_t x = y.rightAddress();
    z.at(zl).setParent(ya);
    y.setLeft(zl);
    if (ya != zr) {
      node_ptr xp = y.parent();
      if (x != 0) z.at(x).setParent(xp.getAddress());
      xp.setLeft(x);
      y.setRight(zr);
      z.at(zr).setParent(ya);
    }
    replaceChild(z, ya);
    y.setParent(zp);
    return;
  }
  const std::uint64_t x = zl != 0 ? zl : zr;
  if (x != 0) z.at(x).setParent(zp);
  replaceChild(z, x);
  if (m_head.leftAddress() == za) m_head.setLeft(zr == 0 ? zp : minimum(z.at(x)).getAddress());
  if (m_head.rightAddress() == za) m_head.setRight(zl == 0 ? zp : maximum(z.at(x)).getAddress());
}

}  // namespace kvl
