// The items of REL_Index (runs of relative page numbers to absolute storage
// page numbers), their orderings and their compressed form kept in compressed
// lookup tree nodes.
//
// In memory:
//   REL_Item  u64 relative page (the key and lead number), u64 absolute page,
//             u8 reserved (0 in every item REL_Index adds).
//
// File formats (little-endian, no padding):
//   REL_CompressedItem  13 bytes: u32 relative page bits 0..31 at offset 0,
//                       u64 absolute page at 4, u8 reserved at 12. A node keeps
//                       bits 32..63 once, in its block header
//                       (REL_IndexTypes::BlockHeader = relative page >> 32), so
//                       the compressed form does not depend on the header.
//   REL_IndexTypes::o_rel_index_header  58 bytes at offset 50 of the tree
//                       head; zero when the tree is created.
//
// Orderings are unsigned: items by relative page, compressed items of one node
// by their u32. REL_AbsolutePage projects both forms on the absolute page, for
// the look-up by absolute page (sound because REL_Index adds runs whose
// absolute pages grow with their relative pages). Thread safety: plain values.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/collections/SGB_Tree/LeadBlockHeader.hpp"
#include "core/storage/ByteOrder.hpp"

namespace kvl {

struct REL_Item {
  using KeyT = std::uint64_t;

  std::uint64_t m_rel_page_num = 0;
  std::uint64_t m_abs_page_num = 0;
  std::uint8_t m_reserved = 0;

  KeyT key() const { return m_rel_page_num; }
  static std::uint64_t leadNumber(KeyT key) { return key; }
  bool operator==(const REL_Item&) const = default;
};

struct REL_IndexTypes {
  using BlockHeader = LeadBlockHeader<32>;

  // REL_Index's own part of the tree head, at head offset 50. The tree only
  // reserves and zero-fills it. Offsets below are from its start (head
  // offset - 50); the first 2 and the last 32 bytes stay zero.
  class o_rel_index_header {
  public:
    static constexpr unsigned kAbsoluteBaseOffset = 2;   // u64
    static constexpr unsigned kRelativeBaseOffset = 10;  // u64
    static constexpr unsigned kMaxRelativeOffset = 18;   // u64

    std::uint64_t absoluteBase() const { return get(kAbsoluteBaseOffset); }
    void setAbsoluteBase(std::uint64_t v) { set(kAbsoluteBaseOffset, v); }
    std::uint64_t relativeBase() const { return get(kRelativeBaseOffset); }
    void setRelativeBase(std::uint64_t v) { set(kRelativeBaseOffset, v); }
    std::uint64_t maxRelative() const { return get(kMaxRelativeOffset); }
    void setMaxRelative(std::uint64_t v) { set(kMaxRelativeOffset, v); }

  private:
    std::uint64_t get(unsigned offset) const { return loadLE<std::uint64_t>(m_bytes + offset); }
    void set(unsigned offset, std::uint64_t v) { storeLE(m_bytes + offset, v); }

    std::uint8_t m_bytes[58] = {};
  };
};

static_assert(sizeof(REL_IndexTypes::o_rel_index_header) == 58);

class REL_CompressedItem {
public:
  using BlockHeader = REL_IndexTypes::BlockHeader;

  REL_CompressedItem() = default;
  // The header is not read.
  REL_CompressedItem(const BlockHeader&, const REL_Item& item) {
    set(static_cast<std::uint32_t>(item.m_rel_page_num), item.m_abs_page_num, item.m_reserved);
  }
  // A probe: the key alone.
  REL_CompressedItem(const BlockHeader&, std::uint64_t rel_page_num) {
    set(static_cast<std::uint32_t>(rel_page_num), 0, 0);
  }

  REL_Item uncompress(const BlockHeader& header) const {
    return REL_Item{header.lead(relLow()), absPageNum(), m_bytes[12]};
  }

  std::uint32_t relLow() const { return loadLE<std::uint32_t>(m_bytes); }
  std::uint64_t absPageNum() const { return loadLE<std::uint64_t>(m_bytes + 4); }

private:
  void set(std::uint32_t rel_low, std::uint64_t abs_page_num, std::uint8_t reserved) {
    storeLE(m_bytes, rel_low);
    storeLE(m_bytes + 4, abs_page_num);
    m_bytes[12] = reserved;
  }

  std::uint8_t m_bytes[13] = {};
};

static_assert(sizeof(REL_CompressedItem) == 13 && alignof(REL_CompressedItem) == 1);

struct REL_ItemCompT {
  bool operator()(const REL_Item& a, const REL_Item& b) const { return a.m_rel_page_num < b.m_rel_page_num; }
  bool operator()(const REL_Item& a, std::uint64_t k) const { return a.m_rel_page_num < k; }
  bool operator()(std::uint64_t k, const REL_Item& b) const { return k < b.m_rel_page_num; }
};

struct REL_CompressedItemCompT {
  bool operator()(const REL_CompressedItem& a, const REL_CompressedItem& b) const { return a.relLow() < b.relLow(); }
};

// Equal keys. No tree operation uses them.
struct REL_ItemEqualT {
  bool operator()(const REL_Item& a, const REL_Item& b) const { return a.m_rel_page_num == b.m_rel_page_num; }
};
struct REL_CompressedItemEqualT {
  bool operator()(const REL_CompressedItem& a, const REL_CompressedItem& b) const { return a.relLow() == b.relLow(); }
};

// The absolute page of either form: the second key of REL_Index's look-ups.
struct REL_AbsolutePage {
  static std::uint64_t of(const REL_Item& item) { return item.m_abs_page_num; }
  static std::uint64_t of(const REL_CompressedItem& item) { return item.absPageNum(); }
};

}  // namespace kvl
