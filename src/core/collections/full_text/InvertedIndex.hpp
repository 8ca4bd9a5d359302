// InvertedIndex<K>: the persisted map of the tag index from a tag key to
// the inverted list of that tag, the set of UniqueAddress values of the
// objects carrying it. K is TagAddress (short tags) or LongTagKey
// (num_pack<u64, 2>, long tags); both are instantiated in InvertedIndex.cpp.
//
// The keys live in a b-index (the key index) of key_value<K> entries,
// ordered by key alone (normalized tag order, TagAddress.hpp), at most one
// entry per key:
//
//   key entry, 16 bytes (TagAddress) / 24 bytes (LongTagKey), packed:
//   0        the key as given (a short-form key keeps its marker bits)
//   8 / 16   u64 packed list reference
//
//   packed reference: bits 60-63 the list's kind (bindex::type 0 to 6);
//   bits 0-59 the list's reference word: the list record's address for
//   kinds 2 to 6, the single item for kind 1, 0 for kind 0. The reference 0
//   means that the key has no list yet.
//
// The key index's own records (root, head, nodes, blocks) are v_bindex's
// (v_bindex.hpp): 255 TagAddress entries or 170 long entries per block at
// 4096-byte pages.
//
// Every list is a MorphingUniqueIndex with maxSize 48. Lists of kinds 2 to
// 6 are opened through the fixture's VObjectCache, keyed by their packed
// reference (never by the bare word: the item of a one-item list may equal
// another list's record address); kinds 0 and 1 own no storage and are
// built on each use, never cached.
//
// Entries read from the file are checked: a kind above 6, or kind 0 with a
// non-zero word, raises InternalException "Corrupted inverted list
// reference ..." before anything is changed. A reference word of 2^60 or
// more cannot be packed: InternalException "Inverted list reference word
// out of range".
//
// Changes come only through batch flushes (FT_BaseIndex.hpp); this class
// gives the key-side steps. Thread safety: lookups (tryGetInvertedList)
// take the lookup lock, shared to search, exclusive to open a list; the
// other calls take no lock and run under the flush lock of FT_BaseIndex.
//
// Streams made by makeIterator may outlive the index (a query result kept
// past a close or reopen): their loader reaches the index only through a
// small shared anchor that the destructor clears, so a stream detached
// before the index went away re-joins to its end instead of reading freed
// memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/full_text/FT_IndexIterator.hpp"
#include "core/memory/address/TagAddress.hpp"
#include "core/utils/ProgressiveMutex.hpp"
#include "core/utils/num_pack.hpp"

namespace kvl {

class VObjectCache;

// Naturally aligned (no padding: an 8- or 16-byte key and a u64), so that a
// copy held in an iterator's state is aligned for its key type.
template <typename K>
struct key_value {
  K key{};
  std::uint64_t value = 0;

  // Entries order and compare by key only.
  friend bool operator<(const key_value& a, const key_value& b) noexcept { return a.key < b.key; }
  friend bool operator==(const key_value& a, const key_value& b) noexcept { return a.key == b.key; }
};

static_assert(sizeof(key_value<TagAddress>) == 16);
static_assert(sizeof(key_value<LongTagKey>) == 24);

namespace inverted {

inline constexpr std::uint32_t kListMaxSize = 48;
inline constexpr std::uint64_t kWordLimit = std::uint64_t{1} << 60;
inline constexpr std::uint64_t kWordMask = kWordLimit - 1;

// (kind << 60) | word of the list; throws when the word has 60 bits or more.
std::uint64_t pack(const MorphingUniqueIndex& list);
inline bindex::type kindOf(std::uint64_t reference) noexcept {
  return static_cast<bindex::type>(reference >> 60);
}
// Throws when the reference cannot name a list (see above).
void checkReference(std::uint64_t reference);

inline bool isShortForm(const TagAddress& key) noexcept { return key.isShortForm(); }
inline bool isShortForm(const LongTagKey& key) noexcept { return key.isShortForm(); }

}  // namespace inverted

template <typename K>
class InvertedIndex {
public:
  using key_type = K;
  using entry_type = key_value<K>;
  using tree_type = v_bindex<entry_type, std::uint64_t, std::less<entry_type>>;
  using iterator = v_bindex_iterator<entry_type, std::uint64_t, std::less<entry_type>>;
  using ListPtr = std::shared_ptr<MorphingUniqueIndex>;
  using KeyCallback = std::function<void(const K&)>;

  // A new empty index in the memspace (root record and head; no block).
  InvertedIndex(Memspace& memspace, VObjectCache* cache);
  // The index whose root record is at `address`; reads only the root.
  InvertedIndex(Memspace& memspace, std::uint64_t address, VObjectCache* cache);
  InvertedIndex(const InvertedIndex&) = delete;
  InvertedIndex& operator=(const InvertedIndex&) = delete;
  virtual ~InvertedIndex();

  std::uint64_t getAddress() const noexcept { return m_keys.getAddress(); }
  Memspace& getMemspace() const noexcept { return m_keys.getMemspace(); }
  const tree_type& getKeyIndex() const noexcept { return m_keys; }
  VObjectCache* getObjectCache() const noexcept { return m_cache; }
  std::uint64_t size() const { return m_keys.size(); }
  // Drops the key index's mappings; the owner calls it after every commit,
  // refresh and cancelled atomic section, with the object cache's commit or
  // detach (which reopen or forget the cached lists).
  void detach();
  // Frees the key index's own records (an index that holds no key: its
  // owner drops it). InternalException "Inverted index: destroy of an index
  // holding keys" otherwise, nothing freed.
  void destroy();

  // The entry of the key, or the end position.
  iterator findKey(const K& key) const;
  // The key's list, null when the key has no entry or a reference 0.
  // Takes the lookup lock.
  ListPtr tryGetInvertedList(const K& key) const;
  // Makes sure every key (ascending, distinct) has an entry (new ones with
  // the reference 0, each reported to onKeyAdded once, in key order);
  // returns one position per key, in input order.
  std::vector<iterator> bulkGetInvertedLists(std::span<const K> keys, const KeyCallback* onKeyAdded);
  // The entry's list; an entry with the reference 0 gets a new empty list
  // (which packs to 0, so the entry is left as it is).
  ListPtr getOrCreateInvertedList(const iterator& entry);
  // The list a checked reference names (the cache's live one when cached).
  ListPtr unpack(std::uint64_t reference) const;
  // Forgets the cache entry of a reference no list has any more.
  void dropCached(std::uint64_t reference) const;

  // A descending index iterator over the key's list added to the factory;
  // false, and nothing added, when the key has no list. After a detach the
  // iterator looks its key up again (and ends when it is gone).
  bool addIterator(FT_IteratorFactory& factory, const K& key, std::vector<K> keys = {}) const;
  // The same iterator in either direction; null when the key has no list.
  std::unique_ptr<FT_IndexIterator<MorphingUniqueIndex, K>> makeIterator(const K& key, int direction,
                                                                         std::vector<K> keys = {}) const;

protected:
  // What the loaders of this index's streams look keys up through: the
  // index while it lives, null once its destructor has begun. Loaders hold
  // the lock shared for the whole lookup, so the destructor waits for a
  // lookup under way on another thread.
  struct LoaderAnchor {
    std::shared_mutex lock;
    const InvertedIndex* index = nullptr;
  };

  tree_type m_keys;
  mutable progressive_mutex m_lookup_lock;
  VObjectCache* m_cache;
  std::shared_ptr<LoaderAnchor> m_anchor;
};

extern template class InvertedIndex<TagAddress>;
extern template class InvertedIndex<LongTagKey>;

}  // namespace kvl
