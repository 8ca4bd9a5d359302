// RC_LimitedStringPool: each distinct string of a prefix kept once, with a
// reference count, and named by a 32-bit key (PtrT). Records that name
// strings (class, module and field names, tag strings, enum values) store
// the key instead of the text.
//
// The pool works in two memory spaces:
//   - its own (the pool space), where the string blocks are allocated. The
//     key is the block's address, so the pool space must hand out addresses
//     below 2^32; a block at or above 2^32 is refused (InternalException)
//     rather than aliased to another key;
//   - the owner's, which holds the root record and the index.
//
// Persisted formats (integers little-endian, packed):
//
//   string block, in the pool space, allocated to exactly its size:
//   0       u64   address of the string's index node (owner's space)
//   8       1..5  the length n, a plain u32 packed integer
//   8 + L   n     the string's bytes, no terminator
//
//   root record, 10 bytes, in the owner's space:
//   0       u16   0
//   2       u64   address of the index's head record
//
//   index: a v_map (v_map.hpp) from the string to {u32 key; u32 count}. A
//   node exists exactly as long as its string block; its count is at least 1.
//
// Keys passed to fetch, addRef and unRef must be keys the pool handed out
// whose strings are still in it; the pool does not check them.
//
// Thread safety: none; the pool is used under its owner's locks, find
// included (the index keeps its node mappings across searches). After a
// commit, refresh or atomic boundary the owner calls detach().
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/collections/map/v_map.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/cache/ResourceLock.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/vspace/v_object.hpp"

namespace kvl::pools {

struct o_string_pool_root {
  static constexpr std::size_t kHeadOffset = 2;
  std::byte m_bytes[10];

  std::uint64_t headAddress() const noexcept { return loadLE<std::uint64_t>(m_bytes + kHeadOffset); }
  void setHeadAddress(std::uint64_t address) noexcept { storeLE(m_bytes + kHeadOffset, address); }
};
static_assert(sizeof(o_string_pool_root) == 10);

class RC_LimitedStringPool {
public:
  using PtrT = std::uint32_t;

  // The index's value.
  struct Entry {
    PtrT m_key;
    std::uint32_t m_count;
  };
  static_assert(sizeof(Entry) == 8);
  using IndexT = v_map<o_base_string, Entry>;

  // Creates an empty pool: the index and the root record, in the owner's
  // space.
  RC_LimitedStringPool(const Memspace& poolSpace, Memspace& ownerSpace);
  // Opens the pool whose root record is at rootAddress in the owner's space.
  RC_LimitedStringPool(const Memspace& poolSpace, std::uint64_t rootAddress, Memspace& ownerSpace,
                       AccessFlags access = {});

  // The root record's address, which the owner keeps.
  std::uint64_t getAddress() const noexcept { return m_root.getAddress(); }
  // The pool space (whose allocator tells pool keys from other addresses).
  Memspace& getMemspace() noexcept { return m_space; }
  // Number of distinct strings.
  std::uint64_t size() const { return m_index.size(); }

  // The key of the text, its count raised by one; a new text is stored with
  // count 1.
  PtrT add(const char* text) { return add(std::string_view(text)); }
  PtrT add(const std::string& text) { return add(std::string_view(text)); }
  PtrT add(std::string_view text);
  // The same for `count` references at once (count >= 1): a record naming
  // the text from several places takes them in one descent of the index.
  PtrT add(std::string_view text, std::uint32_t count);
  // Tag form: a text already in the pool gains a reference only when
  // `addRef` is true on entry; a new text is stored with count 1 and sets
  // `addRef` to true.
  PtrT add(const char* text, bool& addRef);
  // The key of the text, or 0 when it is not in the pool; no count changes.
  PtrT find(std::string_view text) const;
  PtrT find(const char* text) const { return find(std::string_view(text)); }
  PtrT find(const std::string& text) const { return find(std::string_view(text)); }
  // A copy of the stored string.
  std::string fetch(PtrT key) const;
  // Whether the key is a live block of the pool space that holds exactly
  // the text, read from the block alone (no search of the index): a caller
  // that can guess a text's key checks the guess for a fraction of a find's
  // cost. Any key may be given; one that is no allocation is false, never
  // an error. True implies fetch(key) == text; in a pool whose texts are
  // distinct (every undamaged one) it is also find(text) == key.
  bool holds(PtrT key, std::string_view text) const;
  // visit(i, text) for each keys[i], in order; the view is valid during
  // the call only. Reads with one PageReader (below). A template, so that
  // a caller reading 10^5 names pays a direct call per name rather than a
  // type-erased one.
  template <typename Visit>
  void fetchEach(std::span<const PtrT> keys, Visit&& visit) const {
    PageReader reader(*this);
    for (std::size_t i = 0; i < keys.size(); ++i) visit(i, reader.read(keys[i]));
  }
  // add and addRef refuse a count that would pass 2^32 - 1 (see
  // countMore).
  void addRef(PtrT key);
  // Drops one reference; the last one removes the string (block and node).
  void unRef(PtrT key);

  // Drops the mappings of the root record and the index head.
  void detach();

  // The texts of many keys, read one after another (fetchEach's reads; a
  // caller walking its own records of keys reads with one directly). Keys
  // taken in ascending order are read a page at a time: a block is read
  // from its page, mapped whole once for the keys in it, without asking the
  // allocator for its size (bounded by the page and the next, as its own
  // packed length says); a text running past the next page is read as
  // fetch reads it. Keys must be as for fetch. A view stays valid until the
  // next read or the reader's end; the pool must not change meanwhile.
  class PageReader {
  public:
    explicit PageReader(const RC_LimitedStringPool& pool);
    // A block lying whole in the kept page with a one-byte length (a text
    // under 128 bytes: every field name but the odd long one) is read
    // inline; anything else by readOther.
    std::string_view read(PtrT key) {
      const std::uint64_t offset = std::uint64_t{key} - m_page_address + kNodeAddressSize;
      if (key >= m_page_address && offset < m_page_size && m_page_data != nullptr) [[likely]] {
        const auto length = std::to_integer<std::uint8_t>(m_page_data[offset]);
        if (length < 0x80 && length < m_page_size - offset) [[likely]] {
          return std::string_view(reinterpret_cast<const char*>(m_page_data + offset + 1), length);
        }
      }
      return readOther(key);
    }

  private:
    std::string_view readOther(PtrT key);
    // Keeps the lock as the page at `at` when it is the page's own.
    void keepPage(MemLock lock, std::uint64_t at);
    // Maps and keeps the page after the kept one; whether it is kept now.
    bool keepNextPage();
    // Reads the packed length and text at the offset of the kept page (the
    // text may run into the next page) into m_text; false when they lie
    // beyond what the two pages hold.
    bool readInPage(std::uint64_t offset);

    const Memspace& m_space;
    Prefix& m_prefix;
    const std::uint64_t m_page_size;
    // The page mapped last, kept only when its mapping is the page's own
    // lock (so that it covers the page whole).
    MemLock m_page;
    std::uint64_t m_page_address = UINT64_MAX;
    // Null until a page is kept: a key of all ones (damaged) meets the
    // unset address above and must still take readOther's checks.
    const std::byte* m_page_data = nullptr;
    // The page mapped last for a key, kept or not.
    std::uint64_t m_tried_address = UINT64_MAX;
    // The last block read outside that page.
    MemLock m_block;
    // The last text read across a page's end.
    std::string m_joined;
    std::string_view m_text;
  };

private:
  // A block starts with its index node's address.
  static constexpr std::size_t kNodeAddressSize = 8;

  // The node address stored at the start of the key's block.
  std::uint64_t nodeOf(PtrT key) const;
  // Stores a new text where `pos` (the index's locate of it) says, with
  // `count` references.
  PtrT insertNew(const IndexT::position& pos, std::string_view text, std::uint32_t count = 1);
  // `more` references more; InputException "RC_LimitedStringPool: reference
  // count limit reached for string K" past 2^32 - 1, the entry unchanged.
  static void countMore(Entry& entry, std::uint32_t more = 1);

  Memspace m_space;
  v_object<o_string_pool_root> m_root;
  IndexT m_index;
};

}  // namespace kvl::pools
