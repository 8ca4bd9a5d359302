// The items of the sparse index (SI_) and of the diff index (DI_), their
// orderings and their compressed forms kept in compressed lookup tree nodes.
//
// In memory:
//   SI_Item  u64 page number, u32 state number, u64 storage page number
//            (at most 40 bits used); the key is (page number, state number),
//            the lead number the page number.
//   DI_Item  the SI_Item fields, then 20 bytes owned by the diff index: a u8
//            count of chain bytes used and 19 chain bytes.
//
// File formats (little-endian, no padding; a node keeps the page number bits
// 24..63 once, in its block header, SI_BlockHeader = page number >> 24):
//   SI_CompressedItem  12 bytes: u64 word = page bits 0..23 in bits 40..63,
//                      state number in bits 8..39, storage page bits 32..39 in
//                      bits 0..7; then u32 storage page bits 0..31.
//   DI_CompressedItem  32 bytes: the 12-byte SI form of the first fields, then
//                      the chain size byte and the 19 chain bytes unchanged.
//   o_sparse_index_header  54 bytes at offset 50 of the tree head; zero when
//                      the tree is created; see the accessors for its fields.
//
// Compressing refuses storage page numbers of 2^40 and more (InputException
// "storage page number N is too large"). Orderings are unsigned: items by page
// number then state number; compressed items of one node by word >> 8.
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <cstring>

#include "core/collections/SGB_Tree/LeadBlockHeader.hpp"
#include "core/storage/ByteOrder.hpp"

namespace kvl {

struct SI_Key {
  std::uint64_t m_page_num = 0;
  std::uint32_t m_state_num = 0;
};

struct SI_Item {
  using KeyT = SI_Key;

  std::uint64_t m_page_num = 0;
  std::uint32_t m_state_num = 0;
  std::uint64_t m_storage_page_num = 0;

  KeyT key() const { return {m_page_num, m_state_num}; }
  static std::uint64_t leadNumber(const KeyT& key) { return key.m_page_num; }
  bool operator==(const SI_Item&) const = default;
};

struct DI_Item : SI_Item {
  static constexpr unsigned kChainCapacity = 19;
  // Walks the chain pairs (SparseIndex.hpp).
  class ChainIterator;

  std::uint8_t m_chain_size = 0;
  std::uint8_t m_chain[kChainCapacity] = {};

  DI_Item() = default;
  DI_Item(std::uint64_t page_num, std::uint32_t state_num, std::uint64_t storage_page_num)
      : SI_Item{page_num, state_num, storage_page_num} {}
  bool operator==(const DI_Item&) const = default;
};

using SI_BlockHeader = LeadBlockHeader<24>;

// The largest storage page number a compressed item can hold.
inline constexpr std::uint64_t kMaxStoragePageNum = (std::uint64_t(1) << 40) - 1;

class SI_CompressedItem {
public:
  using BlockHeader = SI_BlockHeader;

  SI_CompressedItem() = default;
  // The header is not read: it only names the node's high page bits.
  SI_CompressedItem(const BlockHeader&, const SI_Item& item);
  // A probe: the key alone, storage page 0.
  SI_CompressedItem(const BlockHeader&, std::uint64_t page_num, std::uint32_t state_num) {
    setWord(keyWord(page_num, state_num));
    setLow(0);
  }
  SI_CompressedItem(const BlockHeader& header, const SI_Key& key)
      : SI_CompressedItem(header, key.m_page_num, key.m_state_num) {}

  SI_Item uncompress(const BlockHeader& header) const {
    const std::uint64_t w = word();
    return SI_Item{header.lead(w >> 40), static_cast<std::uint32_t>(w >> 8), ((w & 0xff) << 32) | low()};
  }

  std::uint64_t word() const { return loadLE<std::uint64_t>(m_bytes); }
  std::uint32_t low() const { return loadLE<std::uint32_t>(m_bytes + 8); }

private:
  static std::uint64_t keyWord(std::uint64_t page_num, std::uint32_t state_num) {
    return ((page_num & 0xffffff) << 40) | (static_cast<std::uint64_t>(state_num) << 8);
  }
  void setWord(std::uint64_t w) { storeLE(m_bytes, w); }
  void setLow(std::uint32_t v) { storeLE(m_bytes + 8, v); }

  std::uint8_t m_bytes[12] = {};
};

// The chain bytes follow the sparse form: the diff index rewrites them in
// place inside a node, at these offsets.
class DI_CompressedItem {
public:
  using BlockHeader = SI_BlockHeader;
  static constexpr unsigned kChainSizeOffset = 12;
  static constexpr unsigned kChainOffset = 13;

  DI_CompressedItem() = default;
  DI_CompressedItem(const BlockHeader& header, const DI_Item& item) {
    setHead(SI_CompressedItem(header, item));
    m_bytes[kChainSizeOffset] = item.m_chain_size;
    std::memcpy(m_bytes + kChainOffset, item.m_chain, DI_Item::kChainCapacity);
  }
  DI_CompressedItem(const BlockHeader& header, std::uint64_t page_num, std::uint32_t state_num) {
    setHead(SI_CompressedItem(header, page_num, state_num));
  }
  DI_CompressedItem(const BlockHeader& header, const SI_Key& key) { setHead(SI_CompressedItem(header, key)); }

  DI_Item uncompress(const BlockHeader& header) const {
    DI_Item item;
    static_cast<SI_Item&>(item) = head().uncompress(header);
    item.m_chain_size = m_bytes[kChainSizeOffset];
    std::memcpy(item.m_chain, m_bytes + kChainOffset, DI_Item::kChainCapacity);
    return item;
  }

  // The 12-byte sparse form of the page number, base state and base storage page.
  SI_CompressedItem head() const {
    SI_CompressedItem h;
    std::memcpy(&h, m_bytes, sizeof(h));
    return h;
  }
  std::uint64_t word() const { return head().word(); }

private:
  void setHead(const SI_CompressedItem& h) { std::memcpy(m_bytes, &h, sizeof(h)); }

  std::uint8_t m_bytes[32] = {};
};

static_assert(sizeof(SI_CompressedItem) == 12 && alignof(SI_CompressedItem) == 1);
static_assert(sizeof(DI_CompressedItem) == 32 && alignof(DI_CompressedItem) == 1);

struct SI_ItemCompT {
  bool operator()(const SI_Item& a, const SI_Item& b) const { return less(a.key(), b.key()); }
  bool operator()(const SI_Item& a, const SI_Key& k) const { return less(a.key(), k); }
  bool operator()(const SI_Key& k, const SI_Item& b) const { return less(k, b.key()); }
  static bool less(const SI_Key& a, const SI_Key& b) {
    return a.m_page_num < b.m_page_num || (a.m_page_num == b.m_page_num && a.m_state_num < b.m_state_num);
  }
};

// Orders SI_CompressedItem and DI_CompressedItem alike.
struct SI_CompressedItemCompT {
  template <typename C>
  bool operator()(const C& a, const C& b) const {
    return (a.word() >> 8) < (b.word() >> 8);
  }
};

// Equal keys. No tree operation uses them.
struct SI_ItemEqualT {
  bool operator()(const SI_Item& a, const SI_Item& b) const {
    return a.m_page_num == b.m_page_num && a.m_state_num == b.m_state_num;
  }
};
struct SI_CompressedItemEqualT {
  template <typename C>
  bool operator()(const C& a, const C& b) const {
    return (a.word() >> 8) == (b.word() >> 8);
  }
};

// The sparse and diff indexes' own part of the tree head, at head offset 50.
// The tree only reserves and zero-fills it. Offsets below are from its start
// (head offset - 50); the first 2 and the last 32 bytes stay zero.
class o_sparse_index_header {
public:
  static constexpr unsigned kNextStoragePageOffset = 2;  // u64
  static constexpr unsigned kMaxStateNumOffset = 10;     // u32
  static constexpr unsigned kDiffIndexAddressOffset = 14;  // u64, sparse index only

  std::uint64_t nextStoragePageNum() const { return get<std::uint64_t>(kNextStoragePageOffset); }
  void setNextStoragePageNum(std::uint64_t v) { set(kNextStoragePageOffset, v); }
  std::uint32_t maxStateNum() const { return get<std::uint32_t>(kMaxStateNumOffset); }
  void setMaxStateNum(std::uint32_t v) { set(kMaxStateNumOffset, v); }
  std::uint64_t diffIndexAddress() const { return get<std::uint64_t>(kDiffIndexAddressOffset); }
  void setDiffIndexAddress(std::uint64_t v) { set(kDiffIndexAddressOffset, v); }

private:
  template <typename T>
  T get(unsigned offset) const {
    return loadLE<T>(m_bytes + offset);
  }
  template <typename T>
  void set(unsigned offset, T v) {
    storeLE(m_bytes + offset, v);
  }

  std::uint8_t m_bytes[54] = {};
};

static_assert(sizeof(o_sparse_index_header) == 54 && alignof(o_sparse_index_header) == 1);

}  // namespace kvl
