// sg_node_ptr: the handle of one node (or of the head) of a persistent
// scapegoat tree, and the common position type of the engine's trees.
//
// It is a record handle (vtypeless): address, memspace, access options and a
// lazily made mapping. Nodes of one tree are mapped with one size, given by
// the tree (`nodeSize`); 0 means the size the allocator recorded for each
// record, for trees of variable-size nodes. Navigation (parent, left, right,
// at) yields handles on the same memspace with the same access options and
// node size; a handle with address 0 is null. Two handles are equal when
// address and memspace are equal.
//
// A handle names a record the way a pointer does: the const operations may
// still change the record (the setters map it writable on first use, which
// lists the handle as modified in its memspace). Pointers from data() or
// modify() stay valid until the handle is remapped (detach, or the first
// modify after a data()).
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
  sg_node_ptr(Memspace& memspace, std::uint64_t address, std::uint32_t nodeSize, AccessFlags access) noexcept
      : m_record(memspace, address, sizeOrNone(nodeSize), access), m_node_size(nodeSize) {}

  // Allocates a record of `size` bytes, all zero, mapped writable. Nodes
  // reached from it are mapped with `nodeSize` (see above).
  static sg_node_ptr create(Memspace& memspace, std::uint32_t size, std::uint32_t nodeSize, AccessFlags access) {
    sg_node_ptr node;
    node.m_node_size = nodeSize;
    node.m_record.createNew(memspace, size, access);
    std::memset(node.m_record.getMemLock().data(), 0, size);
    return node;
  }

  std::uint64_t getAddress() const noexcept { return m_record.getAddress(); }
  Memspace& getMemspace() const noexcept { return m_record.getMemspace(); }
  Memspace* getMemspacePtr() const noexcept { return m_record.getMemspacePtr(); }
  AccessFlags getAccessMode() const noexcept { return m_record.getAccessMode(); }
  std::uint32_t getNodeSize() const noexcept { return m_node_size; }
  bool isNull() const noexcept { return m_record.isNull(); }
  explicit operator bool() const noexcept { return !m_record.isNull(); }
  friend bool operator==(const sg_node_ptr& a, const sg_node_ptr& b) noexcept {
    return a.getAddress() == b.getAddress() && a.getMemspacePtr() == b.getMemspacePtr();
  }

  // A handle on another record of the same tree; null for address 0.
  sg_node_ptr at(std::uint64_t address) const noexcept {
    if (address == 0) return sg_node_ptr();
    return sg_node_ptr(m_record.getMemspace(), address, m_node_size, m_record.getAccessMode());
  }

  // The record's bytes, mapped for reading.
  const std::byte* data() const { return m_record.fetchData(m_node_size, 0); }
  // The record's bytes, mapped writable.
  std::byte* modify() const { return m_record.modifyData(m_node_size, 0); }
  // The record's size in bytes: the size it is mapped with. (A handle that
  // created its record does not keep the size; the allocator tells it.)
  std::uint32_t size() const {
    data();
    if (const auto known = m_record.getSize()) return *known;
    if (m_node_size) return m_node_size;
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

  static std::optional<std::uint32_t> sizeOrNone(std::uint32_t size) noexcept {
    return size ? std::optional<std::uint32_t>(size) : std::nullopt;
  }

  std::uint64_t readWord(std::uint32_t offset) const {
    std::uint64_t value;
    std::memcpy(&value, data() + offset, sizeof(value));
    return value;
  }
  void writeWord(std::uint32_t offset, std::uint64_t value) const {
    std::memcpy(modify() + offset, &value, sizeof(value));
  }

  mutable record_t m_record;
  std::uint32_t m_node_size = 0;
};

}  // namespace kvl
