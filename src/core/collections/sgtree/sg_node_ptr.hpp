// sg_node_ptr: the handle of one node (or of the head) of a persistent
// scapegoat tree, and the common position type of the engine's trees.
//
// It is a record handle (vtypeless): address, memspace, access options and a
// lazily made mapping. Nodes of one tree are mapped with one size, given by
// the tree (`nodeSize`); 0 means the size the allocator recorded for each
// record, for trees of variable-size nodes. Navigation (parent, left, right,
// at) yields handles on the same memspace with the same access options and
// the same sizes; a handle with address 0 is null. Two handles are equal when
// address and memspace are equal.
//
// A tree may build one node inside its head's block (the SGB trees build
// their first node there): the block is nodeSize bytes, the head record its
// first `headSize` bytes and the node the rest. Handles of such a tree (opened
// with the head constructor or create with a head size) map the head with
// headSize bytes and that node with nodeSize - headSize, so that no mapping
// runs past the block's end (into a neighbour's bytes) and the two never
// overlap (a writable page-cache copy of one would write stale bytes over the
// other).
//
// A handle names a record the way a pointer does: the const operations may
// still change the record (the setters map it writable on first use, which
// lists the handle as modified in its memspace). Pointers from data() or
// modify() stay valid until the handle is remapped (detach, the first modify
// after a data(), or a data() that finds its read mapping outdated).
//
// A tree update reads and writes one node through several handles (a copy
// of the handle, one made from a neighbour's link). A handle mapped for
// reading may hold a page version older than the one a write through
// another handle made, and would go on showing the old links: a later step
// of the same update would then attach or unlink nodes by stale links and
// lose subtrees. So a read mapping serves only while the prefix's mapping
// generation (Prefix::getMappingGeneration) is the one it was made at, and
// data() maps the record anew when it has moved. The generation covers only
// a record mapped onto its page's lock: a read of a record across a page
// boundary is a staging copy of its own, which no write through another
// handle reaches, so such a record is mapped anew on every data(). A
// writable mapping is the version of the current state, which every write at
// that state goes to. Prefixes without a generation keep one version per
// page while writing and are mapped once.
//
// Link words (parent 0, left 8, right 16) are read and written with memcpy:
// records are packed.
//
// Thread safety: as vtypeless; a tree is used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>

#include "core/vspace/vtypeless.hpp"

namespace kvl {

class sg_node_ptr {
public:
  static constexpr std::uint32_t kParentOffset = 0;
  static constexpr std::uint32_t kLeftOffset = 8;
  static constexpr std::uint32_t kRightOffset = 16;
  // The links' size; the payload starts here.
  static constexpr std::uint32_t kLinksSize = 24;

  sg_node_ptr() noexcept = default;
  // A handle on a record of a tree whose records are all nodeSize bytes.
  sg_node_ptr(Memspace& memspace, std::uint64_t address, std::uint32_t nodeSize, AccessFlags access) noexcept
      : sg_node_ptr(memspace, address, access, Sizes{0, nodeSize, 0}) {}
  // A handle on the head of a tree whose head block (nodeSize bytes, at
  // headAddress) also holds a node, after a head record of headSize bytes
  // (0 < headSize < nodeSize).
  sg_node_ptr(Memspace& memspace, std::uint64_t headAddress, std::uint32_t nodeSize, std::uint32_t headSize,
              AccessFlags access) noexcept
      : sg_node_ptr(memspace, headAddress, access, Sizes{headAddress, nodeSize, headSize}) {}

  // Allocates a record of `size` bytes, all zero, mapped writable. Nodes
  // reached from it are mapped with `nodeSize` (see above). With a headSize
  // (0 < headSize < size = nodeSize) the record is the head block of a tree
  // that builds a node in it: the head record and the node's room are zeroed
  // through mappings of their own, as every later handle maps them, and the
  // handle keeps the head record mapped.
  static sg_node_ptr create(Memspace& memspace, std::uint32_t size, std::uint32_t nodeSize, AccessFlags access,
                            std::uint32_t headSize = 0) {
    sg_node_ptr node;
    node.m_sizes = Sizes{0, nodeSize, 0};
    if (headSize == 0) {
      node.m_record.createNew(memspace, size, access);
      std::memset(node.m_record.getMemLock().data(), 0, size);
      return node;
    }
    const std::uint64_t address = memspace.alloc(size, 0, 0, access[AccessOptions::no_cache] ? 1 : 0);
    try {
      node = sg_node_ptr(memspace, address, nodeSize, headSize, access);
      std::memset(node.modify(), 0, headSize);
      std::memset(node.at(address + headSize).modify(), 0, size - headSize);
    } catch (...) {
      // The new block is not reachable from anywhere: give it back.
      memspace.free(address);
      throw;
    }
    return node;
  }

  // Allocates a record of `size` bytes, all zero, mapped writable, as a node
  // of this handle's tree: it maps (and maps the nodes it reaches) with this
  // handle's sizes.
  sg_node_ptr createNode(std::uint32_t size, AccessFlags access) const {
    sg_node_ptr node = create(getMemspace(), size, m_sizes.nodeSize, access);
    node.m_sizes = m_sizes;
    return node;
  }

  std::uint64_t getAddress() const noexcept { return m_record.getAddress(); }
  Memspace& getMemspace() const noexcept { return m_record.getMemspace(); }
  Memspace* getMemspacePtr() const noexcept { return m_record.getMemspacePtr(); }
  AccessFlags getAccessMode() const noexcept { return m_record.getAccessMode(); }
  // The tree's node size (of every node not built in the head's block).
  std::uint32_t getNodeSize() const noexcept { return m_sizes.nodeSize; }
  bool isNull() const noexcept { return m_record.isNull(); }
  explicit operator bool() const noexcept { return !m_record.isNull(); }
  friend bool operator==(const sg_node_ptr& a, const sg_node_ptr& b) noexcept {
    return a.getAddress() == b.getAddress() && a.getMemspacePtr() == b.getMemspacePtr();
  }

  // A handle on another record of the same tree; null for address 0.
  sg_node_ptr at(std::uint64_t address) const noexcept {
    if (address == 0) return sg_node_ptr();
    return sg_node_ptr(m_record.getMemspace(), address, m_record.getAccessMode(), m_sizes);
  }

  // The record's bytes, mapped for reading and current (see above).
  const std::byte* data() const {
    if (m_record.getFlags() & vtypeless::WRITABLE) return m_record.fetchData(m_sizes.of(getAddress()), 0);
    return fetchCurrent();
  }
  // The record's bytes, mapped writable.
  std::byte* modify() const { return m_record.modifyData(m_sizes.of(getAddress()), 0); }
  // The record's size in bytes: the size it is mapped with. (A handle that
  // created its record does not keep the size; the tree or the allocator
  // tells it.)
  std::uint32_t size() const {
    // Mapped as data() maps, without remapping: a caller may hold data().
    if (!(m_record.getFlags() & vtypeless::LOADED)) data();
    if (const auto known = m_record.getSize()) return *known;
    if (const std::uint32_t size = m_sizes.of(getAddress())) return size;
    return static_cast<std::uint32_t>(getMemspace().getAllocator().getAllocSize(getAddress(), 0));
  }
  void detach() const { m_record.detach(); }
  // Frees the record and makes the handle null.
  void destroy() { m_record.destroy(); }

  std::uint64_t parentAddress() const { return readWord(kParentOffset); }
  std::uint64_t leftAddress() const { return readWord(kLeftOffset); }
  std::uint64_t rightAddress() const { return readWord(kRightOffset); }
  sg_node_ptr parent() const { return at(parentAddress()); }
  sg_node_ptr left() const { return at(leftAddress()); }
  sg_node_ptr right() const { return at(rightAddress()); }
  void setParent(std::uint64_t address) const { writeWord(kParentOffset, address); }
  void setLeft(std::uint64_t address) const { writeWord(kLeftOffset, address); }
  void setRight(std::uint64_t address) const { writeWord(kRightOffset, address); }

private:
  // vtypeless with its mapping steps opened up to the node handle.
  struct record_t : vtypeless {
    using vtypeless::vtypeless;
    using vtypeless::fetchData;
    using vtypeless::modifyData;
  };

  // The sizes records of a tree are mapped with.
  struct Sizes {
    std::uint64_t headAddress;  // of a head whose block holds a node; else 0
    std::uint32_t nodeSize;     // 0: each record's allocation size
    std::uint32_t headSize;     // the head record's, when headAddress is set

    std::uint32_t of(std::uint64_t address) const noexcept {
      if (headAddress != 0) {
        if (address == headAddress) return headSize;
        if (address == headAddress + headSize) return nodeSize - headSize;
      }
      return nodeSize;
    }
  };

  sg_node_ptr(Memspace& memspace, std::uint64_t address, AccessFlags access, const Sizes& sizes) noexcept
      : m_record(memspace, address, sizeOrNone(sizes.of(address)), access), m_sizes(sizes) {}

  static std::optional<std::uint32_t> sizeOrNone(std::uint32_t size) noexcept {
    return size ? std::optional<std::uint32_t>(size) : std::nullopt;
  }

  // data() for a handle not mapped writable.
  const std::byte* fetchCurrent() const;

  std::uint64_t readWord(std::uint32_t offset) const {
    std::uint64_t value;
    std::memcpy(&value, data() + offset, sizeof(value));
    return value;
  }
  void writeWord(std::uint32_t offset, std::uint64_t value) const {
    std::memcpy(modify() + offset, &value, sizeof(value));
  }

  mutable record_t m_record;
  // The prefix's mapping generation when the read mapping was made.
  // kNotKept: the read mapping is not on the page's lock.
  static constexpr std::uint64_t kNotKept = ~std::uint64_t{0};
  mutable std::uint64_t m_generation = kNotKept;
  Sizes m_sizes{0, 0, 0};
};

}  // namespace kvl
