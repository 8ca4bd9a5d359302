/*
 * Maps tag keys to lists of object addresses by storing one 64-bit reference per key in a b-index
 * and turning that reference into a list object on demand. A lookup finds the key's entry, checks
 * its reference and opens the list, through the object cache for the kinds that own a record. A
 * batch update first makes the key entries, then fetches each entry's list; the caller stores the
 * list's packed reference afterwards. Streams keep a loader that repeats the lookup through a
 * shared anchor, which the destructor clears.
 */
#include "core/collections/full_text/InvertedIndex.hpp"

#include <cassert>
#include <mutex>
#include <utility>

#include "core/collections/b_index/v_bindex_impl.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator_impl.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/utils/Exception.hpp"
#include "core/vspace/VObjectCache.hpp"

namespace kvl {

namespace inverted {

// A list of kind 2 with its record at 0x5000 packs to 0x2000000000005000. An empty list gives 0
// whatever its address says, because checkReference refuses kind 0 with any other word.
std::uint64_t pack(const MorphingUniqueIndex& list) {
  const auto kind = static_cast<std::uint64_t>(list.getIndexType());
  const std::uint64_t word = kind == 0 ? 0 : list.getAddress().getValue();
  // A larger word would run into the kind bits. For a one-item list the word is the item itself,
  // its address shifted left by 14 bits, so an item whose address is 2^46 or more is refused here.
  if (word >= kWordLimit) THROWF(InternalException) << "Inverted list reference word out of range: " << word;
  return (kind << 60) | word;
}

void checkReference(std::uint64_t reference) {
  // The kind is cast to an enum later without a range test, so this must run first.
  // 0x7000000000000000 fails for its kind, and the reference 5 fails as kind 0 with a word.
  const std::uint64_t kind = reference >> 60;
  if (kind > 6 || (kind == 0 && reference != 0)) {
    THROWF(InternalException) << "Corrupted inverted list reference " << reference;
  }
}

namespace {

// A cached list: the cache keys it by its packed reference at opening.
struct CachedList {
  CachedList(Memspace& memspace, std::uint64_t reference)
      : m_list(memspace, Address(reference & kWordMask), kindOf(reference), kListMaxSize), m_reference(reference) {}
  std::uint64_t getAddress() const noexcept { return m_reference; }
  // The list writes through to its records at once; after a commit its
  // mappings must go (a writable mapping kept across a commit would change
  // the committed page unnoticed), so it is opened again from its reference.
  void commit() { m_list = MorphingUniqueIndex(m_list.getMemspace(), Address(m_reference & kWordMask),
                                               kindOf(m_reference), kListMaxSize); }
  // Never called: lists are pulled not detachable, so the cache forgets
  // them at a detach and the next use opens them again.
  void detach() noexcept {}

  MorphingUniqueIndex m_list;
  // Fixed at construction: commit() reopens from this value, not from the list's present kind and
  // address, so an entry whose list has since changed its reference has to be dropped under the
  // old one.
  std::uint64_t m_reference;
};

}  // namespace
}  // namespace inverted

template <typename K>
InvertedIndex<K>::InvertedIndex(Memspace& memspace, VObjectCache* cache)
    : m_keys(memspace), m_cache(cache), m_anchor(std::make_shared<LoaderAnchor>()) {
  m_anchor->index = this;
}

template <typename K>
InvertedIndex<K>::InvertedIndex(Memspace& memspace, std::uint64_t address, VObjectCache* cache)
    : m_keys(mptr(memspace, address)), m_cache(cache), m_anchor(std::make_shared<LoaderAnchor>()) {
  m_anchor->index = this;
}

// The body runs before the members are destroyed, so a loader still holding the shared lock
// finishes its lookup on a live key index.
template <typename K>
InvertedIndex<K>::~InvertedIndex() {
  std::unique_lock lock(m_anchor->lock);
  m_anchor->index = nullptr;
}

template <typename K>
void InvertedIndex<K>::detach() {
  m_keys.detach();
}

template <typename K>
void InvertedIndex<K>::destroy() {
  // The entries are what leads from a key to its list's record, so freeing the index while it
  // holds keys would leave those records unreferenced.
  if (m_keys.size() != 0) THROWF(InternalException) << "Inverted index: destroy of an index holding keys";
  m_keys.destroy();
}

template <typename K>
typename InvertedIndex<K>::iterator InvertedIndex<K>::findKey(const K& key) const {
  // The probe's value plays no part, since entries compare by key alone. With keys 10 and 30, a
  // search for 20 lands on 30 and the equality test turns that into the end position.
  const entry_type probe{key, 0};
  iterator it = m_keys.lowerBound(probe);
  if (it.isEnd() || !((*it).key == key)) return m_keys.end();
  return it;
}

template <typename K>
typename InvertedIndex<K>::ListPtr InvertedIndex<K>::unpack(std::uint64_t reference) const {
  using inverted::CachedList;
  inverted::checkReference(reference);
  const bindex::type kind = inverted::kindOf(reference);
  // Without a cache, lists of the higher kinds are also opened here, so each call gives a separate
  // object for the same record.
  if (kind == bindex::type::EmptyIndex || kind == bindex::type::IttyIndex || m_cache == nullptr) {
    auto list = std::make_shared<MorphingUniqueIndex>(getMemspace(), inverted::kListMaxSize);
    if (kind == bindex::type::EmptyIndex) {
      list->createNew();
    } else {
      list->openExisting(Address(reference & inverted::kWordMask), kind);
    }
    return list;
  }
  std::shared_ptr<CachedList> cached = m_cache->tryFind<CachedList>(reference);
  if (!cached) cached = m_cache->pull<CachedList>(false, getMemspace(), reference);
  // The returned pointer points at the list but shares ownership of the whole cache entry, which
  // therefore lives as long as a caller holds the list.
  return ListPtr(cached, &cached->m_list);
}

template <typename K>
void InvertedIndex<K>::dropCached(std::uint64_t reference) const {
  if (m_cache != nullptr && inverted::kindOf(reference) > bindex::type::IttyIndex) m_cache->erase(reference);
}

template <typename K>
typename InvertedIndex<K>::ListPtr InvertedIndex<K>::tryGetInvertedList(const K& key) const {
  progressive_mutex::scoped_lock lock(m_lookup_lock);
  // Each pass searches afresh, because an entry read before a failed climb may have changed by the
  // next one. A missing key or a reference of 0 returns before the climb is tried.
  for (;;) {
    lock.lock();
    const iterator it = findKey(key);
    if (it.isEnd()) return nullptr;
    const std::uint64_t reference = (*it).value;
    if (reference == 0) return nullptr;
    inverted::checkReference(reference);
    // Opening may build and cache the list: exclusive, or search again
    // under the exclusive level when another thread is climbing.
    if (lock.getLevel() == progressive_mutex::scoped_lock::kExclusive || lock.tryLockUnique()) {
      return unpack(reference);
    }
  }
}

template <typename K>
std::vector<typename InvertedIndex<K>::iterator> InvertedIndex<K>::bulkGetInvertedLists(
    std::span<const K> keys, const KeyCallback* onKeyAdded) {
  std::vector<iterator> result;
  result.reserve(keys.size());
  std::vector<entry_type> entries;
  entries.reserve(keys.size());
  for (const K& key : keys) entries.push_back(entry_type{key, 0});
  typename tree_type::ItemCallback added;
  if (onKeyAdded != nullptr) added = [onKeyAdded](const entry_type& entry) { (*onKeyAdded)(entry.key); };
  m_keys.bulkInsert(std::span<entry_type>(entries), true, false, added);
  // One cursor moves forward through the index for all keys, which is why they must come in
  // ascending order: a smaller key after a larger one would lie behind it.
  auto join = m_keys.beginJoin(1);
  for (const K& key : keys) {
    const bool found = join.join(entry_type{key, 0}, 1);
    assert(found && (*join).key == key);
    if (!found) THROWF(InternalException) << "Inverted index: key entry missing after its insertion";
    result.emplace_back(join);
  }
  return result;
}

// The entry must not be the end position, as it is read at once. Until the caller stores a packed
// reference in it, a further call for the same entry gives another, separate empty list.
template <typename K>
typename InvertedIndex<K>::ListPtr InvertedIndex<K>::getOrCreateInvertedList(const iterator& entry) {
  const std::uint64_t reference = (*entry).value;
  if (reference != 0) return unpack(reference);
  // A new list is empty and packs to 0: the entry already says so.
  auto list = std::make_shared<MorphingUniqueIndex>(getMemspace(), inverted::kListMaxSize);
  list->createNew();
  return list;
}

template <typename K>
std::unique_ptr<FT_IndexIterator<MorphingUniqueIndex, K>> InvertedIndex<K>::makeIterator(const K& key,
                                                                                        int direction,
                                                                                        std::vector<K> keys) const {
  using Iterator = FT_IndexIterator<MorphingUniqueIndex, K>;
  ListPtr list = tryGetInvertedList(key);
  if (!list) return nullptr;
  // The loader keeps the anchor, never the index: it gives null (the
  // stream's end) once the index is gone.
  typename Iterator::Loader loader = [anchor = m_anchor, key]() -> typename Iterator::IndexPtr {
    std::shared_lock lock(anchor->lock);
    if (anchor->index == nullptr) return nullptr;
    // Looks the key up anew instead of reusing the first list, so the stream gets whatever list
    // the entry names now. The lookup lock is taken inside the anchor's lock; taking them in the
    // opposite order elsewhere could deadlock.
    return anchor->index->tryGetInvertedList(key);
  };
  return std::make_unique<Iterator>(std::move(list), direction, key, std::move(keys), std::move(loader));
}

template <typename K>
bool InvertedIndex<K>::addIterator(FT_IteratorFactory& factory, const K& key, std::vector<K> keys) const {
  auto iterator = makeIterator(key, -1, std::move(keys));
  if (!iterator) return false;
  factory.add(std::move(iterator));
  return true;
}

// The header declares the index templates extern, so their code has to be instantiated here. A
// further key type needs its own line below and its own extern declaration.
#define KVL_INVERTED_INDEX_INSTANCE(K)                                                        \
  template class v_sorted_vector<key_value<K>, std::uint64_t, std::less<key_value<K>>>;      \
  template class v_bindex<key_value<K>, std::uint64_t, std::less<key_value<K>>>;             \
  template class v_bindex_const_iterator<key_value<K>, std::uint64_t, std::less<key_value<K>>>; \
  template class v_bindex_joinable_const_iterator<key_value<K>, std::uint64_t, std::less<key_value<K>>>; \
  template class InvertedIndex<K>;

KVL_INVERTED_INDEX_INSTANCE(TagAddress)
KVL_INVERTED_INDEX_INSTANCE(LongTagKey)

}  // namespace kvl
