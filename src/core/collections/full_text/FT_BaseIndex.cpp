/*
 * Collects additions and removals of (key, object address) pairs in a batch and writes them to the
 * index's per-key lists in one flush. BatchOperation holds two pending maps, in which an object is
 * named by its address or by a cell that receives the address later. flush() collects the pairs
 * that are ready, sorts them into runs of equal keys, checks the stored references, and then runs
 * insertPass() before erasePass(). These hand each run to insertRun() or eraseRun(), which may
 * replace the list's container, so the key entry must be rewritten through the `morphed` callback
 * each time. Pairs leave the maps run by run, once written.
 */
#include "core/collections/full_text/FT_BaseIndex.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <optional>
#include <unordered_set>

#include "core/collections/b_index/GenericInputRange.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/hash.hpp"

namespace kvl {

namespace {

// The bytes are taken lowest first by shifting, so the hash does not depend on the machine's byte
// order.
std::uint64_t fnv(std::uint64_t word) noexcept {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(word >> (8 * i));
  return fnv1a64(bytes, sizeof(bytes));
}

// Keys that compare equal must hash equally, also when one is in short and the other in plain
// form; insertPass() meets both in one run.
std::uint64_t keyHash(const TagAddress& key) noexcept { return fnv(key.getNormalized()); }
std::uint64_t keyHash(const LongTagKey& key) noexcept { return fnv(key[0]) ^ fnv(key.orderWord(1)); }

// The morphing index's largest item count plus one: counts stop there.
constexpr std::uint64_t kCountLimit = inverted::kListMaxSize + 1;

// Throws for an address at or above kWordLimit. add() uses it for known addresses, collect() for
// those read from cells.
void requirePackable(UniqueAddress address) {
  if (address.getValue() >= inverted::kWordLimit) {
    THROWF(InputException) << "Inverted index: object address out of range: " << address.getValue();
  }
}

}  // namespace

template <typename K>
FT_BaseIndex<K>::~FT_BaseIndex() = default;

template <typename K>
typename FT_BaseIndex<K>::BatchOperationBuilder FT_BaseIndex<K>::makeBatchOperation() {
  return BatchOperationBuilder(std::make_shared<BatchOperation>(*this));
}

// --- list steps ---------------------------------------------------------------

// One key's run of pairs as the list's bulk operations take it.
template <typename K>
using RunVector = std::vector<std::pair<K, UniqueAddress>>;
template <typename K>
using RunSource = bindex::ConverterIteratorAdapter<typename RunVector<K>::iterator, bindex::GetPairSecond>;
template <typename K>
using RunRange = bindex::GenericInputRange<RunSource<K>, MorphingUniqueIndex::Definition>;

namespace {

// Rebuilds a list of at most four items as the kind their number calls for.
void morphToSmall(MorphingUniqueIndex& list, const UniqueAddress* items, std::size_t count) {
  switch (count) {
    case 0:
      list.morphToEmpty();
      break;
    case 1:
      list.morphToItty(items[0]);
      break;
    case 2:
      list.morphToSequence<2>(items);
      break;
    case 3:
      list.morphToSequence<3>(items);
      break;
    case 4:
      list.morphToSequence<4>(items);
      break;
    default:
      THROWF(InternalException) << "Inverted list: " << count << " items for a small kind";
  }
}

}  // namespace

// `morphed` runs right after each change of the list's container, so that
// its entry never names the freed one for longer than that.
template <typename K>
std::pair<std::uint32_t, std::uint32_t> insertRun(MorphingUniqueIndex& list, RunVector<K>& run,
                                                  const std::function<void(UniqueAddress)>* itemAdded,
                                                  const std::function<void()>& morphed) {
  RunRange<K> range{RunSource<K>(run.begin()), RunSource<K>(run.end())};
  const auto length = static_cast<std::uint32_t>(run.size());
  if (length == 0) return {0, 0};
  // Counts the run's addresses that the list lacks. With none, the list and its container stay as
  // they are.
  const std::uint64_t fresh = list.countNew(range, kCountLimit);
  if (fresh == 0) return {length, 0};
  MorphingUniqueIndex::ItemCallback callback;
  if (itemAdded != nullptr) callback = [itemAdded](const UniqueAddress& a) { (*itemAdded)(a); };
  // The kind is chosen for the size after the insert, so the container changes at most once before
  // the items go in.
  const bindex::type target = list.typeAfterInsert(fresh);
  if (list.getIndexType() >= target) return list.bulkInsert(range, callback);
  // Small kinds are rebuilt whole. A list {5, 9} with the run {5, 7} becomes {5, 9, 7}, reports 7
  // as added and returns {2, 1}: two pairs in the run, one of them new.
  if (target <= bindex::type::SortedSequence4) {
    std::array<UniqueAddress, 4> items{};
    std::size_t count = list.copyTo(items.data());
    const std::size_t held = count;
    std::vector<UniqueAddress> added;
    for (const auto& pair : run) {
      const UniqueAddress a = pair.second;
      // Compares only with the items held before. Duplicates within the run would get through, so
      // the caller has to remove them first.
      if (std::find(items.begin(), items.begin() + held, a) != items.begin() + held) continue;
      assert(count < items.size());
      items[count++] = a;
      added.push_back(a);
    }
    morphToSmall(list, items.data(), count);
    morphed();
    // The callbacks wait until the entry names the new container, so one that throws leaves list
    // and entry in agreement.
    for (const UniqueAddress& a : added) {
      if (callback) callback(a);
    }
    return {length, static_cast<std::uint32_t>(added.size())};
  }
  if (target == bindex::type::SortedVector) {
    list.morphToSortedVector();
  } else {
    list.morphToBIndex();
  }
  // The entry is rewritten before the bulk insert starts. Should that change the container again,
  // the caller's own call of `morphed` afterwards records it.
  morphed();
  return list.bulkInsert(range, callback);
}

template <typename K>
std::uint64_t eraseRun(MorphingUniqueIndex& list, RunVector<K>& run,
                       const std::function<void(UniqueAddress)>* itemRemoved, const std::function<void()>& emptied,
                       const std::function<void()>& morphed) {
  RunRange<K> range{RunSource<K>(run.begin()), RunSource<K>(run.end())};
  MorphingUniqueIndex::ItemCallback callback;
  if (itemRemoved != nullptr) callback = [itemRemoved](const UniqueAddress& a) { (*itemRemoved)(a); };
  // Large kinds erase in place and are not rebuilt as a small kind here, unless nothing is left.
  if (list.getIndexType() >= bindex::type::SortedVector) {
    const std::uint64_t removed = list.bulkErase(range, callback);
    if (removed != 0 && list.size() == 0) {
      // An emptied list goes with its key entry, as small ones do: the
      // entry first, so that a failure leaves no entry naming a freed list.
      emptied();
      list.morphToEmpty();
      morphed();
    }
    return removed;
  }
  // Small lists are rebuilt from what remains. From {5, 7, 9} the run {7, 8} takes 7, so one is
  // counted, {5, 9} is kept and 1 is returned.
  const std::uint64_t removed = list.countExisting(range, kCountLimit);
  if (removed == 0) return 0;
  std::array<UniqueAddress, 4> items{};
  const std::size_t count = list.copyTo(items.data());
  std::unordered_set<std::uint64_t> gone;
  for (const auto& pair : run) gone.insert(pair.second.getValue());
  std::array<UniqueAddress, 4> kept{};
  std::size_t keptCount = 0;
  std::vector<UniqueAddress> erased;
  for (std::size_t i = 0; i < count; ++i) {
    if (gone.count(items[i].getValue()) != 0) {
      erased.push_back(items[i]);
    } else {
      kept[keptCount++] = items[i];
    }
  }
  assert(erased.size() == removed);
  // An emptied list loses its key entry first: a failure there leaves the
  // list and its entry as they were.
  if (keptCount == 0) emptied();
  morphToSmall(list, kept.data(), keptCount);
  morphed();
  // As with inserts, the callbacks run after the list and its entry have been brought up to date.
  for (const UniqueAddress& a : erased) {
    if (callback) callback(a);
  }
  return erased.size();
}

// --- pending maps ---------------------------------------------------------------

template <typename K>
std::size_t FT_BaseIndex<K>::BatchOperation::ResolvedHash::operator()(
    const std::pair<K, std::uint64_t>& p) const noexcept {
  return keyHash(p.first) ^ fnv(p.second);
}

template <typename K>
std::size_t FT_BaseIndex<K>::BatchOperation::UnresolvedHash::operator()(
    const std::pair<K, const std::uint64_t*>& p) const noexcept {
  // Hashes where the cell is, not what it holds: the content changes when the address becomes
  // known, and a hash that changed with it would lose the stored pair.
  return keyHash(p.first) ^ fnv(reinterpret_cast<std::uintptr_t>(p.second));
}

template <typename K>
std::size_t FT_BaseIndex<K>::BatchOperation::WordHash::operator()(std::uint64_t word) const noexcept {
  return fnv(word);
}

// Address 0 means that the address is not known yet, and the pair is then kept under its cell.
template <typename K>
void FT_BaseIndex<K>::BatchOperation::PendingMap::insert(const K& key, const PendingItem& item) {
  if (item.address.getValue() != 0) {
    resolved.emplace(key, item.address.getValue());
  } else {
    unresolved.emplace(key, item.cell);
  }
}

// A pair is found only in the form it was recorded in: one entered by cell is not matched by its
// address, even once the cell is filled.
template <typename K>
bool FT_BaseIndex<K>::BatchOperation::PendingMap::erase(const K& key, const PendingItem& item) {
  if (item.address.getValue() != 0) return resolved.erase({key, item.address.getValue()}) != 0;
  return unresolved.erase({key, item.cell}) != 0;
}

// Excluded pairs do not count, although they stay stored until the next collect() or clear(). A
// cell still at 0 does count. The cells are read here and in collect(), so they must outlive their
// pairs.
template <typename K>
bool FT_BaseIndex<K>::BatchOperation::PendingMap::hasPending() const {
  for (const auto& [key, address] : resolved) {
    if (excluded.count(address) == 0) return true;
  }
  for (const auto& [key, cell] : unresolved) {
    if (*cell == 0 || excluded.count(*cell) == 0) return true;
  }
  return false;
}

template <typename K>
void FT_BaseIndex<K>::BatchOperation::PendingMap::clear() {
  resolved.clear();
  unresolved.clear();
  excluded.clear();
}

// --- batch operations --------------------------------------------------------------

template <typename K>
FT_BaseIndex<K>::BatchOperation::~BatchOperation() = default;

template <typename K>
void FT_BaseIndex<K>::BatchOperation::add(PendingItem item, std::span<const K> keys) {
  // Both checks come before the first key is recorded, so a refused item leaves the maps
  // unchanged.
  if (item.address.getValue() != 0) requirePackable(item.address);
  if (item.address.getValue() == 0 && item.cell == nullptr) {
    THROWF(InternalException) << "Inverted index: a pending object needs an address or a cell";
  }
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (const K& key : keys) {
    // The later call wins: adding a pair cancels its pending removal, and remove() does the
    // reverse. A pair in one form is thus never pending on both sides.
    m_removes.erase(key, item);
    m_adds.insert(key, item);
  }
}

template <typename K>
void FT_BaseIndex<K>::BatchOperation::remove(PendingItem item, const K& key) {
  if (item.address.getValue() == 0 && item.cell == nullptr) {
    THROWF(InternalException) << "Inverted index: a pending object needs an address or a cell";
  }
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_adds.erase(key, item);
  m_removes.insert(key, item);
}

// Nothing is erased yet. The mark makes hasPending() and collect() pass over the object, also for
// pairs recorded afterwards, until a flush succeeds or the maps are cleared.
template <typename K>
void FT_BaseIndex<K>::BatchOperation::excludeObject(UniqueAddress address) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_adds.excluded.insert(address.getValue());
  m_removes.excluded.insert(address.getValue());
}

template <typename K>
void FT_BaseIndex<K>::BatchOperation::clear() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_adds.clear();
  m_removes.clear();
}

template <typename K>
bool FT_BaseIndex<K>::BatchOperation::hasPending() const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_adds.hasPending() || m_removes.hasPending();
}

// Estimates by how much a flush would change the number of counted pairs for one object, without
// writing. If a plain key holds the object and its removal is pending, and an addition under a new
// plain key is pending too, the result is -1 + 1 = 0.
template <typename K>
std::int64_t FT_BaseIndex<K>::BatchOperation::pendingDelta(UniqueAddress address) const {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  const std::uint64_t word = address.getValue();
  // As the flush counts: a pair counts when its stored key is in plain
  // form; a key the flush makes is plain when any pending add of it is.
  const auto madePlain = [&](const K& key) {
    for (const auto& pending : m_adds.resolved) {
      if (pending.first == key && !inverted::isShortForm(pending.first)) return true;
    }
    for (const auto& pending : m_adds.unresolved) {
      if (pending.first == key && !inverted::isShortForm(pending.first)) return true;
    }
    return false;
  };
  // +1 / -1 for a pair whose adding / removing changes the count, else 0.
  const auto change = [&](const K& key, bool add) -> int {
    const iterator entry = m_index->findKey(key);
    // The key has no entry yet, so nothing can be removed, and an addition counts only if the
    // flush would create the key in plain form.
    if (entry.isEnd()) return add && madePlain(key) ? 1 : 0;
    if (inverted::isShortForm((*entry).key)) return 0;
    UniqueAddress item = address;
    // A value of 0 is an entry whose list was never filled, so there is nothing to unpack and the
    // object is not held.
    const bool held = (*entry).value != 0 && m_index->unpack((*entry).value)->contains(item);
    return add ? (held ? 0 : 1) : (held ? -1 : 0);
  };
  std::int64_t delta = 0;
  if (m_adds.excluded.count(word) == 0) {
    for (const auto& [key, pending] : m_adds.resolved) {
      if (pending == word) delta += change(key, true);
    }
  }
  if (m_removes.excluded.count(word) == 0) {
    for (const auto& [key, pending] : m_removes.resolved) {
      if (pending == word) delta += change(key, false);
    }
  }
  return delta;
}

// Returns the pairs that can be written now, sorted, and erases excluded ones from the map. The
// returned pairs stay in the map until forgetRun(), so a flush that fails midway keeps the
// unwritten ones pending.
template <typename K>
std::vector<typename FT_BaseIndex<K>::BatchOperation::Collected> FT_BaseIndex<K>::BatchOperation::collect(
    PendingMap& map, bool refuseOutOfRange) {
  std::vector<Collected> out;
  for (auto it = map.resolved.begin(); it != map.resolved.end();) {
    if (map.excluded.count(it->second) != 0) {
      it = map.resolved.erase(it);
    } else {
      out.push_back(Collected{it->first, UniqueAddress::fromValue(it->second), nullptr});
      ++it;
    }
  }
  std::optional<std::uint64_t> outOfRange;
  for (auto it = map.unresolved.begin(); it != map.unresolved.end();) {
    // Read once, so that the tests and the collected pair all use the same value.
    const std::uint64_t address = *it->second;
    if (address != 0 && map.excluded.count(address) != 0) {
      it = map.unresolved.erase(it);
    } else if (refuseOutOfRange && address >= inverted::kWordLimit) {
      // Dropped, so that it does not fail every later flush as well.
      outOfRange = address;
      it = map.unresolved.erase(it);
    } else {
      // A cell still 0 waits for a later flush.
      if (address != 0) out.push_back(Collected{it->first, UniqueAddress::fromValue(address), it->second});
      ++it;
    }
  }
  // Thrown only after the loop, when all out-of-range pairs are gone from the map; the message
  // names the last one found.
  if (outOfRange) requirePackable(UniqueAddress::fromValue(*outOfRange));
  sortRuns(out);
  return out;
}

// Orders by key, then by address. This brings equal keys together for runsOf() and equal addresses
// next to each other, where the passes drop repeats: (B, 1), (A, 9), (A, 2) becomes (A, 2), (A,
// 9), (B, 1).
template <typename K>
void FT_BaseIndex<K>::BatchOperation::sortRuns(std::vector<Collected>& pairs) {
  std::sort(pairs.begin(), pairs.end(), [](const Collected& a, const Collected& b) {
    if (a.key < b.key) return true;
    if (b.key < a.key) return false;
    return a.address < b.address;
  });
}

// Called once a run is done, so that a later failure does not bring it back in the next flush. The
// cell tells which of the two sets holds the pair, as the address has been filled in for both
// kinds.
template <typename K>
void FT_BaseIndex<K>::BatchOperation::forgetRun(PendingMap& map, const Collected* first, const Collected* last) {
  for (const Collected* c = first; c != last; ++c) {
    if (c->cell == nullptr) {
      map.resolved.erase({c->key, c->address.getValue()});
    } else {
      map.unresolved.erase({c->key, c->cell});
    }
  }
}

// Looks at the stored references of all keys concerned before either pass writes, so that a bad
// one is met while the index is still unchanged.
template <typename K>
void FT_BaseIndex<K>::BatchOperation::check(const std::vector<Collected>& adds,
                                            const std::vector<Collected>& removes) const {
  for (const auto* pairs : {&adds, &removes}) {
    for (std::size_t i = 0; i < pairs->size(); ++i) {
      // The pairs are sorted, so one look-up per run of equal keys is enough.
      if (i != 0 && (*pairs)[i - 1].key == (*pairs)[i].key) continue;
      const auto entry = m_index->findKey((*pairs)[i].key);
      if (!entry.isEnd()) inverted::checkReference((*entry).value);
    }
  }
}

namespace {

// Runs of equal keys in sorted pairs: [begin, end) index pairs.
template <typename Pairs>
std::vector<std::pair<std::size_t, std::size_t>> runsOf(const Pairs& pairs) {
  // The pairs must be sorted by key. Keys A, A, B give [0, 2) and [2, 3).
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  for (std::size_t i = 0; i < pairs.size();) {
    std::size_t j = i + 1;
    while (j < pairs.size() && pairs[j].key == pairs[i].key) ++j;
    runs.emplace_back(i, j);
    i = j;
  }
  return runs;
}

}  // namespace

// Makes or finds one entry per distinct key, then merges each run into that entry's list. The
// vectors runs, keys and entries share the index r.
template <typename K>
void FT_BaseIndex<K>::BatchOperation::insertPass(std::vector<Collected>& pairs, const ItemCallback* onAdded,
                                                 const KeyCallback* onKeyAdded, FlushStats& stats) {
  if (pairs.empty()) return;
  const auto runs = runsOf(pairs);
  std::vector<K> keys;
  keys.reserve(runs.size());
  // A key made by this flush takes its plain form when any pair of its run
  // has it: the form decides whether its objects are counted.
  for (const auto& run : runs) {
    K key = pairs[run.first].key;
    for (std::size_t i = run.first; i < run.second; ++i) {
      if (!inverted::isShortForm(pairs[i].key)) {
        key = pairs[i].key;
        break;
      }
    }
    keys.push_back(key);
  }
  std::vector<iterator> entries = m_index->bulkGetInvertedLists(std::span<const K>(keys), onKeyAdded);
  std::vector<Pair> run;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const K& key = keys[r];
    iterator& entry = entries[r];
    run.clear();
    for (std::size_t i = runs[r].first; i < runs[r].second; ++i) {
      // One object can be pending both by address and by cell. After sorting, the two stand side
      // by side and only the first is taken, which insertRun() relies on.
      if (run.empty() || !(run.back().second == pairs[i].address)) run.emplace_back(key, pairs[i].address);
    }
    // Made writable now, so that the write after a change of the list
    // cannot fail once the list's old container is freed.
    entry.modifyItem(*entry);
    auto list = m_index->getOrCreateInvertedList(entry);
    // The reference last stored in the entry. While the packed list still equals it, `morphed` has
    // nothing to do and can be called freely.
    std::uint64_t written = (*entry).value;
    const std::function<void()> morphed = [&] {
      const std::uint64_t now = inverted::pack(*list);
      if (now == written) return;
      // The entry gets the new reference first; only then is the cached list of the old one
      // dropped.
      entry.modifyItem(key_value<K>{(*entry).key, now});
      m_index->dropCached(written);
      written = now;
    };
    // The stored form decides, whatever form the pairs came in: an object
    // counted when added is counted when removed.
    const ItemCallback* callback = inverted::isShortForm((*entry).key) ? nullptr : onAdded;
    const auto counts = insertRun<K>(*list, run, callback, morphed);
    // Records a change of the container made inside the bulk insert.
    morphed();
    // The total grows by the whole run, including addresses already held, and `added` only by the
    // new ones: three addresses, one of them held, give +3 and +2.
    stats.total += static_cast<std::int32_t>(counts.first);
    stats.added += static_cast<std::int32_t>(counts.second);
    forgetRun(m_adds, pairs.data() + runs[r].first, pairs.data() + runs[r].second);
  }
  pairs.clear();
}

// Each key is looked up when its turn comes, because runs before it may have erased their entries.
// Nothing is created for a missing key.
template <typename K>
void FT_BaseIndex<K>::BatchOperation::erasePass(std::vector<Collected>& pairs, const ItemCallback* onRemoved,
                                                const KeyCallback* onKeyRemoved, FlushStats& stats) {
  if (pairs.empty()) return;
  std::vector<Pair> run;
  for (const auto& bounds : runsOf(pairs)) {
    const K key = pairs[bounds.first].key;
    iterator entry = m_index->findKey(key);
    const std::uint64_t reference = entry.isEnd() ? 0 : (*entry).value;
    if (reference == 0) {
      // No entry, or a list never filled: nothing to remove.
      forgetRun(m_removes, pairs.data() + bounds.first, pairs.data() + bounds.second);
      continue;
    }
    run.clear();
    for (std::size_t i = bounds.first; i < bounds.second; ++i) {
      // eraseRun() needs distinct addresses, as its count of existing items must match the number
      // it erases.
      if (run.empty() || !(run.back().second == pairs[i].address)) run.emplace_back(key, pairs[i].address);
    }
    // The entry is made writable before the list is touched, for the same reason as in
    // insertPass().
    entry.modifyItem(*entry);
    auto list = m_index->unpack(reference);
    std::uint64_t written = reference;
    bool erased = false;
    const std::function<void()> emptied = [&] {
      // Copied before the erase, because the callback needs the key after its entry is gone.
      const K stored = (*entry).key;
      m_index->m_keys.erase(entry);
      erased = true;
      if (onKeyRemoved != nullptr) (*onKeyRemoved)(stored);
    };
    const std::function<void()> morphed = [&] {
      const std::uint64_t now = inverted::pack(*list);
      if (now == written) return;
      // An emptied list has lost its entry by now, so only the cached list is dropped.
      if (!erased) entry.modifyItem(key_value<K>{(*entry).key, now});
      m_index->dropCached(written);
      written = now;
    };
    // Chosen before the erase, while the entry's stored key can still be read.
    const ItemCallback* callback = inverted::isShortForm((*entry).key) ? nullptr : onRemoved;
    const std::uint64_t removed = eraseRun<K>(*list, run, callback, emptied, morphed);
    morphed();
    stats.total -= static_cast<std::int32_t>(removed);
    stats.removed += static_cast<std::int32_t>(removed);
    forgetRun(m_removes, pairs.data() + bounds.first, pairs.data() + bounds.second);
  }
  pairs.clear();
}

// Takes the index's flush lock exclusively, then the batch's mutex, and holds both to the end, so
// the callbacks run under them. An exception passes through and leaves the pairs not yet written,
// and the exclusions, in place for another flush.
template <typename K>
FlushStats FT_BaseIndex<K>::BatchOperation::flush(const ItemCallback* onAdded, const ItemCallback* onRemoved,
                                                  const KeyCallback* onKeyAdded, const KeyCallback* onKeyRemoved) {
  FlushStats stats;
  progressive_mutex::scoped_lock flushLock(m_index->m_flush_lock);
  flushLock.lockUnique();
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  // Only additions are refused for their range. That can throw here, before anything in the index
  // has changed.
  std::vector<Collected> adds = collect(m_adds, true);
  std::vector<Collected> removes = collect(m_removes, false);
  check(adds, removes);
  // Additions go first, so an object pending as an addition by cell and as a removal by address
  // ends up removed.
  insertPass(adds, onAdded, onKeyAdded, stats);
  erasePass(removes, onRemoved, onKeyRemoved, stats);
  m_adds.excluded.clear();
  m_removes.excluded.clear();
  return stats;
}

// --- builder --------------------------------------------------------------------

template <typename K>
bool FT_BaseIndex<K>::BatchOperationBuilder::isEmpty() const {
  // A builder whose batch was released counts as empty.
  return !m_batch || !m_batch->hasPending();
}

// Clears the batch only if nothing is waiting to be written. The mutex is held over test and
// clear, so no pair can be added in between. Clearing still matters when nothing is pending, as
// excluded pairs and their marks may remain.
template <typename K>
bool FT_BaseIndex<K>::BatchOperationBuilder::tryReset() {
  if (!m_batch) return true;
  std::lock_guard<std::recursive_mutex> lock(m_batch->m_mutex);
  if (m_batch->m_adds.hasPending()) return false;
  m_batch->m_adds.clear();
  if (m_batch->m_removes.hasPending()) return false;
  m_batch->m_removes.clear();
  return true;
}

template <typename K>
void FT_BaseIndex<K>::BatchOperationBuilder::reset() {
  if (m_batch) m_batch->clear();
}

// Unlike reset(), this also gives up the builder's share of the batch. The batch is emptied first,
// so other holders lose the pending pairs as well.
template <typename K>
void FT_BaseIndex<K>::BatchOperationBuilder::release() {
  if (m_batch) m_batch->clear();
  m_batch.reset();
}

// The member definitions are in this source file, so each key type in use needs its instantiation
// here.
template class FT_BaseIndex<TagAddress>;
template class FT_BaseIndex<LongTagKey>;

}  // namespace kvl
