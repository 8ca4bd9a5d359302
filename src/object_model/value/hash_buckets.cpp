// HashBuckets and BucketCursor (hash_buckets.hpp), compiled for sets and
// dicts.
#include "object_model/value/hash_buckets.hpp"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <limits>

#include "core/memory/alloc/mptr.hpp"
#include "core/utils/Exception.hpp"

namespace kvl::object_model {

namespace {

template <typename T>
bool sameBytes(const T& a, const T& b) noexcept {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

}  // namespace

template <typename Item>
HashBuckets<Item>::HashBuckets(Memspace& memspace, CollectionOwner& owner, bool weak)
    : m_memspace(&memspace), m_owner(&owner), m_index(memspace), m_weak(weak) {}

template <typename Item>
HashBuckets<Item>::HashBuckets(Memspace& memspace, std::uint64_t address, CollectionOwner& owner, bool weak)
    : m_memspace(&memspace), m_owner(&owner), m_index(mptr(memspace, address)), m_weak(weak) {}

template <typename Item>
std::unique_ptr<typename HashBuckets<Item>::Bucket> HashBuckets<Item>::openBucket(const Entry& entry) const {
  // An empty bucket is never stored: its entry goes with its last member.
  if (entry.kind == 0) {
    THROWF(InternalException) << "Corrupted bucket entry of hash " << entry.hash() << ": kind 0";
  }
  return std::make_unique<Bucket>(*m_memspace, entry.bucket, static_cast<bindex::type>(entry.kind),
                                  kMaxSortedVectorSize);
}

template <typename Item>
std::optional<typename HashBuckets<Item>::Found> HashBuckets<Item>::find(std::uint64_t hash, Value probe,
                                                                         std::optional<Entry>* entryOut) const {
  // A copy of the entry is all a lookup needs: read through the directory of
  // the index's blocks, or else the index's kept mappings; no block handle
  // made.
  Entry entry = Entry::ofHash(hash);
  switch (m_directory.find(m_index, entry)) {
    case BucketDirectory<Entry>::Answer::found:
      break;
    case BucketDirectory<Entry>::Answer::absent:
      return std::nullopt;
    case BucketDirectory<Entry>::Answer::unknown:
      if (!m_index.findOne(entry)) return std::nullopt;
      break;
  }
  if (entryOut != nullptr) *entryOut = entry;
  return findIn(entry, probe);
}

template <typename Item>
std::optional<typename HashBuckets<Item>::Found> HashBuckets<Item>::findIn(const Entry& entry, Value probe) const {
  const auto matches = [&](const Item& item) {
    const o_typed_item& member = Traits::member(item);
    if (m_weak && !m_owner->isLive(member)) return false;
    const int equal = m_owner->compare(member, probe);
    if (equal < 0) THROWF(InputException) << "Comparison failed";
    return equal > 0;
  };
  // A hash of one member (most of them) holds it in the entry's word: read
  // there, no bucket opened.
  if (entry.kind == static_cast<std::uint8_t>(bindex::type::IttyIndex)) {
    const Item item = bindex::reference_word<typename Entry::bucket_type>::template item<Item>(entry.bucket);
    if (matches(item)) return Found{entry, item};
    return std::nullopt;
  }
  const std::unique_ptr<Bucket> bucket = openBucket(entry);
  for (auto it = bucket->beginJoin(1); !it.isEnd(); ++it) {
    const Item item = *it;
    if (matches(item)) return Found{entry, item};
  }
  return std::nullopt;
}

template <typename Item>
std::optional<typename HashBuckets<Item>::Found> HashBuckets<Item>::findOrAdd(std::uint64_t hash, Value probe,
                                                                              const std::function<Item()>& make,
                                                                              std::optional<Item>& made) {
  Entry entry = Entry::ofHash(hash);
  const auto answer = m_directory.find(m_index, entry);
  if (answer == BucketDirectory<Entry>::Answer::unknown) {
    // The directory is dropped by every change, so a run of new keys comes
    // here: the descent that finds no entry of the hash also places the new
    // one. A hash of one member keeps it in the entry's word (no record).
    bool added = false;
    try {
      added = m_index.findOrInsert(entry, [&] {
        made = make();
        Bucket bucket(*m_memspace, kMaxSortedVectorSize);
        bucket.createNew(*made);
        return Entry(hash, bucket.getAddress(), static_cast<std::uint8_t>(bucket.getIndexType()));
      });
    } catch (...) {
      // A failed insert may have split a block already.
      if (made) changed();
      throw;
    }
    if (added) {
      changed();
      m_owner->setCount(m_owner->count() + 1);
      return std::nullopt;
    }
  }
  std::optional<Entry> stored;
  if (answer != BucketDirectory<Entry>::Answer::absent) {
    if (std::optional<Found> found = findIn(entry, probe)) return found;
    stored = entry;
  }
  made = make();
  add(hash, *made, stored);
  return std::nullopt;
}

template <typename Item>
void HashBuckets<Item>::writeBack(const Entry& stored, const Bucket& bucket) {
  Entry entry = stored;
  bucket.getAddress(entry.bucket);
  entry.kind = static_cast<std::uint8_t>(bucket.getIndexType());
  if (sameBytes(entry.bucket, stored.bucket) && entry.kind == stored.kind) return;
  auto at = m_index.find(stored);
  at.modifyItem(entry);
}

template <typename Item>
void HashBuckets<Item>::add(std::uint64_t hash, const Item& item, const std::optional<Entry>& stored) {
  if (!stored) {
    Bucket bucket(*m_memspace, kMaxSortedVectorSize);
    bucket.createNew(item);
    try {
      m_index.insert(Entry(hash, bucket.getAddress(), static_cast<std::uint8_t>(bucket.getIndexType())));
    } catch (...) {
      // A failed insert may have split a block already: cursors holding an
      // index position must find their place again.
      changed();
      throw;
    }
  } else {
    const std::unique_ptr<Bucket> bucket = openBucket(*stored);
    changeBucket(*stored, *bucket, [&] { bucket->morphToAndInsert(item); });
  }
  changed();
  m_owner->setCount(m_owner->count() + 1);
}

template <typename Item>
void HashBuckets<Item>::take(const Entry& entry, const Item& item) {
  const std::unique_ptr<Bucket> bucket = openBucket(entry);
  if (bucket->size() == 1) {
    try {
      m_index.erase(m_index.find(entry));
    } catch (...) {
      changed();
      throw;
    }
    bucket->destroy();
  } else {
    changeBucket(entry, *bucket, [&] { bucket->morphToAndErase(item); });
  }
  changed();
  m_owner->setCount(m_owner->count() - 1);
}

template <typename Item>
void HashBuckets<Item>::release(const Item& item) {
  if constexpr (std::is_same_v<Item, o_pair_item>) {
    m_owner->releaseMember(item.key);
    m_owner->releaseMember(item.value);
  } else {
    m_owner->releaseMember(item);
  }
}

template <typename Item>
void HashBuckets<Item>::releaseAll() {
  for (auto at = m_index.begin(); !at.isEnd(); ++at) {
    const std::unique_ptr<Bucket> bucket = openBucket(*at);
    for (auto it = bucket->beginJoin(1); !it.isEnd(); ++it) release(*it);
    bucket->destroy();
  }
}

template <typename Item>
void HashBuckets<Item>::clear() {
  releaseAll();
  m_index.clear();
  changed();
  m_owner->setCount(0);
}

template <typename Item>
void HashBuckets<Item>::destroy() {
  releaseAll();
  m_index.destroy();
  changed();
  m_owner->setCount(0);
}

// --- BucketCursor ---------------------------------------------------------------------

template <typename Item>
void BucketCursor<Item>::resetLive() {
  m_single.reset();
  if (m_bucket) {
    m_join = {};
    m_bucket.reset();
  }
  if (m_positioned) m_entry = {};
  m_positioned = false;
  m_runNext = m_runSize = 0;
}

template <typename Item>
bool BucketCursor<Item>::readRun() {
  m_runNext = 0;
  m_runSize = m_entry.copyRun(m_run, kRun);
  return m_runSize != 0;
}

template <typename Item>
bool BucketCursor<Item>::openRunAt(const typename Buckets::Index::const_iterator& at) {
  m_entry = at;
  m_positioned = true;
  // A position inside the index has its block's entries from there on.
  if (!readRun()) {
    assert(false);
    resetLive();
    m_done = true;
    return false;
  }
  openEntry(m_run[m_runNext++]);
  return true;
}

template <typename Item>
void BucketCursor<Item>::openEntry(const Entry& entry) {
  m_hash = entry.hash();
  m_single.reset();
  if (entry.kind == static_cast<std::uint8_t>(bindex::type::IttyIndex)) {
    // Most hashes hold one member, in the entry's own word: read there, no
    // bucket opened (as a lookup reads it).
    if (m_bucket) {
      m_join = {};
      m_bucket.reset();
    }
    m_single = bindex::reference_word<typename Entry::bucket_type>::template item<Item>(entry.bucket);
    return;
  }
  m_bucket = m_buckets->openBucket(entry);
  m_join = m_bucket->beginJoin(1);
}

template <typename Item>
void BucketCursor<Item>::enter(const typename Buckets::Index::const_iterator& at) {
  resetLive();
  if (!openRunAt(at)) return;
  m_last.reset();
  m_runReturned.clear();
  m_skip.clear();
}

template <typename Item>
void BucketCursor<Item>::restore() {
  resetLive();
  m_version = m_buckets->version();
  const auto at = m_buckets->index().find(Entry::ofHash(m_hash));
  if (at.isEnd()) {
    // The entry went with its last member: the walk goes on with the first
    // entry above its hash, which the walk has not reached yet.
    const auto after = m_buckets->index().lowerBound(Entry::ofHash(m_hash));
    if (after.isEnd()) {
      m_done = true;
    } else {
      enter(after);
    }
    return;
  }
  if (!openRunAt(at)) return;
  // Forward, never back: a join that finds nothing leaves the iterator at
  // its end, and the walk goes on with the next entry. A member held in the
  // entry is passed over likewise when it lies below the last one returned.
  if (m_last) {
    if (m_bucket) {
      m_join.join(*m_last, 1);
    } else if (std::less<Item>()(*m_single, *m_last)) {
      m_single.reset();
    }
  }
  m_skip = m_runReturned;
}

template <typename Item>
std::optional<Item> BucketCursor<Item>::next() {
  if (!m_started) {
    m_started = true;
    m_version = m_buckets->version();
    const auto first = m_buckets->index().begin();
    if (first.isEnd()) {
      m_done = true;
    } else {
      enter(first);
    }
  } else if (!m_done && (m_stale || m_version != m_buckets->version())) {
    m_stale = false;
    restore();
  }
  const std::less<Item> less;
  // The common step of a walk: the current entry is done and the next one
  // read with it holds its one member in its word. As the loop below takes
  // it (a new entry starts a new run), without its rounds.
  if (!m_done && !m_single && m_positioned && m_runNext < m_runSize && !m_buckets->isWeak() &&
      m_run[m_runNext].kind == static_cast<std::uint8_t>(bindex::type::IttyIndex) &&
      (!m_bucket || m_join.isEnd())) {
    return takeSingles(1);
  }
  while (!m_done) {
    std::optional<Item> taken;
    if (m_single) {
      taken = std::exchange(m_single, std::nullopt);
    } else if (m_bucket && !m_join.isEnd()) {
      taken = *m_join;
      ++m_join;
    }
    if (!taken) {
      // The bucket is done: the entry after this hash, the next one read
      // with it when the cursor still stands there (else one step on,
      // in place: copying an index position costs more than the step).
      if (m_positioned && m_runNext < m_runSize) {
        openEntry(m_run[m_runNext++]);
        m_last.reset();
        m_runReturned.clear();
        m_skip.clear();
        continue;
      }
      if (m_positioned) {
        m_buckets->index().advance(m_entry);
      } else {
        if (m_hash == std::numeric_limits<std::uint64_t>::max()) {
          m_done = true;
          break;
        }
        m_entry = m_buckets->index().lowerBound(Entry::ofHash(m_hash + 1));
        m_positioned = true;
      }
      if (m_entry.isEnd() || !readRun()) {
        m_done = true;
        break;
      }
      openEntry(m_run[m_runNext++]);
      m_last.reset();
      m_runReturned.clear();
      m_skip.clear();
      continue;
    }
    const Item item = *taken;
    const o_typed_item& member = bucket_traits<Item>::member(item);
    const bool inRun = m_last && !less(*m_last, item) && !less(item, *m_last);
    if (!inRun) {
      m_skip.clear();
    } else if (const auto seen = std::find(m_skip.begin(), m_skip.end(), member); seen != m_skip.end()) {
      m_skip.erase(seen);
      continue;
    }
    if (m_buckets->isWeak() && !m_buckets->owner().isLive(member)) continue;
    if (!inRun) m_runReturned.clear();
    m_runReturned.push_back(member);
    m_last = item;
    return item;
  }
  resetLive();
  return std::nullopt;
}

template <typename Item>
std::uint32_t BucketCursor<Item>::peekSingles(Item* out, std::uint64_t* hashes, std::uint32_t max,
                                              std::uint32_t skip) const noexcept {
  // The conditions of next()'s common step, for every member given.
  if (m_done || m_single || !m_positioned || m_stale || m_version != m_buckets->version() || m_buckets->isWeak() ||
      (m_bucket && !m_join.isEnd())) {
    return 0;
  }
  std::uint32_t count = 0;
  for (std::uint32_t i = m_runNext + skip; i < m_runSize && count < max; ++i) {
    if (m_run[i].kind != static_cast<std::uint8_t>(bindex::type::IttyIndex)) break;
    hashes[count] = m_run[i].hash();
    out[count++] = bindex::reference_word<typename Entry::bucket_type>::template item<Item>(m_run[i].bucket);
  }
  return count;
}

template <typename Item>
void BucketCursor<Item>::skipSingles(std::uint32_t count) {
  if (count == 0) return;
  assert(m_positioned && m_runNext + count <= m_runSize);
  takeSingles(count);
}

template <typename Item>
Item BucketCursor<Item>::takeSingles(std::uint32_t count) {
  if (m_bucket) {
    m_join = {};
    m_bucket.reset();
  }
  // Each of them is an entry's only member: the walk stands after the last
  // one, its own run.
  m_runNext += count;
  const Entry& entry = m_run[m_runNext - 1];
  m_hash = entry.hash();
  const Item item = bindex::reference_word<typename Entry::bucket_type>::template item<Item>(entry.bucket);
  m_skip.clear();
  m_runReturned.clear();
  m_runReturned.push_back(bucket_traits<Item>::member(item));
  m_last = item;
  return item;
}

template <typename Item>
void BucketCursor<Item>::advance(Position& at, std::uint64_t hash, const Item& item) {
  // As next() moves on: a member of another entry, or not equal to the
  // last one under the bucket's order, starts a new run.
  const std::less<Item> less;
  const bool inRun = at.started && at.hash == hash && at.last && !less(*at.last, item) && !less(item, *at.last);
  if (!inRun) at.runReturned.clear();
  at.runReturned.push_back(bucket_traits<Item>::member(item));
  at.started = true;
  at.done = false;
  at.hash = hash;
  at.last = item;
}

template <typename Item>
void BucketCursor<Item>::seek(Position at) {
  resetLive();
  m_skip.clear();
  m_started = at.started;
  m_done = at.done;
  m_hash = at.hash;
  m_last = std::move(at.last);
  m_runReturned = std::move(at.runReturned);
  // Not started: the first step begins at the first entry; else it finds
  // its place again from the hash and the run.
  m_stale = m_started && !m_done;
}

template class HashBuckets<o_typed_item>;
template class HashBuckets<o_pair_item>;
template class BucketCursor<o_typed_item>;
template class BucketCursor<o_pair_item>;

}  // namespace kvl::object_model
